// A Secret Service on the session bus that takes every call and never answers, as a keyring
// whose unlock prompt nobody answers: a keychain call of the program under test hangs in it.
#pragma once

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>

#include "support/dbus_desktop.hpp"
#include "support/main_context.hpp"

namespace pelorin_agent::testing {

class SilentSecretService {
  public:
    SilentSecretService() : connection_(new_bus_connection()) {
        if (connection_ == nullptr) return;
        filter_ = g_dbus_connection_add_filter(connection_, &swallow, this, nullptr);
        own_id_ = g_bus_own_name_on_connection(
            connection_, "org.freedesktop.secrets", G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
            [](GDBusConnection*, const gchar*, gpointer self) {
                static_cast<SilentSecretService*>(self)->owned_ = true;
            },
            nullptr, this, nullptr);
        EXPECT_TRUE(iterate_until([this] { return owned_.load(); })) << "the name is taken";
    }
    ~SilentSecretService() {
        if (connection_ == nullptr) return;
        g_bus_unown_name(own_id_);
        g_dbus_connection_remove_filter(connection_, filter_);
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
    }
    SilentSecretService(const SilentSecretService&) = delete;
    SilentSecretService& operator=(const SilentSecretService&) = delete;

    // Calls taken so far, each still waiting for its answer.
    int calls() const { return calls_; }

  private:
    // On GDBus's own thread. A call is kept from the connection's handlers, so it gets no
    // answer, not even an error.
    static GDBusMessage* swallow(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                                 gpointer data) {
        if (!incoming ||
            g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL)
            return message;
        ++static_cast<SilentSecretService*>(data)->calls_;
        g_object_unref(message);
        return nullptr;
    }

    GDBusConnection* connection_;
    guint filter_ = 0;
    guint own_id_ = 0;
    std::atomic<bool> owned_{false};
    std::atomic<int> calls_{0};
};

}  // namespace pelorin_agent::testing
