// The X window behind a realised GTK widget. Apart, because Xlib's macros (None, Status) would
// break the files that include GoogleTest or the program's error type.
#pragma once

#include <xcb/xcb.h>

typedef struct _GtkWidget GtkWidget;

namespace pelorin_agent::testing {

xcb_window_t x11_window_of(GtkWidget* widget);

// What the user closing the window comes to once the window manager has asked: GTK's delete
// event on the window.
void close_window(GtkWidget* window);

}  // namespace pelorin_agent::testing
