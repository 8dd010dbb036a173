// The regular-expression dialect of the rules (Perl style, Unicode-aware) written in RE2's
// syntax. RE2's own \w, \s, \d and \b are ASCII-only, it has no (?x) and it refuses counts above
// 1000; the translation closes what RE2 can express.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pelorin_agent::utils::regex_dialect {

// The pattern for RE2, as the rules mean it:
// - \w (Alphabetic, M, Nd, Pc, Join_Control), \d (Nd), \s (White_Space) and their negations,
//   inside classes and outside;
// - \b and \B by that \w, wherever the pattern tells which kind of character stands on each
//   side (elsewhere RE2's ASCII meaning stays, see the source);
// - (?x): blanks and "#" comments dropped, in classes too;
// - a counted repetition above 1000 split into repetitions of at most 1000.
// Whatever it does not understand is passed on as written, for RE2 to accept or refuse. None
// when the result would be too large for RE2 to compile (4 MiB, also with every count written
// out), it holds more than 4000 optional repetitions (slow to compile), or groups nest more than
// 250 deep.
std::optional<std::string> to_re2(std::string_view pattern);

}  // namespace pelorin_agent::utils::regex_dialect
