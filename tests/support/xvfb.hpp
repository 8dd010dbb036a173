// A private X server for one test, and a small X client that plays the window manager and the
// user: windows with properties, the root's _NET_ACTIVE_WINDOW, fake input through XTest.
#pragma once

#include <sys/types.h>
#include <xcb/xcb.h>

#include <cstdint>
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

// Openbox on the display named by DISPLAY, for what needs a window manager: minimising, raising,
// focus, the list of managed windows. Throws std::runtime_error when it has not taken the screen
// within 30 s.
class WindowManager {
  public:
    WindowManager();
    ~WindowManager();
    WindowManager(const WindowManager&) = delete;
    WindowManager& operator=(const WindowManager&) = delete;

  private:
    pid_t pid_ = -1;
};

// ICCCM's WM_STATE values.
inline constexpr uint32_t kWithdrawnState = 0;
inline constexpr uint32_t kNormalState = 1;
inline constexpr uint32_t kIconicState = 3;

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
    // The same for a property of another type ("WINDOW", "WM_STATE").
    std::vector<uint32_t> property32(xcb_window_t window, std::string_view name,
                                     std::string_view type);

    // What a window manager keeps on the root and on its windows.
    // The managed window whose _NET_WM_PID is `pid`, if it is managed now.
    std::optional<xcb_window_t> managed_window_of(pid_t pid);
    // Bottom to top (_NET_CLIENT_LIST_STACKING).
    std::vector<uint32_t> stacking();
    xcb_window_t active_window();
    // Its WM_STATE; kWithdrawnState when it has none.
    uint32_t wm_state(xcb_window_t window);
    bool is_viewable(xcb_window_t window);
    // WM_STATE is `state`, the window is shown exactly when that is Normal and managed unless it
    // is Withdrawn.
    bool is_in_state(xcb_window_t window, uint32_t state);
    // Shown, on top of every managed window, and the one with the focus.
    bool is_raised(xcb_window_t window);
    // Sends WM_DELETE_WINDOW, as a window manager does when the user closes the window.
    void close(xcb_window_t window);
    // Where the window's top left corner is on the root window, as the X server has it.
    struct Point {
        int x = 0, y = 0;
        bool operator==(const Point&) const = default;
    };
    Point position(xcb_window_t window);
    // Where the managed window is once its frame's top left corner is at (x, y): inside the
    // frame's left and top edges (_NET_FRAME_EXTENTS).
    Point position_in_frame_at(xcb_window_t window, int x, int y);
    // Asks the window manager to move the managed window's frame to this point of the root, as
    // a pager does (and the window manager itself when the user drags the title bar).
    void move(xcb_window_t window, int x, int y);
    // _NET_ACTIVE_WINDOW on the root (XCB_NONE writes the value 0).
    void set_active_window(xcb_window_t window);
    void delete_active_window();
    // Input as if from the user, through XTest.
    void fake_pointer_motion();
    void fake_key_press();
    // The keys with these keysyms (X11/keysymdef.h) pressed in order and released in the
    // reverse order, as a chord such as Control_L, Shift_L, plus. Throws std::runtime_error for
    // a keysym that no key of the server's keyboard gives.
    void fake_chord(const std::vector<uint32_t>& keysyms);
    // The pointer to this point of the root window.
    void fake_pointer_to(int x, int y);
    // The wheel turned by `notches`: down (buttons 5) when positive, up (buttons 4) otherwise.
    void fake_wheel(int notches);

  private:
    xcb_atom_t atom(std::string_view name);
    void sync();

    xcb_connection_t* conn_ = nullptr;
    xcb_window_t root_ = XCB_NONE;
    int motion_step_ = 0;
};

// Sends WM_DELETE_WINDOW to `window`, as a window manager does when the user closes it; the
// caller flushes.
void send_close(xcb_connection_t* conn, xcb_window_t window);

}  // namespace pelorin_agent::testing
