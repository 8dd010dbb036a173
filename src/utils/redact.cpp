#include "utils/redact.hpp"

#include <unicode/utf8.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

namespace pelorin_agent::utils::redact {
namespace {

// A stretch of the original text, as [begin, end) byte offsets.
using Span = std::pair<std::size_t, std::size_t>;

// The text as read at some level of JSON string escapes: each byte with the stretch of the
// original text it stands for, so a secret found here can be cut out there.
struct Reading {
    std::string bytes;
    std::vector<Span> from;
};

Reading as_is(std::string_view text) {
    Reading r{std::string(text), {}};
    r.from.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) r.from.emplace_back(i, i + 1);
    return r;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The code unit of "\uXXXX" at `at`, if that is what stands there.
std::optional<std::uint32_t> unicode_escape(const std::string& s, std::size_t at) {
    if (at + 6 > s.size() || s[at] != '\\' || s[at + 1] != 'u') return std::nullopt;
    std::uint32_t unit = 0;
    for (std::size_t k = at + 2; k < at + 6; ++k) {
        const int d = hex_digit(s[k]);
        if (d < 0) return std::nullopt;
        unit = unit * 16 + std::uint32_t(d);
    }
    return unit;
}

void append_utf8(Reading& out, std::uint32_t cp, Span span) {
    char buf[U8_MAX_LENGTH];
    std::int32_t n = 0;
    U8_APPEND_UNSAFE(buf, n, UChar32(cp));
    out.bytes.append(buf, std::size_t(n));
    out.from.insert(out.from.end(), std::size_t(n), span);
}

char short_escape(char c) {
    switch (c) {
        case '"':
        case '\\':
        case '/':
            return c;
        case 'b':
            return '\b';
        case 'f':
            return '\f';
        case 'n':
            return '\n';
        case 'r':
            return '\r';
        case 't':
            return '\t';
        default:
            return 0;
    }
}

// One level of JSON string escapes undone, left to right as a reader of the string would. Text
// outside strings holds no backslash, so the whole text can be read this way; what is not an
// escape stays as it is.
Reading unescape(const Reading& in) {
    Reading out;
    out.bytes.reserve(in.bytes.size());
    out.from.reserve(in.bytes.size());
    const std::string& s = in.bytes;
    std::size_t i = 0;
    while (i < s.size()) {
        if (s[i] == '\\' && i + 1 < s.size()) {
            if (const char c = short_escape(s[i + 1])) {
                out.bytes.push_back(c);
                out.from.emplace_back(in.from[i].first, in.from[i + 1].second);
                i += 2;
                continue;
            }
            if (auto unit = unicode_escape(s, i)) {
                std::uint32_t cp = *unit;
                std::size_t end = i + 6;
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    const auto low = unicode_escape(s, end);
                    if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
                        end += 6;
                    }
                }
                // A lone surrogate stands for no character: left as it is.
                if (cp < 0xD800 || cp > 0xDFFF) {
                    append_utf8(out, cp, {in.from[i].first, in.from[end - 1].second});
                    i = end;
                    continue;
                }
            }
        }
        out.bytes.push_back(s[i]);
        out.from.push_back(in.from[i]);
        ++i;
    }
    return out;
}

// The stretches of the original text under every occurrence of `secret` in `reading`,
// overlapping ones included (Knuth-Morris-Pratt: linear whatever the text and the secret).
void find_all(const Reading& reading, std::string_view secret, std::vector<Span>& hits) {
    const std::size_t m = secret.size();
    if (m == 0 || m > reading.bytes.size()) return;
    std::vector<std::size_t> border(m, 0);
    for (std::size_t i = 1, k = 0; i < m; ++i) {
        while (k > 0 && secret[i] != secret[k]) k = border[k - 1];
        if (secret[i] == secret[k]) ++k;
        border[i] = k;
    }
    std::size_t k = 0;
    for (std::size_t i = 0; i < reading.bytes.size(); ++i) {
        while (k > 0 && reading.bytes[i] != secret[k]) k = border[k - 1];
        if (reading.bytes[i] == secret[k]) ++k;
        if (k == m) {
            hits.emplace_back(reading.from[i + 1 - m].first, reading.from[i].second);
            k = border[m - 1];
        }
    }
}

}  // namespace

std::string redact(std::string_view text, const std::vector<std::string>& secrets) {
    if (std::all_of(secrets.begin(), secrets.end(), [](const auto& s) { return s.empty(); }))
        return std::string(text);
    std::vector<Span> hits;
    Reading reading = as_is(text);
    // Each level's escapes hold the next one's backslashes: without one there are no more.
    for (int level = 0;; ++level) {
        for (const std::string& secret : secrets) find_all(reading, secret, hits);
        if (level == 2 || reading.bytes.find('\\') == std::string::npos) break;
        reading = unescape(reading);
    }
    if (hits.empty()) return std::string(text);

    std::sort(hits.begin(), hits.end());
    std::string out;
    out.reserve(text.size());
    std::size_t done = 0;
    for (std::size_t h = 0; h < hits.size();) {
        std::size_t begin = hits[h].first, end = hits[h].second;
        for (++h; h < hits.size() && hits[h].first < end; ++h) end = std::max(end, hits[h].second);
        out.append(text.substr(done, begin - done)).append(kMark);
        done = end;
    }
    out.append(text.substr(done));
    return out;
}

void redact_strings(nlohmann::json& value, const std::vector<std::string>& secrets) {
    if (value.is_string()) {
        auto& text = value.get_ref<std::string&>();
        text = redact(text, secrets);
    } else if (value.is_array()) {
        for (auto& element : value) redact_strings(element, secrets);
    } else if (value.is_object()) {
        nlohmann::json out = nlohmann::json::object();
        for (auto& member : value.items()) {
            redact_strings(member.value(), secrets);
            out[redact(member.key(), secrets)] = std::move(member.value());
        }
        value = std::move(out);
    }
}

}  // namespace pelorin_agent::utils::redact
