#include "support/gtk_x11.hpp"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace pelorin_agent::testing {

xcb_window_t x11_window_of(GtkWidget* widget) {
    return xcb_window_t(gdk_x11_window_get_xid(gtk_widget_get_window(widget)));
}

}  // namespace pelorin_agent::testing
