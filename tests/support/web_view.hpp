// Driving a WebKit web view from a test: scripts evaluated in the page, pictures of what it shows.
#pragma once

#include <webkit2/webkit2.h>

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/main_context.hpp"

namespace pelorin_agent::testing {

// Runs `body` as the body of an async function in the page (in the named script world, else the
// page's own) and gives its result (a promise is awaited) as a JSON text, "undefined", or
// "error: …" when it throws or the time is up.
inline std::string run_in_page(WebKitWebView* view, const std::string& body,
                               std::chrono::milliseconds limit = 30s, const char* world = nullptr) {
    struct Outcome {
        bool done = false;
        std::string text;
    };
    // Shared with the callback, which may come after a time-out.
    auto outcome = std::make_shared<Outcome>();
    webkit_web_view_call_async_javascript_function(
        view, body.c_str(), -1, nullptr, world, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::shared_ptr<Outcome>> out(
                static_cast<std::shared_ptr<Outcome>*>(data));
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
                WEBKIT_WEB_VIEW(source), result, &error);
            if (value) {
                char* json = jsc_value_to_json(value, 0);
                (*out)->text = json ? json : "undefined";
                g_free(json);
                g_object_unref(value);
            } else {
                (*out)->text = std::string("error: ") + (error ? error->message : "?");
                if (error) g_error_free(error);
            }
            (*out)->done = true;
        },
        new std::shared_ptr<Outcome>(outcome));
    if (!iterate_until([&] { return outcome->done; }, limit)) return "error: no answer in time";
    return outcome->text;
}

// The value of one expression, as run_in_page gives it.
inline std::string evaluate(WebKitWebView* view, const std::string& expression,
                            const char* world = nullptr) {
    return run_in_page(view, "return " + expression + ";", 30s, world);
}

// Turns the main context until the expression is true in the page, trying it every 50 ms.
inline bool page_until(WebKitWebView* view, const std::string& expression,
                       std::chrono::milliseconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        if (evaluate(view, "Boolean(" + expression + ")") == "true") return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        settle(50ms);
    }
}

// Writes the whole page as the web view lays it out (what scrolling would show too) to a PNG file;
// false when WebKit gives no picture or the file cannot be written.
inline bool save_snapshot(WebKitWebView* view, const std::filesystem::path& path) {
    struct Outcome {
        bool done = false;
        cairo_surface_t* surface = nullptr;
    };
    auto outcome = std::make_shared<Outcome>();
    webkit_web_view_get_snapshot(
        view, WEBKIT_SNAPSHOT_REGION_FULL_DOCUMENT, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::shared_ptr<Outcome>> out(
                static_cast<std::shared_ptr<Outcome>*>(data));
            (*out)->surface =
                webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
            (*out)->done = true;
        },
        new std::shared_ptr<Outcome>(outcome));
    if (!iterate_until([&] { return outcome->done; }) || !outcome->surface) return false;
    std::filesystem::create_directories(path.parent_path());
    const bool written =
        cairo_surface_write_to_png(outcome->surface, path.c_str()) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(outcome->surface);
    return written;
}

// When the view's web process ended and when its loads started, as a test sees them. Connected
// after the window's own handlers, so an end is seen just after the window acted on it. Lives
// no longer than the view.
struct PageEvents {
    using Clock = std::chrono::steady_clock;

    explicit PageEvents(WebKitWebView* view) : view(view) {
        g_signal_connect(view, "web-process-terminated",
                         G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason,
                                        PageEvents* self) { self->ends.push_back(Clock::now()); }),
                         this);
        g_signal_connect(view, "load-changed",
                         G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, PageEvents* self) {
                             if (event == WEBKIT_LOAD_STARTED) self->loads.push_back(Clock::now());
                         }),
                         this);
    }
    ~PageEvents() { g_signal_handlers_disconnect_by_data(view, this); }
    PageEvents(const PageEvents&) = delete;
    PageEvents& operator=(const PageEvents&) = delete;

    WebKitWebView* view;
    std::vector<Clock::time_point> ends, loads;
};

// The web processes that this process's web views run in: WebKit's "WebKitWebProcess" among
// the process's descendants (a sandbox may stand between).
inline std::vector<pid_t> web_processes() {
    std::map<pid_t, std::vector<pid_t>> children;
    std::map<pid_t, std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "stat");
        const std::string stat((std::istreambuf_iterator<char>(in)), {});
        // "pid (name) state ppid ...", the name possibly holding spaces and parentheses.
        const auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size())
            continue;
        const pid_t pid = std::stoi(name);
        // A process that ended and waits to be reaped is no longer one.
        names[pid] = stat[close + 2] == 'Z' ? "" : stat.substr(open + 1, close - open - 1);
        children[std::stoi(stat.substr(close + 4))].push_back(pid);
    }
    std::vector<pid_t> found, todo = {getpid()};
    while (!todo.empty()) {
        const pid_t pid = todo.back();
        todo.pop_back();
        for (const pid_t child : children[pid]) {
            // The kernel keeps 15 characters of a name.
            if (names[child] == std::string("WebKitWebProcess").substr(0, 15))
                found.push_back(child);
            todo.push_back(child);
        }
    }
    return found;
}

// Kills the page's web process as the kernel's out-of-memory killer would, once there is one
// other than `gone` (one killed before, perhaps not yet reaped); gives its pid, or -1 when none
// came in time.
inline pid_t kill_web_process(pid_t gone = -1, std::chrono::milliseconds limit = 30s) {
    pid_t found = -1;
    iterate_until(
        [&] {
            const auto processes = web_processes();
            for (const pid_t pid : processes)
                if (pid != gone) found = pid;
            return processes.size() == 1 && found > 0;
        },
        limit);
    if (found <= 0 || ::kill(found, SIGKILL) != 0) return -1;
    return found;
}

}  // namespace pelorin_agent::testing
