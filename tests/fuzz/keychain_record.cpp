// The session record read back from the keychain: any text is a record or an error, and a
// record writes out and reads back unchanged.
#include "fuzz/fuzz_support.hpp"
#include "storage/secure_store.hpp"

using namespace pelorin_agent;
namespace secure_store = storage::secure_store;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto record = secure_store::parse_session_data(fuzzing::as_text(data, size));
    if (!record) return 0;
    const auto again = secure_store::parse_session_data(secure_store::to_json_text(*record));
    fuzzing::check(again.ok() && *again == *record, "the record reads back");
    return 0;
}
