// Asynchronous building blocks on Asio coroutines: detached tasks, an async mutex and
// read-write lock, sleeps that tests can drive, and the fixed-schedule interval.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "utils/clock.hpp"

namespace pelorin_agent::utils::async {

namespace asio = boost::asio;

template <class T = void>
using Task = asio::awaitable<T>;

// Logs an exception that escaped a detached task, instead of dropping it silently.
void report_escaped(const std::string& task, std::exception_ptr error);

// Starts a task that nobody waits for. An escaping exception is logged with the task's name.
template <class Executor>
void spawn_detached(const Executor& executor, Task<void> task, std::string name) {
    asio::co_spawn(executor, std::move(task), [name = std::move(name)](std::exception_ptr e) {
        if (e) report_escaped(name, e);
    });
}

// A suspended task; resumed by a post to its own executor, never inline, so whoever wakes it
// does not run it on its own stack.
class Waiter {
  public:
    virtual ~Waiter() = default;
    virtual void resume() = 0;
};

template <class Handler>
class WaiterFor final : public Waiter {
  public:
    explicit WaiterFor(Handler handler) : handler_(std::move(handler)) {}
    void resume() override {
        auto executor = asio::get_associated_executor(handler_);
        asio::post(executor, std::move(handler_));
    }

  private:
    Handler handler_;
};

template <class Handler>
std::unique_ptr<Waiter> make_waiter(Handler handler) {
    return std::make_unique<WaiterFor<Handler>>(std::move(handler));
}

// Suspends the calling task and hands its waiter to `park`, which must resume it exactly once.
template <class Park>
Task<void> suspend(Park park) {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [&park](auto handler) { park(make_waiter(std::move(handler))); }, asio::use_awaitable);
}

// A FIFO mutex for coroutines: a waiting task suspends instead of blocking its thread. May be
// held across co_await.
class AsyncMutex {
  public:
    class Guard {
      public:
        Guard() = default;
        explicit Guard(AsyncMutex* m) : m_(m) {}
        Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
        Guard& operator=(Guard&& o) noexcept {
            if (this != &o) {
                release();
                m_ = std::exchange(o.m_, nullptr);
            }
            return *this;
        }
        ~Guard() { release(); }
        void release() {
            if (m_) std::exchange(m_, nullptr)->unlock();
        }
        bool owns_lock() const { return m_ != nullptr; }

      private:
        AsyncMutex* m_ = nullptr;
    };

    AsyncMutex() = default;
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    Task<Guard> lock();
    // Takes the lock when it is free at once.
    Guard try_lock();

  private:
    void unlock();

    std::mutex m_;
    bool locked_ = false;
    std::deque<std::unique_ptr<Waiter>> waiters_;
};

// A FIFO read-write lock: readers share it, a writer holds it alone, and nobody overtakes a
// task that queued earlier (so a stream of readers cannot starve a writer).
class AsyncRwLock {
  public:
    class Guard {
      public:
        Guard() = default;
        Guard(AsyncRwLock* l, bool writer) : l_(l), writer_(writer) {}
        Guard(Guard&& o) noexcept : l_(std::exchange(o.l_, nullptr)), writer_(o.writer_) {}
        Guard& operator=(Guard&& o) noexcept {
            if (this != &o) {
                release();
                l_ = std::exchange(o.l_, nullptr);
                writer_ = o.writer_;
            }
            return *this;
        }
        ~Guard() { release(); }
        void release() {
            if (l_) std::exchange(l_, nullptr)->unlock(writer_);
        }

      private:
        AsyncRwLock* l_ = nullptr;
        bool writer_ = false;
    };

    AsyncRwLock() = default;
    AsyncRwLock(const AsyncRwLock&) = delete;
    AsyncRwLock& operator=(const AsyncRwLock&) = delete;

    Task<Guard> read();
    Task<Guard> write();

  private:
    struct Queued {
        bool writer;
        std::unique_ptr<Waiter> waiter;
    };
    void enqueue(bool writer, std::unique_ptr<Waiter> waiter);
    void unlock(bool writer);
    // Grants the lock to the tasks at the front of the queue that may have it now.
    void grant_locked(std::deque<std::unique_ptr<Waiter>>& wake);

    std::mutex m_;
    int readers_ = 0;
    bool writer_ = false;
    std::deque<Queued> queue_;
};

// Where sleeping tasks wait. The default uses Asio timers on the steady clock; a test installs
// one that wakes them when it moves its fake clock.
class TimerSource {
  public:
    virtual ~TimerSource() = default;
    virtual void wait_until(clock::SteadyTime deadline, std::unique_ptr<Waiter> waiter) = 0;
};

// Installs a source for the whole process; nullptr restores Asio timers.
void set_timer_source(TimerSource* source);
// The installed source; nullptr while Asio timers serve the sleeps.
TimerSource* timer_source();

// Waits until the steady clock of clock::now_steady() reaches the deadline.
Task<void> sleep_until(clock::SteadyTime deadline);
Task<void> sleep_for(std::chrono::nanoseconds duration);

// A periodic schedule: the first tick is due at once, tick n at start + n * period. A tick that
// fell due while a pass still ran fires at once, so late passes follow one after the other
// until the schedule has caught up.
class Interval {
  public:
    explicit Interval(std::chrono::nanoseconds period)
        : period_(period), next_(clock::now_steady()) {}
    Task<void> tick();

  private:
    std::chrono::nanoseconds period_;
    clock::SteadyTime next_;
};

}  // namespace pelorin_agent::utils::async
