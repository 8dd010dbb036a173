// Asynchronous building blocks on Asio coroutines: detached tasks and an async mutex.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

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

// A suspended task waiting for a lock; resumed by a post to its own executor, never inline,
// so a releasing task does not run the next owner on its own stack.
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

// A FIFO mutex for coroutines: a waiting task suspends instead of blocking its thread, and is
// resumed by a post to its own executor. May be held across co_await.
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

    Task<Guard> lock() {
        co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
            [this](auto handler) { enqueue(make_waiter(std::move(handler))); }, asio::use_awaitable);
        co_return Guard(this);
    }

    // Takes the lock when it is free at once.
    Guard try_lock() {
        std::lock_guard lock(m_);
        if (locked_) return Guard();
        locked_ = true;
        return Guard(this);
    }

private:
    void enqueue(std::unique_ptr<Waiter> waiter) {
        {
            std::lock_guard lock(m_);
            if (locked_) {
                waiters_.push_back(std::move(waiter));
                return;
            }
            locked_ = true;
        }
        waiter->resume();
    }

    void unlock() {
        std::unique_ptr<Waiter> next;
        {
            std::lock_guard lock(m_);
            if (waiters_.empty()) {
                locked_ = false;
                return;
            }
            // Ownership passes straight to the first waiter.
            next = std::move(waiters_.front());
            waiters_.pop_front();
        }
        next->resume();
    }

    std::mutex m_;
    bool locked_ = false;
    std::deque<std::unique_ptr<Waiter>> waiters_;
};

}  // namespace pelorin_agent::utils::async
