// The signed-in session kept in the credential store, where it survives a restart: the session
// record (JSON) and a plain copy of the device token, both under service "com.pelorin.agent".
// The calls block on the credential store; they take no lock of the shared state.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "utils/error.hpp"
#include "utils/json.hpp"

namespace pelorin_agent::storage::secure_store {

inline constexpr const char* kService = "com.pelorin.agent";
inline constexpr const char* kSessionDataAccount = "session_data";
inline constexpr const char* kDeviceTokenAccount = "device_token";

struct SessionData {
    std::string device_token;
    std::string email;
    std::string device_id;
    std::string server_url;
    std::optional<std::string> employee_id;

    bool operator==(const SessionData&) const = default;
};

// The record with its keys in field order; an absent employee id is written as null.
utils::json::OrderedJson to_json(const SessionData& data);
// The same as one compact text, as it is stored.
std::string to_json_text(const SessionData& data);

// A record of five short fields, room left for a token that no header could carry: a longer one
// is read no further, like one that cannot be parsed.
inline constexpr std::size_t kMaxRecordBytes = 256 * 1024;

// Strict reading of a stored record of at most kMaxRecordBytes: one JSON object, keys in any order,
// unknown keys ignored, `employee_id` missing or null reads as absent. A missing, duplicate or
// mistyped field, a value that is not an object, or any text after it fails. Error texts never
// quote the input.
Result<SessionData> parse_session_data(std::string_view text);

// Writes the record, replacing any earlier one. Logs nothing.
Status store_session_data(const SessionData& data);
// Writes the token text unchanged, replacing any earlier one. Logs nothing.
Status store_device_token(const std::string& token);

// The stored record, or none when there is no entry or its device token is empty (no session;
// the entry is left in place). A record that cannot be read is an error (logged) and the entry
// is left in place.
Result<std::optional<SessionData>> get_session_data();

// Remove the entry; an entry that does not exist counts as removed.
Status delete_session_data();
Status delete_device_token();

}  // namespace pelorin_agent::storage::secure_store
