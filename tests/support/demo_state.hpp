// What the demo backend keeps between runs, and its file: one JSON record, replaced whole
// (a temporary file in the same folder, synced, renamed over the old one), 0600 in a folder
// created 0700. Device tokens are kept as their SHA-256 digests, never as they were issued.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.hpp"
#include "utils/json.hpp"

namespace pelorin_agent::testing {

struct DemoCounts {
    std::uint64_t logins = 0;
    std::uint64_t registrations = 0;
    std::uint64_t heartbeats = 0;
    std::uint64_t events = 0;  // events of every type, one per element of "events"
    std::map<std::string, std::uint64_t> events_by_type;
    std::uint64_t job_polls = 0;
    std::uint64_t uploads = 0;
    std::uint64_t refused = 0;   // requests answered 401
    std::uint64_t requests = 0;  // every request to a route but the counts' own
};

struct WorkSession {
    std::string id;
    std::string clock_in;
    std::optional<std::string> clock_out;
};

struct Device {
    std::string id;
    std::string employee_id;
    unsigned polls = 0;
};

struct DemoRecord {
    DemoCounts counts;
    std::map<std::string, std::string> employees;              // e-mail -> employee id
    std::map<std::string, Device> devices;                     // token digest -> device
    std::map<std::string, std::vector<WorkSession>> sessions;  // employee id -> oldest first
    std::uint64_t next_id = 1;
};

// The counts as the demo backend reports and keeps them.
utils::json::Json demo_counts_json(const DemoCounts& counts);

// A state file larger than this is refused unread.
inline constexpr std::uintmax_t kMaxDemoStateBytes = 64u << 20;

// $XDG_STATE_HOME/pelorin-demo-backend/state.json, or ~/.local/state/… when XDG_STATE_HOME is
// unset or not absolute; none without either.
std::optional<std::filesystem::path> default_demo_state_file();

// The lower-case hex SHA-256 of a token, the key of its device.
std::string token_digest(std::string_view token);

// The saved record; none when there is no file yet. An error names what is wrong with the file
// (unreadable, too large, not JSON, not a record of this shape), never its contents.
Result<std::optional<DemoRecord>> load_demo_state(const std::filesystem::path& file);

// Replaces the file with the record; missing folders are created 0700.
Status save_demo_state(const std::filesystem::path& file, const DemoRecord& record);

}  // namespace pelorin_agent::testing
