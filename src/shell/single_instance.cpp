#include "shell/single_instance.hpp"

#include <gio/gio.h>

#include <utility>

#include "utils/text.hpp"

namespace pelorin_agent::shell {
namespace {

constexpr const char* kInterface = "org.freedesktop.Application";
constexpr const char* kStartupIdKey = "desktop-startup-id";

// The bus is local, but a hung peer must not hold a start for ever.
constexpr int kCallTimeoutMs = 10000;
// An agent that ends while a start hands over to it leaves the id free: claim it again.
constexpr int kClaimAttempts = 3;

// RequestName's flag and answers.
constexpr guint32 kDoNotQueue = 4;
constexpr guint32 kPrimaryOwner = 1;
constexpr guint32 kAlreadyOwner = 4;

constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.freedesktop.Application">
    <method name="Activate">
      <arg name="platform_data" type="a{sv}" direction="in"/>
    </method>
  </interface>
</node>)xml";

std::string error_text(const GError* error) {
    return utils::text::escape_control(error != nullptr ? error->message : "unknown error");
}

// As GLib's applications name their object.
std::string object_path_of(const std::string& id) {
    std::string path = "/" + id;
    for (char& c : path) {
        if (c == '.') c = '/';
        if (c == '-') c = '_';
    }
    return path;
}

}  // namespace

struct PrimaryInstance::Impl {
    ~Impl() {
        if (object_id != 0) g_dbus_connection_unregister_object(connection, object_id);
        if (owns_name)
            g_dbus_connection_call(
                connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                "ReleaseName", g_variant_new("(s)", id.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE,
                kCallTimeoutMs, nullptr, nullptr, nullptr);
        if (node_info != nullptr) g_dbus_node_info_unref(node_info);
        if (connection != nullptr) g_object_unref(connection);
    }

    std::string id;
    GDBusConnection* connection = nullptr;
    GDBusNodeInfo* node_info = nullptr;
    guint object_id = 0;
    bool owns_name = false;
    std::function<void(const Activation&)> handler;
};

namespace {

void on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                    GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    // The interface holds one method, and GDBus has checked its arguments' types.
    Activation activation;
    GVariant* platform_data = g_variant_get_child_value(parameters, 0);
    const char* startup_id = nullptr;
    if (g_variant_lookup(platform_data, kStartupIdKey, "&s", &startup_id))
        activation.startup_id = startup_id;
    g_variant_unref(platform_data);
    g_dbus_method_invocation_return_value(invocation, nullptr);
    auto* impl = static_cast<PrimaryInstance::Impl*>(data);
    if (impl->handler) impl->handler(activation);
}

const GDBusInterfaceVTable kVTable = {on_method_call, nullptr, nullptr, {}};

// The answer to RequestName, or the error.
Result<guint32> request_name(GDBusConnection* connection, const std::string& id) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", id.c_str(), kDoNotQueue), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
    if (reply == nullptr) {
        Error failure = Error::failed("claim the application id", error_text(error));
        g_error_free(error);
        return failure;
    }
    guint32 answer = 0;
    g_variant_get(reply, "(u)", &answer);
    g_variant_unref(reply);
    return answer;
}

enum class Handover { Done, OwnerGone };

Result<Handover> activate_owner(GDBusConnection* connection, const std::string& id,
                                const std::string& path, const std::string& startup_id) {
    GVariantBuilder platform_data;
    g_variant_builder_init(&platform_data, G_VARIANT_TYPE_VARDICT);
    if (!startup_id.empty())
        g_variant_builder_add(&platform_data, "{sv}", kStartupIdKey,
                              g_variant_new_string(startup_id.c_str()));
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        connection, id.c_str(), path.c_str(), kInterface, "Activate",
        g_variant_new("(a{sv})", &platform_data), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
        kCallTimeoutMs, nullptr, &error);
    if (reply != nullptr) {
        g_variant_unref(reply);
        return Handover::Done;
    }
    const bool gone = g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
                      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY);
    Error failure(error_text(error));
    g_error_free(error);
    if (gone) return Handover::OwnerGone;
    return failure;
}

}  // namespace

PrimaryInstance::PrimaryInstance(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PrimaryInstance::~PrimaryInstance() = default;

void PrimaryInstance::on_activate(std::function<void(const Activation&)> handler) {
    impl_->handler = std::move(handler);
}

Result<InstanceClaim> claim_instance(const std::string& id, const std::string& startup_id) {
    GError* error = nullptr;
    GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (connection == nullptr) {
        InstanceClaim claim{
            InstanceRole::Unchecked, nullptr,
            Error::failed("connect to the session bus", error_text(error)).message()};
        g_error_free(error);
        return claim;
    }
    auto impl = std::make_unique<PrimaryInstance::Impl>();
    impl->id = id;
    impl->connection = connection;
    impl->node_info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    const std::string path = object_path_of(id);
    // Published before the name is taken, so whoever finds the name finds the object.
    impl->object_id =
        g_dbus_connection_register_object(connection, path.c_str(), impl->node_info->interfaces[0],
                                          &kVTable, impl.get(), nullptr, &error);
    if (impl->object_id == 0) {
        Error failure = Error::failed("publish the application", error_text(error));
        g_error_free(error);
        return InstanceClaim{InstanceRole::Unchecked, nullptr, failure.message()};
    }

    for (int attempt = 0; attempt < kClaimAttempts; ++attempt) {
        auto answer = request_name(connection, id);
        if (!answer)
            return InstanceClaim{InstanceRole::Unchecked, nullptr, answer.error().message()};
        if (*answer == kPrimaryOwner || *answer == kAlreadyOwner) {
            impl->owns_name = true;
            return InstanceClaim{
                InstanceRole::Primary,
                std::unique_ptr<PrimaryInstance>(new PrimaryInstance(std::move(impl))),
                {}};
        }
        auto handover = activate_owner(connection, id, path, startup_id);
        if (!handover)
            return Error("another agent runs in this session but did not answer: " +
                         handover.error().message());
        if (*handover == Handover::Done)
            return InstanceClaim{InstanceRole::HandedOver, nullptr, {}};
    }
    return Error("another agent kept ending while this start handed over to it");
}

}  // namespace pelorin_agent::shell
