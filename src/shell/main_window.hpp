// The window "main": a GTK window holding one web view that shows the embedded page. Closing
// it hides it while a tray shows our icon and minimises it otherwise, so it stays reachable;
// either way the page keeps its state. A web process that ends is logged and the page loaded
// again. Ctrl+plus, Ctrl+minus and Ctrl+0 zoom the page (shell/zoom.hpp); the window grows to
// the width the level needs.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "shell/bridge.hpp"
#include "utils/error.hpp"
#include "utils/json.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace pelorin_agent::config {
struct Icon;
}

namespace pelorin_agent::shell {

struct ServedFile {
    std::string mime_type;
    std::string bytes;
};

struct WindowSettings {
    std::string title = "Pelorin Agent";
    int width = 420, height = 520;
    int min_width = 380, min_height = 480;
    int max_width = 500, max_height = 600;
    // When the page's web process ends, the page is loaded again, at most once this often.
    std::chrono::milliseconds reload_spacing = std::chrono::seconds(5);
    // Where the page's zoom level is kept for the next start; empty: nowhere.
    std::filesystem::path kept_in{};
};

// Answers one command: `reply` is called exactly once, on any thread.
using CommandRouter = std::function<void(
    BridgeCall call, std::function<void(Result<utils::json::OrderedJson>)> reply)>;
using FileLookup = std::function<std::optional<ServedFile>(std::string_view path)>;

class MainWindow {
  public:
    // Call on the GTK main thread after gtk_init.
    MainWindow(const WindowSettings& settings, FileLookup files, CommandRouter router);
    MainWindow(const MainWindow&) = delete;
    MainWindow& operator=(const MainWindow&) = delete;
    ~MainWindow();

    static constexpr const char* kLabel = "main";

    // The window's icon as scaled copies of `icon` in the sizes window managers take.
    void set_icon(const config::Icon& icon);
    void load_page();
    // Maps the window, also out of a minimised state; a hidden one comes back where it was.
    void show();
    void centre();
    void focus();
    void hide();
    bool is_visible() const;
    // The launcher's startup-notification id of a later start, before show() and focus(): it
    // lets the desktop bring the window to the front.
    void set_startup_id(const std::string& startup_id);
    // Whether a tray shows our icon, which decides what closing does. A tray that goes away
    // while the window is closed into it leaves the window minimised instead.
    void set_tray_shows_icon(bool shown);

    GtkWidget* widget() const { return window_; }
    WebKitWebView* web_view() const { return web_view_; }

    // What the GTK callbacks need; defined in the source file.
    struct Glue;

  private:
    GtkWidget* window_ = nullptr;
    WebKitWebView* web_view_ = nullptr;
    Glue* glue_ = nullptr;
};

}  // namespace pelorin_agent::shell
