// The tray icon: a StatusNotifierItem on the session bus with a dbusmenu menu, and the two
// handlers that turn its gestures into window and application actions.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.hpp"

namespace pelorin_agent::shell {

// Straight (not premultiplied) RGBA, 8 bits a channel, rows top to bottom.
struct TrayIcon {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;
};

// What the desktop can do to the icon itself (the menu's clicks arrive as item ids).
enum class TrayIconEvent {
    Activate,           // left click
    SecondaryActivate,  // middle click
    ContextMenu,        // right click, on a desktop that asks us to show the menu
    Scroll,
};

// Called on the thread that made the tray, from its main context. A handler must not destroy
// the tray it is called from.
struct TrayHandlers {
    // Once the answer to the desktop's call has left: the handler may end the process.
    std::function<void(std::string_view item_id)> on_menu_item;
    std::function<void(TrayIconEvent event)> on_icon_event;
    // Whenever shown() changes.
    std::function<void(bool shown)> on_shown_changed;
};

inline constexpr std::string_view kTooltip = "Pelorin Agent";
inline constexpr std::string_view kItemObjectPath = "/StatusNotifierItem";
inline constexpr std::string_view kMenuObjectPath = "/MenuBar";
inline constexpr std::string_view kWatcherBusName = "org.kde.StatusNotifierWatcher";

// The menu's item ids.
inline constexpr std::string_view kMenuShow = "show";
inline constexpr std::string_view kMenuPause = "pause";
inline constexpr std::string_view kMenuResume = "resume";
inline constexpr std::string_view kMenuDiagnostics = "diagnostics";
inline constexpr std::string_view kMenuQuit = "quit";

// The icon and its menu, published for as long as the object lives. Registration with the
// desktop's watcher happens on the main context: when no watcher is there, a warning is logged
// and the tray waits; whenever a watcher appears (also a restarted one) the item registers
// with it. The icon shows only while that watcher also reports a tray host, and hosts that
// come and go later are followed.
class Tray {
  public:
    ~Tray();
    Tray(const Tray&) = delete;
    Tray& operator=(const Tray&) = delete;

    // "org.kde.StatusNotifierItem-<pid>-<n>", n counting the trays of this process from 1.
    const std::string& bus_name() const;
    // Whether a tray shows the icon: the current watcher has accepted the item and reports a
    // host.
    bool shown() const;

    struct Impl;

  private:
    friend Result<std::unique_ptr<Tray>> create_tray(const TrayIcon& icon, TrayHandlers handlers);
    explicit Tray(std::unique_ptr<Impl> impl);

    std::unique_ptr<Impl> impl_;
};

// Publishes the icon (scaled to the sizes trays draw) and the menu on the session bus and starts
// the registration, using the thread-default main context of the caller. An error means there is no
// tray (no session bus, an icon whose size does not match its bytes): the caller logs it as a
// warning and the agent runs on without one. A missing watcher is not an error (see Tray).
Result<std::unique_ptr<Tray>> create_tray(const TrayIcon& icon, TrayHandlers handlers);

// What the tray's gestures may do to the application.
struct TrayActions {
    std::function<void()> quit;            // exit with code 0
    std::function<void()> show_and_focus;  // the window "main", when it exists
};

// Receives one whole line, its line feed included.
using LineWriter = std::function<void(std::string_view line)>;

// Writes the line to standard output as it stands, without the logger's time and level, as
// the log lines are written: a full output that stays full loses it. A failure is ignored.
void write_line_to_stdout(std::string_view line);

// The menu's effects, matched on the exact item id; an unknown id does nothing.
void handle_tray_menu_event(std::string_view item_id, const TrayActions& actions,
                            const LineWriter& write_line = write_line_to_stdout);

// A left click shows and focuses the window; every other gesture is ignored.
void handle_tray_icon_event(TrayIconEvent event, const TrayActions& actions);

// ARGB32 in network byte order, as StatusNotifierItem pixmaps carry it.
std::vector<std::uint8_t> to_argb32_network_order(const TrayIcon& icon);

}  // namespace pelorin_agent::shell
