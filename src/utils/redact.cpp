#include "utils/redact.hpp"

#include <fmt/format.h>
#include <unicode/utf8.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <utility>

namespace pelorin_agent::utils::redact {
namespace {

// A stretch of the text, as [begin, end) byte offsets.
using Span = std::pair<std::size_t, std::size_t>;

// How one JSON writer escapes a string's contents. Every writer escapes `"`, `\` and the
// control characters; some also "/", "<", ">", "&", or every character beyond ASCII.
struct JsonStyle {
    bool solidus = false;    // "/" as "\/"
    bool html = false;       // "<", ">", "&" as "\u003c"...
    bool non_ascii = false;  // "é" as "\u00e9", beyond the first plane as a surrogate pair
    bool upper = false;      // hex digits in upper case
};

constexpr JsonStyle kJsonStyles[] = {
    {},                    // the least: most writers
    {false, false, true},  // ASCII only
    {false, false, true, true},
    {false, true},             // the HTML-safe writers
    {true, false, true},       // "\/" and ASCII only
    {true, true, true, true},  // every escape there is
};

// How a form or a query writes a text: the bytes it keeps, a blank as "%20" or "+".
struct PercentStyle {
    std::string_view keep;
    bool plus;
    bool upper;
};

constexpr PercentStyle kPercentStyles[] = {
    {"-._~", false, true}, {"-._~", false, false}, {"-._~!'()*", false, true},
    {"-._~", true, true},  {"*-._", true, true},   {"*-._", true, false},
};

// How an HTML page writes a text: "&", "<", ">", `"` as entities, and "'" as one of these.
constexpr std::string_view kApostrophes[] = {"&#39;", "&#x27;", "&apos;"};

void append_hex_unit(std::string& out, std::uint32_t unit, bool upper) {
    out += upper ? fmt::format("\\u{:04X}", unit) : fmt::format("\\u{:04x}", unit);
}

// The letter of a character's two-character escape ("\n" for a line feed), or 0.
char named_escape(char c) {
    constexpr std::string_view kNamed = "\"\"\\\\\bb\ff\nn\rr\tt";
    for (std::size_t i = 0; i < kNamed.size(); i += 2)
        if (kNamed[i] == c) return kNamed[i + 1];
    return 0;
}

std::string json_escaped(std::string_view text, const JsonStyle& style) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte >= 0x80) {
            std::int32_t at = std::int32_t(i);
            UChar32 cp = 0;
            U8_NEXT(text.data(), at, std::int32_t(text.size()), cp);
            if (!style.non_ascii || cp < 0) {
                out.append(text.substr(i, std::size_t(at) - i));
            } else if (cp >= 0x10000) {
                append_hex_unit(out, 0xD800 + ((std::uint32_t(cp) - 0x10000) >> 10), style.upper);
                append_hex_unit(out, 0xDC00 + ((std::uint32_t(cp) - 0x10000) & 0x3FF), style.upper);
            } else {
                append_hex_unit(out, std::uint32_t(cp), style.upper);
            }
            i = std::size_t(at);
            continue;
        }
        const char c = text[i++];
        if (const char letter = named_escape(c)) {
            out += '\\';
            out += letter;
        } else if (c == '/' && style.solidus) {
            out += "\\/";
        } else if (byte < 0x20 || (style.html && (c == '<' || c == '>' || c == '&'))) {
            append_hex_unit(out, byte, style.upper);
        } else {
            out += c;
        }
    }
    return out;
}

bool is_alnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

std::string percent_encoded(std::string_view text, const PercentStyle& style) {
    std::string out;
    for (const char c : text) {
        if (is_alnum(c) || style.keep.find(c) != std::string_view::npos)
            out += c;
        else if (c == ' ' && style.plus)
            out += '+';
        else
            out += style.upper ? fmt::format("%{:02X}", static_cast<unsigned char>(c))
                               : fmt::format("%{:02x}", static_cast<unsigned char>(c));
    }
    return out;
}

std::string html_escaped(std::string_view text, std::string_view apostrophe) {
    std::string out;
    for (const char c : text) {
        if (c == '&')
            out += "&amp;";
        else if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else if (c == '"')
            out += "&quot;";
        else if (c == '\'')
            out += apostrophe;
        else
            out += c;
    }
    return out;
}

// Every form in which an echo may carry `secret`: as it is; inside a JSON string one, two or
// three levels deep (the body echoed as JSON, a JSON echo inside another), each level in the
// style of any common writer; percent-encoded as a query or a form writes it; on an HTML page,
// as it is or as a JSON string.
std::set<std::string> forms_of(const std::string& secret) {
    std::set<std::string> forms{secret};
    std::set<std::string> level{secret};
    for (int depth = 1; depth <= 3; ++depth) {
        std::set<std::string> deeper;
        for (const std::string& text : level)
            for (const JsonStyle& style : kJsonStyles) deeper.insert(json_escaped(text, style));
        if (depth == 1)
            for (const std::string& text : deeper)
                for (std::string_view apostrophe : kApostrophes)
                    forms.insert(html_escaped(text, apostrophe));
        forms.insert(deeper.begin(), deeper.end());
        level = std::move(deeper);
    }
    for (std::string_view apostrophe : kApostrophes) forms.insert(html_escaped(secret, apostrophe));
    for (const PercentStyle& style : kPercentStyles) forms.insert(percent_encoded(secret, style));
    return forms;
}

// Every occurrence of `form` in `text`, overlapping ones included (Knuth-Morris-Pratt: linear
// whatever the text and the form).
void find_all(std::string_view text, std::string_view form, std::vector<Span>& hits) {
    const std::size_t m = form.size();
    if (m == 0 || m > text.size()) return;
    std::vector<std::size_t> border(m, 0);
    for (std::size_t i = 1, k = 0; i < m; ++i) {
        while (k > 0 && form[i] != form[k]) k = border[k - 1];
        if (form[i] == form[k]) ++k;
        border[i] = k;
    }
    std::size_t k = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        while (k > 0 && text[i] != form[k]) k = border[k - 1];
        if (text[i] == form[k]) ++k;
        if (k == m) {
            hits.emplace_back(i + 1 - m, i + 1);
            k = border[m - 1];
        }
    }
}

}  // namespace

std::string redact(std::string_view text, const std::vector<std::string>& secrets) {
    std::vector<Span> hits;
    for (const std::string& secret : secrets) {
        if (secret.empty()) continue;
        for (const std::string& form : forms_of(secret)) find_all(text, form, hits);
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
