#include "shell/main_window.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "config/app_config.hpp"
#include "page_shell.hpp"
#include "shell/bridge.hpp"
#include "shell/zoom.hpp"
#include "utils/logging.hpp"

namespace pelorin_agent::shell {
namespace {

constexpr std::string_view kTarget = "pelorin_agent::shell";
constexpr const char* kHandlerName = "pelorin";

// An answer on its way from a worker thread to the main thread, where WebKit may be used.
struct PendingReply {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
    std::string text;
};

gboolean deliver_reply(gpointer data) {
    std::unique_ptr<PendingReply> pending(static_cast<PendingReply*>(data));
    // The answer crosses as one JSON text that the page parses: JSC's own conversion of
    // objects would not keep key order.
    JSCValue* value = jsc_value_new_string(pending->context, pending->text.c_str());
    webkit_script_message_reply_return_value(pending->reply, value);
    g_object_unref(value);
    g_object_unref(pending->context);
    webkit_script_message_reply_unref(pending->reply);
    return G_SOURCE_REMOVE;
}

void reply_on_main_thread(WebKitScriptMessageReply* reply, JSCContext* context, std::string text) {
    auto* pending = new PendingReply{webkit_script_message_reply_ref(reply),
                                     JSC_CONTEXT(g_object_ref(context)), std::move(text)};
    g_main_context_invoke(nullptr, deliver_reply, pending);
}

void serve_file(WebKitURISchemeRequest* request, gpointer data);
gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer data);
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer);
gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer);
gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer data);

}  // namespace

struct MainWindow::Glue {
    FileLookup files;
    CommandRouter router;
    std::chrono::milliseconds reload_spacing;
    WebKitWebView* web_view = nullptr;
    bool tray_shows_icon = false;
    bool closed_to_tray = false;
    // Where the window's frame was when it was last hidden. A window manager places a window
    // that maps again as if it were new, unless the window asks for its place.
    std::optional<std::pair<int, int>> hidden_at{};
    std::optional<std::chrono::steady_clock::time_point> last_reload{};
    guint reload_timer = 0;
    gulong terminated_handler = 0;
    GtkWidget* window = nullptr;
    int min_width = 0, min_height = 0, max_width = 0, max_height = 0;
    std::vector<double> zoom_levels{};
    // The level without a choice of the user's: the desktop's text scaling, else 100 %.
    double default_zoom = 1.0;
    double zoom = 1.0;
    std::filesystem::path kept_in{};
};

namespace {

void finish(WebKitURISchemeRequest* request, GBytes* body, int status, const char* reason,
            const char* mime_type) {
    GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, gint64(g_bytes_get_size(body)));
    webkit_uri_scheme_response_set_status(response, guint(status), reason);
    webkit_uri_scheme_response_set_content_type(response, mime_type);
    // Also as a header, so the page's own requests see the type.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_replace(headers, "Content-Type", mime_type);
    // The page may load and reach nothing but its own files.
    soup_message_headers_replace(headers, "Content-Security-Policy", kPagePolicy);
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

void serve_file(WebKitURISchemeRequest* request, gpointer data) {
    auto* glue = static_cast<MainWindow::Glue*>(data);
    const char* path = webkit_uri_scheme_request_get_path(request);
    std::optional<ServedFile> file;
    if (path && is_own_origin(webkit_uri_scheme_request_get_uri(request))) file = glue->files(path);
    if (!file) {
        GBytes* body = g_bytes_new_static("Not Found", 9);
        finish(request, body, 404, "Not Found", "text/plain");
        g_bytes_unref(body);
        return;
    }
    auto* bytes = new std::string(std::move(file->bytes));
    GBytes* body = g_bytes_new_with_free_func(
        bytes->data(), bytes->size(), [](gpointer p) { delete static_cast<std::string*>(p); },
        bytes);
    finish(request, body, 200, "OK", file->mime_type.c_str());
    g_bytes_unref(body);
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer data) {
    auto* glue = static_cast<MainWindow::Glue*>(data);
    // Only the bridge script posts here, and it runs in the top frame alone: the sender's frame
    // is the main frame, whose address must be our page's.
    const char* uri = webkit_web_view_get_uri(glue->web_view);
    if (!uri || !is_own_origin(uri)) {
        webkit_script_message_reply_return_error_message(reply, "Command refused");
        return TRUE;
    }
    JSCContext* context = jsc_value_get_context(value);
    char* json = jsc_value_to_json(value, 0);
    auto call = parse_bridge_message(json ? json : "");
    g_free(json);
    if (!call) {
        reply_on_main_thread(reply, context, bridge_answer_text(call.error()));
        return TRUE;
    }
    // Never logged: the arguments of a sign-in hold the password.
    WebKitScriptMessageReply* held = webkit_script_message_reply_ref(reply);
    JSCContext* held_context = JSC_CONTEXT(g_object_ref(context));
    glue->router(std::move(*call), [held, held_context](Result<utils::json::OrderedJson> answer) {
        reply_on_main_thread(held, held_context, bridge_answer_text(answer));
        webkit_script_message_reply_unref(held);
        g_object_unref(held_context);
    });
    return TRUE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(nav);
        WebKitURIRequest* request = webkit_navigation_action_get_request(action);
        const char* uri = webkit_uri_request_get_uri(request);
        if (!uri || !is_own_origin(uri)) {
            utils::logging::warn(kTarget, "Refused navigation away from the agent's page");
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
    }
    return FALSE;
}

// The page is small, local and resident all day: the web view is set up for that, not for
// browsing. Each choice is measured by scripts/bench.
WebKitWebContext* make_web_context() {
    // The page keeps nothing: no disk cache, cookies or storage files.
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    // Its three files come from memory and stay loaded: no memory cache of resources.
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    return context;
}

void set_up_for_a_small_page(WebKitSettings* settings) {
    // The page draws a form and a few lines: software drawing, no GPU context of its own.
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    // Navigation never leaves the one page, so there is nothing to go back to.
    webkit_settings_set_enable_page_cache(settings, FALSE);
    // Nothing the page does not use.
    webkit_settings_set_enable_webgl(settings, FALSE);
    webkit_settings_set_enable_webaudio(settings, FALSE);
    webkit_settings_set_enable_media(settings, FALSE);
    webkit_settings_set_enable_mediasource(settings, FALSE);
    webkit_settings_set_enable_encrypted_media(settings, FALSE);
    webkit_settings_set_enable_media_stream(settings, FALSE);
    webkit_settings_set_enable_webrtc(settings, FALSE);
    webkit_settings_set_enable_html5_database(settings, FALSE);
    webkit_settings_set_enable_html5_local_storage(settings, FALSE);
    webkit_settings_set_enable_smooth_scrolling(settings, FALSE);
    webkit_settings_set_enable_site_specific_quirks(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
}

const char* termination_reason(WebKitWebProcessTerminationReason reason) {
    switch (reason) {
        case WEBKIT_WEB_PROCESS_CRASHED:
            return "crashed";
        case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
            return "memory limit exceeded";
        case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
            return "terminated by the program";
    }
    return "unknown reason";
}

void reload_page(MainWindow::Glue& glue) {
    glue.last_reload = std::chrono::steady_clock::now();
    webkit_web_view_load_uri(glue.web_view, kStartUrl);
}

// The page starts over on the usual road (loading screen, then the view the state calls for);
// the core never noticed. A page that dies as it loads must not keep a web process starting
// over and over, so the loads are spaced out.
void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                               gpointer data) {
    auto* glue = static_cast<MainWindow::Glue*>(data);
    if (glue->reload_timer != 0) return;
    using std::chrono::milliseconds;
    const auto wait =
        glue->last_reload
            ? std::chrono::ceil<milliseconds>(*glue->last_reload + glue->reload_spacing -
                                              std::chrono::steady_clock::now())
            : milliseconds(0);
    if (wait <= milliseconds(0)) {
        utils::logging::warn(kTarget, "The page's web process ended ({}): loading the page again",
                             termination_reason(reason));
        reload_page(*glue);
        return;
    }
    utils::logging::warn(
        kTarget,
        "The page's web process ended ({}): loading the page again in {:.1f} s (at most once "
        "every {:g} s)",
        termination_reason(reason), wait.count() / 1000.0, glue->reload_spacing.count() / 1000.0);
    glue->reload_timer = g_timeout_add(
        guint(wait.count()),
        [](gpointer data) {
            auto* glue = static_cast<MainWindow::Glue*>(data);
            glue->reload_timer = 0;
            reload_page(*glue);
            return gboolean(G_SOURCE_REMOVE);
        },
        glue);
}

void hide_keeping_place(MainWindow::Glue& glue, GtkWidget* window) {
    if (gtk_widget_get_visible(window)) {
        int x = 0, y = 0;
        gtk_window_get_position(GTK_WINDOW(window), &x, &y);
        glue.hidden_at.emplace(x, y);
    }
    gtk_widget_hide(window);
}

// Before the map: the place then goes with the map request.
void show_in_place(MainWindow::Glue& glue, GtkWidget* window) {
    if (!gtk_widget_get_visible(window) && glue.hidden_at)
        gtk_window_move(GTK_WINDOW(window), glue.hidden_at->first, glue.hidden_at->second);
    gtk_widget_show(window);
}

// The window stays alive either way. Without a tray showing our icon a hidden window could not
// be found again, so it is only minimised.
gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer data) {
    auto* glue = static_cast<MainWindow::Glue*>(data);
    if (glue->tray_shows_icon) {
        hide_keeping_place(*glue, widget);
        glue->closed_to_tray = true;
    } else {
        gtk_window_iconify(GTK_WINDOW(widget));
    }
    return TRUE;
}

// The window is at least as wide as the level needs (up to its largest width), so the page
// never scrolls sideways; it grows when it is narrower.
void set_zoom(MainWindow::Glue& glue, double level) {
    glue.zoom = level;
    webkit_web_view_set_zoom_level(glue.web_view, level);
    GdkGeometry hints{};
    hints.min_width = width_for_zoom(glue.min_width, glue.max_width, level);
    hints.min_height = glue.min_height;
    hints.max_width = glue.max_width;
    hints.max_height = glue.max_height;
    GtkWindow* window = GTK_WINDOW(glue.window);
    gtk_window_set_geometry_hints(window, nullptr, &hints,
                                  GdkWindowHints(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
    int width = 0, height = 0;
    gtk_window_get_size(window, &width, &height);
    if (width < hints.min_width) gtk_window_resize(window, hints.min_width, height);
}

// Ahead of the web view, as a browser's own keys are: the page never sees them.
gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer data) {
    auto* glue = static_cast<MainWindow::Glue*>(data);
    // Shift may be needed to type the plus.
    const guint modifiers = event->state & gtk_accelerator_get_default_mod_mask() & ~GDK_SHIFT_MASK;
    if (modifiers != GDK_CONTROL_MASK) return FALSE;
    double level = glue->zoom;
    switch (event->keyval) {
        case GDK_KEY_plus:
        case GDK_KEY_equal:
        case GDK_KEY_KP_Add:
            level = step_zoom(glue->zoom_levels, glue->zoom, 1);
            break;
        case GDK_KEY_minus:
        case GDK_KEY_KP_Subtract:
            level = step_zoom(glue->zoom_levels, glue->zoom, -1);
            break;
        case GDK_KEY_0:
        case GDK_KEY_KP_0:
            level = glue->default_zoom;
            break;
        default:
            return FALSE;
    }
    if (level == glue->zoom) return TRUE;
    set_zoom(*glue, level);
    if (glue->kept_in.empty()) return TRUE;
    // Back at the default nothing is kept, so a later change of the desktop's text counts.
    const std::optional<double> kept =
        level == glue->default_zoom ? std::nullopt : std::optional<double>(level);
    if (auto saved = keep_zoom(glue->kept_in, kept); !saved)
        utils::logging::warn(kTarget, "{}", saved.error().message());
    return TRUE;
}

}  // namespace

MainWindow::MainWindow(const WindowSettings& settings, FileLookup files, CommandRouter router)
    : glue_(new Glue{std::move(files), std::move(router), settings.reload_spacing}) {
    WebKitWebContext* context = make_web_context();
    webkit_web_context_register_uri_scheme(context, kScheme, serve_file, glue_, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

    // The handler lives in a script world of its own, where only the bridge script runs, and
    // that only in the top frame of our own page: no other frame can post to the core.
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    g_signal_connect(content, "script-message-with-reply-received::pelorin", G_CALLBACK(on_message),
                     glue_);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandlerName,
                                                                           kBridgeWorld);
    const char* const own_page[] = {kOwnPages, nullptr};
    WebKitUserScript* bridge = webkit_user_script_new_for_world(
        kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, own_page, nullptr);
    webkit_user_content_manager_add_script(content, bridge);
    webkit_user_script_unref(bridge);
    web_view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                             "user-content-manager", content, nullptr));
    g_object_unref(content);
    g_object_unref(context);  // the view holds it
    set_up_for_a_small_page(webkit_web_view_get_settings(web_view_));
    glue_->web_view = web_view_;
    g_signal_connect(web_view_, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    glue_->terminated_handler = g_signal_connect(web_view_, "web-process-terminated",
                                                 G_CALLBACK(on_web_process_terminated), glue_);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_set_name(window_, kLabel);
    gtk_window_set_title(GTK_WINDOW(window_), settings.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), settings.width, settings.height);
    glue_->window = window_;
    glue_->min_width = settings.min_width;
    glue_->min_height = settings.min_height;
    glue_->max_width = settings.max_width;
    glue_->max_height = settings.max_height;
    glue_->zoom_levels = zoom_levels(settings.min_width, settings.max_width);
    glue_->default_zoom = nearest_zoom(glue_->zoom_levels, desktop_text_scale());
    glue_->kept_in = settings.kept_in;
    const auto kept = settings.kept_in.empty() ? std::nullopt : read_kept_zoom(settings.kept_in);
    set_zoom(*glue_, kept ? nearest_zoom(glue_->zoom_levels, *kept) : glue_->default_zoom);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(web_view_));
    gtk_widget_show(GTK_WIDGET(web_view_));
    g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), glue_);
    g_signal_connect(window_, "key-press-event", G_CALLBACK(on_key_press), glue_);
}

MainWindow::~MainWindow() {
    // Its web process ends with the view: that is no reason to load the page again.
    g_signal_handler_disconnect(web_view_, glue_->terminated_handler);
    if (glue_->reload_timer != 0) g_source_remove(glue_->reload_timer);
    if (window_) gtk_widget_destroy(window_);
    delete glue_;
}

// GDK's X11 backend silently drops an icon list larger than its property limit (a 512 x 512
// picture alone is), so window managers get these scaled copies instead.
constexpr int kIconSizes[] = {16, 24, 32, 48, 64, 128, 256};

void MainWindow::set_icon(const config::Icon& icon) {
    auto* copy = new std::vector<uint8_t>(icon.rgba);
    GdkPixbuf* full = gdk_pixbuf_new_from_data(
        copy->data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4,
        [](guchar*, gpointer data) { delete static_cast<std::vector<uint8_t>*>(data); }, copy);
    GList* list = nullptr;
    for (int size : kIconSizes)
        list = g_list_append(list, gdk_pixbuf_scale_simple(full, size, size, GDK_INTERP_HYPER));
    g_object_unref(full);
    gtk_window_set_icon_list(GTK_WINDOW(window_), list);
    g_list_free_full(list, g_object_unref);
}

void MainWindow::load_page() {
    webkit_web_view_load_uri(web_view_, kStartUrl);
}
void MainWindow::show() {
    // Also clears GTK's own "minimise when mapped", left by set_tray_shows_icon.
    gtk_window_deiconify(GTK_WINDOW(window_));
    show_in_place(*glue_, window_);
    glue_->closed_to_tray = false;
}
// By hand: GTK's centring hint applies only to a window not yet shown.
void MainWindow::centre() {
    GtkWindow* window = GTK_WINDOW(window_);
    GdkDisplay* display = gtk_widget_get_display(window_);
    GdkWindow* gdk_window = gtk_widget_get_window(window_);
    GdkMonitor* monitor = gdk_window ? gdk_display_get_monitor_at_window(display, gdk_window)
                                     : gdk_display_get_primary_monitor(display);
    if (!monitor) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return;
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    int width = 0, height = 0;
    gtk_window_get_size(window, &width, &height);
    gtk_window_move(window, area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
}
void MainWindow::focus() {
    gtk_window_present(GTK_WINDOW(window_));
}
void MainWindow::hide() {
    hide_keeping_place(*glue_, window_);
}
bool MainWindow::is_visible() const {
    return gtk_widget_get_visible(window_);
}
void MainWindow::set_startup_id(const std::string& startup_id) {
    gtk_window_set_startup_id(GTK_WINDOW(window_), startup_id.c_str());
}
void MainWindow::set_tray_shows_icon(bool shown) {
    glue_->tray_shows_icon = shown;
    if (shown || !glue_->closed_to_tray) return;
    glue_->closed_to_tray = false;
    gtk_window_iconify(GTK_WINDOW(window_));  // before the map: it maps minimised
    show_in_place(*glue_, window_);
}

}  // namespace pelorin_agent::shell
