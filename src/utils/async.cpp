#include "utils/async.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>

#include "utils/logging.hpp"
#include "utils/text.hpp"

namespace pelorin_agent::utils::async {
namespace {

std::atomic<TimerSource*> g_timer_source{nullptr};

}  // namespace

void report_escaped(const std::string& task, std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        logging::error("pelorin_agent", "Task {} ended with an exception: {}", task,
                       text::escape_control(e.what()));
    } catch (...) {
        logging::error("pelorin_agent", "Task {} ended with an unknown exception", task);
    }
}

Task<AsyncMutex::Guard> AsyncMutex::lock() {
    co_await suspend([this](std::unique_ptr<Waiter> waiter) {
        {
            std::lock_guard lock(m_);
            if (locked_) {
                waiters_.push_back(std::move(waiter));
                return;
            }
            locked_ = true;
        }
        waiter->resume();
    });
    co_return Guard(this);
}

AsyncMutex::Guard AsyncMutex::try_lock() {
    std::lock_guard lock(m_);
    if (locked_) return Guard();
    locked_ = true;
    return Guard(this);
}

void AsyncMutex::unlock() {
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

Task<AsyncRwLock::Guard> AsyncRwLock::read() {
    co_await suspend([this](std::unique_ptr<Waiter> w) { enqueue(false, std::move(w)); });
    co_return Guard(this, false);
}

Task<AsyncRwLock::Guard> AsyncRwLock::write() {
    co_await suspend([this](std::unique_ptr<Waiter> w) { enqueue(true, std::move(w)); });
    co_return Guard(this, true);
}

void AsyncRwLock::enqueue(bool writer, std::unique_ptr<Waiter> waiter) {
    std::deque<std::unique_ptr<Waiter>> wake;
    {
        std::lock_guard lock(m_);
        queue_.push_back({writer, std::move(waiter)});
        grant_locked(wake);
    }
    for (auto& w : wake) w->resume();
}

void AsyncRwLock::unlock(bool writer) {
    std::deque<std::unique_ptr<Waiter>> wake;
    {
        std::lock_guard lock(m_);
        if (writer)
            writer_ = false;
        else
            --readers_;
        grant_locked(wake);
    }
    for (auto& w : wake) w->resume();
}

void AsyncRwLock::grant_locked(std::deque<std::unique_ptr<Waiter>>& wake) {
    while (!queue_.empty() && !writer_) {
        Queued& front = queue_.front();
        if (front.writer) {
            if (readers_ > 0) return;
            writer_ = true;
        } else {
            ++readers_;
        }
        wake.push_back(std::move(front.waiter));
        queue_.pop_front();
    }
}

void set_timer_source(TimerSource* source) {
    g_timer_source.store(source, std::memory_order_release);
}

TimerSource* timer_source() {
    return g_timer_source.load(std::memory_order_acquire);
}

Task<void> sleep_until(clock::SteadyTime deadline) {
    if (TimerSource* source = g_timer_source.load(std::memory_order_acquire)) {
        co_await suspend([source, deadline](std::unique_ptr<Waiter> w) {
            source->wait_until(deadline, std::move(w));
        });
        co_return;
    }
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_at(deadline);
    co_await timer.async_wait(asio::use_awaitable);
}

Task<void> sleep_for(std::chrono::nanoseconds duration) {
    const clock::SteadyTime deadline = clock::now_steady() + duration;
    co_await sleep_until(deadline);
}

Task<void> Interval::tick() {
    const clock::SteadyTime due = next_;
    next_ += period_;
    co_await sleep_until(due);
}

}  // namespace pelorin_agent::utils::async
