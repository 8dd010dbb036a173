#include "utils/async.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <atomic>

#include "utils/logging.hpp"
#include "utils/text.hpp"
#include "utils/wake_signal.hpp"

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

namespace detail {

asio::execution_context::id ParkedTasks::id;

bool ParkedTasks::add(std::shared_ptr<Parked> parked) {
    std::lock_guard lock(m_);
    if (shut_down_) return false;
    // Resumed tasks leave finished entries behind; drop them now and then.
    if (parked_.size() >= prune_at_) {
        std::erase_if(parked_, [](const auto& p) { return p->finished(); });
        prune_at_ = std::max<size_t>(64, 2 * parked_.size());
    }
    parked_.push_back(std::move(parked));
    return true;
}

void ParkedTasks::shutdown() {
    std::vector<std::shared_ptr<Parked>> parked;
    {
        std::lock_guard lock(m_);
        shut_down_ = true;
        parked.swap(parked_);
    }
    for (auto& p : parked) p->abandon();
}

}  // namespace detail

Task<AsyncMutex::Guard> AsyncMutex::lock() {
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Guard)>(
        [this](auto handler) { enqueue(make_waiter<Guard>(std::move(handler))); },
        asio::use_awaitable);
}

AsyncMutex::Guard AsyncMutex::try_lock() {
    std::lock_guard lock(m_);
    if (locked_) return Guard();
    locked_ = true;
    return Guard(this);
}

size_t AsyncMutex::waiting() {
    std::lock_guard lock(m_);
    return waiters_.size();
}

void AsyncMutex::enqueue(std::unique_ptr<Waiter> waiter) {
    {
        std::lock_guard lock(m_);
        if (locked_) {
            waiters_.push_back(std::move(waiter));
            return;
        }
        locked_ = true;
    }
    // Refused, the guard unlocks on its way out and the lock goes to the next waiter.
    waiter->resume(Guard(this));
}

void AsyncMutex::unlock() {
    while (true) {
        std::unique_ptr<Waiter> next;
        {
            std::lock_guard lock(m_);
            if (waiters_.empty()) {
                locked_ = false;
                return;
            }
            next = std::move(waiters_.front());
            waiters_.pop_front();
        }
        // Ownership passes straight to the first waiter that is still there.
        Guard guard(this);
        if (next->resume(std::move(guard))) return;
        guard.m_ = nullptr;
    }
}

Task<AsyncRwLock::Guard> AsyncRwLock::read() {
    return acquire(false);
}

Task<AsyncRwLock::Guard> AsyncRwLock::write() {
    return acquire(true);
}

Task<AsyncRwLock::Guard> AsyncRwLock::acquire(bool writer) {
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Guard)>(
        // One call, its arguments read first: once the waiter is queued the task may run on
        // another thread and its frame, which holds this lambda, may be gone.
        [this, writer](auto handler) { enqueue(writer, make_waiter<Guard>(std::move(handler))); },
        asio::use_awaitable);
}

void AsyncRwLock::enqueue(bool writer, std::unique_ptr<Waiter> waiter) {
    {
        std::lock_guard lock(m_);
        queue_.push_back({writer, std::move(waiter)});
    }
    grant_and_wake();
}

void AsyncRwLock::unlock(bool writer) {
    {
        std::lock_guard lock(m_);
        if (writer)
            writer_ = false;
        else
            --readers_;
    }
    grant_and_wake();
}

void AsyncRwLock::grant_and_wake() {
    bool taken_back = true;
    while (taken_back) {
        std::vector<Queued> granted;
        {
            std::lock_guard lock(m_);
            while (!queue_.empty() && !writer_) {
                Queued& front = queue_.front();
                if (front.writer) {
                    if (readers_ > 0) break;
                    writer_ = true;
                } else {
                    ++readers_;
                }
                granted.push_back(std::move(front));
                queue_.pop_front();
            }
        }
        taken_back = false;
        for (auto& q : granted) {
            Guard guard(this, q.writer);
            if (q.waiter->resume(std::move(guard))) continue;
            guard.l_ = nullptr;
            std::lock_guard lock(m_);
            if (q.writer)
                writer_ = false;
            else
                --readers_;
            taken_back = true;
        }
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

Task<bool> Interval::tick(WakeSignal& wake) {
    const clock::SteadyTime due = next_;
    co_await wake.sleep_until(due);
    if (clock::now_steady() < due) co_return false;
    next_ += period_;
    co_return true;
}

void Interval::begin_again() {
    next_ = clock::now_steady();
}

}  // namespace pelorin_agent::utils::async
