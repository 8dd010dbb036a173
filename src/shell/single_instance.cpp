#include "shell/single_instance.hpp"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <memory>
#include <utility>

#include "utils/text.hpp"

namespace pelorin_agent::shell {
namespace {

// An agent that ends while a start hands over to it leaves the id free: claim it again.
constexpr int kClaimAttempts = 3;

std::string error_text(const GError* error) {
    return utils::text::escape_control(error != nullptr ? error->message : "unknown error");
}

// The holder of the id went between the claim and the hand-over.
bool holder_gone(const GError* error) {
    return g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
           g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
           g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY);
}

// GtkApplication gives the later start's startup id to the display before "activate".
std::string startup_id_of_activation() {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return {};
    const char* id = gdk_x11_display_get_startup_notification_id(display);
    return id != nullptr ? id : "";
}

void on_activate_signal(GApplication*, gpointer data) {
    const auto& handler = *static_cast<std::function<void(const Activation&)>*>(data);
    if (handler) handler(Activation{startup_id_of_activation()});
}

struct Unref {
    void operator()(gpointer object) const { g_object_unref(object); }
};

}  // namespace

PrimaryInstance::PrimaryInstance(GApplication* application) : application_(application) {
    g_signal_connect(application_, "activate", G_CALLBACK(on_activate_signal), &handler_);
}

PrimaryInstance::~PrimaryInstance() {
    g_signal_handlers_disconnect_by_data(application_, &handler_);
    g_object_unref(application_);
}

void PrimaryInstance::on_activate(std::function<void(const Activation&)> handler) {
    handler_ = std::move(handler);
}

Result<InstanceClaim> claim_instance(const std::string& id) {
    // Without a bus GApplication runs on as if alone and keeps the reason to itself. While this
    // reference lives it registers on the same shared connection.
    GError* error = nullptr;
    std::unique_ptr<GDBusConnection, Unref> bus(
        g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
    if (!bus) {
        InstanceClaim claim{
            InstanceRole::Unchecked, nullptr,
            Error::failed("connect to the session bus", error_text(error)).message()};
        g_error_free(error);
        return claim;
    }
    for (int attempt = 0; attempt < kClaimAttempts; ++attempt) {
        std::unique_ptr<GApplication, Unref> application(
            G_APPLICATION(gtk_application_new(id.c_str(), G_APPLICATION_DEFAULT_FLAGS)));
        // It has no resources of its own; looking for them loads the icon theme, a good part of
        // the claim's time.
        g_application_set_resource_base_path(application.get(), nullptr);
        if (!g_application_register(application.get(), nullptr, &error)) {
            const bool gone = holder_gone(error);
            Error failure("another agent runs in this session but did not answer: " +
                          error_text(error));
            g_clear_error(&error);
            if (gone) continue;
            return failure;
        }
        if (!g_application_get_is_remote(application.get()))
            return InstanceClaim{InstanceRole::Primary,
                                 std::make_unique<PrimaryInstance>(application.release()),
                                 {}};
        // The library's own road for a later start: it sends the activation, flushes the bus so
        // that the activation is on its way before this start ends, and unregisters. Dropped
        // without it, the application warns that it did not unregister. A flush that failed
        // leaves the connection closed.
        g_application_run(application.get(), 0, nullptr);
        if (g_dbus_connection_is_closed(bus.get()))
            return Error::failed("hand over to the running agent",
                                 "the session bus connection closed");
        return InstanceClaim{InstanceRole::HandedOver, nullptr, {}};
    }
    return Error("another agent kept ending while this start handed over to it");
}

}  // namespace pelorin_agent::shell
