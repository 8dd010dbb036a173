// What `sw_vers -productVersion` prints: "macOS " and the version, trimmed, or none for output that
// is not UTF-8.
#include "fuzz/fuzz_support.hpp"
#include "platform/child_process/device_facts_tools.hpp"
#include "utils/text.hpp"

using namespace pelorin_agent;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto text =
        platform::child_process::os_version_from_sw_vers(fuzzing::as_text(data, size));
    if (!text) return 0;
    fuzzing::check(utils::text::is_valid_utf8(*text), "UTF-8");
    fuzzing::check(text->starts_with("macOS "), "the system's name first");
    const std::string_view version = std::string_view(*text).substr(6);
    fuzzing::check(utils::text::trim(version) == version, "the version trimmed");
    return 0;
}
