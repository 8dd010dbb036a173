// The readers of stored and RFC 3339 times: any text is a time or none, and a time read writes
// out in each of the program's forms and reads back as the same time.
#include "utils/time_text.hpp"
#include "fuzz/fuzz_support.hpp"

using namespace pelorin_agent;
namespace time_text = utils::time_text;

namespace {

void check_written_forms(utils::clock::UtcTime t) {
    const auto db = time_text::parse_db(time_text::format_db(t));
    fuzzing::check(db && *db == t, "the stored form reads back");
    const auto rfc = time_text::parse_rfc3339(time_text::format_rfc3339(t));
    fuzzing::check(rfc && *rfc == t, "the RFC 3339 form reads back");
    const auto z = time_text::parse_rfc3339(time_text::format_rfc3339_z(t));
    fuzzing::check(z && *z == t, "the Z form reads back");
    const auto millis = time_text::parse_rfc3339(time_text::format_millis_z(t));
    fuzzing::check(millis && *millis <= t && t - *millis < std::chrono::milliseconds(1),
                   "the millisecond form reads back truncated");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text = fuzzing::as_text(data, size);
    if (const auto stored = time_text::parse_db(text)) check_written_forms(*stored);
    if (const auto rfc = time_text::parse_rfc3339(text)) check_written_forms(*rfc);
    return 0;
}
