#include "utils/redact.hpp"

#include <libxml/HTMLparser.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>

namespace pelorin_agent::utils::redact {
namespace {

// A stretch of the original text, as [begin, end) byte offsets.
using Span = std::pair<std::size_t, std::size_t>;

// A byte as some reader of escapes sees the text, with the stretch of the text it stands for.
struct Unit {
    char byte;
    Span from;
};

// What the escape at the front of a text stands for, and how many bytes it takes.
struct Escape {
    std::string stands_for;
    std::size_t length;
};

// The longest escape read: a surrogate pair, "\uD83D\uDD11".
constexpr std::size_t kLongestEscape = 12;
// How much of the text each reading holds at a time.
constexpr std::size_t kPiece = 4096;

std::optional<std::uint32_t> number(std::string_view digits, int base) {
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(digits.begin(), digits.end(), value, base);
    if (digits.empty() || error != std::errc() || end != digits.end()) return std::nullopt;
    return value;
}

// A lone surrogate is no character: its escape is left as it stands.
std::optional<Escape> character(std::optional<std::uint32_t> cp, std::size_t length) {
    if (!cp || *cp > 0x10FFFF || (*cp >= 0xD800 && *cp <= 0xDFFF)) return std::nullopt;
    char buf[U8_MAX_LENGTH];
    std::int32_t n = 0;
    U8_APPEND_UNSAFE(buf, n, UChar32(*cp));
    return Escape{std::string(buf, std::size_t(n)), length};
}

// "\n", "\/", "\u00e9" or "\u00E9", "\uD83D\uDD11": ICU reads the escapes of JSON among C's.
std::optional<Escape> backslash_escape(std::string_view s) {
    if (s.size() < 2 || static_cast<unsigned char>(s[1]) >= 0x80) return std::nullopt;
    std::int32_t end = 1;
    const UChar32 cp = u_unescapeAt(
        [](std::int32_t at, void* text) {
            return UChar(static_cast<unsigned char>(static_cast<std::string_view*>(text)->at(at)));
        },
        &end, std::int32_t(s.size()), &s);
    return cp < 0 ? std::nullopt : character(std::uint32_t(cp), std::size_t(end));
}

// "%3C" or "%3c". A form writes a blank as "+", a query keeps "+" as it is: the two are one
// to the search.
std::optional<Escape> percent_escape(std::string_view s) {
    const auto byte = s.size() >= 3 ? number(s.substr(1, 2), 16) : std::nullopt;
    return byte ? std::optional(Escape{std::string(1, char(*byte)), 3}) : std::nullopt;
}

// HTML's named characters, from libxml2's table (its own lookup goes through all of them).
std::optional<std::uint32_t> named_character(std::string_view name) {
    static const auto kNames = [] {
        std::unordered_map<std::string_view, std::uint32_t> names;
        for (unsigned cp = 0; cp < 0x10000; ++cp)
            if (const htmlEntityDesc* entity = htmlEntityValueLookup(cp))
                names.emplace(reinterpret_cast<const char*>(entity->name), cp);
        return names;
    }();
    const auto found = kNames.find(name);
    return found == kNames.end() ? std::nullopt : std::optional(found->second);
}

// "&lt;", "&#60;", "&#x3C;" or "&#x3c;", "&eacute;".
std::optional<Escape> html_entity(std::string_view s) {
    const std::size_t end = s.find(';');
    if (end == std::string_view::npos || end < 2) return std::nullopt;
    const std::string_view name = s.substr(1, end - 1);
    if (name[0] != '#') return character(named_character(name), end + 1);
    const bool hex = name.size() > 1 && (name[1] == 'x' || name[1] == 'X');
    return character(number(name.substr(hex ? 2 : 1), hex ? 16 : 10), end + 1);
}

// One kind of escape: the byte that begins one, and its reader.
struct Layer {
    char starts;
    std::optional<Escape> (*read)(std::string_view front);
};

constexpr Layer kLayers[] = {{'\\', backslash_escape}, {'%', percent_escape}, {'&', html_entity}};
// An echo in an echo in an echo, each of any kind: a JSON string in a JSON string in a JSON
// body, a JSON body in a query on an HTML page.
constexpr int kDeepest = 3;

char folded(char c) {
    return c == '+' ? ' ' : c;
}

// One secret looked for in one reading: Knuth-Morris-Pratt, linear whatever the text and the
// secret, keeping where the last bytes began to tell where a match begins.
struct Search {
    std::string secret;
    std::vector<std::size_t> border, begins;
    std::size_t matched = 0, oldest = 0;
};

Search search_for(std::string secret) {
    const std::size_t m = secret.size();
    std::transform(secret.begin(), secret.end(), secret.begin(), folded);
    Search s{std::move(secret), std::vector<std::size_t>(m), std::vector<std::size_t>(m)};
    for (std::size_t i = 1, k = 0; i < m; ++i) {
        while (k > 0 && s.secret[i] != s.secret[k]) k = s.border[k - 1];
        if (s.secret[i] == s.secret[k]) ++k;
        s.border[i] = k;
    }
    return s;
}

void find(Search& s, std::span<const Unit> units, std::vector<Span>& hits) {
    const std::size_t m = s.secret.size();
    for (const Unit& unit : units) {
        const char c = folded(unit.byte);
        while (s.matched > 0 && c != s.secret[s.matched]) s.matched = s.border[s.matched - 1];
        if (c == s.secret[s.matched]) ++s.matched;
        s.begins[s.oldest] = unit.from.first;
        s.oldest = s.oldest + 1 == m ? 0 : s.oldest + 1;
        if (s.matched < m) continue;
        s.matched = s.border[m - 1];
        // Readings go nearly abreast: most hits join the last one, and a text of secrets is
        // no longer a list of them.
        const Span hit{s.begins[s.oldest], unit.from.second};
        if (!hits.empty() && hits.back().first <= hit.first && hit.first < hits.back().second)
            hits.back().second = std::max(hits.back().second, hit.second);
        else
            hits.push_back(hit);
    }
}

// The text read through some layers of escapes, a piece at a time. The units from the first
// one that may begin an escape too near a piece's end wait for the next.
struct Reading {
    const Layer* layer;  // none: the text as it is
    std::vector<Search> searches;
    std::vector<Reading> inner;
    std::vector<Unit> held;
    // Nothing read yet: it finds what the reading one layer out finds, and looks no further.
    bool as_outer;
};

Reading reading(const Layer* layer, int depth, const std::vector<std::string>& secrets) {
    Reading r{layer, {}, {}, {}, layer != nullptr};
    for (const std::string& secret : secrets)
        if (!secret.empty()) r.searches.push_back(search_for(secret));
    for (const Layer& next : kLayers)
        if (depth < kDeepest) r.inner.push_back(reading(&next, depth + 1, secrets));
    return r;
}

// `units` with this layer's escapes read; `last` when the text ends with them.
std::vector<Unit> read_escapes(Reading& r, std::span<const Unit> units, bool last) {
    std::vector<Unit> in = std::move(r.held), out;
    out.reserve(in.size() + units.size());
    in.insert(in.end(), units.begin(), units.end());
    std::string bytes(in.size(), 0);
    std::transform(in.begin(), in.end(), bytes.begin(), [](const Unit& u) { return u.byte; });
    std::size_t i = 0;
    while (i < in.size()) {
        if (bytes[i] != r.layer->starts) {
            out.push_back(in[i++]);
            continue;
        }
        if (!last && in.size() - i < kLongestEscape) break;
        auto escape = r.layer->read(std::string_view(bytes).substr(i, kLongestEscape));
        if (!escape) escape = Escape{bytes.substr(i, 1), 1};
        const Span from{in[i].from.first, in[i + escape->length - 1].from.second};
        for (const char c : escape->stands_for) out.push_back({c, from});
        i += escape->length;
    }
    r.held.assign(in.begin() + std::ptrdiff_t(i), in.end());
    return out;
}

// `outer`: the searches of the reading one layer out as they stood before these units.
void take(Reading& r, std::span<const Unit> units, bool last, const std::vector<Search>& outer,
          std::vector<Span>& hits) {
    std::vector<Unit> read;
    if (r.layer && (!r.held.empty() || std::any_of(units.begin(), units.end(), [&](const Unit& u) {
            return u.byte == r.layer->starts;
        }))) {
        units = read = read_escapes(r, units, last);
        if (std::exchange(r.as_outer, false)) r.searches = outer;
    }
    const std::vector<Search> before = r.as_outer ? outer : r.searches;
    if (!r.as_outer)
        for (Search& search : r.searches) find(search, units, hits);
    for (Reading& inner : r.inner) take(inner, units, last, before, hits);
}

}  // namespace

std::string redact(std::string_view text, const std::vector<std::string>& secrets) {
    std::size_t shortest = SIZE_MAX;
    for (const std::string& secret : secrets)
        if (!secret.empty()) shortest = std::min(shortest, secret.size());
    // No escape is shorter than what it stands for.
    if (text.size() < shortest) return std::string(text);
    std::vector<Span> hits;
    Reading as_is = reading(nullptr, 0, secrets);
    std::vector<Unit> piece;
    for (std::size_t at = 0; at < text.size() || at == 0; at += kPiece) {
        piece.clear();
        for (std::size_t i = at; i < std::min(text.size(), at + kPiece); ++i)
            piece.push_back({text[i], {i, i + 1}});
        take(as_is, piece, at + kPiece >= text.size(), {}, hits);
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
