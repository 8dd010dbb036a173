#include "shell/tray.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/logging.hpp"
#include "utils/text.hpp"

namespace pelorin_agent::shell {
namespace {

constexpr std::string_view kTarget = "pelorin_agent";

constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kWatcherInterface = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherObjectPath = "/StatusNotifierWatcher";
constexpr const char* kHostProperty = "IsStatusNotifierHostRegistered";
constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";
constexpr const char* kCategory = "ApplicationStatus";
constexpr const char* kItemId = "com.pelorin.agent";
constexpr const char* kTitle = "Pelorin Agent";
constexpr const char* kStatus = "Active";

// A pixmap must fit in one D-Bus message with room to spare.
constexpr int kMaxIconSide = 2048;
// What trays draw: a host takes the nearest size rather than scaling a large picture down,
// and reading the icon costs it some 35 kB instead of a megabyte.
constexpr std::array<int, 6> kTrayIconSizes = {16, 22, 24, 32, 48, 64};

// A menu click acts once the answer to the desktop's call has left the process (the quit ends it
// at once, and an answer still queued would go with it), or after this long on a bus that takes
// nothing more.
constexpr guint kAnswerWaitMs = 250;

// The menu library takes the bus in the background, so its object may be missing for a moment
// after it is made; the desktop reads the menu as soon as the item registers.
constexpr guint kMenuProbeIntervalMs = 10;
constexpr int kMenuProbeAttempts = 200;

constexpr const char* kItemIntrospection = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="Activate">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="SecondaryActivate">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="Scroll">
      <arg name="delta" type="i" direction="in"/>
      <arg name="orientation" type="s" direction="in"/>
    </method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus">
      <arg name="status" type="s"/>
    </signal>
  </interface>
</node>)xml";

struct MenuItemText {
    std::string_view id;
    const char* label;
};

// Made in this order, so their dbusmenu ids (1 to 5) follow it.
constexpr std::array<MenuItemText, 5> kMenuItems = {{
    {kMenuQuit, "Quit Pelorin"},
    {kMenuPause, "Pause Tracking"},
    {kMenuResume, "Resume Tracking"},
    {kMenuShow, "Show Pelorin"},
    {kMenuDiagnostics, "Send Diagnostics"},
}};

constexpr std::string_view kSeparator{};
// Top to bottom.
constexpr std::array<std::string_view, 8> kMenuLayout = {
    kMenuShow,  kSeparator,       kMenuPause, kMenuResume,
    kSeparator, kMenuDiagnostics, kSeparator, kMenuQuit,
};

std::atomic<int> next_tray_number{1};

std::string error_text(const GError* error) {
    return utils::text::escape_control(error != nullptr ? error->message : "unknown error");
}

GVariant* empty_pixmaps() {
    return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
}

}  // namespace

struct Tray::Impl {
    struct MenuEntry {
        Impl* impl = nullptr;
        std::string_view id;
        DbusmenuMenuitem* item = nullptr;
    };
    // A call in flight, and the watcher it went to.
    struct WatcherCall {
        Impl* impl;
        std::string watcher;
    };
    // A menu click waiting for its answer to leave; the flush's callback frees it.
    struct HeldClick {
        Impl* impl;  // null once the tray is gone
        std::string_view id;
        GSource* deadline = nullptr;
        bool done = false;
    };

    ~Impl();

    void maybe_register();
    bool registered() const { return !registered_with.empty() && registered_with == watcher; }
    bool shown() const { return registered() && host_present; }
    void report_shown();
    static void on_registered(GObject* source, GAsyncResult* result, gpointer data);
    void follow_hosts();
    void forget_watcher();
    void read_hosts();
    static void on_hosts_read(GObject* source, GAsyncResult* result, gpointer data);
    void probe_menu();
    static void on_menu_probed(GObject* source, GAsyncResult* result, gpointer data);
    void hold_click(std::string_view id);
    static void release_click(HeldClick& click);
    static void on_click_flushed(GObject* source, GAsyncResult* result, gpointer data);

    TrayHandlers handlers;
    std::string bus_name;
    GDBusConnection* connection = nullptr;
    GDBusNodeInfo* node_info = nullptr;
    GCancellable* cancellable = nullptr;
    GVariant* icon_pixmap = nullptr;
    guint object_id = 0;
    guint own_id = 0;
    guint watch_id = 0;
    DbusmenuServer* menu_server = nullptr;
    DbusmenuMenuitem* menu_root = nullptr;
    std::array<MenuEntry, kMenuItems.size()> entries{};

    bool name_owned = false;
    std::string watcher;          // unique name of the watcher's owner, empty when none
    std::string tried_watcher;    // the watcher we last sent (or are sending) a registration to
    std::string registered_with;  // the watcher that accepted it
    guint watcher_signals = 0;    // the current watcher's signals, while there is one
    bool host_known = false;      // the current watcher has answered whether a host is there
    bool host_present = false;
    bool call_in_flight = false;
    bool reported_shown = false;
    bool reported_hostless = false;
    bool menu_ready = false;
    int menu_probes = 0;
    GMainContext* context = nullptr;  // the creator's, where every callback runs
    GSource* menu_probe_timer = nullptr;
    std::vector<HeldClick*> held_clicks;
};

Tray::Impl::~Impl() {
    for (HeldClick* click : held_clicks) {
        click->impl = nullptr;
        if (click->deadline != nullptr) {
            g_source_destroy(click->deadline);
            g_source_unref(click->deadline);
            click->deadline = nullptr;
        }
    }
    // Cancelled calls still complete later, but their callbacks no longer look at us.
    if (cancellable != nullptr) {
        g_cancellable_cancel(cancellable);
        g_object_unref(cancellable);
    }
    if (menu_probe_timer != nullptr) {
        g_source_destroy(menu_probe_timer);
        g_source_unref(menu_probe_timer);
    }
    if (watcher_signals != 0) g_dbus_connection_signal_unsubscribe(connection, watcher_signals);
    if (watch_id != 0) g_bus_unwatch_name(watch_id);
    if (own_id != 0) g_bus_unown_name(own_id);
    if (object_id != 0) g_dbus_connection_unregister_object(connection, object_id);
    for (auto& entry : entries) {
        if (entry.item == nullptr) continue;
        g_signal_handlers_disconnect_by_data(entry.item, &entry);
        g_object_unref(entry.item);
    }
    if (menu_server != nullptr) g_object_unref(menu_server);
    if (menu_root != nullptr) g_object_unref(menu_root);
    if (icon_pixmap != nullptr) g_variant_unref(icon_pixmap);
    if (node_info != nullptr) g_dbus_node_info_unref(node_info);
    if (connection != nullptr) g_object_unref(connection);
    if (context != nullptr) g_main_context_unref(context);
}

// A watcher wants to be told once per item; a new watcher (a restarted panel) knows nothing of
// us, so it is told again.
void Tray::Impl::maybe_register() {
    if (!menu_ready || !name_owned || watcher.empty() || call_in_flight || tried_watcher == watcher)
        return;
    tried_watcher = watcher;
    call_in_flight = true;
    g_dbus_connection_call(connection, watcher.c_str(), kWatcherObjectPath, kWatcherInterface,
                           "RegisterStatusNotifierItem", g_variant_new("(s)", bus_name.c_str()),
                           nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, cancellable,
                           &Impl::on_registered, new WatcherCall{this, watcher});
}

void Tray::Impl::on_registered(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<WatcherCall> call(static_cast<WatcherCall*>(data));
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply != nullptr) g_variant_unref(reply);
    if (error != nullptr && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
        g_error_free(error);
        return;
    }
    Impl* self = call->impl;
    self->call_in_flight = false;
    if (error != nullptr) {
        // A watcher that went away meanwhile is not worth a line: its successor gets a call.
        if (self->watcher == call->watcher)
            utils::logging::warn(kTarget, "Failed to register the tray icon with the desktop: {}",
                                 error_text(error));
        g_error_free(error);
    } else if (self->watcher == call->watcher) {
        self->registered_with = call->watcher;
        utils::logging::info(kTarget, "The tray icon is registered with the desktop");
    }
    self->report_shown();
    self->maybe_register();
}

void Tray::Impl::report_shown() {
    // A watcher without a host takes the item and shows nothing (a panel that is down).
    const bool hostless = registered() && host_known && !host_present;
    if (hostless && !reported_hostless)
        utils::logging::warn(kTarget,
                             "The StatusNotifierWatcher reports no tray host: the tray icon is not "
                             "shown until one appears");
    reported_hostless = hostless;
    if (shown() == reported_shown) return;
    reported_shown = shown();
    if (reported_shown) utils::logging::info(kTarget, "A tray shows the icon");
    if (handlers.on_shown_changed) handlers.on_shown_changed(reported_shown);
}

// Hosts come and go while the watcher stays: every word of a change is answered by reading the
// property again, as a host that leaves may not have been the last. The subscription is made
// before the first read, so no change falls between the two.
void Tray::Impl::follow_hosts() {
    watcher_signals = g_dbus_connection_signal_subscribe(
        connection, watcher.c_str(), nullptr, nullptr, kWatcherObjectPath, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar* interface,
           const gchar* signal, GVariant* parameters, gpointer data) {
            const std::string_view name = signal;
            bool news = false;
            if (std::string_view(interface) == kWatcherInterface) {
                news = name == "StatusNotifierHostRegistered" ||
                       name == "StatusNotifierHostUnregistered";
            } else if (std::string_view(interface) == kPropertiesInterface &&
                       name == "PropertiesChanged" &&
                       g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sa{sv}as)"))) {
                const char* changed = nullptr;
                g_variant_get_child(parameters, 0, "&s", &changed);
                news = std::string_view(changed) == kWatcherInterface;
            }
            if (news) static_cast<Impl*>(data)->read_hosts();
        },
        this, nullptr);
    read_hosts();
}

void Tray::Impl::forget_watcher() {
    if (watcher_signals != 0) g_dbus_connection_signal_unsubscribe(connection, watcher_signals);
    watcher_signals = 0;
    watcher.clear();
    tried_watcher.clear();
    registered_with.clear();
    host_known = false;
    host_present = false;
}

void Tray::Impl::read_hosts() {
    g_dbus_connection_call(connection, watcher.c_str(), kWatcherObjectPath, kPropertiesInterface,
                           "Get", g_variant_new("(ss)", kWatcherInterface, kHostProperty),
                           G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, cancellable,
                           &Impl::on_hosts_read, new WatcherCall{this, watcher});
}

// Replies come in the order of the reads, so the last one holds.
void Tray::Impl::on_hosts_read(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<WatcherCall> call(static_cast<WatcherCall*>(data));
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (error != nullptr && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
        g_error_free(error);
        return;
    }
    Impl* self = call->impl;
    // A watcher that cannot say is taken as one without a host: the window stays reachable.
    bool present = false;
    if (reply != nullptr) {
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        present =
            g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
        g_variant_unref(value);
        g_variant_unref(reply);
    }
    if (error != nullptr) g_error_free(error);
    if (self->watcher != call->watcher) return;
    self->host_known = true;
    self->host_present = present;
    self->report_shown();
}

// Asks our own connection for the menu's version until the menu library has published it.
void Tray::Impl::probe_menu() {
    ++menu_probes;
    g_dbus_connection_call(connection, g_dbus_connection_get_unique_name(connection),
                           std::string(kMenuObjectPath).c_str(), "org.freedesktop.DBus.Properties",
                           "Get", g_variant_new("(ss)", "com.canonical.dbusmenu", "Version"),
                           G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, -1, cancellable,
                           &Impl::on_menu_probed, this);
}

void Tray::Impl::on_menu_probed(GObject* source, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply != nullptr) g_variant_unref(reply);
    if (error != nullptr && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
        g_error_free(error);
        return;
    }
    auto* self = static_cast<Impl*>(data);
    if (error != nullptr && self->menu_probes < kMenuProbeAttempts) {
        g_error_free(error);
        self->menu_probe_timer = g_timeout_source_new(kMenuProbeIntervalMs);
        g_source_set_callback(
            self->menu_probe_timer,
            [](gpointer impl) {
                auto* again = static_cast<Impl*>(impl);
                g_source_unref(again->menu_probe_timer);
                again->menu_probe_timer = nullptr;
                again->probe_menu();
                return gboolean(G_SOURCE_REMOVE);
            },
            self, nullptr);
        g_source_attach(self->menu_probe_timer, self->context);
        return;
    }
    if (error != nullptr) {
        // Better an icon without a menu than no icon.
        utils::logging::warn(kTarget, "The tray menu did not appear on the session bus: {}",
                             error_text(error));
        g_error_free(error);
    }
    self->menu_ready = true;
    self->maybe_register();
}

// The menu library has answered the call before it tells of the click, but the answer may still
// wait on the bus's own thread. The flush's callback and the deadline come on the context the
// click came on.
void Tray::Impl::hold_click(std::string_view id) {
    auto* click = new HeldClick{this, id};
    held_clicks.push_back(click);
    click->deadline = g_timeout_source_new(kAnswerWaitMs);
    g_source_set_callback(
        click->deadline,
        [](gpointer data) {
            release_click(*static_cast<HeldClick*>(data));  // which ends the deadline
            return gboolean(G_SOURCE_REMOVE);
        },
        click, nullptr);
    g_source_attach(click->deadline, g_main_context_get_thread_default());
    g_dbus_connection_flush(connection, nullptr, &Impl::on_click_flushed, click);
}

void Tray::Impl::release_click(HeldClick& click) {
    if (click.done || click.impl == nullptr) return;
    click.done = true;
    if (click.deadline != nullptr) {
        g_source_destroy(click.deadline);
        g_source_unref(click.deadline);
        click.deadline = nullptr;
    }
    if (click.impl->handlers.on_menu_item) click.impl->handlers.on_menu_item(click.id);
}

void Tray::Impl::on_click_flushed(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<HeldClick> click(static_cast<HeldClick*>(data));
    // A bus that failed has nothing left to send: the click acts all the same.
    g_dbus_connection_flush_finish(G_DBUS_CONNECTION(source), result, nullptr);
    release_click(*click);
    if (Impl* self = click->impl) std::erase(self->held_clicks, click.get());
}

namespace {

Tray::Impl* impl_of(gpointer data) {
    return static_cast<Tray::Impl*>(data);
}

void on_item_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                         const gchar* method, GVariant*, GDBusMethodInvocation* invocation,
                         gpointer data) {
    const std::string_view name = method;
    std::optional<TrayIconEvent> event;
    if (name == "Activate") {
        event = TrayIconEvent::Activate;
    } else if (name == "SecondaryActivate") {
        event = TrayIconEvent::SecondaryActivate;
    } else if (name == "ContextMenu") {
        event = TrayIconEvent::ContextMenu;
    } else if (name == "Scroll") {
        event = TrayIconEvent::Scroll;
    }
    // Answer first: the handler may end the application.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    auto* impl = impl_of(data);
    if (event && impl->handlers.on_icon_event) impl->handlers.on_icon_event(*event);
}

GVariant* on_item_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                               const gchar* property, GError** error, gpointer data) {
    const std::string_view name = property;
    if (name == "Category") return g_variant_new_string(kCategory);
    if (name == "Id") return g_variant_new_string(kItemId);
    if (name == "Title") return g_variant_new_string(kTitle);
    if (name == "Status") return g_variant_new_string(kStatus);
    if (name == "WindowId") return g_variant_new_int32(0);
    if (name == "IconPixmap") return g_variant_ref(impl_of(data)->icon_pixmap);
    if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") return empty_pixmaps();
    if (name == "IconThemePath" || name == "IconName" || name == "OverlayIconName" ||
        name == "AttentionIconName" || name == "AttentionMovieName")
        return g_variant_new_string("");
    if (name == "ToolTip")
        return g_variant_new("(s@a(iiay)ss)", "", empty_pixmaps(), std::string(kTooltip).c_str(),
                             "");
    if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (name == "Menu") return g_variant_new_object_path(std::string(kMenuObjectPath).c_str());
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No property %s", property);
    return nullptr;
}

const GDBusInterfaceVTable kItemVTable = {on_item_method_call, on_item_get_property, nullptr, {}};

void on_menu_item_activated(DbusmenuMenuitem*, guint, gpointer data) {
    auto* entry = static_cast<Tray::Impl::MenuEntry*>(data);
    entry->impl->hold_click(entry->id);
}

void on_name_acquired(GDBusConnection*, const gchar*, gpointer data) {
    auto* impl = impl_of(data);
    impl->name_owned = true;
    impl->maybe_register();
}

void on_name_lost(GDBusConnection*, const gchar* name, gpointer data) {
    auto* impl = impl_of(data);
    impl->name_owned = false;
    utils::logging::warn(kTarget, "The tray icon could not keep its bus name {}",
                         utils::text::escape_control(name));
}

void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar* owner, gpointer data) {
    auto* impl = impl_of(data);
    impl->forget_watcher();
    impl->watcher = owner;
    impl->follow_hosts();
    impl->report_shown();
    impl->maybe_register();
}

void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
    auto* impl = impl_of(data);
    impl->forget_watcher();
    impl->report_shown();
    utils::logging::warn(kTarget,
                         "No StatusNotifierWatcher on the session bus: the tray icon is not "
                         "shown until one appears");
}

Status check_icon(const TrayIcon& icon) {
    if (icon.width <= 0 || icon.height <= 0 || icon.width > kMaxIconSide ||
        icon.height > kMaxIconSide)
        return Error(fmt::format("Invalid tray icon: {} x {} pixels", icon.width, icon.height));
    const auto expected = static_cast<std::size_t>(icon.width) * icon.height * 4;
    if (icon.rgba.size() != expected)
        return Error(fmt::format("Invalid tray icon: {} bytes for {} x {} RGBA pixels",
                                 icon.rgba.size(), icon.width, icon.height));
    return {};
}

TrayIcon scaled(const TrayIcon& icon, int width, int height) {
    GdkPixbuf* full =
        gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                 icon.height, icon.width * 4, nullptr, nullptr);
    GdkPixbuf* small = gdk_pixbuf_scale_simple(full, width, height, GDK_INTERP_HYPER);
    g_object_unref(full);
    TrayIcon out{width, height, std::vector<std::uint8_t>(std::size_t(width) * height * 4)};
    const int stride = gdk_pixbuf_get_rowstride(small);
    const guchar* pixels = gdk_pixbuf_read_pixels(small);
    for (int y = 0; y < height; ++y)
        std::copy_n(pixels + std::size_t(y) * stride, std::size_t(width) * 4,
                    out.rgba.begin() + std::ptrdiff_t(y) * width * 4);
    g_object_unref(small);
    return out;
}

// Each size trays draw that is smaller than the icon, its longer side at that size; the icon
// itself when it is no larger than the largest of them.
std::vector<TrayIcon> tray_sizes(const TrayIcon& icon) {
    const int longer = std::max(icon.width, icon.height);
    std::vector<TrayIcon> sizes;
    for (const int side : kTrayIconSizes) {
        if (side >= longer) break;
        sizes.push_back(scaled(icon, std::max(1, icon.width * side / longer),
                               std::max(1, icon.height * side / longer)));
    }
    if (longer <= kTrayIconSizes.back()) sizes.push_back(icon);
    return sizes;
}

GVariant* make_icon_pixmaps(const TrayIcon& icon) {
    std::vector<GVariant*> pixmaps;
    for (const auto& size : tray_sizes(icon)) {
        const auto argb = to_argb32_network_order(size);
        GVariant* bytes =
            g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
        pixmaps.push_back(g_variant_new("(ii@ay)", size.width, size.height, bytes));
    }
    return g_variant_ref_sink(
        g_variant_new_array(G_VARIANT_TYPE("(iiay)"), pixmaps.data(), pixmaps.size()));
}

void build_menu(Tray::Impl& impl) {
    for (std::size_t i = 0; i < kMenuItems.size(); ++i) {
        auto& entry = impl.entries[i];
        entry.impl = &impl;
        entry.id = kMenuItems[i].id;
        entry.item = dbusmenu_menuitem_new_with_id(static_cast<gint>(i + 1));
        dbusmenu_menuitem_property_set(entry.item, DBUSMENU_MENUITEM_PROP_LABEL,
                                       kMenuItems[i].label);
        dbusmenu_menuitem_property_set_bool(entry.item, DBUSMENU_MENUITEM_PROP_ENABLED, TRUE);
        g_signal_connect(entry.item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                         G_CALLBACK(on_menu_item_activated), &entry);
    }

    impl.menu_root = dbusmenu_menuitem_new_with_id(0);
    gint next_id = static_cast<gint>(kMenuItems.size()) + 1;
    for (const auto row : kMenuLayout) {
        if (row == kSeparator) {
            DbusmenuMenuitem* separator = dbusmenu_menuitem_new_with_id(next_id++);
            dbusmenu_menuitem_property_set(separator, DBUSMENU_MENUITEM_PROP_TYPE, "separator");
            dbusmenu_menuitem_child_append(impl.menu_root, separator);
            g_object_unref(separator);
            continue;
        }
        for (const auto& entry : impl.entries)
            if (entry.id == row) dbusmenu_menuitem_child_append(impl.menu_root, entry.item);
    }

    impl.menu_server = dbusmenu_server_new(std::string(kMenuObjectPath).c_str());
    dbusmenu_server_set_root(impl.menu_server, impl.menu_root);
}

}  // namespace

Tray::Tray(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Tray::~Tray() = default;

const std::string& Tray::bus_name() const {
    return impl_->bus_name;
}

bool Tray::shown() const {
    return impl_->shown();
}

Result<std::unique_ptr<Tray>> create_tray(const TrayIcon& icon, TrayHandlers handlers) {
    if (auto checked = check_icon(icon); !checked) return checked.error();

    auto impl = std::make_unique<Tray::Impl>();
    impl->handlers = std::move(handlers);
    impl->context = g_main_context_ref_thread_default();

    GError* error = nullptr;
    impl->connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (impl->connection == nullptr) {
        Error failure = Error::failed("connect to the session bus", error_text(error));
        g_clear_error(&error);
        return failure;
    }

    impl->node_info = g_dbus_node_info_new_for_xml(kItemIntrospection, &error);
    if (impl->node_info == nullptr) {
        Error failure = Error::failed("describe the tray icon", error_text(error));
        g_clear_error(&error);
        return failure;
    }
    impl->icon_pixmap = make_icon_pixmaps(icon);
    impl->object_id = g_dbus_connection_register_object(
        impl->connection, std::string(kItemObjectPath).c_str(),
        g_dbus_node_info_lookup_interface(impl->node_info, kItemInterface), &kItemVTable,
        impl.get(), nullptr, &error);
    if (impl->object_id == 0) {
        Error failure = Error::failed("publish the tray icon", error_text(error));
        g_clear_error(&error);
        return failure;
    }

    build_menu(*impl);

    impl->cancellable = g_cancellable_new();
    impl->probe_menu();
    impl->bus_name = fmt::format("org.kde.StatusNotifierItem-{}-{}", getpid(), next_tray_number++);
    impl->own_id = g_bus_own_name_on_connection(
        impl->connection, impl->bus_name.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
        on_name_acquired, on_name_lost, impl.get(), nullptr);
    impl->watch_id = g_bus_watch_name_on_connection(
        impl->connection, std::string(kWatcherBusName).c_str(), G_BUS_NAME_WATCHER_FLAGS_NONE,
        on_watcher_appeared, on_watcher_vanished, impl.get(), nullptr);

    return std::unique_ptr<Tray>(new Tray(std::move(impl)));
}

std::vector<std::uint8_t> to_argb32_network_order(const TrayIcon& icon) {
    std::vector<std::uint8_t> argb(icon.rgba.size() / 4 * 4);
    for (std::size_t i = 0; i + 3 < icon.rgba.size(); i += 4) {
        argb[i] = icon.rgba[i + 3];
        argb[i + 1] = icon.rgba[i];
        argb[i + 2] = icon.rgba[i + 1];
        argb[i + 3] = icon.rgba[i + 2];
    }
    return argb;
}

void write_line_to_stdout(std::string_view line) {
    utils::logging::offer_line(line);
}

void handle_tray_menu_event(std::string_view item_id, const TrayActions& actions,
                            const LineWriter& write_line) {
    const auto print = [&](std::string_view line) {
        if (write_line) write_line(line);
    };
    if (item_id == kMenuQuit) {
        if (actions.quit) actions.quit();
    } else if (item_id == kMenuShow) {
        if (actions.show_and_focus) actions.show_and_focus();
    } else if (item_id == kMenuPause) {
        print("Pause tracking requested from tray\n");
    } else if (item_id == kMenuResume) {
        print("Resume tracking requested from tray\n");
    } else if (item_id == kMenuDiagnostics) {
        print("Diagnostics requested from tray\n");
    }
}

void handle_tray_icon_event(TrayIconEvent event, const TrayActions& actions) {
    if (event == TrayIconEvent::Activate && actions.show_and_focus) actions.show_and_focus();
}

}  // namespace pelorin_agent::shell
