// Text helpers shared by every module. ASCII-only helpers never consult the C locale.
#pragma once

#include <charconv>
#include <concepts>
#include <optional>
#include <string>
#include <string_view>

namespace pelorin_agent::utils::text {

// Bytes as UTF-8, every invalid sequence (its maximal subpart) replaced by U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

// Whether the bytes are UTF-8 without a single invalid sequence.
bool is_valid_utf8(std::string_view bytes);

// The text without leading and trailing characters of the Unicode White_Space property.
std::string_view trim(std::string_view utf8);

// Unicode lower case (full case mapping, language-neutral).
std::string to_lower_unicode(std::string_view utf8);

constexpr char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}
std::string ascii_lowercase(std::string_view s);
// Equal length, and equal bytes when ASCII letters are folded to lower case.
bool equals_ignore_ascii_case(std::string_view a, std::string_view b);

// Control characters (C0, DEL, C1) written as \n, \r, \t or \u{XX}, so outside text cannot
// forge or break log lines.
std::string escape_control(std::string_view utf8);

// A decimal unsigned number: an optional "+", then one or more ASCII digits and nothing else
// (no sign "-", no blanks); a value that does not fit is rejected.
template <std::unsigned_integral T>
std::optional<T> parse_unsigned(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    for (char c : s)
        if (c < '0' || c > '9') return std::nullopt;
    T value{};
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return value;
}

}  // namespace pelorin_agent::utils::text
