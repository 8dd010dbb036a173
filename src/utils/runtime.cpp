#include "utils/runtime.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>
#include <boost/asio/executor_work_guard.hpp>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace pelorin_agent::utils::runtime {
namespace {

namespace asio = boost::asio;

// How long a stand-by goes on after it is no longer needed before it checks again.
constexpr auto kLinger = 50ms;

thread_local bool t_runtime_thread = false;
thread_local int t_blocking_depth = 0;

std::atomic<void (*)()> g_watcher_woken_hook{nullptr};

class Runtime {
  public:
    Runtime()
        : timer_(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK)),
          wake_(::eventfd(0, EFD_CLOEXEC)),
          loop_([this] {
              t_runtime_thread = true;
              io_.run();
          }),
          watcher_([this] { watch(); }) {}

    ~Runtime() {
        ::close(timer_);
        ::close(wake_);
    }

    Executor executor() { return io_.get_executor(); }

    void enter_blocking() {
        std::lock_guard lock(m_);
        if (--runners_ == 0 && recruits_ == 0) set_timer(kTakeOverAfter);
    }
    void leave_blocking() {
        std::lock_guard lock(m_);
        add_runner();
    }

    void stop() {
        {
            std::lock_guard lock(m_);
            stopping_ = true;
        }
        recruited_.notify_all();
        io_.stop();
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto n = ::write(wake_, &one, sizeof one);
    }

    // Ends every thread; the runtime must be stopped.
    void join() {
        watcher_.join();  // after it, nobody makes stand-bys
        std::vector<std::thread> standbys;
        {
            std::lock_guard lock(m_);
            standbys.swap(standbys_);
        }
        for (auto& t : standbys) t.join();
        loop_.join();
    }

    int standbys_running() {
        std::lock_guard lock(m_);
        return running_standbys_;
    }

    int takeovers_refused() {
        std::lock_guard lock(m_);
        return takeovers_refused_;
    }

  private:
    void set_timer(std::chrono::nanoseconds after) {
        itimerspec spec{};
        spec.it_value.tv_sec = after.count() / 1'000'000'000;
        spec.it_value.tv_nsec = after.count() % 1'000'000'000;
        ::timerfd_settime(timer_, 0, &spec, nullptr);
    }

    // Under m_.
    void add_runner() {
        if (++runners_ == 1) set_timer(0ns);
    }

    // Sleeps until the loop has stood still behind blocking calls for kTakeOverAfter, then
    // calls a stand-by. The timer is armed only while no thread runs the loop, so this thread
    // never wakes while the calls are short.
    //
    // Nothing here may sleep but poll, which also hears stop(): a call that ends between poll
    // and read disarms the timer and clears its expiry, so the read finds nothing (EAGAIN) and
    // goes back to poll. Whatever the timer said, m_'s counts decide.
    void watch() {
        pthread_setname_np(pthread_self(), kWatcherThreadName);
        pollfd fds[2] = {{timer_, POLLIN, 0}, {wake_, POLLIN, 0}};
        while (true) {
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents) return;
            if (auto hook = g_watcher_woken_hook.load()) hook();
            std::uint64_t expirations = 0;
            if (::read(timer_, &expirations, sizeof expirations) < 0) continue;
            std::lock_guard lock(m_);
            if (stopping_) return;
            if (runners_ > 0 || recruits_ > 0) continue;
            if (idle_ > 0) {
                ++recruits_;
                recruited_.notify_one();
            } else if (int(standbys_.size()) < kMaxStandbys) {
                ++recruits_;
                standbys_.emplace_back([this] { stand_by(); });
            } else {
                ++takeovers_refused_;
            }
        }
    }

    // Runs the loop while it is called for: until another thread runs it again.
    void stand_by() {
        t_runtime_thread = true;
        std::unique_lock lock(m_);
        while (true) {
            ++idle_;
            recruited_.wait(lock, [this] { return stopping_ || recruits_ > 0; });
            --idle_;
            if (stopping_) return;
            --recruits_;
            add_runner();
            ++running_standbys_;
            // Between steps this thread counts in runners_: 1 means no other thread runs it.
            while (!stopping_ && runners_ == 1) {
                lock.unlock();
                io_.run_one_for(kLinger);
                lock.lock();
            }
            --runners_;  // another one runs it, so never to 0
            --running_standbys_;
        }
    }

    asio::io_context io_;
    asio::executor_work_guard<Executor> work_{io_.get_executor()};

    // The counts, under m_. A stand-by is idle (waiting in recruited_), called (woken, not yet
    // running) or running the loop, inside a blocking call or not.
    //
    // The timer is armed when runners_ falls to 0 while no stand-by is called, and disarmed
    // when runners_ rises to 1 again (a call ends, a called stand-by starts); otherwise it is
    // disarmed or spent. When it expires with every stand-by running and inside a blocking
    // call, nobody is called: the loop waits until the first of the calls ends, and that
    // call's thread runs it on.
    std::mutex m_;
    std::condition_variable recruited_;
    // Threads running the loop that are not inside a blocking call.
    int runners_ = 1;
    // Stand-bys called that have not yet started to run the loop.
    int recruits_ = 0;
    // Stand-bys waiting in recruited_, called ones included until they wake.
    int idle_ = 0;
    int running_standbys_ = 0;
    // Expiries that found every stand-by inside a blocking call.
    int takeovers_refused_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> standbys_;
    int timer_;
    int wake_;
    std::thread loop_;
    std::thread watcher_;
};

std::once_flag g_made;
std::atomic<Runtime*> g_runtime{nullptr};

Runtime& the_runtime() {
    // Not a static object: detached tasks may still run while static objects are torn down,
    // unless the program shut the runtime down first. The process-wide state those tasks use
    // (the shared records and their locks) is never destroyed either, so no task left waiting
    // in one at exit is woken or destroyed by its destructor.
    std::call_once(g_made, [] { g_runtime.store(new Runtime); });
    return *g_runtime.load();
}

}  // namespace

Executor executor() {
    return the_runtime().executor();
}

BlockingCall::BlockingCall() : counted_(t_runtime_thread && t_blocking_depth++ == 0) {
    if (counted_) the_runtime().enter_blocking();
}

BlockingCall::~BlockingCall() {
    if (!t_runtime_thread) return;
    --t_blocking_depth;
    if (counted_) the_runtime().leave_blocking();
}

void stop() {
    if (auto* r = g_runtime.load()) r->stop();
}

bool shutdown(std::chrono::milliseconds grace) {
    auto* r = g_runtime.load();
    if (!r) return true;
    r->stop();
    std::promise<void> joined;
    auto ended = joined.get_future();
    // Detached: if a thread is stuck, the one waiting for it stays behind with it.
    std::thread([r, joined = std::move(joined)]() mutable {
        r->join();
        joined.set_value();
    }).detach();
    if (ended.wait_for(grace) != std::future_status::ready) return false;
    g_runtime.store(nullptr);
    // Destroys the tasks still queued or waiting: those parked in locks first (utils::async's
    // ParkedTasks), then the rest.
    delete r;
    return true;
}

int standbys_running() {
    auto* r = g_runtime.load();
    return r ? r->standbys_running() : 0;
}

int takeovers_refused() {
    auto* r = g_runtime.load();
    return r ? r->takeovers_refused() : 0;
}

void set_watcher_woken_hook_for_testing(void (*hook)()) {
    g_watcher_woken_hook.store(hook);
}

}  // namespace pelorin_agent::utils::runtime
