// The one JSON reader of outside input, in both key orders: a failure is an error, never an
// exception or a crash, and whatever it accepts writes out and reads back as the same value.
#include "utils/json.hpp"
#include "fuzz/fuzz_support.hpp"

using namespace pelorin_agent;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text = fuzzing::as_text(data, size);
    const auto sorted = utils::json::parse(text);
    const auto ordered = utils::json::parse_ordered(text);
    fuzzing::check(sorted.ok() == ordered.ok(), "both readers agree");
    if (!sorted) return 0;
    const auto again = utils::json::parse(utils::json::to_compact(*sorted));
    fuzzing::check(again.ok() && *again == *sorted, "compact text reads back");
    const auto again_ordered = utils::json::parse_ordered(utils::json::to_compact(*ordered));
    fuzzing::check(again_ordered.ok() && *again_ordered == *ordered, "ordered text reads back");
    return 0;
}
