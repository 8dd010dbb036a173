// Standard Base64 (RFC 4648 alphabet with "+" and "/", "=" padding, no line breaks).
#pragma once

#include <string>
#include <string_view>

#include "utils/error.hpp"

namespace pelorin_agent::utils::base64 {

std::string encode(std::string_view bytes);
// Strict: whole 4-character groups, padding only at the end, nothing outside the alphabet.
Result<std::string> decode(std::string_view text);

}  // namespace pelorin_agent::utils::base64
