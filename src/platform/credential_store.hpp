// The operating system's credential store: one secret text per (service, account) entry.
// A missing entry is a normal answer (absent, or nothing removed), never an error; every other
// failure is an Error of kind Credential carrying the store's own message. The calls block.
#pragma once

#include <optional>
#include <string>

#include "utils/error.hpp"

namespace pelorin_agent::platform::credential_store {

// The label under which an entry is shown by keyring tools: "Pelorin Agent: <account>".
std::string label_for(const std::string& account);

// The entry's secret, or none when there is no such entry.
Result<std::optional<std::string>> get(const std::string& service, const std::string& account);

// Creates the entry; every other entry of that service and account, also one another tool
// wrote, is replaced by it.
Status set(const std::string& service, const std::string& account, const std::string& secret);

// True when an entry was removed, false when there was none.
Result<bool> remove(const std::string& service, const std::string& account);

}  // namespace pelorin_agent::platform::credential_store
