// The page's zoom, as in a browser: Ctrl+plus and Ctrl+minus step through the usual levels,
// Ctrl+0 goes back to the default. The levels end where the page would no longer fit the
// window's largest width; the chosen level is kept in a small key file for the next start, and
// the desktop's larger text sets the default.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "utils/error.hpp"

namespace pelorin_agent::shell {

// The levels from 80 % up to the largest at which a page that fits `min_width` at 100 % still
// fits `max_width`.
std::vector<double> zoom_levels(int min_width, int max_width);

// The next level up (`steps` > 0) or down from `level`, within `levels`.
double step_zoom(const std::vector<double>& levels, double level, int steps);

// The level nearest to `factor` (the desktop's text scaling), within `levels`.
double nearest_zoom(const std::vector<double>& levels, double factor);

// How much larger the desktop draws its text: GNOME's text-scaling-factor where its schema is
// installed, and GTK's font resolution (gtk-xft-dpi) against 96 dpi; the larger of the two, and
// 1 where neither says more. Call after gtk_init.
double desktop_text_scale();

// The width the window needs at `level`: the page fits `min_width` at 100 %.
int width_for_zoom(int min_width, int max_width, double level);

// Where the window keeps its settings: "Pelorin/window.ini" in $XDG_CONFIG_HOME when that is an
// absolute path, else in $HOME/.config; read anew on every call. Empty without either.
std::filesystem::path window_settings_file();

// The level kept in `file` (group "window", key "zoom"); none when the file or the key is
// missing or unreadable.
std::optional<double> read_kept_zoom(const std::filesystem::path& file);
// Keeps `level` in `file`, keeping the file's other keys; none: the key is removed. The folder
// is made (0700) when missing.
Status keep_zoom(const std::filesystem::path& file, std::optional<double> level);

}  // namespace pelorin_agent::shell
