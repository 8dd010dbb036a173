// The shell's compiled-in configuration and the application context built from it once at
// start: identity, the window "main", security settings, the update module's settings, the
// package information, the command authority and the default window icon. The embedded page
// files are served by the shell itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "permissions/permissions.hpp"
#include "utils/error.hpp"

namespace pelorin_agent::config {

struct Identity {
    std::string product_name;
    std::string version;
    // Also the keychain service and the root of the application-data directory.
    std::string identifier;
};

struct WindowConfig {
    std::string label;
    // The embedded page the window shows.
    std::string url;
    std::string title;
    int width = 0;
    int height = 0;
    int min_width = 0;
    int min_height = 0;
    int max_width = 0;
    int max_height = 0;
    bool center = false;
    bool resizable = false;
    bool maximizable = false;
    bool minimizable = false;
    bool closable = false;
    bool visible = false;
    bool focus = false;
    bool decorations = false;
    bool shadow = false;
    bool fullscreen = false;
    bool maximized = false;
    bool transparent = false;
    bool always_on_top = false;
    bool always_on_bottom = false;
    bool visible_on_all_workspaces = false;
    bool content_protected = false;
    bool skip_taskbar = false;
    // Web view settings.
    bool drag_drop_enabled = false;
    bool link_previews = false;
    bool zoom_hotkeys = false;
    bool incognito = false;
    bool devtools = false;
};

struct SecurityConfig {
    // None: the page runs without a content security policy.
    std::optional<std::string> content_security_policy;
    bool freeze_prototype = false;
    // Direct file access for the page; its path scope is empty.
    bool asset_protocol = false;
    std::vector<std::string> asset_protocol_scope;
    // The page talks to the core directly.
    bool isolation = false;
    // The page brings its own bridge code; nothing is injected.
    bool inject_global_bridge = false;
};

struct UpdaterConfig {
    std::vector<std::string> endpoints;
    // Held for the update module and never used.
    std::string pubkey;
};

struct BuildConfig {
    std::string dev_url;
    // Where the release build's page comes from.
    std::string frontend_dist;
};

struct AppConfig {
    Identity identity;
    // The one window.
    WindowConfig window;
    SecurityConfig security;
    UpdaterConfig updater;
    BuildConfig build;
};

struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::string pre_release;
    std::string build;

    bool operator==(const SemVer&) const = default;
};

// "1.0.0", "2.1.3-beta.1+exp"; anything else fails (the text is not quoted).
Result<SemVer> parse_semver(std::string_view text);

struct PackageInfo {
    std::string name;
    SemVer version;
    std::string authors;
    std::string description;
    std::string package_name;
};

// 8-bit RGBA, rows top to bottom.
struct Icon {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;
};

// The logo, measured on a canvas 512 units wide: a disc shaded from `kTop` on the first row to
// `kBottom` on the last, a white ring and a white dot, all centred, on a transparent ground.
struct Logo {
    static constexpr int kCanvas = 512;
    static constexpr double kDisc = 232, kRingOuter = 150, kRingInner = 104, kDot = 46;
    static constexpr std::uint8_t kTop[3] = {43, 179, 163};
    static constexpr std::uint8_t kBottom[3] = {23, 112, 107};
};

// The logo drawn `size` pixels square, its edges smoothed.
Icon render_logo(int size);
// The logo at 512 x 512.
Icon make_default_icon();

struct AppContext {
    AppConfig config;
    PackageInfo package;
    // The window's icon; the tray shows a copy of it.
    Icon default_window_icon;
    permissions::CommandAuthority authority;
};

// The texts that must parse while the context is built.
struct BuildSettings {
    std::string version;
    std::string dev_url;
    std::string update_server_url;
    std::string update_endpoint_path;
    std::string update_pubkey;
};

// The compiled-in ones.
BuildSettings default_build_settings();

// Builds the context; fails when a compiled-in value does not parse or the permissions do not
// resolve. Takes a while (the icon is drawn): call it once, at start.
Result<AppContext> generate_app_context();
Result<AppContext> generate_app_context(const BuildSettings& settings);

}  // namespace pelorin_agent::config
