// An hour without the backend while the services run: everything of that hour waits in the queue
// and arrives exactly once when the backend is back; no row is given up. The backend is away in
// two ways: nothing listens, or it is down behind its proxy, which answers 502, 503 and 504.
#include <fmt/format.h>

#include <atomic>

#include "reliability/reliability_support.hpp"

namespace pelorin_agent::testing {
namespace {

using namespace std::chrono_literals;

class Outage : public ServiceWorld {
  protected:
    // The services run for an hour against the address set now, then against the backend until
    // the queue is empty and a minute more; `how` names the outage in the line of figures.
    void run_the_hour_and_the_return(const std::string& how) {
        start_services();
        const auto down_at = std::chrono::steady_clock::now();
        run_for(3600s);
        const auto hour_took = std::chrono::steady_clock::now() - down_at;

        // Every pass of the hour queued its item: a heartbeat every 30 s and a focus event every
        // 3 s from 2 s after the start, each loop's first pass twice (its timer's first tick is
        // at once).
        const auto queued_heartbeats = heartbeat_rows();
        const auto queued_events = event_rows();
        EXPECT_EQ(queued_heartbeats.size(), 3600u / 30 + 2);
        size_t focus = 0;
        for (const auto& r : queued_events) focus += r.key.starts_with("app_focus ");
        EXPECT_EQ(focus, (3600u - 2) / 3 + 2);
        EXPECT_EQ(focus, queued_events.size());
        EXPECT_TRUE(backend_.requests().empty());
        const int given_in_the_hour = given_up(queued_heartbeats) + given_up(queued_events);

        backend_up();
        int drained_after = 0;
        for (; drained_after < 7200; drained_after += 10) {
            if (pending(heartbeat_rows()) == 0 && pending(event_rows()) == 0) break;
            run_for(10s);
        }
        run_for(60s);  // live items after the drain

        const auto heartbeats = heartbeat_rows();
        const auto events = event_rows();
        const Received got = received(backend_);
        const Delivery delivery = compare(heartbeats, events, got);
        const int given = given_up(heartbeats) + given_up(events);
        print_figures(fmt::format(
            "outage: 1 h {} ({:.1f} s), {} heartbeats and {} events queued, {} given up in the "
            "hour, {} items received after the return, drained in {} s, {} lost, {} duplicated, "
            "{} given up, {} still pending",
            how, std::chrono::duration<double>(hour_took).count(), queued_heartbeats.size(),
            queued_events.size(), given_in_the_hour, got.total(), drained_after, delivery.lost,
            delivery.duplicated, given, pending(heartbeats) + pending(events)));
        EXPECT_EQ(given_in_the_hour, 0);
        EXPECT_EQ(delivery.lost, 0);
        EXPECT_EQ(delivery.duplicated, 0);
        EXPECT_EQ(given, 0);
        EXPECT_EQ(pending(heartbeats) + pending(events), 0);
        for (const auto* rows : {&heartbeats, &events})
            for (const auto& r : *rows) EXPECT_EQ(r.retry_count, 0) << "row " << r.id;
        EXPECT_EQ(loops_alive(), 6);
    }
};

TEST_F(Outage, EveryItemOfTheHourArrivesOnce) {
    backend_down();
    run_the_hour_and_the_return("down");
}

// The proxy answers every request of the services, the drains' included, with 503, 502 and 504
// in turn: "not now", which costs no row a try.
TEST_F(Outage, AnHourOfProxyErrorsGivesNothingUp) {
    FakeBackend proxy;
    std::atomic<unsigned> answered = 0;
    const Responder down = [&](const RecordedRequest&) {
        constexpr int kStatuses[] = {503, 502, 504};
        return Answer{kStatuses[answered++ % 3], "<html><body>Service Unavailable</body></html>"};
    };
    for (const char* path : {"/api/ingest/heartbeat", "/api/ingest/events"})
        proxy.on("POST", path, down);
    for (const char* path : {"/api/ingest/jobs", "/api/auth/simple-session"})
        proxy.on("GET", path, down);
    state_->state.server_url = proxy.url();
    run_the_hour_and_the_return("behind a proxy answering 502, 503 and 504");

    // The drains did ask the proxy: a queued item went to it again after its live send.
    int sent_again = 0;
    for (const auto& [key, count] : received(proxy).heartbeats) sent_again += count > 1;
    EXPECT_GT(sent_again, 0);
    EXPECT_EQ(answered.load(), proxy.requests().size());
}

}  // namespace
}  // namespace pelorin_agent::testing
