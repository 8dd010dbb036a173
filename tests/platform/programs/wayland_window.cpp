// A window with the app id given, on the Wayland display of the environment, until killed.
#include <gtk/gtk.h>

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    g_set_prgname(argv[1]);
    gdk_set_allowed_backends("wayland");
    if (!gtk_init_check(nullptr, nullptr)) return 1;
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 200, 100);
    gtk_widget_show_all(window);
    gtk_main();
}
