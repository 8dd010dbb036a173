// The fixed text forms of times, and reading stored times back.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "utils/clock.hpp"

namespace pelorin_agent::utils::time_text {

using clock::UtcTime;

// "2025-03-04 09:15:02.125431+00:00": the form of every time the program stores in the database.
std::string format_db(UtcTime t);
// "2025-03-04T09:15:02.125431+00:00": times inside event data and the consent time.
std::string format_rfc3339(UtcTime t);
// "2025-03-04T09:15:02.125431Z": date-time fields of the program's records.
std::string format_rfc3339_z(UtcTime t);
// "2025-03-04T09:15:02.125Z": event and heartbeat time stamps, milliseconds truncated.
std::string format_millis_z(UtcTime t);

// The fraction of the second as written by the three forms above: "", ".125", ".125431" or
// ".125431007", the fewest of 0, 3, 6 or 9 digits that hold the value exactly.
std::string format_fraction(UtcTime t);

// A stored time: date, one space or "T", time with an optional fraction, then an offset
// ("+hh:mm", "-hh:mm", "+hhmm", "+hh" or "Z"); without an offset the time is taken as UTC (what
// SQLite's CURRENT_TIMESTAMP writes). Converted to UTC.
std::optional<UtcTime> parse_db(std::string_view text);

// An RFC 3339 date-time: "T" (or "t" or one space) between date and time, an offset that is
// "Z" or "±hh:mm". Converted to UTC.
std::optional<UtcTime> parse_rfc3339(std::string_view text);

}  // namespace pelorin_agent::utils::time_text
