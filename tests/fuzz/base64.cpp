// The strict Base64 reader: any text decodes or is refused, the bytes it gives encode to a text
// that decodes to them again, and the input's own bytes survive an encode and decode.
#include "utils/base64.hpp"
#include "fuzz/fuzz_support.hpp"

using namespace pelorin_agent;
namespace base64 = utils::base64;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text = fuzzing::as_text(data, size);
    if (const auto bytes = base64::decode(text)) {
        fuzzing::check(bytes->size() <= text.size() / 4 * 3, "no more bytes than the text holds");
        const auto again = base64::decode(base64::encode(*bytes));
        fuzzing::check(again && *again == *bytes, "decoded bytes survive a second round");
    }
    const auto round = base64::decode(base64::encode(text));
    fuzzing::check(round && *round == text, "the input survives an encode and decode");
    return 0;
}
