#include "support/gtk_x11.hpp"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace pelorin_agent::testing {

xcb_window_t x11_window_of(GtkWidget* widget) {
    return xcb_window_t(gdk_x11_window_get_xid(gtk_widget_get_window(widget)));
}

void close_window(GtkWidget* window) {
    GdkEvent* event = gdk_event_new(GDK_DELETE);
    event->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window)));
    gtk_main_do_event(event);
    gdk_event_free(event);
}

}  // namespace pelorin_agent::testing
