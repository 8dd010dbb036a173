// pelorin-bench-bare-window: the benchmark's baseline, a GTK window of the agent's size holding
// one web view with WebKit's default settings and an empty page. Closing hides it, as the
// agent's window does. With --text the page shows a line of text, so that its first paint can
// be seen in the window's image.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string_view>

int main(int argc, char** argv) {
    if (!gtk_init_check(&argc, &argv)) return 101;
    const bool text = argc > 1 && std::string_view(argv[1]) == "--text";
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Bare web view");
    gtk_window_set_default_size(GTK_WINDOW(window), 420, 520);
    GtkWidget* view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view),
                              text ? "<!doctype html><html><body><h1>Loading...</h1></body></html>"
                                   : "<!doctype html><html><body></body></html>",
                              "about:blank");
    g_signal_connect(window, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
