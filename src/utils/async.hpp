// Asynchronous building blocks on Asio coroutines: detached tasks, an async mutex and
// read-write lock, sleeps that tests can drive, and the fixed-schedule interval.
#pragma once

#include <boost/asio/append.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

namespace detail {

// A task parked outside its execution context (in a lock's queue, on a test's clock).
class Parked {
  public:
    virtual ~Parked() = default;
    // Destroys the task while its executor still works. Called once its context shuts down.
    virtual void abandon() = 0;
    // Whether the task has been resumed or abandoned. Asked under the same lock as both, so the
    // one who asks comes after a resume's post to the context.
    virtual bool finished() = 0;
};

// The tasks of one execution context parked elsewhere. As a service of that context, its
// shutdown runs before the context's scheduler destroys the queued handlers, so no parked task
// of a dead context is ever resumed or destroyed later through it: the objects that park tasks
// (process-wide locks among them) may outlive any runtime.
//
// Each entry is held until it is seen finished under its own lock, never merely dropped: a
// resume from another thread posts to this context, and the context may be destroyed only after
// that post has returned, which the entry's lock (or this registry's, for entries pruned
// earlier) tells the thread that destroys it.
class ParkedTasks final : public asio::execution_context::service {
  public:
    static asio::execution_context::id id;
    explicit ParkedTasks(asio::execution_context& context) : service(context) {}

    // False once the context has shut down: the caller then abandons the task itself.
    bool add(std::shared_ptr<Parked> parked);

  private:
    void shutdown() override;

    std::mutex m_;
    bool shut_down_ = false;
    std::vector<std::shared_ptr<Parked>> parked_;
    size_t prune_at_ = 64;
};

template <class Executor>
asio::execution_context& context_of(const Executor& executor) {
    return asio::query(executor, asio::execution::context);
}

}  // namespace detail

// A suspended task. resume() hands it its result and posts it to its own executor, never
// running it inline, so whoever wakes it does not run it on its own stack. It reports false,
// and takes nothing, when the task is gone with its execution context. A result posted to a
// context that then shuts down is destroyed unused: a lock guard given that way is released.
template <class... Args>
class BasicWaiter {
  public:
    virtual ~BasicWaiter() = default;
    virtual bool resume(Args&&... args) = 0;
};

using Waiter = BasicWaiter<>;

template <class Handler, class... Args>
class WaiterFor final : public BasicWaiter<Args...> {
  public:
    explicit WaiterFor(Handler handler) : slot_(std::make_shared<Slot>(std::move(handler))) {
        auto& context = detail::context_of(asio::get_associated_executor(*slot_->handler));
        if (!asio::use_service<detail::ParkedTasks>(context).add(slot_)) slot_->abandon();
    }
    // A waiter dropped unresumed destroys its task.
    ~WaiterFor() override { slot_->abandon(); }

    bool resume(Args&&... args) override {
        // Held while posting: the context's shutdown waits for it, so the post lands before
        // the context destroys its queue.
        std::lock_guard lock(slot_->m);
        if (!slot_->handler) return false;
        auto executor = asio::get_associated_executor(*slot_->handler);
        asio::post(executor, asio::append(std::move(*slot_->handler), std::move(args)...));
        slot_->handler.reset();
        return true;
    }

  private:
    struct Slot final : detail::Parked {
        explicit Slot(Handler h) : handler(std::move(h)) {}
        void abandon() override {
            // Destroyed under the lock, as resume posts under it: the task's unwinding is
            // posted to its executor, and finished() must not say so before that post is done.
            std::lock_guard lock(m);
            handler.reset();
        }
        bool finished() override {
            std::lock_guard lock(m);
            return !handler;
        }
        std::mutex m;
        std::optional<Handler> handler;
    };
    std::shared_ptr<Slot> slot_;
};

template <class... Args, class Handler>
std::unique_ptr<BasicWaiter<Args...>> make_waiter(Handler handler) {
    return std::make_unique<WaiterFor<Handler, Args...>>(std::move(handler));
}

// Suspends the calling task and hands its waiter to `park`, which must resume it once or drop
// it.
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
        friend class AsyncMutex;
        explicit Guard(AsyncMutex* m) : m_(m) {}
        AsyncMutex* m_ = nullptr;
    };

    AsyncMutex() = default;
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    Task<Guard> lock();
    // Takes the lock when it is free at once.
    Guard try_lock();
    // How many wait for it: lets a test know that a task queued behind the holder.
    size_t waiting();

  private:
    using Waiter = BasicWaiter<Guard>;
    void enqueue(std::unique_ptr<Waiter> waiter);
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
        friend class AsyncRwLock;
        Guard(AsyncRwLock* l, bool writer) : l_(l), writer_(writer) {}
        AsyncRwLock* l_ = nullptr;
        bool writer_ = false;
    };

    AsyncRwLock() = default;
    AsyncRwLock(const AsyncRwLock&) = delete;
    AsyncRwLock& operator=(const AsyncRwLock&) = delete;

    Task<Guard> read();
    Task<Guard> write();

  private:
    using Waiter = BasicWaiter<Guard>;
    struct Queued {
        bool writer;
        std::unique_ptr<Waiter> waiter;
    };
    Task<Guard> acquire(bool writer);
    void enqueue(bool writer, std::unique_ptr<Waiter> waiter);
    void unlock(bool writer);
    // Grants the lock to the tasks at the front of the queue that may have it now, and wakes
    // them; a grant to a task gone with its context is taken back and passed on.
    void grant_and_wake();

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

class WakeSignal;

// A periodic schedule: the first tick is due at once, tick n at start + n * period. A tick that
// fell due while a pass still ran fires at once, so late passes follow one after the other
// until the schedule has caught up.
class Interval {
  public:
    explicit Interval(std::chrono::nanoseconds period)
        : period_(period), next_(clock::now_steady()) {}
    Task<void> tick();
    // The same, cut short by a note on `wake` (left there for its take()): true when the tick
    // came, false when the note came first and the tick is still to come.
    Task<bool> tick(WakeSignal& wake);
    // The schedule starts again from now, as one made now: its next tick at once.
    void begin_again();

  private:
    std::chrono::nanoseconds period_;
    clock::SteadyTime next_;
};

}  // namespace pelorin_agent::utils::async
