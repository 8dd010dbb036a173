// The desktop's side of the session bus for tests: a private bus daemon, a panel-like client
// that calls our objects, and a StatusNotifierWatcher that records registrations and reports
// tray hosts.
#pragma once

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "support/main_context.hpp"

namespace pelorin_agent::testing {

using namespace std::chrono_literals;

#define SKIP_WITHOUT_SESSION_BUS()                          \
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) \
    GTEST_SKIP() << "No session bus: run the tests under dbus-run-session"

// A bus daemon of the test's own, as the session bus: the watcher's well-known name would
// clash between tests that run at the same time on one shared bus.
class PrivateBus {
  public:
    PrivateBus() : bus_(g_test_dbus_new(G_TEST_DBUS_NONE)) {
        g_test_dbus_up(bus_);
        // The daemon goes before the process does: that must not end the process.
        if (GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
            g_dbus_connection_set_exit_on_close(session, FALSE);
            g_object_unref(session);
        }
    }
    ~PrivateBus() {
        g_test_dbus_stop(bus_);
        g_object_unref(bus_);
    }
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

  private:
    GTestDBus* bus_;
};

// An application id of this test process's own: a whole application run in a test must not
// hand over to another test's on the same bus.
inline std::string own_application_id() {
    return "com.pelorin.agent.test_" + std::to_string(getpid());
}

inline GDBusConnection* new_bus_connection() {
    GError* error = nullptr;
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        std::getenv("DBUS_SESSION_BUS_ADDRESS"),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (connection == nullptr) {
        ADD_FAILURE() << "cannot connect to the session bus: " << error->message;
        g_error_free(error);
    }
    return connection;
}

// A client of its own on the bus, as the desktop's panel would be. Calls run asynchronously
// while the main context turns, so the tray in this process can answer them.
class Desktop {
  public:
    Desktop() : connection_(new_bus_connection()) {}
    ~Desktop() {
        if (connection_ != nullptr) g_object_unref(connection_);
    }
    Desktop(const Desktop&) = delete;
    Desktop& operator=(const Desktop&) = delete;

    // Its name on the bus, to which answers to its calls are addressed.
    std::string unique_name() const { return g_dbus_connection_get_unique_name(connection_); }

    // The reply, or nullptr with the error's text in `error`.
    GVariant* call(const std::string& destination, const std::string& path, const char* interface,
                   const char* method, GVariant* parameters, std::string* error = nullptr) {
        struct Outcome {
            bool done = false;
            GVariant* reply = nullptr;
            std::string error;
        } outcome;
        g_dbus_connection_call(
            connection_, destination.c_str(), path.c_str(), interface, method, parameters, nullptr,
            G_DBUS_CALL_FLAGS_NO_AUTO_START, 25000, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                auto* out = static_cast<Outcome*>(data);
                GError* e = nullptr;
                out->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &e);
                if (e != nullptr) {
                    out->error = e->message;
                    g_error_free(e);
                }
                out->done = true;
            },
            &outcome);
        EXPECT_TRUE(iterate_until([&] { return outcome.done; }, 30s)) << method << " got no reply";
        if (error != nullptr) *error = outcome.error;
        return outcome.reply;
    }

    // Every property of the item, as GetAll gives them.
    GVariant* item_properties(const std::string& service) {
        std::string error;
        GVariant* reply =
            call(service, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "GetAll",
                 g_variant_new("(s)", "org.kde.StatusNotifierItem"), &error);
        EXPECT_NE(reply, nullptr) << error;
        if (reply == nullptr) return nullptr;
        GVariant* all = g_variant_get_child_value(reply, 0);
        g_variant_unref(reply);
        return all;
    }

    std::string name_owner(const std::string& name) {
        GVariant* reply =
            call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                 "GetNameOwner", g_variant_new("(s)", name.c_str()));
        if (reply == nullptr) return {};
        const char* owner = nullptr;
        g_variant_get(reply, "(&s)", &owner);
        std::string result = owner;
        g_variant_unref(reply);
        return result;
    }

  private:
    GDBusConnection* connection_;
};

struct Registration {
    std::string service;
    std::string sender;
};

// How a watcher tells of tray hosts that come and go: KDE's sends its own two signals, others
// only the standard PropertiesChanged.
enum class HostNews { Signals, PropertiesChanged };

struct WatcherOptions {
    bool refuse = false;  // every registration is answered with an error
    int hosts = 1;        // tray hosts registered from the start
    HostNews news = HostNews::Signals;
};

// Plays the desktop's StatusNotifierWatcher on a connection of its own, records who registers
// and reports whether a tray host is there.
class TestWatcher {
  public:
    explicit TestWatcher(WatcherOptions options = {})
        : options_(options), hosts_(options.hosts), connection_(new_bus_connection()) {
        if (connection_ == nullptr) return;
        GError* error = nullptr;
        node_ = g_dbus_node_info_new_for_xml(R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <signal name="StatusNotifierHostRegistered"/>
    <signal name="StatusNotifierHostUnregistered"/>
  </interface>
</node>)",
                                             &error);
        static const GDBusInterfaceVTable vtable = {on_method_call, on_get_property, nullptr, {}};
        object_id_ =
            g_dbus_connection_register_object(connection_, "/StatusNotifierWatcher",
                                              node_->interfaces[0], &vtable, this, nullptr, &error);
        EXPECT_NE(object_id_, 0u);
        own_id_ = g_bus_own_name_on_connection(
            connection_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
            [](GDBusConnection*, const gchar*, gpointer self) {
                static_cast<TestWatcher*>(self)->owned_ = true;
            },
            nullptr, this, nullptr);
        EXPECT_TRUE(iterate_until([this] { return owned_; })) << "the watcher name is taken";
    }
    ~TestWatcher() { stop(); }
    TestWatcher(const TestWatcher&) = delete;
    TestWatcher& operator=(const TestWatcher&) = delete;

    // Leaves the bus, as a panel that ends.
    void stop() {
        if (connection_ == nullptr) return;
        g_bus_unown_name(own_id_);
        g_dbus_connection_unregister_object(connection_, object_id_);
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
        g_dbus_node_info_unref(node_);
        connection_ = nullptr;
    }

    // A tray host registers with the watcher, or one leaves it, and the watcher tells the bus.
    void add_host() { change_hosts(+1); }
    void remove_host() { change_hosts(-1); }

    const std::vector<Registration>& registrations() const { return registrations_; }
    // How often IsStatusNotifierHostRegistered was read.
    int host_reads() const { return host_reads_; }

  private:
    void change_hosts(int by) {
        const bool had = hosts_ > 0;
        hosts_ += by;
        if (options_.news == HostNews::Signals) {
            emit("org.kde.StatusNotifierWatcher",
                 by > 0 ? "StatusNotifierHostRegistered" : "StatusNotifierHostUnregistered",
                 nullptr);
        } else if (had != (hosts_ > 0)) {
            GVariantBuilder changed;
            g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
            g_variant_builder_add(&changed, "{sv}", "IsStatusNotifierHostRegistered",
                                  g_variant_new_boolean(hosts_ > 0));
            emit("org.freedesktop.DBus.Properties", "PropertiesChanged",
                 g_variant_new("(sa{sv}@as)", "org.kde.StatusNotifierWatcher", &changed,
                               g_variant_new_strv(nullptr, 0)));
        }
    }
    void emit(const char* interface, const char* name, GVariant* parameters) {
        GError* error = nullptr;
        if (!g_dbus_connection_emit_signal(connection_, nullptr, "/StatusNotifierWatcher",
                                           interface, name, parameters, &error)) {
            ADD_FAILURE() << name << ": " << error->message;
            g_error_free(error);
        }
    }

    static void on_method_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                               const gchar*, GVariant* parameters,
                               GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<TestWatcher*>(data);
        const char* service = nullptr;
        g_variant_get(parameters, "(&s)", &service);
        self->registrations_.push_back({service, sender});
        if (self->options_.refuse) {
            g_dbus_method_invocation_return_dbus_error(invocation, "org.example.Refused",
                                                       "no room in the panel");
        } else {
            g_dbus_method_invocation_return_value(invocation, nullptr);
        }
    }
    static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                     const gchar*, GError**, gpointer data) {
        auto* self = static_cast<TestWatcher*>(data);
        ++self->host_reads_;
        return g_variant_new_boolean(self->hosts_ > 0);
    }

    WatcherOptions options_;
    int hosts_;
    GDBusConnection* connection_;
    GDBusNodeInfo* node_ = nullptr;
    guint object_id_ = 0;
    guint own_id_ = 0;
    bool owned_ = false;
    int host_reads_ = 0;
    std::vector<Registration> registrations_;
};

}  // namespace pelorin_agent::testing
