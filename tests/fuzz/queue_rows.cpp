// Rows of the offline queue as another version of the program, a damaged file or a hand edit may
// have left them, read by the fetch that feeds the drains. The input is a list of column values
// cut at NUL bytes, taken five at a time for a heartbeat row (data, timestamp, processed,
// retry_count, max_retries) and six at a time for an event row (event_type first); a value that
// begins with byte 1 is stored as a blob, any other as text (the columns' affinity may turn it
// into a number). Every fetch succeeds, hands out only pending rows it can read, and sets the
// others aside: the next fetch gives the same rows again, and a row marked processed is gone.
#include <algorithm>

#include "fuzz/fuzz_support.hpp"
#include "storage/database.hpp"
#include "storage/offline_queue.hpp"

using namespace pelorin_agent;
namespace database = storage::database;
namespace queue = storage::offline_queue;

namespace {

constexpr size_t kMaxValues = 66;

void insert(database::Connection& conn, std::string_view sql, const std::string_view* values,
            int count) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(conn.raw(), sql.data(), int(sql.size()), &stmt, nullptr) != SQLITE_OK)
        fuzzing::fail("prepare insert");
    for (int i = 0; i < count; ++i) {
        const std::string_view v = values[i];
        if (!v.empty() && v[0] == '\x01')
            sqlite3_bind_blob(stmt, i + 1, v.data() + 1, int(v.size() - 1), SQLITE_TRANSIENT);
        else
            sqlite3_bind_text(stmt, i + 1, v.data(), int(v.size()), SQLITE_TRANSIENT);
    }
    (void)sqlite3_step(stmt);  // a value the table refuses leaves the row out
    sqlite3_finalize(stmt);
}

template <class Row>
std::vector<int64_t> ids_of(const Result<std::vector<Row>>& rows) {
    fuzzing::check(rows.ok(), "the fetch succeeds");
    std::vector<int64_t> ids;
    for (const Row& row : *rows) {
        fuzzing::check(row.retry_count < row.max_retries, "only rows with tries left");
        ids.push_back(row.id);
    }
    fuzzing::check(ids.size() <= size_t(queue::kFetchLimit), "at most one batch");
    return ids;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = [] {
        fuzzing::fuzz_home();
        fuzzing::quiet_logging();
        return database::init().ok();
    }();
    fuzzing::check(ready, "database set up");

    auto conn = database::get_connection();
    fuzzing::check(conn.ok(), "connection");
    fuzzing::check(conn->execute("DELETE FROM heartbeat_queue; DELETE FROM event_queue").ok(),
                   "emptied");
    const auto values = fuzzing::split(fuzzing::as_text(data, size), kMaxValues);
    for (size_t at = 0, row = 0; at < values.size(); ++row) {
        if (row % 2 == 0) {
            if (at + 5 > values.size()) break;
            insert(
                *conn,
                "INSERT INTO heartbeat_queue (heartbeat_data, timestamp, processed, retry_count, "
                "max_retries) VALUES (?1, ?2, ?3, ?4, ?5)",
                &values[at], 5);
            at += 5;
        } else {
            if (at + 6 > values.size()) break;
            insert(*conn,
                   "INSERT INTO event_queue (event_type, event_data, timestamp, processed, "
                   "retry_count, max_retries) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                   &values[at], 6);
            at += 6;
        }
    }

    const auto heartbeats = ids_of(queue::get_pending_heartbeats());
    const auto events_fetched = queue::get_pending_events();
    const auto events = ids_of(events_fetched);
    for (const auto& event : *events_fetched) (void)queue::debug_text(event);
    fuzzing::check(ids_of(queue::get_pending_heartbeats()) == heartbeats, "heartbeats stay");
    fuzzing::check(ids_of(queue::get_pending_events()) == events, "events stay");

    if (!heartbeats.empty()) {
        fuzzing::check(queue::mark_heartbeat_processed(heartbeats[0]).ok(), "marked");
        const auto left = ids_of(queue::get_pending_heartbeats());
        fuzzing::check(std::find(left.begin(), left.end(), heartbeats[0]) == left.end(),
                       "a processed heartbeat is gone");
    }
    if (!events.empty()) {
        fuzzing::check(queue::mark_event_failed(events[0]).ok(), "counted");
        (void)ids_of(queue::get_pending_events());
    }
    return 0;
}
