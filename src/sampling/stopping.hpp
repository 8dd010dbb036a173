// The orderly stop of the process (SIGTERM, SIGINT): once it begins, no send to the backend
// starts, and the sends already under way may still finish and record their outcome. Every
// road to the backend asks here before its request goes out: the queue drains and their online
// check, the two senders, the commands' own requests, the API client and the upload.
#pragma once

#include <functional>
#include <optional>

#include "utils/error.hpp"

namespace pelorin_agent::sampling {

// A send under way, from before its request goes out until its outcome is recorded.
class SendInFlight {
  public:
    SendInFlight(SendInFlight&& other) noexcept;
    SendInFlight(const SendInFlight&) = delete;
    SendInFlight& operator=(const SendInFlight&) = delete;
    SendInFlight& operator=(SendInFlight&&) = delete;
    ~SendInFlight();

  private:
    friend std::optional<SendInFlight> begin_send();
    SendInFlight() = default;
    bool held_ = true;
};

// Counts a send that is about to start; none once the stop has begun. They nest: a road that
// records its outcome after the request has returned (queues a refused item, writes a session)
// holds one of its own around both, so a stop waits for the record too.
std::optional<SendInFlight> begin_send();

// What a send that begin_send refused fails with: the backend never saw it.
Error not_sent_while_stopping();

// Begins the stop: from now on begin_send refuses. `settled` is called once no send is under
// way any more: at once when none is, else on the thread that ends the last one. Only the first
// call does anything.
void stop_sending(std::function<void()> settled);

bool is_stopping();

}  // namespace pelorin_agent::sampling
