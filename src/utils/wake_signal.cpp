#include "utils/wake_signal.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <functional>
#include <utility>

namespace pelorin_agent::utils::async {

namespace detail {

// One sleep, woken by its timer or by a note, whichever comes first; the other finds it empty.
struct WakeSleeper {
    std::mutex m;
    std::unique_ptr<Waiter> waiter;
    // Ends an Asio timer early; none on a fake clock, where the spent timer runs out on its own.
    // Set before the sleeper is shown to the signal, never changed after.
    std::function<void()> stop_timer;

    void wake() {
        std::unique_ptr<Waiter> w;
        {
            std::lock_guard lock(m);
            w = std::move(waiter);
        }
        if (w) w->resume();
    }
    void cut_short() {
        wake();
        if (stop_timer) stop_timer();
    }
};

}  // namespace detail

namespace {

using detail::WakeSleeper;

// The timer's side holds the sleeper, so a timer dropped unfired (a fake clock taken down, an
// io_context destroyed) drops the sleeping task with it, as a plain sleep does.
void start_timer(const std::shared_ptr<WakeSleeper>& sleeper, const asio::any_io_executor& executor,
                 clock::SteadyTime deadline) {
    if (TimerSource* source = timer_source()) {
        source->wait_until(
            deadline, make_waiter(asio::bind_executor(executor, [sleeper] { sleeper->wake(); })));
        return;
    }
    // A timer is not safe to touch from two threads: its wait and its cancel go through a strand.
    auto timer = std::make_shared<asio::steady_timer>(asio::make_strand(executor), deadline);
    sleeper->stop_timer = [weak = std::weak_ptr<asio::steady_timer>(timer)] {
        if (auto t = weak.lock())
            asio::post(t->get_executor(), [weak] {
                if (auto live = weak.lock()) live->cancel();
            });
    };
    asio::post(timer->get_executor(), [timer, sleeper] {
        timer->async_wait([timer, sleeper](const boost::system::error_code&) { sleeper->wake(); });
    });
}

}  // namespace

void WakeSignal::notify() {
    std::shared_ptr<WakeSleeper> sleeper;
    {
        std::lock_guard lock(m_);
        noted_ = true;
        sleeper = std::exchange(sleeper_, {}).lock();
    }
    if (sleeper) sleeper->cut_short();
}

bool WakeSignal::take() {
    std::lock_guard lock(m_);
    return std::exchange(noted_, false);
}

Task<void> WakeSignal::sleep_until(clock::SteadyTime deadline) {
    auto executor = co_await asio::this_coro::executor;
    co_await suspend([this, executor, deadline](std::unique_ptr<Waiter> waiter) {
        // Once the task can be woken it may run on at once, on another thread, and take this
        // callable with it: from then on only locals.
        WakeSignal* self = this;
        auto sleeper = std::make_shared<WakeSleeper>();
        sleeper->waiter = std::move(waiter);
        start_timer(sleeper, executor, deadline);
        bool noted;
        {
            std::lock_guard lock(self->m_);
            noted = self->noted_;
            if (!noted) self->sleeper_ = sleeper;
        }
        if (noted) sleeper->cut_short();
    });
}

}  // namespace pelorin_agent::utils::async
