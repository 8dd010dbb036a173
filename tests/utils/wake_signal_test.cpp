#include "utils/wake_signal.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "support/fake_clock.hpp"

namespace pelorin_agent::utils::async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct Woken {
    int64_t at;  // steady seconds
    bool noted;
    bool operator==(const Woken&) const = default;
};

// A note wakes the sleep early, a note given before the sleep ends it at once, and a sleep cut
// short leaves no timer that could wake a later one.
TEST(WakeSignal, ANoteEndsTheSleepItFindsOrTheNextOne) {
    asio::io_context io;
    testing::FakeClock clock(clock::UtcTime{});
    const auto start = clock.now_steady();
    WakeSignal signal;
    std::vector<Woken> woken;
    bool done = false;
    asio::co_spawn(
        io,
        [&]() -> Task<void> {
            auto note = [&] {
                const auto at =
                    std::chrono::duration_cast<std::chrono::seconds>(clock.now_steady() - start)
                        .count();
                woken.push_back({at, signal.take()});
            };
            co_await signal.sleep_until(start + 10s);
            note();
            co_await signal.sleep_until(start + 20s);
            note();
            signal.notify();  // while the task is busy
            co_await signal.sleep_until(start + 100s);
            note();
            done = true;
        },
        asio::detached);
    io.poll();
    clock.advance(4s);
    io.poll();
    EXPECT_TRUE(woken.empty());
    signal.notify();
    io.poll();
    EXPECT_EQ(woken, (std::vector<Woken>{{4, true}}));

    clock.advance(6s);  // the first sleep's deadline: its timer is spent
    io.poll();
    EXPECT_EQ(woken.size(), 1u);
    clock.advance(10s);
    io.poll();
    EXPECT_EQ(woken, (std::vector<Woken>{{4, true}, {20, false}, {20, true}}));
    EXPECT_TRUE(done);
    EXPECT_FALSE(signal.take());
}

// On Asio timers a note from another thread ends an hour's sleep and cancels its timer: the
// io_context runs out of work at once instead of holding the timer for the hour.
TEST(WakeSignal, OnAsioTimersANoteEndsTheSleepAndItsTimer) {
    asio::io_context io;
    WakeSignal signal;
    bool woke = false;
    asio::co_spawn(
        io,
        [&]() -> Task<void> {
            co_await signal.sleep_until(clock::now_steady() + 1h);
            woke = true;
        },
        asio::detached);
    io.poll();  // asleep, its timer started
    ASSERT_FALSE(woke);
    std::thread([&] { signal.notify(); }).join();
    io.run_for(20s);  // returns once nothing is left to run
    EXPECT_TRUE(woke);
    EXPECT_TRUE(io.stopped()) << "the timer still waits";
}

}  // namespace
}  // namespace pelorin_agent::utils::async
