#include "storage/consent.hpp"

#include "storage/database.hpp"
#include "utils/time_text.hpp"

namespace pelorin_agent::storage::consent {
namespace {

constexpr std::string_view kSave =
    "INSERT OR REPLACE INTO consent (id, accepted, version, accepted_at) VALUES (1, 1, ?1, ?2)";
constexpr std::string_view kSelect =
    "SELECT accepted, version, accepted_at FROM consent WHERE id = 1";

}  // namespace

Status save_consent(std::string_view version) {
    auto conn = database::get_connection();
    if (!conn) return conn.error();
    const std::string accepted_at = utils::time_text::format_rfc3339(utils::clock::now_utc());
    auto stmt = conn->prepare(kSave);
    if (!stmt) return stmt.error();
    if (auto s = stmt->bind_all(version, accepted_at); !s) return s;
    return stmt->run();
}

Result<ConsentRecord> get_consent() {
    auto conn = database::get_connection();
    if (!conn) return conn.error();
    auto stmt = conn->prepare(kSelect);
    if (!stmt) return stmt.error();
    auto row = stmt->step();
    if (!row) return row.error();
    if (!*row) return ConsentRecord{};
    auto accepted = stmt->read_bool(0);
    if (!accepted) return accepted.error();
    auto version = stmt->read_text(1);
    if (!version) return version.error();
    ConsentRecord record{*accepted, std::move(*version), std::nullopt};
    // Anything but a readable RFC 3339 text (a damaged or foreign value) counts as no time.
    if (auto text = stmt->read_optional_text(2); text && *text)
        record.accepted_at = utils::time_text::parse_rfc3339(**text);
    return record;
}

}  // namespace pelorin_agent::storage::consent
