// One thread runs a GLib main context of its own: the Wayland connection's descriptor and the
// session bus are sources on it, so the thread sleeps until the compositor or the shell says
// something. What it learns is kept under one mutex for the queries of any thread.
#include "platform/linux/wayland/watcher.hpp"

#include <gio/gio.h>
#include <glib-unix.h>
#include <wayland-client.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ext-idle-notify-v1-client-protocol.h"
#include "idle-client-protocol.h"
#include "plasma-window-management-client-protocol.h"
#include "platform/linux/app_name.hpp"
#include "platform/linux/wayland/idle_steps.hpp"
#include "utils/logging.hpp"
#include "utils/runtime.hpp"
#include "utils/text.hpp"
#include "wlr-foreign-toplevel-management-unstable-v1-client-protocol.h"

namespace pelorin_agent::platform::wayland {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kTarget = "pelorin_agent::platform::wayland";
constexpr uint64_t kDefaultThreshold = 120;

// Our GNOME Shell extension's object on the shell's own bus name.
constexpr const char* kShellName = "org.gnome.Shell";
constexpr const char* kFocusPath = "/com/pelorin/agent/Focus";
constexpr const char* kFocusInterface = "com.pelorin.agent.Focus";
// The extension in the module format of GNOME 45 and later, and the one for 43-44.
constexpr const char* kExtensionUuid = "pelorin-agent@pelorin.com";
constexpr const char* kLegacyExtensionUuid = "pelorin-agent-legacy@pelorin.com";
constexpr const char* kMutterName = "org.gnome.Mutter.IdleMonitor";
constexpr const char* kMutterPath = "/org/gnome/Mutter/IdleMonitor/Core";
constexpr const char* kMutterInterface = "org.gnome.Mutter.IdleMonitor";

// How long the first query waits for the first answers of the compositor and the shell.
constexpr auto kFirstAnswers = 2s;
// Between attempts to reach a compositor that went away, doubled up to the last.
constexpr guint kRetryFirstMs = 500, kRetryLastMs = 30000;

// A generic lambda without captures converts to any listener's function pointer: the events
// we do not need.
constexpr auto ignore = [](auto...) {};

uint64_t idle_threshold() {
    const char* value = std::getenv("PELORIN_IDLE_THRESHOLD");
    if (!value) return kDefaultThreshold;
    return utils::text::parse_unsigned<uint64_t>(value).value_or(kDefaultThreshold);
}

std::string env_or(const char* name, std::string_view fallback) {
    const char* v = std::getenv(name);
    return std::string(v && *v ? std::string_view(v) : fallback);
}

std::string clean(const char* text) {
    if (!text) return {};
    return std::string(utils::text::trim(utils::text::decode_utf8_lossy(text)));
}

// What the queries read.
struct Kept {
    std::mutex mutex;
    std::condition_variable answered;
    bool ready = false;  // the first answers are in
    std::optional<FrontApp> front;
    IdleTracker idle;
};

Kept& kept() {
    static Kept* k = new Kept;  // read from any thread, also while the process exits
    return *k;
}

class Watcher {
  public:
    void start() {
        steps_ = idle_steps(idle_threshold());
        {
            std::lock_guard lock(kept().mutex);
            kept().idle = IdleTracker(steps_);
        }
        connect_wayland();
        connect_bus();
        first_answer_done();  // the one held by start itself
    }

  private:
    struct Toplevel {
        Watcher* self;
        std::string app_id, pending_app_id;
        bool activated = false, pending_activated = false;
    };
    struct PlasmaWindow {
        Watcher* self;
        std::string app_id;
        bool active = false;
    };
    struct IdleStep {
        Watcher* self;
        size_t step;
    };

    // --- Wayland ---

    void connect_wayland() {
        display_ = wl_display_connect(nullptr);
        if (!display_) {
            wayland_problem_ =
                "cannot connect to the Wayland display " + env_or("WAYLAND_DISPLAY", "wayland-0");
            retry_wayland();
            return;
        }
        wayland_problem_.clear();
        retry_ms_ = kRetryFirstMs;
        registry_ = wl_display_get_registry(display_);
        static const wl_registry_listener registry_listener{
            .global =
                [](void* data, wl_registry* r, uint32_t name, const char* iface, uint32_t version) {
                    static_cast<Watcher*>(data)->global(r, name, iface, version);
                },
            .global_remove =
                [](void* data, wl_registry*, uint32_t name) {
                    static_cast<Watcher*>(data)->global_remove(name);
                },
        };
        wl_registry_add_listener(registry_, &registry_listener, this);
        // The globals, then what the first binds send (the toplevels and their states).
        if (wl_display_roundtrip(display_) < 0 || wl_display_roundtrip(display_) < 0) {
            lost_wayland();
            return;
        }
        add_idle_notices();
        fd_source_ = attach(g_unix_fd_source_new(wl_display_get_fd(display_),
                                                 GIOCondition(G_IO_IN | G_IO_ERR | G_IO_HUP)),
                            G_SOURCE_FUNC(on_wayland_fd));
        wl_display_flush(display_);
        publish_front();
    }

    // On this thread's context: g_unix_fd_add and g_timeout_add would take the process's
    // default one, which GTK runs.
    guint attach(GSource* source, GSourceFunc callback) {
        g_source_set_callback(source, callback, this, nullptr);
        const guint id = g_source_attach(source, g_main_context_get_thread_default());
        g_source_unref(source);
        return id;
    }

    static gboolean on_wayland_fd(gint, GIOCondition cond, gpointer data) {
        auto* self = static_cast<Watcher*>(data);
        if ((cond & G_IO_IN) && wl_display_dispatch(self->display_) >= 0 &&
            wl_display_flush(self->display_) >= 0 && !(cond & (G_IO_ERR | G_IO_HUP)))
            return G_SOURCE_CONTINUE;
        self->fd_source_ = 0;
        self->lost_wayland();
        return G_SOURCE_REMOVE;
    }

    void global(wl_registry* r, uint32_t name, const char* iface, uint32_t version) {
        const std::string_view i(iface);
        if (i == wl_seat_interface.name && !seat_) {
            seat_ = static_cast<wl_seat*>(wl_registry_bind(r, name, &wl_seat_interface, 1));
            static const wl_seat_listener seat_listener{.capabilities = ignore, .name = ignore};
            wl_seat_add_listener(seat_, &seat_listener, this);
            seat_name_ = name;
        } else if (i == zwlr_foreign_toplevel_manager_v1_interface.name && !wlr_) {
            wlr_ = static_cast<zwlr_foreign_toplevel_manager_v1*>(wl_registry_bind(
                r, name, &zwlr_foreign_toplevel_manager_v1_interface, std::min(version, 3u)));
            static const zwlr_foreign_toplevel_manager_v1_listener listener{
                .toplevel =
                    [](void* data, zwlr_foreign_toplevel_manager_v1*,
                       zwlr_foreign_toplevel_handle_v1* h) {
                        static_cast<Watcher*>(data)->toplevel(h);
                    },
                .finished = ignore,
            };
            zwlr_foreign_toplevel_manager_v1_add_listener(wlr_, &listener, this);
        } else if (i == org_kde_plasma_window_management_interface.name && !plasma_) {
            plasma_version_ = std::min(version, 16u);
            plasma_ = static_cast<org_kde_plasma_window_management*>(wl_registry_bind(
                r, name, &org_kde_plasma_window_management_interface, plasma_version_));
            static const org_kde_plasma_window_management_listener listener{
                .show_desktop_changed = ignore,
                .window =
                    [](void* data, org_kde_plasma_window_management* m, uint32_t id) {
                        auto* self = static_cast<Watcher*>(data);
                        if (self->plasma_version_ < 13)
                            self->plasma_window(org_kde_plasma_window_management_get_window(m, id));
                    },
                .stacking_order_changed = ignore,
                .stacking_order_uuid_changed = ignore,
                .window_with_uuid =
                    [](void* data, org_kde_plasma_window_management* m, uint32_t,
                       const char* uuid) {
                        static_cast<Watcher*>(data)->plasma_window(
                            org_kde_plasma_window_management_get_window_by_uuid(m, uuid));
                    },
            };
            org_kde_plasma_window_management_add_listener(plasma_, &listener, this);
        } else if (i == ext_idle_notifier_v1_interface.name && !ext_idle_) {
            ext_idle_ = static_cast<ext_idle_notifier_v1*>(
                wl_registry_bind(r, name, &ext_idle_notifier_v1_interface, 1));
        } else if (i == org_kde_kwin_idle_interface.name && !kde_idle_) {
            kde_idle_ = static_cast<org_kde_kwin_idle*>(
                wl_registry_bind(r, name, &org_kde_kwin_idle_interface, 1));
        }
    }

    void global_remove(uint32_t name) {
        // The seat the idle notices watch went away: they tell nothing any more.
        if (name == seat_name_ && seat_) {
            drop_idle_notices();
            wl_seat_destroy(seat_);
            seat_ = nullptr;
            resumed();
        }
    }

    void toplevel(zwlr_foreign_toplevel_handle_v1* h) {
        static const zwlr_foreign_toplevel_handle_v1_listener listener{
            .title = ignore,  // never read
            .app_id =
                [](void* data, zwlr_foreign_toplevel_handle_v1*, const char* app_id) {
                    static_cast<Toplevel*>(data)->pending_app_id = clean(app_id);
                },
            .output_enter = ignore,
            .output_leave = ignore,
            .state =
                [](void* data, zwlr_foreign_toplevel_handle_v1*, wl_array* states) {
                    auto* t = static_cast<Toplevel*>(data);
                    t->pending_activated = false;
                    const size_t n = states->size / sizeof(uint32_t);
                    for (size_t k = 0; k < n; ++k) {
                        uint32_t s;
                        std::memcpy(&s, static_cast<const char*>(states->data) + k * sizeof s,
                                    sizeof s);
                        if (s == ZWLR_FOREIGN_TOPLEVEL_HANDLE_V1_STATE_ACTIVATED)
                            t->pending_activated = true;
                    }
                },
            .done =
                [](void* data, zwlr_foreign_toplevel_handle_v1*) {
                    auto* t = static_cast<Toplevel*>(data);
                    t->app_id = t->pending_app_id;
                    t->activated = t->pending_activated;
                    t->self->publish_front();
                },
            .closed =
                [](void* data, zwlr_foreign_toplevel_handle_v1* h) {
                    auto* t = static_cast<Toplevel*>(data);
                    Watcher* self = t->self;
                    self->toplevels_.erase(h);
                    zwlr_foreign_toplevel_handle_v1_destroy(h);
                    self->publish_front();
                },
            .parent = ignore,
        };
        auto& t = toplevels_[h];
        t = std::make_unique<Toplevel>(Toplevel{this, {}, {}});
        zwlr_foreign_toplevel_handle_v1_add_listener(h, &listener, t.get());
    }

    void plasma_window(org_kde_plasma_window* w) {
        static const org_kde_plasma_window_listener listener{
            .title_changed = ignore,  // never read
            .app_id_changed =
                [](void* data, org_kde_plasma_window*, const char* app_id) {
                    auto* p = static_cast<PlasmaWindow*>(data);
                    p->app_id = clean(app_id);
                    p->self->publish_front();
                },
            .state_changed =
                [](void* data, org_kde_plasma_window*, uint32_t flags) {
                    auto* p = static_cast<PlasmaWindow*>(data);
                    p->active = flags & ORG_KDE_PLASMA_WINDOW_MANAGEMENT_STATE_ACTIVE;
                    p->self->publish_front();
                },
            .virtual_desktop_changed = ignore,
            .themed_icon_name_changed = ignore,
            .unmapped =
                [](void* data, org_kde_plasma_window* w) {
                    Watcher* self = static_cast<PlasmaWindow*>(data)->self;
                    self->plasma_windows_.erase(w);
                    self->destroy_plasma_window(w);
                    self->publish_front();
                },
            .initial_state = ignore,
            .parent_window = ignore,
            .geometry = ignore,
            .icon_changed = ignore,
            .pid_changed = ignore,
            .virtual_desktop_entered = ignore,
            .virtual_desktop_left = ignore,
            .application_menu = ignore,
            .activity_entered = ignore,
            .activity_left = ignore,
            .resource_name_changed = ignore,
        };
        auto& p = plasma_windows_[w];
        p = std::make_unique<PlasmaWindow>(PlasmaWindow{this, {}});
        org_kde_plasma_window_add_listener(w, &listener, p.get());
    }

    void destroy_plasma_window(org_kde_plasma_window* w) {
        if (plasma_version_ >= ORG_KDE_PLASMA_WINDOW_DESTROY_SINCE_VERSION)
            org_kde_plasma_window_destroy(w);
        else
            wl_proxy_destroy(reinterpret_cast<wl_proxy*>(w));
    }

    void add_idle_notices() {
        if (!seat_ || (!ext_idle_ && !kde_idle_)) return;
        idle_steps_data_.clear();
        for (size_t k = 0; k < steps_.size(); ++k) {
            idle_steps_data_.push_back(std::make_unique<IdleStep>(IdleStep{this, k}));
            const auto ms = uint32_t(steps_[k].count());
            if (ext_idle_) {
                static const ext_idle_notification_v1_listener listener{
                    .idled = [](void* data, ext_idle_notification_v1*) { idled(data); },
                    .resumed =
                        [](void* data, ext_idle_notification_v1*) {
                            static_cast<IdleStep*>(data)->self->resumed();
                        },
                };
                auto* n = ext_idle_notifier_v1_get_idle_notification(ext_idle_, ms, seat_);
                ext_idle_notification_v1_add_listener(n, &listener, idle_steps_data_.back().get());
                ext_notices_.push_back(n);
            } else {
                static const org_kde_kwin_idle_timeout_listener listener{
                    .idle = [](void* data, org_kde_kwin_idle_timeout*) { idled(data); },
                    .resumed =
                        [](void* data, org_kde_kwin_idle_timeout*) {
                            static_cast<IdleStep*>(data)->self->resumed();
                        },
                };
                auto* n = org_kde_kwin_idle_get_idle_timeout(kde_idle_, seat_, ms);
                org_kde_kwin_idle_timeout_add_listener(n, &listener, idle_steps_data_.back().get());
                kde_notices_.push_back(n);
            }
        }
        wayland_idle_ = true;
    }

    void drop_idle_notices() {
        for (auto* n : ext_notices_) ext_idle_notification_v1_destroy(n);
        for (auto* n : kde_notices_) org_kde_kwin_idle_timeout_release(n);
        ext_notices_.clear();
        kde_notices_.clear();
        wayland_idle_ = false;
    }

    static void idled(void* data) {
        auto* s = static_cast<IdleStep*>(data);
        std::lock_guard lock(kept().mutex);
        kept().idle.idled(s->step, IdleClock::now());
    }

    void resumed() {
        std::lock_guard lock(kept().mutex);
        kept().idle.resumed();
    }

    void lost_wayland() {
        if (fd_source_)
            g_source_destroy(
                g_main_context_find_source_by_id(g_main_context_get_thread_default(), fd_source_));
        fd_source_ = 0;
        if (display_) {
            // The display frees no proxy of its own.
            for (const auto& [h, t] : toplevels_) zwlr_foreign_toplevel_handle_v1_destroy(h);
            for (const auto& [w, p] : plasma_windows_) destroy_plasma_window(w);
            drop_idle_notices();
            if (wlr_) zwlr_foreign_toplevel_manager_v1_destroy(wlr_);
            if (plasma_) org_kde_plasma_window_management_destroy(plasma_);
            if (ext_idle_) ext_idle_notifier_v1_destroy(ext_idle_);
            if (kde_idle_) org_kde_kwin_idle_destroy(kde_idle_);
            if (seat_) wl_seat_destroy(seat_);
            if (registry_) wl_registry_destroy(registry_);
            wl_display_disconnect(display_);
        }
        display_ = nullptr;
        registry_ = nullptr;
        seat_ = nullptr;
        seat_name_ = 0;
        wlr_ = nullptr;
        plasma_ = nullptr;
        ext_idle_ = nullptr;
        kde_idle_ = nullptr;
        toplevels_.clear();
        plasma_windows_.clear();
        ext_notices_.clear();
        kde_notices_.clear();
        idle_steps_data_.clear();
        wayland_idle_ = false;
        resumed();
        publish_front();
        if (wayland_problem_.empty()) wayland_problem_ = "the Wayland compositor went away";
        retry_wayland();
    }

    void retry_wayland() {
        if (retry_source_) return;
        retry_source_ = attach(g_timeout_source_new(retry_ms_), on_retry);
        retry_ms_ = std::min(retry_ms_ * 2, kRetryLastMs);
    }

    static gboolean on_retry(gpointer data) {
        auto* self = static_cast<Watcher*>(data);
        self->retry_source_ = 0;
        self->connect_wayland();
        self->update_bus_watches();
        return G_SOURCE_REMOVE;
    }

    // --- the session bus: the GNOME Shell extension and Mutter's idle monitor ---

    void connect_bus() {
        // The bus only where the compositor does not tell both: a connection has a thread of
        // its own.
        if ((wlr_ || plasma_) && wayland_idle_) return;
        if (bus_ || bus_tried_) return;
        bus_tried_ = true;
        // A connection of our own: the shared one ends the process when the bus goes away.
        GError* error = nullptr;
        char* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (address)
            bus_ = g_dbus_connection_new_for_address_sync(
                address,
                GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                     G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, &error);
        g_free(address);
        if (!bus_) {
            bus_problem_ = error ? error->message : "no session bus";
            g_clear_error(&error);
            return;
        }
        focus_signal_ = g_dbus_connection_signal_subscribe(
            bus_, kShellName, kFocusInterface, "Changed", kFocusPath, nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection*, const char*, const char*, const char*, const char*,
               GVariant* params, gpointer data) {
                if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(s)"))) return;
                const char* id = nullptr;
                g_variant_get(params, "(&s)", &id);
                auto* self = static_cast<Watcher*>(data);
                self->shell_answers_ = true;
                self->shell_app_id_ = clean(id);
                self->publish_front();
            },
            this, nullptr);
        mutter_signal_ = g_dbus_connection_signal_subscribe(
            bus_, kMutterName, kMutterInterface, "WatchFired", kMutterPath, nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection*, const char*, const char*, const char*, const char*,
               GVariant* params, gpointer data) {
                if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(u)"))) return;
                guint32 id = 0;
                g_variant_get(params, "(u)", &id);
                static_cast<Watcher*>(data)->mutter_fired(id);
            },
            this, nullptr);
        update_bus_watches();
    }

    // The bus is asked only for what the compositor does not tell.
    void update_bus_watches() {
        if (!bus_) {
            connect_bus();
            return;
        }
        if (!wlr_ && !plasma_ && !shell_watch_) {
            ++pending_;
            shell_first_ = true;
            shell_watch_ = g_bus_watch_name_on_connection(
                bus_, kShellName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                [](GDBusConnection*, const char*, const char*, gpointer data) {
                    static_cast<Watcher*>(data)->shell_appeared();
                },
                [](GDBusConnection*, const char*, gpointer data) {
                    auto* self = static_cast<Watcher*>(data);
                    self->shell_present_ = false;
                    self->shell_answers_ = false;
                    self->shell_app_id_.clear();
                    self->publish_front();
                    if (std::exchange(self->shell_first_, false)) self->first_answer_done();
                },
                this, nullptr);
        }
        if (!wayland_idle_ && !mutter_watch_) {
            ++pending_;
            mutter_first_ = true;
            mutter_watch_ = g_bus_watch_name_on_connection(
                bus_, kMutterName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                [](GDBusConnection*, const char*, const char*, gpointer data) {
                    static_cast<Watcher*>(data)->mutter_appeared();
                },
                [](GDBusConnection*, const char*, gpointer data) {
                    auto* self = static_cast<Watcher*>(data);
                    self->mutter_answers_ = false;
                    self->mutter_steps_.clear();
                    self->mutter_active_ = 0;
                    self->mutter_active_asked_ = false;
                    if (!self->wayland_idle_) self->resumed();
                    if (std::exchange(self->mutter_first_, false)) self->first_answer_done();
                },
                this, nullptr);
        }
    }

    void shell_appeared() {
        shell_present_ = true;
        // The version, for the log to name the extension that fits it.
        g_dbus_connection_call(
            bus_, kShellName, "/org/gnome/Shell", "org.freedesktop.DBus.Properties", "Get",
            g_variant_new("(ss)", kShellName, "ShellVersion"), G_VARIANT_TYPE("(v)"),
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
            [](GObject* source, GAsyncResult* res, gpointer data) {
                auto* self = static_cast<Watcher*>(data);
                GVariant* reply =
                    g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, nullptr);
                if (reply) {
                    GVariant* value = nullptr;
                    g_variant_get(reply, "(v)", &value);
                    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING))
                        self->shell_major_ = std::atoi(g_variant_get_string(value, nullptr));
                    g_variant_unref(value);
                    g_variant_unref(reply);
                }
                self->ask_extension();
            },
            this);
    }

    void ask_extension() {
        g_dbus_connection_call(
            bus_, kShellName, kFocusPath, kFocusInterface, "Get", nullptr, G_VARIANT_TYPE("(s)"),
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
            [](GObject* source, GAsyncResult* res, gpointer data) {
                auto* self = static_cast<Watcher*>(data);
                GVariant* reply =
                    g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, nullptr);
                if (reply) {
                    const char* id = nullptr;
                    g_variant_get(reply, "(&s)", &id);
                    self->shell_answers_ = true;
                    self->shell_app_id_ = clean(id);
                    g_variant_unref(reply);
                    self->publish_front();
                }
                if (std::exchange(self->shell_first_, false)) self->first_answer_done();
            },
            this);
    }

    void mutter_appeared() {
        mutter_steps_.clear();
        mutter_active_ = 0;
        for (size_t k = 0; k < steps_.size(); ++k) {
            ++mutter_calls_;
            call_mutter("AddIdleWatch", g_variant_new("(t)", guint64(steps_[k].count())), k);
        }
        // Where the idle time stands now: the watches tell only what comes later.
        ++mutter_calls_;
        g_dbus_connection_call(
            bus_, kMutterName, kMutterPath, kMutterInterface, "GetIdletime", nullptr,
            G_VARIANT_TYPE("(t)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
            [](GObject* source, GAsyncResult* res, gpointer data) {
                auto* self = static_cast<Watcher*>(data);
                GVariant* reply =
                    g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, nullptr);
                if (reply) {
                    guint64 ms = 0;
                    g_variant_get(reply, "(t)", &ms);
                    g_variant_unref(reply);
                    self->mutter_answers_ = true;
                    {
                        std::lock_guard lock(kept().mutex);
                        kept().idle.measured(std::chrono::milliseconds(ms), IdleClock::now());
                    }
                    self->watch_user_active();
                }
                self->mutter_call_done();
            },
            this);
    }

    // AddIdleWatch for step `step`, or AddUserActiveWatch for none.
    void call_mutter(const char* method, GVariant* args, std::optional<size_t> step) {
        struct Call {
            Watcher* self;
            std::optional<size_t> step;
        };
        g_dbus_connection_call(
            bus_, kMutterName, kMutterPath, kMutterInterface, method, args, G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
            [](GObject* source, GAsyncResult* res, gpointer data) {
                std::unique_ptr<Call> call(static_cast<Call*>(data));
                Watcher* self = call->self;
                GVariant* reply =
                    g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, nullptr);
                if (reply) {
                    guint32 id = 0;
                    g_variant_get(reply, "(u)", &id);
                    g_variant_unref(reply);
                    self->mutter_answers_ = true;
                    if (call->step)
                        self->mutter_steps_[id] = *call->step;
                    else if (self->mutter_active_asked_)  // not fired already
                        self->mutter_active_ = id;
                } else if (!call->step) {
                    self->mutter_active_asked_ = false;
                }
                if (call->step) self->mutter_call_done();
            },
            new Call{this, step});
    }

    void watch_user_active() {
        if (mutter_active_ || mutter_active_asked_) return;
        mutter_active_asked_ = true;
        call_mutter("AddUserActiveWatch", nullptr, std::nullopt);
    }

    void mutter_call_done() {
        if (--mutter_calls_ == 0 && std::exchange(mutter_first_, false)) first_answer_done();
    }

    void mutter_fired(guint32 id) {
        if (wayland_idle_) return;
        if (id != 0 && id == mutter_active_) {
            // A user-active watch fires once.
            mutter_active_ = 0;
            mutter_active_asked_ = false;
            resumed();
            return;
        }
        const auto it = mutter_steps_.find(id);
        if (it == mutter_steps_.end()) {
            // Input before the user-active watch's id came back: it can only be that watch.
            if (mutter_active_asked_ && !mutter_active_) {
                mutter_active_asked_ = false;
                resumed();
            }
            return;
        }
        {
            std::lock_guard lock(kept().mutex);
            kept().idle.idled(it->second, IdleClock::now());
        }
        watch_user_active();
    }

    // --- what the queries read ---

    void publish_front() {
        std::string app_id;
        bool known = false;
        if (wlr_) {
            known = true;
            for (const auto& [h, t] : toplevels_)
                if (t->activated && !t->app_id.empty()) app_id = t->app_id;
        } else if (plasma_) {
            known = true;
            for (const auto& [w, p] : plasma_windows_)
                if (p->active && !p->app_id.empty()) app_id = p->app_id;
        } else if (shell_answers_) {
            known = true;
            app_id = shell_app_id_;
        }
        std::optional<FrontApp> front;
        if (known && !app_id.empty()) {
            if (app_id == published_id_ && published_)
                front = published_;
            else
                front = FrontApp{linux_desktop::wayland_app_name(app_id), app_id};
        }
        published_id_ = app_id;
        published_ = front;
        std::lock_guard lock(kept().mutex);
        kept().front = std::move(front);
    }

    void first_answer_done() {
        if (--pending_ > 0) return;
        if (!std::exchange(announced_, true)) log_what_is_missing();
        std::lock_guard lock(kept().mutex);
        kept().ready = true;
        kept().answered.notify_all();
    }

    void log_what_is_missing() {
        std::vector<std::string> missing;
        const bool front = wlr_ || plasma_ || shell_answers_;
        const bool idle = wayland_idle_ || mutter_answers_;
        const std::string reach = !wayland_problem_.empty() ? wayland_problem_ + "; " : "";
        const std::string bus = bus_ ? "" : " (no session bus: " + bus_problem_ + ")";
        if (!front) {
            if (shell_present_)
                missing.push_back(fmt::format(
                    "no front application: the GNOME Shell extension {0} is not enabled (enable it "
                    "with \"gnome-extensions enable {0}\", then log out and in again)",
                    shell_major_ > 0 && shell_major_ < 45 ? kLegacyExtensionUuid : kExtensionUuid));
            else
                missing.push_back(
                    "no front application: " + reach +
                    "the compositor offers neither zwlr_foreign_toplevel_manager_v1 nor "
                    "org_kde_plasma_window_management (KDE Plasma offers it to the installed "
                    "program only) and no GNOME Shell answers" +
                    bus);
        }
        if (!idle)
            missing.push_back("idle time 0: " + reach + std::string(seat_ ? "" : "no seat; ") +
                              "neither ext_idle_notifier_v1 nor org_kde_kwin_idle is offered and "
                              "org.gnome.Mutter.IdleMonitor does not answer" +
                              bus);
        if (missing.empty()) return;
        std::string line;
        for (const auto& m : missing) line += (line.empty() ? "" : "; ") + m;
        utils::logging::warn(kTarget, "Wayland session (session type {}, desktop {}): {}",
                             env_or("XDG_SESSION_TYPE", "unset"),
                             env_or("XDG_CURRENT_DESKTOP", "unknown"), line);
    }

    std::vector<std::chrono::milliseconds> steps_;
    int pending_ = 1;  // first answers still awaited; start() holds one
    bool announced_ = false;

    wl_display* display_ = nullptr;
    wl_registry* registry_ = nullptr;
    wl_seat* seat_ = nullptr;
    uint32_t seat_name_ = 0;
    zwlr_foreign_toplevel_manager_v1* wlr_ = nullptr;
    org_kde_plasma_window_management* plasma_ = nullptr;
    uint32_t plasma_version_ = 0;
    ext_idle_notifier_v1* ext_idle_ = nullptr;
    org_kde_kwin_idle* kde_idle_ = nullptr;
    std::map<zwlr_foreign_toplevel_handle_v1*, std::unique_ptr<Toplevel>> toplevels_;
    std::map<org_kde_plasma_window*, std::unique_ptr<PlasmaWindow>> plasma_windows_;
    std::vector<std::unique_ptr<IdleStep>> idle_steps_data_;
    std::vector<ext_idle_notification_v1*> ext_notices_;
    std::vector<org_kde_kwin_idle_timeout*> kde_notices_;
    bool wayland_idle_ = false;
    guint fd_source_ = 0, retry_source_ = 0;
    guint retry_ms_ = kRetryFirstMs;
    std::string wayland_problem_;

    GDBusConnection* bus_ = nullptr;
    bool bus_tried_ = false;
    std::string bus_problem_;
    guint focus_signal_ = 0, mutter_signal_ = 0, shell_watch_ = 0, mutter_watch_ = 0;
    bool shell_first_ = false, shell_present_ = false, shell_answers_ = false;
    std::string shell_app_id_;
    int shell_major_ = 0;
    bool mutter_first_ = false, mutter_answers_ = false, mutter_active_asked_ = false;
    int mutter_calls_ = 0;
    std::map<guint32, size_t> mutter_steps_;
    guint32 mutter_active_ = 0;

    std::string published_id_;
    std::optional<FrontApp> published_;
};

// The thread, stopped when the process exits: after that the globals it would touch (the log's
// among them) are being destroyed.
struct Runner {
    GMainContext* context = nullptr;
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::condition_variable stopped_cv;
    bool stopped = false;
};

Runner& runner() {
    static Runner* r = new Runner;
    return *r;
}

void stop_at_exit() {
    Runner& r = runner();
    r.stop = true;
    g_main_context_wakeup(r.context);
    std::unique_lock lock(r.mutex);
    // A compositor that does not answer a round trip is not waited for.
    r.stopped_cv.wait_for(lock, 1s, [&] { return r.stopped; });
}

// Started at the first query; runs until the process exits.
void ensure_started() {
    static std::once_flag once;
    std::call_once(once, [] {
        Runner& r = runner();
        r.context = g_main_context_new();
        // Made before the exit handler is registered, so destroyed after it has run.
        (void)utils::logging::enabled(utils::logging::Level::Warn, kTarget);
        std::atexit(stop_at_exit);
        std::thread([&r] {
            g_main_context_push_thread_default(r.context);
            // Lives as long as the process; the connection's records of its proxies hold them
            // by tagged pointers, so only this one's fields keep them in reach.
            static Watcher* watcher = new Watcher;
            watcher->start();
            while (!r.stop) g_main_context_iteration(r.context, TRUE);
            std::lock_guard lock(r.mutex);
            r.stopped = true;
            r.stopped_cv.notify_all();
        }).detach();
    });
    Kept& k = kept();
    std::unique_lock lock(k.mutex);
    if (k.ready) return;
    utils::runtime::BlockingCall blocking;
    k.answered.wait_for(lock, kFirstAnswers, [&] { return k.ready; });
}

}  // namespace

bool is_wayland_session() {
    const char* display = std::getenv("WAYLAND_DISPLAY");
    if (display && *display) return true;
    const char* type = std::getenv("XDG_SESSION_TYPE");
    return type && std::string_view(type) == "wayland";
}

std::optional<FrontApp> query_front_app() {
    ensure_started();
    std::lock_guard lock(kept().mutex);
    return kept().front;
}

uint64_t query_idle_seconds() {
    ensure_started();
    std::lock_guard lock(kept().mutex);
    return kept().idle.seconds(IdleClock::now());
}

}  // namespace pelorin_agent::platform::wayland
