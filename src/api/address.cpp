#include "api/address.hpp"

#include <glib.h>
#include <boost/asio/ip/address.hpp>

#include <memory>

#include "utils/text.hpp"

namespace pelorin_agent::api::address {
namespace {

namespace ip = boost::asio::ip;

bool is_alnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Unreserved, reserved and "%": GLib's reader lets blanks and other bytes through.
bool only_url_characters(std::string_view text) {
    constexpr std::string_view others = "-._~:/?#[]@!$&'()*+,;=%";
    for (char c : text)
        if (!is_alnum(c) && others.find(c) == std::string_view::npos) return false;
    return true;
}

template <class Accept>
bool all_of(std::string_view text, Accept accept) {
    for (char c : text)
        if (!accept(c)) return false;
    return !text.empty();
}

// A decimal or hexadecimal number, as the system's look-up reads the parts of an IPv4 address.
bool is_number(std::string_view label) {
    if (label.starts_with("0x") || label.starts_with("0X"))
        return label.size() == 2 || all_of(label.substr(2), is_hex);
    return all_of(label, [](char c) { return c >= '0' && c <= '9'; });
}

bool ends_in_number(std::string_view host) {
    if (host.ends_with('.')) host.remove_suffix(1);
    const auto dot = host.rfind('.');
    return is_number(dot == std::string_view::npos ? host : host.substr(dot + 1));
}

struct Freed {
    void operator()(gchar* p) const { g_free(p); }
};
using GText = std::unique_ptr<gchar, Freed>;

}  // namespace

Result<Address> read(std::string_view text, std::string_view lead) {
    const auto refused = [&](std::string_view why = {}) {
        std::string message(lead);
        if (!why.empty()) message.append(": ").append(why);
        return Error(std::move(message));
    };
    if (!only_url_characters(text)) return refused();
    const std::string copy(text);
    gchar *scheme = nullptr, *userinfo = nullptr, *host = nullptr;
    gint port = -1;
    GError* error = nullptr;
    // Encoded: the path and query are taken from the text itself below, not from GLib, which
    // decodes some escapes in them. The host is decoded all the same.
    const bool split = g_uri_split(copy.c_str(), G_URI_FLAGS_ENCODED, &scheme, &userinfo, &host,
                                   &port, nullptr, nullptr, nullptr, &error);
    const GText scheme_text(scheme), userinfo_text(userinfo), host_text(host);
    if (!split) {
        const bool bad_port = g_error_matches(error, G_URI_ERROR, G_URI_ERROR_BAD_PORT);
        const bool bad_host = g_error_matches(error, G_URI_ERROR, G_URI_ERROR_BAD_HOST);
        g_clear_error(&error);
        return refused(bad_port ? "bad port" : bad_host ? "bad host" : "");
    }
    if (!scheme_text) return refused();
    if (userinfo_text) return refused("user information is not sent");

    Address a;
    a.scheme = utils::text::ascii_lowercase(scheme_text.get());
    a.host = host_text ? host_text.get() : "";
    if (a.host.empty()) return refused("no host");
    if (port == 0) return refused("bad port");
    a.port = port > 0              ? static_cast<std::uint16_t>(port)
             : a.scheme == "https" ? 443
             : a.scheme == "http"  ? 80
                                   : 0;

    boost::system::error_code ec;
    if (a.host.find(':') != std::string::npos) {
        // GLib took it from brackets; no zone: it names an interface of this machine.
        if (!all_of(a.host, [](char c) { return is_hex(c) || c == ':' || c == '.'; }))
            return refused("bad host");
        ip::make_address_v6(a.host, ec);
        if (ec) return refused("bad host");
        a.kind = HostKind::Ipv6;
    } else if (ends_in_number(a.host)) {
        ip::make_address_v4(a.host, ec);
        if (ec) return refused("the host ends in a number but is not an IPv4 address");
        a.kind = HostKind::Ipv4;
    } else if (!all_of(a.host,
                       [](char c) { return is_alnum(c) || c == '-' || c == '.' || c == '_'; })) {
        return refused("bad host");
    }

    // GLib has checked the authority; it ends at the first "/", "?" or "#" after "//".
    const std::size_t start = text.find("//") + 2;
    const std::size_t end = std::min(text.find_first_of("/?#", start), text.size());
    const std::size_t fragment = std::min(text.find('#', end), text.size());
    a.target = text.substr(end, fragment - end);
    if (a.target.empty() || a.target.front() == '?') a.target.insert(0, "/");
    return a;
}

std::string authority(const Address& address) {
    const std::string host =
        address.kind == HostKind::Ipv6 ? "[" + address.host + "]" : address.host;
    return host + ":" + std::to_string(address.port);
}

std::string host_header(const Address& address) {
    const bool usual = (address.scheme == "https" && address.port == 443) ||
                       (address.scheme == "http" && address.port == 80);
    if (!usual) return authority(address);
    return address.kind == HostKind::Ipv6 ? "[" + address.host + "]" : address.host;
}

bool is_loopback(const Address& address) {
    boost::system::error_code ec;
    switch (address.kind) {
        case HostKind::Ipv4:
            return ip::make_address_v4(address.host, ec).is_loopback() && !ec;
        case HostKind::Ipv6:
            return ip::make_address_v6(address.host, ec).is_loopback() && !ec;
        case HostKind::Name:
            return utils::text::equals_ignore_ascii_case(address.host, "localhost");
    }
    return false;
}

bool same_host(const Address& a, const Address& b) {
    if (a.kind != b.kind) return false;
    if (a.kind == HostKind::Name) return utils::text::equals_ignore_ascii_case(a.host, b.host);
    boost::system::error_code ea, eb;
    const auto left = ip::make_address(a.host, ea);
    const auto right = ip::make_address(b.host, eb);
    return !ea && !eb && left == right;
}

}  // namespace pelorin_agent::api::address
