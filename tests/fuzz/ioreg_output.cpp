// What `ioreg -c IOHIDSystem` prints: any bytes give an idle time in whole seconds or none.
#include "fuzz/fuzz_support.hpp"
#include "platform/child_process/idle_ioreg.hpp"

using namespace pelorin_agent;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto seconds =
        platform::child_process::idle_seconds_from_ioreg(fuzzing::as_text(data, size));
    if (seconds)
        fuzzing::check(*seconds <= UINT64_MAX / 1'000'000'000, "whole seconds of a 64-bit count");
    return 0;
}
