// How the agent reads an address: exactly the host, port and target its text names, or not at
// all. Every address the agent sends to (the backend's, an upload's) is read here, and the
// loopback and same-host rules are judged on this one reading.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "utils/error.hpp"

namespace pelorin_agent::api::address {

enum class HostKind { Name, Ipv4, Ipv6 };

struct Address {
    std::string scheme;  // lower case
    HostKind kind = HostKind::Name;
    // Decoded, without brackets: what name look-up and the certificate check are given.
    std::string host;
    // The text's port, else 443 for https, 80 for http and 0 for any other scheme.
    std::uint16_t port = 0;
    // The path and query exactly as written; "/" for an empty path. The fragment is not sent.
    std::string target;
};

// An absolute URL with an authority. Refused, with an error that begins with `lead` and never
// quotes the text: characters a URL may not hold, user information, an empty host, port 0 or
// one above 65535, a host that is not a host name or an IP address, and a host that ends in a
// number without being an IPv4 address in dotted decimal (name look-up would take 127.1 or
// 0x7f.0.0.1 for an address, so the text would not say where it goes).
Result<Address> read(std::string_view text, std::string_view lead);

// "host:port", an IPv6 address in brackets.
std::string authority(const Address& address);
// The Host header's value: the authority without the port when it is the scheme's default.
std::string host_header(const Address& address);

// 127.0.0.0/8, ::1 or the name "localhost" (ASCII case ignored).
bool is_loopback(const Address& address);

// The same host, written the same way: equal IP addresses (however the IPv6 one is written) or
// equal names (ASCII case ignored). A name and an address never match, nor do two loopback
// addresses that differ; ports are not compared.
bool same_host(const Address& a, const Address& b);

}  // namespace pelorin_agent::api::address
