// One agent per user session. The first start owns the application id on the session bus and
// answers org.freedesktop.Application's Activate there, as GLib's applications do; a later start
// asks it to show its window and ends before it opens or starts anything.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "utils/error.hpp"

namespace pelorin_agent::shell {

// The id the desktop entry is named after.
inline constexpr const char* kApplicationId = "com.pelorin.agent";

// What a later start passes along: its launcher's startup-notification id, which lets the
// desktop bring the window to the front.
struct Activation {
    std::string startup_id;
};

struct InstanceClaim;

// The running agent's hold on the id. Activations are answered on the main context it was made
// on, for as long as it lives.
class PrimaryInstance {
  public:
    ~PrimaryInstance();
    PrimaryInstance(const PrimaryInstance&) = delete;
    PrimaryInstance& operator=(const PrimaryInstance&) = delete;

    // Activations before the handler is set are answered and otherwise ignored: the window
    // shows itself when it is made.
    void on_activate(std::function<void(const Activation&)> handler);

    struct Impl;

  private:
    friend Result<InstanceClaim> claim_instance(const std::string& id,
                                                const std::string& startup_id);
    explicit PrimaryInstance(std::unique_ptr<Impl> impl);

    std::unique_ptr<Impl> impl_;
};

enum class InstanceRole {
    Primary,     // this start is the session's agent
    HandedOver,  // another agent runs and was asked to show its window
    Unchecked,   // no usable session bus: this start cannot tell, and runs on
};

struct InstanceClaim {
    InstanceRole role = InstanceRole::Unchecked;
    std::unique_ptr<PrimaryInstance> primary;  // with Primary
    std::string reason;                        // with Unchecked: what the bus said
};

// Claims `id` on the session bus, or hands over to the process that holds it, passing
// `startup_id`. An error means another agent holds the id but did not answer.
Result<InstanceClaim> claim_instance(const std::string& id, const std::string& startup_id);

}  // namespace pelorin_agent::shell
