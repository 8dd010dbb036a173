// The database reaches its size limit while the services queue with the backend down (every
// connection opened under PRAGMA max_page_count, as a full disk would stop the file growing):
// queueing fails with SQLite's "database or disk is full", nothing stored is damaged, and
// queueing works again once there is room; all that was queued then arrives once.
#include <fmt/format.h>

#include <atomic>

#include "reliability/reliability_support.hpp"
#include "storage/offline_queue.hpp"
#include "support/log_capture.hpp"

namespace pelorin_agent::testing {
namespace {

namespace queue = storage::offline_queue;
using namespace std::chrono_literals;

// The page limit every new connection of the process gets; 0: none.
std::atomic<int> g_max_pages{0};

int limit_pages(sqlite3* db, const char**, const sqlite3_api_routines*) {
    if (const int pages = g_max_pages.load(); pages > 0)
        sqlite3_exec(db, fmt::format("PRAGMA max_page_count = {}", pages).c_str(), nullptr, nullptr,
                     nullptr);
    return SQLITE_OK;
}

class FullDisk : public ServiceWorld {
  protected:
    void SetUp() override {
        ASSERT_EQ(sqlite3_auto_extension(reinterpret_cast<void (*)()>(limit_pages)), SQLITE_OK);
        ServiceWorld::SetUp();
    }
    void TearDown() override {
        ServiceWorld::TearDown();
        g_max_pages = 0;
        sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(limit_pages));
    }
    static int page_count() { return std::stoi(query_rows("PRAGMA page_count").at(0)); }
};

TEST_F(FullDisk, QueueingFailsNothingIsDamagedAndItRecovers) {
    LogCapture capture;
    backend_down();
    start_services();
    run_for(30s);
    const auto requests_before = backend_.requests().size();

    // Room for a few pages more than the file holds now.
    const int limit = page_count() + 4;
    g_max_pages = limit;
    // Filled with large rows, then with small ones, so little room is left in any page.
    Status refused;
    int queued_by_test = 0;
    for (const size_t pad : {300, 0}) {
        while (queued_by_test < 100'000) {
            refused = queue::queue_event(
                "app_focus",
                utils::json::Json{{"n", queued_by_test}, {"pad", std::string(pad, 'x')}});
            if (!refused) break;
            ++queued_by_test;
        }
    }
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), "database or disk is full");
    EXPECT_EQ(refused.error().kind(), ErrorKind::Database);
    EXPECT_EQ(refused.error().sqlite_code() & 0xFF, SQLITE_FULL);

    // The services keep running on a full database: what they cannot queue is refused with the
    // same error, and they go on.
    const size_t rows_when_full = heartbeat_rows().size() + event_rows().size();
    run_for(60s);
    int refused_lines = 0;
    for (const auto& line : capture.records())
        refused_lines += line.find("database or disk is full") != std::string::npos;
    EXPECT_GT(refused_lines, 0);
    const size_t added_while_full = heartbeat_rows().size() + event_rows().size() - rows_when_full;
    EXPECT_LE(page_count(), limit);
    const std::string full_verdict = integrity();
    EXPECT_EQ(full_verdict, "ok");
    int unreadable = 0;
    for (const auto& rows : {heartbeat_rows(), event_rows()})
        for (const auto& r : rows) unreadable += !r.readable;
    EXPECT_EQ(unreadable, 0);

    // Room again: the services queue again, and all of it drains once the backend is back.
    g_max_pages = 0;
    run_for(60s);
    const size_t rows_after = heartbeat_rows().size() + event_rows().size();
    EXPECT_GT(rows_after, rows_when_full);
    backend_up();
    for (int i = 0; i < 200 && pending(heartbeat_rows()) + pending(event_rows()) > 0; ++i)
        run_for(10s);

    const auto heartbeats = heartbeat_rows();
    const auto events = event_rows();
    const Delivery delivery = compare(heartbeats, events, received(backend_, requests_before));
    print_figures(fmt::format(
        "full disk: limit {} pages, {} rows stored when full ({} queued by the test), {} "
        "refusals \"database or disk is full\" and {} rows added in a minute of the services while "
        "full, integrity {} and {} unreadable rows; "
        "{} rows after room came back, {} lost, {} duplicated, {} pending, integrity {}",
        limit, rows_when_full, queued_by_test, refused_lines, added_while_full, full_verdict,
        unreadable, rows_after, delivery.lost, delivery.duplicated,
        pending(heartbeats) + pending(events), integrity()));
    EXPECT_EQ(delivery.lost, 0);
    EXPECT_EQ(delivery.duplicated, 0);
    EXPECT_EQ(pending(heartbeats) + pending(events), 0);
    EXPECT_EQ(integrity(), "ok");
}

}  // namespace
}  // namespace pelorin_agent::testing
