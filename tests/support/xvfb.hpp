// A private X server for one test, and a small X client that plays the window manager and the
// user: windows with properties, the root's _NET_ACTIVE_WINDOW, fake input through XTest.
#pragma once

#include <sys/types.h>
#include <xcb/xcb.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelorin_agent::testing {

// Starts Xvfb on a free display number and points DISPLAY at it; the old DISPLAY comes back
// when it is destroyed. Throws std::runtime_error when the server does not come up.
class Xvfb {
  public:
    Xvfb();
    ~Xvfb();
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    // ":N"
    const std::string& display() const { return display_; }
    // Ends the server now; DISPLAY is left as it is.
    void stop();

  private:
    pid_t pid_ = -1;
    std::string display_;
    std::optional<std::string> old_display_;
};

// A window manager (openbox) on the display DISPLAY names, for what only a window manager does:
// iconifying a window, for one. Throws std::runtime_error when it has not taken over the screen
// within 10 s; ended when destroyed.
class WindowManager {
  public:
    WindowManager();
    ~WindowManager();
    WindowManager(const WindowManager&) = delete;
    WindowManager& operator=(const WindowManager&) = delete;

  private:
    pid_t pid_ = -1;
};

// A connection to the display named by DISPLAY. Every call waits until the server has handled
// it, so another client sees its effect at once. Throws std::runtime_error when it cannot connect.
class XClient {
  public:
    XClient();
    ~XClient();
    XClient(const XClient&) = delete;
    XClient& operator=(const XClient&) = delete;

    xcb_window_t create_window();
    void destroy_window(xcb_window_t window);
    // An 8-bit property; `type` is an atom name such as "STRING" or "UTF8_STRING".
    void set_text_property(xcb_window_t window, std::string_view name, std::string_view type,
                           std::string_view bytes);
    // The bytes of an 8-bit property; empty when the window has none.
    std::string text_property(xcb_window_t window, std::string_view name);
    // The values of a 32-bit CARDINAL property; empty when the window has none.
    std::vector<uint32_t> cardinal_property(xcb_window_t window, std::string_view name);
    // Whether the root window has this property now.
    bool root_has_property(std::string_view name);
    // _NET_ACTIVE_WINDOW on the root (XCB_NONE writes the value 0).
    void set_active_window(xcb_window_t window);
    void delete_active_window();
    // Input as if from the user, through XTest.
    void fake_pointer_motion();
    void fake_key_press();

  private:
    xcb_atom_t atom(std::string_view name);
    void sync();

    xcb_connection_t* conn_ = nullptr;
    xcb_window_t root_ = XCB_NONE;
    int motion_step_ = 0;
};

}  // namespace pelorin_agent::testing
