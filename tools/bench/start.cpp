// Scenario 4: from exec to the first paint of the loading view and to the sign-in view, seen in
// the X server's image of the window; beside it, each time, a bare web-view window of the same
// size to the first paint of its page.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "scenarios.hpp"
#include "support/temp_home.hpp"
#include "x11.hpp"

namespace pelorin_agent::bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Pixels unlike the most common one beyond which a frame shows something: the blank page and
// the window's own background show nothing.
constexpr std::size_t kContentPixels = 200;
// Frames that differ in fewer pixels than this show the same view (a blinking caret differs).
constexpr std::size_t kSameViewPixels = 400;
// The view is taken as settled once nothing larger changed for this long.
constexpr auto kStableFor = 3s;

struct Frame {
    double ms = 0;  // since exec
    std::size_t content = 0;
    XDisplay::Image image;
};

std::size_t differing(const XDisplay::Image& a, const XDisplay::Image& b) {
    if (a.pixels.size() != b.pixels.size()) return a.pixels.size() + b.pixels.size();
    std::size_t n = 0;
    for (std::size_t i = 0; i < a.pixels.size(); ++i) n += a.pixels[i] != b.pixels[i];
    return n;
}

struct StartTimes {
    double mapped_ms = 0;
    double first_paint_ms = 0;  // of the loading view, or of the sign-in view when it came first
    double sign_in_ms = 0;
    bool loading_seen = false;
    bool sign_in_blank = false;
};

// File names under the output directory for the first frame with content and the final view.
struct Pictures {
    std::string first_paint, final_view;
};

// One start of a program, until its window has settled on its final view.
StartTimes one_start(const Options& options, XDisplay& x, std::vector<std::string> argv,
                     const std::string& name, const std::optional<Pictures>& pictures) {
    const auto exec = Clock::now();
    Child program(ChildOptions{.argv = std::move(argv),
                               .set_env = program_environment(),
                               .log_file = log_file(options, name)});
    const auto since_exec = [&] {
        return std::chrono::duration<double, std::milli>(Clock::now() - exec).count();
    };
    StartTimes t;
    std::optional<xcb_window_t> window;
    while (!(window = x.mapped_window_of(program.pid()))) {
        if (since_exec() > 30000) throw std::runtime_error("no window within 30 s");
        pause_for(1ms);
    }
    t.mapped_ms = since_exec();

    // Every frame that differs from the one before, until the picture has settled. The first
    // frame with content is kept aside; of the others only the recent ones are needed.
    std::optional<Frame> first_content;
    std::vector<Frame> frames;
    auto last_change = Clock::now();
    while (Clock::now() - last_change < kStableFor || !first_content) {
        if (since_exec() > 30000) throw std::runtime_error("the window did not settle in 30 s");
        auto image = x.image(*window);
        const double at = since_exec();
        if (image && (frames.empty() || image->pixels != frames.back().image.pixels)) {
            if (frames.empty() || differing(*image, frames.back().image) >= kSameViewPixels)
                last_change = Clock::now();
            Frame frame{at, image->unlike_background(), std::move(*image)};
            if (!first_content && frame.content >= kContentPixels) first_content = frame;
            frames.push_back(std::move(frame));
            if (frames.size() > 400) frames.erase(frames.begin(), frames.begin() + 200);
        }
        pause_for(2ms);
    }
    program.stop();

    // The sign-in view: the earliest frame from which on the picture stays the final one.
    const XDisplay::Image& final_view = frames.back().image;
    std::size_t sign_in = frames.size() - 1;
    while (sign_in > 0 && differing(frames[sign_in - 1].image, final_view) < kSameViewPixels)
        --sign_in;
    t.sign_in_ms = frames[sign_in].ms;
    t.loading_seen = differing(first_content->image, final_view) >= kSameViewPixels;
    t.sign_in_blank = frames.back().content < kContentPixels;
    t.first_paint_ms = t.loading_seen ? first_content->ms : t.sign_in_ms;
    if (pictures) {
        write_ppm(first_content->image, options.out_dir / pictures->first_paint);
        write_ppm(final_view, options.out_dir / pictures->final_view);
    }
    return t;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

ScenarioResult run_start(const Options& options) {
    ScenarioResult r{"start",
                     "4. Start: from exec to the loading view and to the sign-in view, beside a "
                     "bare web-view window"};
    testing::Xvfb xvfb;
    testing::TempHome home;
    XDisplay x;
    const int runs = options.quick ? 2 : 5;
    std::vector<double> mapped, first, sign_in, bare_mapped, bare_first, beyond_bare;
    int loading_seen = 0;
    bool blank = false;
    utils::json::OrderedJson each = utils::json::OrderedJson::array();
    for (int i = 0; i < runs; ++i) {
        const bool keep = i == 0;
        const StartTimes t =
            one_start(options, x, {(build_directory() / "pelorin-agent").string()}, "start-agent",
                      keep ? std::optional<Pictures>({"start-first-paint.ppm", "start-sign-in.ppm"})
                           : std::nullopt);
        // Right after, so that both see the same machine.
        const StartTimes bare = one_start(
            options, x, {(build_directory() / "pelorin-bench-bare-window").string(), "--text"},
            "start-bare-window",
            keep ? std::optional<Pictures>({"start-bare-first-paint.ppm", "start-bare-final.ppm"})
                 : std::nullopt);
        mapped.push_back(t.mapped_ms);
        first.push_back(t.first_paint_ms);
        sign_in.push_back(t.sign_in_ms);
        bare_mapped.push_back(bare.mapped_ms);
        bare_first.push_back(bare.first_paint_ms);
        beyond_bare.push_back(t.sign_in_ms - bare.first_paint_ms);
        loading_seen += t.loading_seen;
        blank = blank || t.sign_in_blank || bare.sign_in_blank;
        each.push_back({{"mapped_ms", t.mapped_ms},
                        {"first_paint_ms", t.first_paint_ms},
                        {"sign_in_ms", t.sign_in_ms},
                        {"loading_view_seen", t.loading_seen},
                        {"bare_mapped_ms", bare.mapped_ms},
                        {"bare_first_paint_ms", bare.first_paint_ms}});
    }
    r.add({"mapped_ms", "Window mapped (median)", median(mapped), "ms", std::nullopt, 0});
    r.add({"first_paint_ms", "First paint of the loading view (median)", median(first), "ms", 1000,
           0});
    r.add({"sign_in_ms", "Sign-in view (median)", median(sign_in), "ms", 1000, 0});
    r.add({"sign_in_max_ms", "Sign-in view (slowest)",
           *std::max_element(sign_in.begin(), sign_in.end()), "ms", 1000, 0});
    r.add({"bare_mapped_ms", "Bare window mapped (median)", median(bare_mapped), "ms", std::nullopt,
           0});
    r.add({"bare_first_paint_ms", "Bare window: first paint of its page (median)",
           median(bare_first), "ms", std::nullopt, 0});
    // Of each pair: the load of a shared machine moves both alike.
    r.add({"sign_in_beyond_bare_ms", "Sign-in view after the bare window's paint",
           median(beyond_bare), "ms (median)", std::nullopt, 0});
    r.notes.push_back(fmt::format(
        "{} starts, signed out; paint seen by polling the window's image (GetImage) every 2 ms; "
        "the first start made the database",
        runs));
    r.notes.push_back(
        "after each start of the agent, one of a bare WebKitGTK window of the same size with "
        "WebKit's default settings, showing a page with one heading (pelorin-bench-bare-window "
        "--text)");
    if (loading_seen < runs)
        r.notes.push_back(fmt::format(
            "in {} of {} starts the sign-in view was the first thing painted (the loading view's "
            "question was answered before the first paint)",
            runs - loading_seen, runs));
    if (blank)
        r.notes.push_back("a window showed nothing at the end: its time is that of the blank page");
    r.details["starts"] = each;
    return r;
}

}  // namespace pelorin_agent::bench
