// The desktop's tray for the scenarios that close the program's window: a StatusNotifierWatcher
// on the session bus, served from a thread of its own, so the program shows its icon and closing
// its window hides it, as on a desktop with a tray.
#pragma once

#include <chrono>
#include <memory>

namespace pelorin_agent::bench {

class TrayHost {
  public:
    // Throws std::runtime_error when the watcher's name cannot be taken.
    TrayHost();
    ~TrayHost();
    TrayHost(const TrayHost&) = delete;
    TrayHost& operator=(const TrayHost&) = delete;

    // Until an item has registered, at most `limit`; false when none did.
    bool wait_for_item(std::chrono::milliseconds limit) const;

    struct State;

  private:
    void stop();

    std::unique_ptr<State> state_;
};

}  // namespace pelorin_agent::bench
