// Turning the GLib main context from a test until something holds.
#pragma once

#include <glib.h>

#include <chrono>
#include <functional>

namespace pelorin_agent::testing {

using namespace std::chrono_literals;

// Runs the default main context until `done` holds or the time is up (a ceiling that only a
// fault reaches, however busy the machine). A ticking source keeps the blocking iteration from
// sleeping past the limit.
inline bool iterate_until(const std::function<bool()>& done,
                          std::chrono::milliseconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const guint tick = g_timeout_add(
        10, [](gpointer) { return gboolean(G_SOURCE_CONTINUE); }, nullptr);
    bool held = done();
    while (!held && std::chrono::steady_clock::now() < deadline) {
        g_main_context_iteration(nullptr, TRUE);
        held = done();
    }
    g_source_remove(tick);
    return held;
}

// Lets pending traffic through, for checks that something did not happen.
inline void settle(std::chrono::milliseconds how_long = 200ms) {
    iterate_until([] { return false; }, how_long);
}

}  // namespace pelorin_agent::testing
