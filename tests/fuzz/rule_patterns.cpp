// The GLOB and REGEX patterns of rules, which come from the backend, against an application
// name: any pattern translates to RE2's syntax or is refused, and matches, does not match or is
// refused, never a crash or an exception.
// Input: pattern NUL text.
#include "fuzz/fuzz_support.hpp"
#include "utils/productivity.hpp"
#include "utils/regex_dialect.hpp"

using namespace pelorin_agent;
using utils::productivity::ProductivityClassifier;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto parts = fuzzing::split(fuzzing::as_text(data, size), 2);
    (void)utils::regex_dialect::to_re2(parts[0]);
    (void)ProductivityClassifier::matches_glob(parts[0], parts[1]);
    (void)ProductivityClassifier::matches_regex(parts[0], parts[1]);
    return 0;
}
