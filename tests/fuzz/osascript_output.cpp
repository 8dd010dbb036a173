// What `osascript` prints for the front application's name or bundle id: any bytes give a
// trimmed text.
#include "fuzz/fuzz_support.hpp"
#include "platform/child_process/front_app_osascript.hpp"
#include "utils/text.hpp"

using namespace pelorin_agent;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string answer =
        platform::child_process::osascript_answer(fuzzing::as_text(data, size));
    fuzzing::check(utils::text::trim(answer) == answer, "the answer is trimmed");
    fuzzing::check(utils::text::decode_utf8_lossy(answer) == answer, "the answer is UTF-8");
    return 0;
}
