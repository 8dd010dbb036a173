#include "utils/regex_dialect.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/uniset.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>
#include <vector>

namespace pelorin_agent::utils::regex_dialect {
namespace {

// ---- character sets ------------------------------------------------------------------------

// Class contents ("\x{30}-\x{39}\x{41}...", no brackets) of a set.
std::string class_contents(const icu::UnicodeSet& set) {
    std::string out;
    for (int32_t r = 0; r < set.getRangeCount(); ++r) {
        const UChar32 lo = set.getRangeStart(r), hi = set.getRangeEnd(r);
        out += fmt::format("\\x{{{:X}}}", uint32_t(lo));
        if (hi > lo) out += fmt::format("-\\x{{{:X}}}", uint32_t(hi));
    }
    return out;
}

icu::UnicodeSet set_of(const char* pattern, bool complement) {
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeSet set(icu::UnicodeString(pattern, -1, US_INV), status);
    if (complement) {
        set.complement();
        set.remove(0xD800, 0xDFFF);  // no UTF-8 text holds them
    }
    return set;
}

constexpr const char* kWordPattern = "[[:Alphabetic:][:M:][:Nd:][:Pc:][:Join_Control:]]";

// One of \w \W \s \S \d \D: its characters and how it is written for RE2.
struct ClassEscape {
    icu::UnicodeSet set;
    std::string in_class;  // inside a bracketed class
    std::string alone;     // outside one
};

ClassEscape spelled_out(const char* pattern, bool negated) {
    ClassEscape e{set_of(pattern, negated), {}, {}};
    e.in_class = class_contents(e.set);
    // The complement of a spelled-out set is shorter as a negated class of the set itself.
    e.alone = "[" + (negated ? "^" + class_contents(set_of(pattern, false)) : e.in_class) + "]";
    e.set.freeze();
    return e;
}
ClassEscape property(bool negated) {
    ClassEscape e{set_of("[:Nd:]", negated), negated ? "\\P{Nd}" : "\\p{Nd}", {}};
    e.alone = e.in_class;
    e.set.freeze();
    return e;
}

// Built once, then only read (frozen sets may be shared between threads).
struct CharSets {
    ClassEscape word = spelled_out(kWordPattern, false);
    ClassEscape not_word = spelled_out(kWordPattern, true);
    ClassEscape space = spelled_out("[:White_Space:]", false);
    ClassEscape not_space = spelled_out("[:White_Space:]", true);
    ClassEscape digit = property(false);
    ClassEscape not_digit = property(true);

    const ClassEscape* escape(char e) const {
        switch (e) {
            case 'w':
                return &word;
            case 'W':
                return &not_word;
            case 's':
                return &space;
            case 'S':
                return &not_space;
            case 'd':
                return &digit;
            case 'D':
                return &not_digit;
            default:
                return nullptr;
        }
    }
};

const CharSets& sets() {
    static const CharSets built;
    return built;
}

// A class that no character matches.
constexpr std::string_view kNever = "[^\\x{0}-\\x{10FFFF}]";

bool is_ascii_alnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool is_octal(char c) {
    return c >= '0' && c <= '7';
}

// ---- the pattern as a tree -------------------------------------------------------------------

// Whether every character an item can match is a word character, none is, or it depends.
enum class Wordness { Word, NonWord, Unknown };

Wordness wordness_of(const icu::UnicodeSet& set) {
    if (sets().word.set.containsAll(set)) return Wordness::Word;
    if (sets().word.set.containsNone(set)) return Wordness::NonWord;
    return Wordness::Unknown;
}
Wordness wordness_of(UChar32 c) {
    return sets().word.set.contains(c) ? Wordness::Word : Wordness::NonWord;
}

struct Quantifier {
    std::string text;  // as written, blanks of (?x) left out
    bool counted = false;
    int64_t min = 0;
    int64_t max = 0;  // -1: no upper bound
    bool lazy = false;
};

struct Node;
using Sequence = std::vector<Node>;

struct Node {
    // Atom: one character of a set; Assertion: ^ $ \A \z \b \B; Flags: (?i) and the like;
    // Other: anything passed on for RE2 to judge.
    enum class Kind { Atom, Group, Assertion, Flags, Other };
    Kind kind = Kind::Other;
    std::string text;  // a group's opening: "(", "(?:", "(?i:", "(?P<name>"
    char assertion = 0;
    // Of the first and the last character the item matches.
    Wordness first = Wordness::Unknown;
    Wordness last = Wordness::Unknown;
    std::vector<Sequence> alternatives;  // groups
    bool closed = false;                 // groups: the ")" was there
    std::vector<Quantifier> quantifiers;
};

Node atom(std::string text, Wordness wordness) {
    Node n;
    n.kind = Node::Kind::Atom;
    n.text = std::move(text);
    n.first = n.last = wordness;
    return n;
}
Node other(std::string text) {
    Node n;
    n.text = std::move(text);
    return n;
}

// Whether the item matches at least one character on every road.
bool matches_a_character(const Node& n) {
    if (n.kind != Node::Kind::Atom && n.kind != Node::Kind::Group) return false;
    return std::all_of(n.quantifiers.begin(), n.quantifiers.end(),
                       [](const Quantifier& q) { return q.min >= 1; });
}

bool is_transparent(const Node& n) {
    return n.kind == Node::Kind::Flags && n.quantifiers.empty();
}

Wordness edge_of(const Sequence& seq, bool at_start) {
    const auto pick = [at_start](const Node& n) {
        if (!matches_a_character(n)) return Wordness::Unknown;
        return at_start ? n.first : n.last;
    };
    if (at_start) {
        for (const Node& n : seq)
            if (!is_transparent(n)) return pick(n);
    } else {
        for (auto it = seq.rbegin(); it != seq.rend(); ++it)
            if (!is_transparent(*it)) return pick(*it);
    }
    return Wordness::Unknown;
}

Wordness combined(const std::vector<Sequence>& alternatives, bool at_start) {
    std::optional<Wordness> all;
    for (const Sequence& seq : alternatives) {
        const Wordness w = edge_of(seq, at_start);
        if (w == Wordness::Unknown || (all && *all != w)) return Wordness::Unknown;
        all = w;
    }
    return all.value_or(Wordness::Unknown);
}

// Groups nest at most this deep; a rule nested deeper is refused (so neither the parser nor
// the emitter can run out of stack).
constexpr int kMaxDepth = 250;

class Parser {
  public:
    explicit Parser(std::string_view pattern) : p_(pattern) {}

    bool too_deep() const { return too_deep_; }

    std::vector<Sequence> parse() {
        bool closed = false;
        return alternatives(false, false, closed);
    }

  private:
    bool at_end() const { return i_ >= p_.size(); }
    bool next_is(std::string_view s) const { return p_.substr(i_).starts_with(s); }

    // The code point at `at` and the length of its encoding; a byte that starts no valid
    // sequence comes back as a negative value of length 1.
    std::pair<UChar32, int32_t> code_point(size_t at) const {
        int32_t i = int32_t(at);
        UChar32 c = 0;
        U8_NEXT(reinterpret_cast<const uint8_t*>(p_.data()), i, int32_t(p_.size()), c);
        return {c, i - int32_t(at)};
    }

    // (?x) lets blanks and comments from "#" to the line's end stand anywhere, classes included.
    void skip_ignored() {
        while (extended_ && !at_end()) {
            const auto [c, length] = code_point(i_);
            if (c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) {
                i_ += size_t(length);
            } else if (p_[i_] == '#') {
                const size_t end = p_.find('\n', i_);
                i_ = end == std::string_view::npos ? p_.size() : end + 1;
            } else {
                return;
            }
        }
    }

    std::vector<Sequence> alternatives(bool in_group, bool extended, bool& closed) {
        const bool outer = extended_;
        extended_ = extended;
        std::vector<Sequence> alts(1);
        while (true) {
            skip_ignored();
            if (at_end()) break;
            const char c = p_[i_];
            if (c == '|') {
                ++i_;
                alts.emplace_back();
                continue;
            }
            if (c == ')') {
                ++i_;
                if (in_group) {
                    closed = true;
                    break;
                }
                alts.back().push_back(other(")"));
                continue;
            }
            if (auto q = quantifier()) {
                if (alts.back().empty())
                    alts.back().push_back(other(q->text));
                else
                    alts.back().back().quantifiers.push_back(std::move(*q));
                continue;
            }
            item(alts.back());
        }
        extended_ = outer;
        return alts;
    }

    // The digits of a count, blanks of (?x) before them skipped.
    std::string_view count() {
        skip_ignored();
        const size_t start = i_;
        while (!at_end() && p_[i_] >= '0' && p_[i_] <= '9') ++i_;
        return p_.substr(start, i_ - start);
    }
    static int64_t value_of(std::string_view digits) {
        // Beyond any count RE2 could take even split up: it stays as written, and refused.
        if (digits.size() > 9) return int64_t(1) << 40;
        return std::stoll(std::string(digits));
    }

    std::optional<Quantifier> quantifier() {
        const size_t start = i_;
        Quantifier q;
        const char c = p_[i_];
        if (c == '*' || c == '+' || c == '?') {
            ++i_;
            q.text = std::string(1, c);
            q.min = c == '+' ? 1 : 0;
            q.max = c == '?' ? 1 : -1;
        } else if (c == '{') {
            ++i_;
            const std::string_view min = count();
            std::string_view max = min;
            skip_ignored();
            bool comma = false;
            if (!min.empty() && !at_end() && p_[i_] == ',') {
                ++i_;
                comma = true;
                max = count();
                skip_ignored();
            }
            if (min.empty() || at_end() || p_[i_] != '}') {
                i_ = start;  // a "{" that starts no count is a plain character
                return std::nullopt;
            }
            ++i_;
            q.counted = true;
            q.min = value_of(min);
            q.max = max.empty() ? -1 : value_of(max);
            q.text =
                "{" + std::string(min) + (comma ? "," : "") + std::string(comma ? max : "") + "}";
        } else {
            return std::nullopt;
        }
        if (!at_end() && p_[i_] == '?') {
            ++i_;
            q.lazy = true;
            q.text += '?';
        }
        return q;
    }

    void item(Sequence& seq) {
        switch (p_[i_]) {
            case '(':
                seq.push_back(group());
                return;
            case '[':
                seq.push_back(char_class());
                return;
            case '\\':
                escape(seq);
                return;
            case '^':
            case '$': {
                Node n;
                n.kind = Node::Kind::Assertion;
                n.assertion = p_[i_];
                n.text = std::string(1, p_[i_++]);
                seq.push_back(std::move(n));
                return;
            }
            case '.':
                ++i_;
                seq.push_back(atom(".", Wordness::Unknown));
                return;
            default:
                break;
        }
        const auto [c, length] = code_point(i_);
        std::string text(p_.substr(i_, size_t(length)));
        i_ += size_t(length);
        seq.push_back(atom(std::move(text), c < 0 ? Wordness::Unknown : wordness_of(c)));
    }

    Node group() {
        Node n;
        n.kind = Node::Kind::Group;
        if (++depth_ > kMaxDepth) {
            // Too deep to take apart safely: nothing of it is kept.
            too_deep_ = true;
            i_ = p_.size();
            return n;
        }
        bool extended = extended_;
        if (next_is("(?")) {
            size_t j = i_ + 2;
            while (j < p_.size() &&
                   (std::isalpha(static_cast<unsigned char>(p_[j])) || p_[j] == '-'))
                ++j;
            if (j < p_.size() && (p_[j] == ')' || p_[j] == ':') && !next_is("(?P")) {
                const std::string_view flags = p_.substr(i_ + 2, j - i_ - 2);
                std::string on, off;
                bool negated = false, has_x = false;
                for (char f : flags) {
                    if (f == '-') {
                        negated = true;
                    } else if (f == 'x') {
                        has_x = true;
                        extended = !negated;
                    } else {
                        (negated ? off : on) += f;
                    }
                }
                // RE2 knows no "x": it is taken out, the other flags stay as written.
                const std::string kept =
                    has_x ? on + (off.empty() ? "" : "-" + off) : std::string(flags);
                i_ = j + 1;
                if (p_[j] == ')') {
                    // Applies to the rest of the enclosing group.
                    --depth_;
                    extended_ = extended;
                    n.kind = Node::Kind::Flags;
                    n.text = has_x && kept.empty() ? "" : "(?" + kept + ")";
                    return n;
                }
                n.text = "(?" + kept + ":";
            } else if (next_is("(?P<")) {
                const size_t end = p_.find('>', i_);
                const size_t stop = end == std::string_view::npos ? p_.size() : end + 1;
                n.text = std::string(p_.substr(i_, stop - i_));
                i_ = stop;
            } else {
                // Look-around and the like: RE2 refuses them.
                const size_t stop = std::min(p_.size(), i_ + 3);
                n.text = std::string(p_.substr(i_, stop - i_));
                i_ = stop;
            }
        } else {
            n.text = "(";
            ++i_;
        }
        n.alternatives = alternatives(true, extended, n.closed);
        n.first = combined(n.alternatives, true);
        n.last = combined(n.alternatives, false);
        --depth_;
        return n;
    }

    // The escape at i_ (a backslash and at least one more byte): its length.
    size_t escape_length() const {
        const char e = p_[i_ + 1];
        size_t stop = i_ + 2;
        if ((e == 'x' || e == 'p' || e == 'P') && stop < p_.size() && p_[stop] == '{') {
            const size_t end = p_.find('}', stop);
            stop = end == std::string_view::npos ? p_.size() : end + 1;
        } else if (e == 'x') {
            stop = std::min(p_.size(), stop + 2);
        } else if (e == 'p' || e == 'P') {
            stop = std::min(p_.size(), stop + 1);
        } else if (is_octal(e)) {
            while (stop < p_.size() && stop < i_ + 4 && is_octal(p_[stop])) ++stop;
        } else if (static_cast<unsigned char>(e) >= 0x80) {
            stop = i_ + 1 + size_t(code_point(i_ + 1).second);
        }
        return stop - i_;
    }

    // The character an escape stands for, when it stands for one.
    std::optional<UChar32> escaped_character(std::string_view escape) const {
        const char e = escape[1];
        switch (e) {
            case 'n':
                return '\n';
            case 't':
                return '\t';
            case 'r':
                return '\r';
            case 'f':
                return '\f';
            case 'v':
                return '\v';
            case 'a':
                return '\a';
            default:
                break;
        }
        if (e == 'x') {
            std::string_view digits = escape.substr(2);
            if (digits.starts_with('{') && digits.ends_with('}'))
                digits = digits.substr(1, digits.size() - 2);
            if (digits.empty() || digits.size() > 6) return std::nullopt;
            uint32_t v = 0;
            for (char d : digits) {
                const int k = (d >= '0' && d <= '9')   ? d - '0'
                              : (d >= 'a' && d <= 'f') ? d - 'a' + 10
                              : (d >= 'A' && d <= 'F') ? d - 'A' + 10
                                                       : -1;
                if (k < 0) return std::nullopt;
                v = v * 16 + uint32_t(k);
            }
            return v <= 0x10FFFF ? std::optional<UChar32>(UChar32(v)) : std::nullopt;
        }
        if (escape.size() == 2 && static_cast<unsigned char>(e) < 0x80 && !is_ascii_alnum(e))
            return UChar32(e);
        return std::nullopt;
    }

    // An escaped blank is a literal one, also under (?x); RE2 does not take every escaped
    // blank, so it goes as a code point.
    static std::string literal_text(std::string_view escape, std::optional<UChar32> c) {
        if (c && escape.size() == 2 && escape[1] == char(*c) &&
            u_hasBinaryProperty(*c, UCHAR_WHITE_SPACE))
            return fmt::format("\\x{{{:X}}}", uint32_t(*c));
        return std::string(escape);
    }

    void escape(Sequence& seq) {
        if (i_ + 1 >= p_.size()) {
            seq.push_back(other(std::string(p_.substr(i_))));
            i_ = p_.size();
            return;
        }
        const char e = p_[i_ + 1];
        if (const ClassEscape* set = sets().escape(e)) {
            i_ += 2;
            seq.push_back(atom(set->alone, wordness_of(set->set)));
            return;
        }
        switch (e) {
            case 'b':
            case 'B':
            case 'A':
            case 'z': {
                Node n;
                n.kind = Node::Kind::Assertion;
                n.assertion = e;
                n.text = std::string(p_.substr(i_, 2));
                i_ += 2;
                seq.push_back(std::move(n));
                return;
            }
            case 'Q': {
                // Quoted literal text runs to "\E" (or the end).
                i_ += 2;
                const size_t end = p_.find("\\E", i_);
                const size_t stop = end == std::string_view::npos ? p_.size() : end;
                while (i_ < stop) {
                    const auto [c, length] = code_point(i_);
                    const std::string_view bytes = p_.substr(i_, size_t(length));
                    i_ += size_t(length);
                    const bool punct = bytes.size() == 1 &&
                                       static_cast<unsigned char>(bytes[0]) < 0x80 &&
                                       std::ispunct(static_cast<unsigned char>(bytes[0]));
                    seq.push_back(atom((punct ? "\\" : "") + std::string(bytes),
                                       c < 0 ? Wordness::Unknown : wordness_of(c)));
                }
                if (end != std::string_view::npos) i_ = end + 2;
                return;
            }
            default:
                break;
        }
        const std::string_view escape = p_.substr(i_, escape_length());
        i_ += escape.size();
        const auto c = escaped_character(escape);
        seq.push_back(atom(literal_text(escape, c), c ? wordness_of(*c) : Wordness::Unknown));
    }

    // A bracketed class. Its members are spelled out where RE2's meaning differs, and it is
    // judged word or not where every member is known.
    Node char_class() {
        std::string out = "[";
        ++i_;
        bool negated = false;
        if (!at_end() && p_[i_] == '^') {
            out += '^';
            ++i_;
            negated = true;
        }
        icu::UnicodeSet members;
        bool known = true;
        bool first = true;  // a "]" right after the opening is a member
        // A single character that may start a range, and whether a "-" followed it.
        std::optional<UChar32> range_start;
        bool dash = false;
        bool after_set = false;  // a "-" right after a set is a member, not a range
        bool closed = false;
        const auto add_char = [&](UChar32 c) {
            if (dash && range_start && *range_start <= c) {
                members.add(*range_start, c);
                range_start.reset();
            } else {
                if (dash) members.add('-');
                members.add(c);
                range_start = c;
            }
            dash = false;
        };
        const auto add_set = [&](const icu::UnicodeSet* set) {
            if (dash) members.add('-');
            if (set)
                members.addAll(*set);
            else
                known = false;
            range_start.reset();
            dash = false;
        };
        while (true) {
            skip_ignored();
            if (at_end()) break;
            const char c = p_[i_];
            if (c == ']' && !first) {
                out += ']';
                ++i_;
                closed = true;
                break;
            }
            first = false;
            const bool was_after_set = after_set;
            after_set = false;
            if (c == '-' && !dash && range_start) {
                out += '-';
                ++i_;
                dash = true;
                continue;
            }
            if (c == '-') {
                out += was_after_set ? "\\-" : "-";
                ++i_;
                add_char('-');
                range_start.reset();
                continue;
            }
            if (c == '[' && next_is("[:")) {
                const size_t end = p_.find(":]", i_ + 2);
                if (end != std::string_view::npos) {
                    out.append(p_.substr(i_, end + 2 - i_));
                    i_ = end + 2;
                    add_set(nullptr);
                    continue;
                }
            }
            if (c == '\\' && i_ + 1 < p_.size()) {
                if (const ClassEscape* set = sets().escape(p_[i_ + 1])) {
                    out.append(set->in_class);
                    i_ += 2;
                    add_set(&set->set);
                    after_set = true;
                    continue;
                }
                const std::string_view escape = p_.substr(i_, escape_length());
                i_ += escape.size();
                const auto ch = escaped_character(escape);
                out += literal_text(escape, ch);
                if (ch)
                    add_char(*ch);
                else
                    add_set(nullptr);
                continue;
            }
            const auto [ch, length] = code_point(i_);
            out.append(p_.substr(i_, size_t(length)));
            i_ += size_t(length);
            if (ch < 0)
                add_set(nullptr);
            else
                add_char(ch);
        }
        if (dash) members.add('-');
        if (negated) members.complement();
        Node n = atom(std::move(out), known && closed ? wordness_of(members) : Wordness::Unknown);
        return n;
    }

    std::string_view p_;
    size_t i_ = 0;
    bool extended_ = false;
    int depth_ = 0;
    bool too_deep_ = false;
};

// ---- the tree in RE2's syntax ----------------------------------------------------------------

// A counted repetition above RE2's limit of 1000 as consecutive repetitions of at most 1000
// each: the same language. Nested counts multiply in RE2's check and are left to it.
constexpr int64_t kMaxCount = 1000;
constexpr size_t kMaxExpansion = 1 << 20;

std::optional<std::string> split_count(const std::string& base, const Quantifier& q) {
    if (q.max >= 0 && q.max < q.min) return std::nullopt;
    const int64_t rest = q.max < 0 ? 0 : q.max - q.min;
    const int64_t pieces =
        (q.min + kMaxCount - 1) / kMaxCount + (rest + kMaxCount - 1) / kMaxCount + 1;
    if (uint64_t(pieces) * (base.size() + 16) > kMaxExpansion) return std::nullopt;
    const std::string lazy = q.lazy ? "?" : "";
    std::string out;
    for (int64_t n = q.min; n > 0; n -= kMaxCount)
        out += fmt::format("{}{{{}}}{}", base, std::min(n, kMaxCount), lazy);
    if (q.max < 0) {
        out += base + "*" + lazy;
    } else {
        for (int64_t n = rest; n > 0; n -= kMaxCount)
            out += fmt::format("{}{{0,{}}}{}", base, std::min(n, kMaxCount), lazy);
    }
    return out;
}

// What stands on one side of a \b or \B: a word character, another character (or the text's
// edge), either, or an edge of the whole pattern, where the character may be consumed.
enum class Side { Word, NonWord, Open, Unknown };

Side side_of(Wordness w) {
    switch (w) {
        case Wordness::Word:
            return Side::Word;
        case Wordness::NonWord:
            return Side::NonWord;
        case Wordness::Unknown:
            break;
    }
    return Side::Unknown;
}

// Spelled-out classes are large (\w alone is some 12 kB): beyond this RE2 could not compile the
// result anyway, and a rule must not make the translation grow without bound. The same bound
// holds for the translation with every count written out, which is what RE2 builds in memory
// before it can tell the program is too large ("f{9,49004900}" is 15 bytes and 2 GB there).
constexpr size_t kMaxOutput = 4 << 20;
// RE2 takes time growing with the square of the optional repetitions in a pattern to compile it
// ("f{0,1000}" twice: 6 ms; sixteen times: a third of a second; "f{1,117628}": 20 s), and the
// classifier compiles each rule at every sample. This many take about 40 ms.
constexpr uint64_t kMaxOptional = 4000;

uint64_t saturating_product(uint64_t a, uint64_t b) {
    if (a != 0 && b > UINT64_MAX / a) return UINT64_MAX;
    return a * b;
}

uint64_t saturating_sum(uint64_t a, uint64_t b) {
    return b > UINT64_MAX - a ? UINT64_MAX : a + b;
}

class Emitter {
  public:
    bool too_large() const {
        return total_ > kMaxOutput || expanded_ > kMaxOutput || optional_ > kMaxOptional;
    }

    std::string alternatives(const std::vector<Sequence>& alts, bool open_start, bool open_end) {
        std::string out;
        for (size_t a = 0; a < alts.size(); ++a) {
            if (a > 0) out += '|';
            out += sequence(alts[a], open_start, open_end);
        }
        return out;
    }

  private:
    std::string sequence(const Sequence& seq, bool open_start, bool open_end) {
        size_t first = 0, last = seq.size();
        while (first < seq.size() && is_transparent(seq[first])) ++first;
        while (last > 0 && is_transparent(seq[last - 1])) --last;
        std::string out;
        for (size_t k = 0; k < seq.size() && !too_large(); ++k) {
            const Node& n = seq[k];
            std::string piece;
            if (n.kind == Node::Kind::Assertion && (n.assertion == 'b' || n.assertion == 'B') &&
                n.quantifiers.empty()) {
                piece = boundary(n, before(seq, k, open_start), after(seq, k, open_end));
            } else if (n.kind == Node::Kind::Group) {
                const uint64_t expanded_before = expanded_;
                const uint64_t optional_before = optional_;
                const bool plain = n.quantifiers.empty();
                std::string text =
                    n.text + alternatives(n.alternatives, open_start && plain && k == first,
                                          open_end && plain && k + 1 == last);
                if (n.closed) text += ')';
                // The contents were counted as they were made.
                const size_t contents = text.size();
                const uint64_t contents_expanded =
                    expanded_ - expanded_before + n.text.size() + (n.closed ? 1 : 0);
                Repeats repeats;
                piece = quantified(n, std::move(text), repeats);
                total_ += piece.size() - std::min(piece.size(), contents);
                expanded_ = saturating_sum(expanded_before,
                                           saturating_product(contents_expanded, repeats.copies));
                optional_ = saturating_sum(
                    saturating_sum(optional_before,
                                   saturating_product(optional_ - optional_before, repeats.copies)),
                    repeats.optional);
            } else {
                Repeats repeats;
                piece = quantified(n, n.text, repeats);
                expanded_ =
                    saturating_sum(expanded_, saturating_product(n.text.size(), repeats.copies));
                optional_ = saturating_sum(optional_, repeats.optional);
            }
            if (n.kind != Node::Kind::Group) total_ += piece.size();
            out += piece;
        }
        return out;
    }

    // How many times RE2 repeats a node once its counts are written out, and how many of those
    // are optional. A count RE2 refuses anyway counts once.
    struct Repeats {
        uint64_t copies = 1;
        uint64_t optional = 0;
    };

    static std::string quantified(const Node& n, std::string text, Repeats& repeats) {
        for (size_t q = 0; q < n.quantifiers.size(); ++q) {
            const Quantifier& quantifier = n.quantifiers[q];
            const bool above_limit = quantifier.min > kMaxCount || quantifier.max > kMaxCount;
            if (q == 0 && quantifier.counted && above_limit) {
                const std::string base = n.kind == Node::Kind::Group ? text : "(?:" + text + ")";
                if (auto split = split_count(base, quantifier)) {
                    text = std::move(*split);
                    count(quantifier, repeats);
                    continue;
                }
            }
            if (quantifier.counted && !above_limit) count(quantifier, repeats);
            text += quantifier.text;
        }
        return text;
    }

    static void count(const Quantifier& q, Repeats& repeats) {
        const auto written_out =
            uint64_t(std::max<int64_t>({q.min + (q.max < 0 ? 1 : 0), q.max, 1}));
        repeats.copies = saturating_product(repeats.copies, written_out);
        if (q.max > q.min)
            repeats.optional = saturating_sum(repeats.optional, uint64_t(q.max - q.min));
    }

    static Side before(const Sequence& seq, size_t k, bool open_start) {
        for (size_t j = k; j-- > 0;) {
            const Node& n = seq[j];
            if (is_transparent(n)) continue;
            // After a line's or the text's start, the character before is no word character.
            if (n.kind == Node::Kind::Assertion)
                return n.quantifiers.empty() && (n.assertion == '^' || n.assertion == 'A')
                           ? Side::NonWord
                           : Side::Unknown;
            return matches_a_character(n) ? side_of(n.last) : Side::Unknown;
        }
        return open_start ? Side::Open : Side::Unknown;
    }

    static Side after(const Sequence& seq, size_t k, bool open_end) {
        for (size_t j = k + 1; j < seq.size(); ++j) {
            const Node& n = seq[j];
            if (is_transparent(n)) continue;
            if (n.kind == Node::Kind::Assertion)
                return n.quantifiers.empty() && (n.assertion == '$' || n.assertion == 'z')
                           ? Side::NonWord
                           : Side::Unknown;
            return matches_a_character(n) ? side_of(n.first) : Side::Unknown;
        }
        return open_end ? Side::Open : Side::Unknown;
    }

    // \b holds where exactly one side is a word character, \B where both or neither are. With
    // both sides known that is decided here; an open edge of the pattern consumes the
    // character beyond it, which a search that only asks whether the pattern matches allows.
    // RE2 has no look-around, so where a side depends on the text (after an optional item, a
    // group of mixed alternatives, ".", \S, \D, a class of mixed members, next to another
    // assertion or inside a repetition) RE2's ASCII \b and \B stay.
    static std::string boundary(const Node& n, Side before, Side after) {
        if (before == Side::Unknown || after == Side::Unknown) return n.text;
        const std::string& word = sets().word.alone;
        const std::string& other = sets().not_word.alone;
        const auto before_text = [&](bool is_word) -> std::optional<std::string> {
            if (before == Side::Open) return is_word ? word : "(?:\\A|" + other + ")";
            if ((before == Side::Word) == is_word) return std::string();
            return std::nullopt;
        };
        const auto after_text = [&](bool is_word) -> std::optional<std::string> {
            if (after == Side::Open) return is_word ? word : "(?:" + other + "|\\z)";
            if ((after == Side::Word) == is_word) return std::string();
            return std::nullopt;
        };
        std::vector<std::string> options;
        for (bool word_before : {true, false}) {
            const bool word_after = n.assertion == 'b' ? !word_before : word_before;
            const auto b = before_text(word_before), a = after_text(word_after);
            if (b && a) options.push_back(*b + *a);
        }
        if (options.empty()) return std::string(kNever);
        if (options.size() == 1) return options[0];
        return "(?:" + options[0] + "|" + options[1] + ")";
    }

    size_t total_ = 0;       // of what has been made so far
    uint64_t expanded_ = 0;  // the same with every count written out
    uint64_t optional_ = 0;  // optional repetitions written out
};

}  // namespace

std::optional<std::string> to_re2(std::string_view pattern) {
    Parser parser(pattern);
    const std::vector<Sequence> tree = parser.parse();
    if (parser.too_deep()) return std::nullopt;
    Emitter emitter;
    std::string out = emitter.alternatives(tree, true, true);
    if (emitter.too_large()) return std::nullopt;
    return out;
}

}  // namespace pelorin_agent::utils::regex_dialect
