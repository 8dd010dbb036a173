#include "tray_host.hpp"

#include <gio/gio.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace pelorin_agent::bench {

using namespace std::chrono_literals;

struct TrayHost::State {
    std::mutex mutex;
    std::condition_variable changed;
    bool owned = false;
    bool failed = false;
    int items = 0;

    GMainContext* context = g_main_context_new();
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    std::thread thread;

    void set(bool State::*flag) {
        std::lock_guard lock(mutex);
        this->*flag = true;
        changed.notify_all();
    }
};

namespace {

constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  </interface>
</node>)xml";

void on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                    GVariant*, GDBusMethodInvocation* invocation, gpointer data) {
    auto* state = static_cast<TrayHost::State*>(data);
    g_dbus_method_invocation_return_value(invocation, nullptr);
    std::lock_guard lock(state->mutex);
    ++state->items;
    state->changed.notify_all();
}

// The panel that draws the icons is there from the start.
GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                          GError**, gpointer) {
    return g_variant_new_boolean(TRUE);
}

const GDBusInterfaceVTable kVTable = {on_method_call, on_get_property, nullptr, {}};

// The thread's whole life: a connection of its own, the watcher's object and name, its loop.
void serve(TrayHost::State* state) {
    g_main_context_push_thread_default(state->context);
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    GDBusConnection* connection =
        address == nullptr
            ? nullptr
            : g_dbus_connection_new_for_address_sync(
                  address,
                  GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                       G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                  nullptr, nullptr, nullptr);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    guint object = 0, name = 0;
    if (connection != nullptr) {
        object = g_dbus_connection_register_object(connection, "/StatusNotifierWatcher",
                                                   node->interfaces[0], &kVTable, state, nullptr,
                                                   nullptr);
        name = g_bus_own_name_on_connection(
            connection, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
            [](GDBusConnection*, const gchar*, gpointer s) {
                static_cast<TrayHost::State*>(s)->set(&TrayHost::State::owned);
            },
            [](GDBusConnection*, const gchar*, gpointer s) {
                static_cast<TrayHost::State*>(s)->set(&TrayHost::State::failed);
            },
            state, nullptr);
    }
    if (object == 0) state->set(&TrayHost::State::failed);
    g_main_loop_run(state->loop);
    if (name != 0) g_bus_unown_name(name);
    if (object != 0) g_dbus_connection_unregister_object(connection, object);
    if (connection != nullptr) {
        g_dbus_connection_close_sync(connection, nullptr, nullptr);
        g_object_unref(connection);
    }
    g_dbus_node_info_unref(node);
    g_main_context_pop_thread_default(state->context);
}

}  // namespace

TrayHost::TrayHost() : state_(std::make_unique<State>()) {
    state_->thread = std::thread(serve, state_.get());
    bool owned = false;
    {
        std::unique_lock lock(state_->mutex);
        state_->changed.wait_for(lock, 10s, [&] { return state_->owned || state_->failed; });
        owned = state_->owned && !state_->failed;
    }
    if (!owned) {
        stop();
        throw std::runtime_error("the tray's StatusNotifierWatcher could not take its name");
    }
}

TrayHost::~TrayHost() {
    stop();
}

void TrayHost::stop() {
    if (!state_) return;
    // Through the loop's own context: a quit before the loop runs would be lost.
    g_main_context_invoke(
        state_->context,
        [](gpointer loop) {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return gboolean(G_SOURCE_REMOVE);
        },
        state_->loop);
    state_->thread.join();
    g_main_loop_unref(state_->loop);
    g_main_context_unref(state_->context);
    state_.reset();
}

bool TrayHost::wait_for_item(std::chrono::milliseconds limit) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, limit, [&] { return state_->items > 0; });
}

}  // namespace pelorin_agent::bench
