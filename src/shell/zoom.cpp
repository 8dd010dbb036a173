#include "shell/zoom.hpp"

#include <gio/gio.h>
#include <glib/gstdio.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>

namespace pelorin_agent::shell {
namespace {

// A browser's levels in this range.
constexpr double kLadder[] = {0.8, 0.9, 1.0, 1.1, 1.25, 1.5, 1.75, 2.0};
constexpr double kNear = 1e-6;
constexpr const char* kGroup = "window";
constexpr const char* kKey = "zoom";

// GTK's font resolution is in 1024ths of a dot per inch; 96 dpi draws text at its own size.
constexpr double kPlainDpi = 96.0 * 1024.0;

}  // namespace

std::vector<double> zoom_levels(int min_width, int max_width) {
    std::vector<double> levels;
    for (const double level : kLadder)
        if (level <= 1.0 || width_for_zoom(min_width, 1 << 20, level) <= max_width)
            levels.push_back(level);
    return levels;
}

int width_for_zoom(int min_width, int max_width, double level) {
    const int needed = int(std::ceil(min_width * std::max(level, 1.0) - kNear));
    return std::min(needed, max_width);
}

double step_zoom(const std::vector<double>& levels, double level, int steps) {
    double at = nearest_zoom(levels, level);
    for (; steps > 0; --steps) {
        const auto up = std::upper_bound(levels.begin(), levels.end(), at + kNear);
        if (up != levels.end()) at = *up;
    }
    for (; steps < 0; ++steps) {
        const auto down = std::lower_bound(levels.begin(), levels.end(), at - kNear);
        if (down != levels.begin()) at = *std::prev(down);
    }
    return at;
}

double nearest_zoom(const std::vector<double>& levels, double factor) {
    if (levels.empty()) return 1.0;
    if (!std::isfinite(factor)) return 1.0;
    return *std::min_element(levels.begin(), levels.end(), [factor](double a, double b) {
        return std::abs(a - factor) < std::abs(b - factor);
    });
}

double desktop_text_scale() {
    double scale = 1.0;
    // Looked up first: GSettings aborts the process on a schema that is not installed.
    if (GSettingsSchemaSource* source = g_settings_schema_source_get_default()) {
        if (GSettingsSchema* schema =
                g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE)) {
            if (g_settings_schema_has_key(schema, "text-scaling-factor")) {
                GSettings* settings = g_settings_new_full(schema, nullptr, nullptr);
                scale = std::max(scale, g_settings_get_double(settings, "text-scaling-factor"));
                g_object_unref(settings);
            }
            g_settings_schema_unref(schema);
        }
    }
    if (GtkSettings* gtk = gtk_settings_get_default()) {
        int dpi = -1;  // -1: the default
        g_object_get(gtk, "gtk-xft-dpi", &dpi, nullptr);
        if (dpi > 0) scale = std::max(scale, dpi / kPlainDpi);
    }
    return scale;
}

std::filesystem::path window_settings_file() {
    std::filesystem::path base;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/')
        base = xdg;
    else if (const char* home = std::getenv("HOME"); home && home[0] != '\0')
        base = std::filesystem::path(home) / ".config";
    else
        return {};
    return base / "Pelorin" / "window.ini";
}

std::optional<double> read_kept_zoom(const std::filesystem::path& file) {
    GKeyFile* keys = g_key_file_new();
    std::optional<double> level;
    if (g_key_file_load_from_file(keys, file.c_str(), G_KEY_FILE_KEEP_COMMENTS, nullptr)) {
        GError* error = nullptr;
        const double read = g_key_file_get_double(keys, kGroup, kKey, &error);
        if (!error && std::isfinite(read) && read > 0) level = read;
        if (error) g_error_free(error);
    }
    g_key_file_free(keys);
    return level;
}

Status keep_zoom(const std::filesystem::path& file, std::optional<double> level) {
    GKeyFile* keys = g_key_file_new();
    // A file that is missing or unreadable is written anew.
    g_key_file_load_from_file(keys, file.c_str(), G_KEY_FILE_KEEP_COMMENTS, nullptr);
    if (level)
        g_key_file_set_double(keys, kGroup, kKey, *level);
    else
        g_key_file_remove_key(keys, kGroup, kKey, nullptr);
    GError* error = nullptr;
    const std::string dir = file.parent_path().string();
    bool saved = false;
    if (g_mkdir_with_parents(dir.c_str(), 0700) != 0)
        error = g_error_new(G_FILE_ERROR, g_file_error_from_errno(errno), "%s", g_strerror(errno));
    else
        saved = g_key_file_save_to_file(keys, file.c_str(), &error);
    g_key_file_free(keys);
    if (saved) return {};
    Error failure(std::string("Failed to keep the zoom level: ") + (error ? error->message : "?"),
                  ErrorKind::Io);
    if (error) g_error_free(error);
    return failure;
}

}  // namespace pelorin_agent::shell
