// The system's permission to capture the screen: asked without a prompt, and requested, which
// may make the system ask the user. Where the system has no such gate it is always granted.
#pragma once

namespace pelorin_agent::platform {

class ScreenPermission {
  public:
    virtual ~ScreenPermission() = default;
    // Whether the program may capture the screen now; never prompts.
    virtual bool has_access() = 0;
    // Asks the system to request the permission from the user; returns without the outcome.
    virtual void request_access() = 0;
};

// The one in use: the platform's own unless a test installed another.
ScreenPermission& screen_permission();

// The platform's own.
ScreenPermission& native_screen_permission();

// Installs a stand-in for the whole process; nullptr restores the platform's own. The caller
// keeps it alive while it is installed.
void set_screen_permission_for_testing(ScreenPermission* permission);

}  // namespace pelorin_agent::platform
