// One agent per user session, through GtkApplication: the first start owns the application id on
// the session bus and hears of later starts; a later start asks it to show its window and ends
// before it opens or starts anything.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "utils/error.hpp"

typedef struct _GApplication GApplication;

namespace pelorin_agent::shell {

// The id the desktop entry is named after.
inline constexpr const char* kApplicationId = "com.pelorin.agent";

// What a later start passes along: its launcher's startup-notification id, which lets the
// desktop bring the window to the front.
struct Activation {
    std::string startup_id;
};

// The running agent's hold on the id. Activations arrive on the default main context, for as
// long as it lives.
class PrimaryInstance {
  public:
    explicit PrimaryInstance(GApplication* application);  // takes the reference
    ~PrimaryInstance();
    PrimaryInstance(const PrimaryInstance&) = delete;
    PrimaryInstance& operator=(const PrimaryInstance&) = delete;

    // Activations before the handler is set are ignored: the window shows itself when it is
    // made.
    void on_activate(std::function<void(const Activation&)> handler);

  private:
    GApplication* application_;
    std::function<void(const Activation&)> handler_;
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

// Claims `id` on the session bus, or hands over to the process that holds it. Call after
// gtk_init. An error means the bus is there but neither gave the id nor reached its holder.
Result<InstanceClaim> claim_instance(const std::string& id);

}  // namespace pelorin_agent::shell
