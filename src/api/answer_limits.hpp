// How long the body of each kind of backend answer may be. Parsed JSON takes many times the
// room of its text (`[{},{},…]` about 30 times: three bytes of text, some 90 of memory), and no
// answer may take the process more than 64 MB above its resting size, so each kind gets room
// for what it carries and not much more. A longer body is refused before it is parsed; one that
// says in advance that it is longer is not read at all.
#pragma once

#include <cstddef>

namespace pelorin_agent::api::answer_limits {

inline constexpr std::size_t kKiB = 1024;

// A record of a few fields: the employee of a sign-in, the device and its token of a
// registration, the upload address and storage key of an upload ticket.
inline constexpr std::size_t kSignIn = 64 * kKiB;
inline constexpr std::size_t kRegistration = 64 * kKiB;
inline constexpr std::size_t kUploadTicket = 64 * kKiB;

// The body of a refused request, which becomes part of an error text or a log line: the
// refusals of sign-in and registration, the heartbeat and event answers, the clock events.
inline constexpr std::size_t kRefusal = 64 * kKiB;

// Lists of a few hundred entries at most: the day's work sessions, the recent sessions (which
// also go whole to the page, so they are held twice more), the jobs of one poll.
inline constexpr std::size_t kSessions = 256 * kKiB;
inline constexpr std::size_t kRecentSessions = 256 * kKiB;
inline constexpr std::size_t kJobs = 256 * kKiB;

// The organisation's rules, of a few hundred bytes each (some 230 with real ids and times).
// Read straight into rules without a tree of the text, they take about 3 times the room of
// their text, the shortest rules that are taken about 9 times: 4 MB hold some 18,000 rules and
// take under 40 MB at worst.
inline constexpr std::size_t kRules = 4 * 1024 * kKiB;

// The token check reads the status alone, never a body.

}  // namespace pelorin_agent::api::answer_limits
