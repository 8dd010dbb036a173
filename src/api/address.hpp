// What the agent tells apart in the host of an address: loopback or not, and whether two
// addresses name the same host.
#pragma once

#include <boost/url/url_view.hpp>

namespace pelorin_agent::api::address {

// 127.0.0.0/8, ::1 or the name "localhost" (ASCII case ignored).
bool is_loopback(const boost::urls::url_view& url);

// The same host, written the same way: equal IP addresses (however the IPv6 one is written) or
// equal names (ASCII case ignored). A name and an address never match, nor do two loopback
// addresses that differ; ports are not compared.
bool same_host(const boost::urls::url_view& a, const boost::urls::url_view& b);

}  // namespace pelorin_agent::api::address
