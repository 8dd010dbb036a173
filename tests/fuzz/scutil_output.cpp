// What `scutil --get ComputerName` prints: the computer's name, trimmed, or none for output that is
// not UTF-8.
#include "fuzz/fuzz_support.hpp"
#include "platform/child_process/device_facts_tools.hpp"
#include "utils/text.hpp"

using namespace pelorin_agent;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto text =
        platform::child_process::device_name_from_scutil(fuzzing::as_text(data, size));
    if (!text) return 0;
    fuzzing::check(utils::text::is_valid_utf8(*text), "UTF-8");
    fuzzing::check(utils::text::trim(*text) == *text, "trimmed");
    return 0;
}
