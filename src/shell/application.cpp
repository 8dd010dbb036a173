#include "shell/application.hpp"

#include <gdk/gdkwayland.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>

#include "commands/dispatcher.hpp"
#include "config/app_config.hpp"
#include "main/startup.hpp"
#include "sampling/stopping.hpp"
#include "shell/embedded_assets.hpp"
#include "shell/main_window.hpp"
#include "shell/single_instance.hpp"
#include "shell/tray.hpp"
#include "shell/zoom.hpp"
#include "storage/storage.hpp"
#include "utils/async.hpp"
#include "utils/logging.hpp"
#include "utils/runtime.hpp"
#include "utils/text.hpp"

namespace pelorin_agent::shell {
namespace {

constexpr std::string_view kTarget = "pelorin_agent";
constexpr size_t kContextStackSize = 8 * 1024 * 1024;

void print_failure(const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
}

// The context is made on a thread of its own with a large stack, as the shell's start-up does;
// the main thread waits for it.
struct ContextJob {
    ContextFactory make;
    std::optional<Result<config::AppContext>> result;
};

void* make_context(void* arg) {
    auto* job = static_cast<ContextJob*>(arg);
    // An exception must not leave the thread: that would abort the process.
    try {
        job->result.emplace(job->make());
    } catch (const std::exception& e) {
        job->result.emplace(Error(e.what()));
    } catch (...) {
        job->result.emplace(Error("unknown exception"));
    }
    return nullptr;
}

struct Application {
    storage::AppStateHandle state = std::make_shared<storage::SharedAppState>();
    std::unique_ptr<PrimaryInstance> instance;
    std::unique_ptr<MainWindow> window;
    std::unique_ptr<Tray> tray;
    int exit_code = 0;
};

void show_window(Application& app, const std::string& startup_id = {}) {
    if (!app.window) return;
    if (!startup_id.empty()) app.window->set_startup_id(startup_id);
    app.window->show();
    app.window->focus();
}

TrayActions tray_actions(Application& app) {
    // The quit ends the process here, whatever the runtime's tasks are doing (a keychain
    // prompt, a busy database, a hung child): the database keeps its writes whole, and GTK's
    // and WebKit's state goes with the process.
    return TrayActions{[] {
                           std::fflush(nullptr);
                           _exit(0);
                       },
                       [&app] { show_window(app); }};
}

// SIGTERM and SIGINT end the program in order: no new send starts, and the process ends once
// the sends under way have recorded their answers, or when the runtime's grace is over, with
// 128 + the signal's number (the code a shell gives a process that signal ended). Like the
// tray's quit it leaves the rest to the process's end.
int g_stop_code = 0;

// Without a flush: our lines are written whole as they come, and a library's line buffered for
// a full standard output would hold the end there.
gboolean end_stopped_process(gpointer) {
    _exit(g_stop_code);
}

gboolean on_stop_signal(gpointer signal_number) {
    if (g_stop_code != 0) return G_SOURCE_CONTINUE;  // stopping already, and within the grace
    const int signal = GPOINTER_TO_INT(signal_number);
    g_stop_code = 128 + signal;
    g_timeout_add(guint(utils::runtime::kShutdownGrace.count()), end_stopped_process, nullptr);
    // Not at idle priority: a busy window must not hold the end back.
    sampling::stop_sending(
        [] { g_idle_add_full(G_PRIORITY_DEFAULT, end_stopped_process, nullptr, nullptr); });
    // Once no send can start: whoever waits for this line may let an answer go. A full
    // standard output loses it rather than hold the stop.
    utils::logging::info(kTarget, "Stopping on SIG{}: no new send starts", sigabbrev_np(signal));
    return G_SOURCE_CONTINUE;
}

void stop_in_order_on_signals() {
    for (const int signal : {SIGTERM, SIGINT})
        g_unix_signal_add(signal, on_stop_signal, GINT_TO_POINTER(signal));
}

// The set-up hook: publish the shared state, start the start-up task, build the tray, bring
// the window to the front.
Status on_setup(Application& app, const config::AppContext& context) {
    storage::set_global_app_state(app.state);
    utils::async::spawn_detached(utils::runtime::executor(), main::run_startup_tasks(), "start-up");

    const auto& icon = context.default_window_icon;
    auto tray = create_tray(
        TrayIcon{icon.width, icon.height, icon.rgba},
        TrayHandlers{
            [&app](std::string_view id) { handle_tray_menu_event(id, tray_actions(app)); },
            [&app](TrayIconEvent event) { handle_tray_icon_event(event, tray_actions(app)); },
            [&app](bool shown) { app.window->set_tray_shows_icon(shown); }});
    if (tray) {
        app.tray = std::move(*tray);
    } else {
        // Desktops without a tray host still get a working window.
        utils::logging::warn(kTarget, "No tray icon: {}",
                             utils::text::escape_control(tray.error().message()));
    }

    app.window->show();
    app.window->centre();
    app.window->focus();
    return {};
}

}  // namespace

int run_application(int argc, char** argv) {
    return run_application(argc, argv, [] { return config::generate_app_context(); });
}

int run_application(int argc, char** argv, ContextFactory make, const RunHooks& hooks) {
    ContextJob job{std::move(make), std::nullopt};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kContextStackSize);
    pthread_t thread;
    const int rc = pthread_create(&thread, &attr, make_context, &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        print_failure(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
        return kFailureExitCode;
    }
    pthread_join(thread, nullptr);
    if (!job.result || !*job.result) {
        print_failure("the generated application context failed during its creation" +
                      (job.result ? ": " + job.result->error().message() : std::string()));
        return kFailureExitCode;
    }
    const config::AppContext& context = **job.result;

    // The window's WM_CLASS, however the program was started; GTK's --name and --class options
    // still win.
    g_set_prgname(kWindowInstance);
    if (!gtk_init_check(&argc, &argv)) {
        print_failure("error while running the application: cannot open the display");
        return kFailureExitCode;
    }

    gdk_set_program_class(kWindowClass);
    // A Wayland desktop finds the window's desktop entry by its app id, which GTK takes from the
    // program's name: the entry's own name, where X11 has the class.
    if (GDK_IS_WAYLAND_DISPLAY(gdk_display_get_default())) g_set_prgname(kApplicationId);

    // Before the database is opened or anything started: a second start only brings the first
    // one's window forward. GtkApplication needs GTK initialised for that.
    auto claim = claim_instance(hooks.application_id);
    if (!claim) {
        print_failure("error while starting the application: " + claim.error().message());
        return kFailureExitCode;
    }
    if (claim->role == InstanceRole::HandedOver) {
        utils::logging::info(kTarget,
                             "Pelorin Agent already runs in this session: its window is shown");
        return 0;
    }
    if (claim->role == InstanceRole::Unchecked)
        utils::logging::warn(kTarget,
                             "Cannot tell whether an agent already runs in this session, starting "
                             "anyway: {}",
                             claim->reason);

    stop_in_order_on_signals();
    static Application app;
    app.instance = std::move(claim->primary);
    const auto& w = context.config.window;
    WindowSettings settings{w.title,      w.width,     w.height,    w.min_width,
                            w.min_height, w.max_width, w.max_height};
    settings.kept_in = window_settings_file();
    auto state = app.state;
    // The context outlives the window: it belongs to this call.
    const permissions::CommandAuthority* authority = &context.authority;
    CommandRouter router = [state, authority](
                               BridgeCall call,
                               std::function<void(Result<utils::json::OrderedJson>)> reply) {
        // The window refuses messages from any page but our own before they get here.
        commands::route_invocation(
            *authority,
            commands::Invocation{std::move(call.cmd), std::move(call.args), MainWindow::kLabel,
                                 true, std::move(call.repeated)},
            commands::CommandContext{state, utils::runtime::executor()}, std::move(reply));
    };
    if (hooks.wrap_router) router = hooks.wrap_router(std::move(router));
    app.window = std::make_unique<MainWindow>(
        settings,
        [](std::string_view path) -> std::optional<ServedFile> {
            auto asset = find_asset(path);
            if (!asset) return std::nullopt;
            return ServedFile{std::move(asset->mime_type), std::move(asset->bytes)};
        },
        std::move(router));
    app.window->set_icon(context.default_window_icon);
    app.window->load_page();
    if (app.instance)
        app.instance->on_activate(
            [](const Activation& activation) { show_window(app, activation.startup_id); });

    if (auto setup = on_setup(app, context); !setup) {
        print_failure("error while setting up the application: " + setup.error().message());
        return kFailureExitCode;
    }
    if (hooks.drive) {
        app.exit_code = hooks.drive(*app.window);
    } else {
        gtk_main();
    }
    // While the display is still there.
    app.instance.reset();
    app.tray.reset();
    app.window.reset();
    return app.exit_code;
}

}  // namespace pelorin_agent::shell
