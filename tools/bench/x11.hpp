// What the benchmark needs of the X server: a program's window, closing it as a window manager
// would, and what the window shows.
#pragma once

#include <sys/types.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pelorin_agent::bench {

class XDisplay {
  public:
    // Connects to DISPLAY; throws std::runtime_error when it cannot.
    XDisplay();
    ~XDisplay();
    XDisplay(const XDisplay&) = delete;
    XDisplay& operator=(const XDisplay&) = delete;

    // The mapped top-level window whose _NET_WM_PID is `pid`, if there is one now.
    std::optional<xcb_window_t> mapped_window_of(pid_t pid);
    bool is_mapped(xcb_window_t window);
    // Sends WM_DELETE_WINDOW, as a window manager does when the user closes the window.
    void close(xcb_window_t window);
    // Unmaps it from outside, as minimising does.
    void unmap(xcb_window_t window);

    // The window's pixels (32 bits each), or none when it cannot be read (not mapped, gone).
    struct Image {
        int width = 0, height = 0;
        std::vector<std::uint32_t> pixels;
        std::uint64_t hash() const;
        // Pixels that differ from the most common one.
        std::size_t unlike_background() const;
    };
    std::optional<Image> image(xcb_window_t window);

  private:
    xcb_atom_t atom(const char* name);

    xcb_connection_t* conn_ = nullptr;
    xcb_window_t root_ = XCB_NONE;
};

}  // namespace pelorin_agent::bench

namespace pelorin_agent::bench {
// As a binary PPM, for looking at what a window showed.
void write_ppm(const XDisplay::Image& image, const std::filesystem::path& file);
}  // namespace pelorin_agent::bench
