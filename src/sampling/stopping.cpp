#include "sampling/stopping.hpp"

#include <mutex>
#include <utility>

namespace pelorin_agent::sampling {
namespace {

struct Sends {
    std::mutex mutex;
    int in_flight = 0;
    bool stopping = false;
    std::function<void()> settled;
};

Sends& sends() {
    static auto* s = new Sends;  // never destroyed: a task may end its send during the exit
    return *s;
}

}  // namespace

SendInFlight::SendInFlight(SendInFlight&& other) noexcept
    : held_(std::exchange(other.held_, false)) {}

SendInFlight::~SendInFlight() {
    if (!held_) return;
    Sends& s = sends();
    std::function<void()> settled;
    {
        std::lock_guard lock(s.mutex);
        if (--s.in_flight == 0) std::swap(settled, s.settled);
    }
    if (settled) settled();
}

std::optional<SendInFlight> begin_send() {
    Sends& s = sends();
    std::lock_guard lock(s.mutex);
    if (s.stopping) return std::nullopt;
    ++s.in_flight;
    return SendInFlight();
}

Error not_sent_while_stopping() {
    return Error("Not sent: the agent is stopping");
}

void stop_sending(std::function<void()> settled) {
    Sends& s = sends();
    {
        std::lock_guard lock(s.mutex);
        if (s.stopping) return;
        s.stopping = true;
        if (s.in_flight > 0) {
            s.settled = std::move(settled);
            return;
        }
    }
    if (settled) settled();
}

bool is_stopping() {
    Sends& s = sends();
    std::lock_guard lock(s.mutex);
    return s.stopping;
}

}  // namespace pelorin_agent::sampling
