#include "config/app_config.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>

#include "build_settings.hpp"
#include "config/app_settings.hpp"

namespace pelorin_agent::config {
namespace {

bool is_numeric_identifier(std::string_view part) {
    if (part.empty()) return false;
    if (!std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    return part.size() == 1 || part[0] != '0';
}

// Dot-separated identifiers of letters, digits and hyphens, none empty.
bool is_identifier_list(std::string_view text) {
    if (text.empty()) return false;
    std::size_t start = 0;
    while (true) {
        const auto dot = text.find('.', start);
        const auto part =
            text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
        if (part.empty()) return false;
        for (char c : part) {
            const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                            (c >= 'A' && c <= 'Z') || c == '-';
            if (!ok) return false;
        }
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

Result<std::string> check_url(std::string_view what, std::string_view text,
                              std::string_view required_scheme = {}) {
    auto url = boost::urls::parse_absolute_uri(text);
    if (!url || url->host().empty())
        return Error::failed("parse " + std::string(what), "not an absolute URL");
    if (!required_scheme.empty() && url->scheme() != required_scheme)
        return Error::failed("parse " + std::string(what),
                             "the scheme must be " + std::string(required_scheme));
    return std::string(text);
}

WindowConfig main_window() {
    WindowConfig w;
    w.label = "main";
    w.url = "index.html";
    w.title = "Pelorin Agent";
    w.width = 420;
    w.height = 520;
    w.min_width = 380;
    w.min_height = 480;
    w.max_width = 500;
    w.max_height = 600;
    w.center = true;
    w.resizable = w.maximizable = w.minimizable = w.closable = true;
    w.visible = w.focus = w.decorations = w.shadow = true;
    w.drag_drop_enabled = true;
    w.link_previews = true;
    return w;
}

double coverage(double inside_by) {
    return std::clamp(inside_by + 0.5, 0.0, 1.0);
}

}  // namespace

Result<SemVer> parse_semver(std::string_view text) {
    const Error bad = Error::failed("parse version", "not a semantic version");
    SemVer v;
    if (auto plus = text.find('+'); plus != text.npos) {
        v.build = std::string(text.substr(plus + 1));
        if (!is_identifier_list(v.build)) return bad;
        text = text.substr(0, plus);
    }
    if (auto dash = text.find('-'); dash != text.npos) {
        v.pre_release = std::string(text.substr(dash + 1));
        if (!is_identifier_list(v.pre_release)) return bad;
        text = text.substr(0, dash);
    }
    std::uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
    for (int i = 0; i < 3; ++i) {
        const auto dot = text.find('.');
        if ((i < 2) == (dot == text.npos)) return bad;
        const auto part = text.substr(0, dot);
        if (!is_numeric_identifier(part)) return bad;
        auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), *fields[i]);
        if (ec != std::errc() || end != part.data() + part.size()) return bad;
        text = dot == text.npos ? std::string_view{} : text.substr(dot + 1);
    }
    return v;
}

Icon render_logo(int size) {
    Icon icon{size, size, std::vector<std::uint8_t>(std::size_t(size) * size * 4, 0)};
    const double scale = double(size) / Logo::kCanvas;
    const double c = size / 2.0;
    const double disc = Logo::kDisc * scale, ring_outer = Logo::kRingOuter * scale,
                 ring_inner = Logo::kRingInner * scale, dot = Logo::kDot * scale;
    for (int y = 0; y < size; ++y) {
        const double t = size > 1 ? double(y) / (size - 1) : 0;
        double base[3];
        for (int k = 0; k < 3; ++k)
            base[k] = Logo::kTop[k] + (Logo::kBottom[k] - Logo::kTop[k]) * t;
        for (int x = 0; x < size; ++x) {
            const double d = std::hypot(x + 0.5 - c, y + 0.5 - c);
            const double alpha = coverage(disc - d);
            if (alpha <= 0) continue;
            const double white = std::max(
                std::min(coverage(ring_outer - d), coverage(d - ring_inner)), coverage(dot - d));
            auto* px = &icon.rgba[(std::size_t(y) * size + x) * 4];
            for (int k = 0; k < 3; ++k)
                px[k] = std::uint8_t(std::lround(base[k] + (255 - base[k]) * white));
            px[3] = std::uint8_t(std::lround(255 * alpha));
        }
    }
    return icon;
}

Icon make_default_icon() {
    return render_logo(Logo::kCanvas);
}

BuildSettings default_build_settings() {
    return {kAppVersion, kDevServerUrl, kUpdateServerUrl, kUpdateEndpointPath, kUpdatePublicKey};
}

Result<AppContext> generate_app_context() {
    return generate_app_context(default_build_settings());
}

Result<AppContext> generate_app_context(const BuildSettings& settings) {
    AppContext context;
    auto& config = context.config;
    config.identity = {"Pelorin Agent", settings.version, "com.pelorin.agent"};
    config.window = main_window();

    auto dev_url = check_url("development server address", settings.dev_url);
    if (!dev_url) return dev_url.error();
    config.build = {std::move(*dev_url), "../frontend/dist"};

    auto update_server = check_url("update server address", settings.update_server_url, "https");
    if (!update_server) return update_server.error();
    std::string endpoint = *update_server;
    while (endpoint.ends_with('/')) endpoint.pop_back();
    config.updater = {{endpoint + settings.update_endpoint_path}, settings.update_pubkey};

    auto version = parse_semver(settings.version);
    if (!version) return version.error();
    context.package = {"Pelorin Agent", *version, "Pelorin", "Pelorin Desktop Agent for macOS",
                       "pelorin-agent"};

    auto authority = permissions::build_command_authority();
    if (!authority) return authority.error();
    context.authority = std::move(*authority);

    context.default_window_icon = make_default_icon();
    return context;
}

}  // namespace pelorin_agent::config
