#include "api/address.hpp"

#include "utils/text.hpp"

namespace pelorin_agent::api::address {

namespace urls = boost::urls;

bool is_loopback(const urls::url_view& url) {
    switch (url.host_type()) {
        case urls::host_type::ipv4:
            return (url.host_ipv4_address().to_uint() >> 24) == 127;
        case urls::host_type::ipv6:
            return url.host_ipv6_address().is_loopback();
        case urls::host_type::name:
            return utils::text::equals_ignore_ascii_case(url.host_address(), "localhost");
        default:
            return false;
    }
}

bool same_host(const urls::url_view& a, const urls::url_view& b) {
    if (a.host_type() != b.host_type()) return false;
    switch (a.host_type()) {
        case urls::host_type::ipv4:
            return a.host_ipv4_address() == b.host_ipv4_address();
        case urls::host_type::ipv6:
            return a.host_ipv6_address() == b.host_ipv6_address();
        case urls::host_type::name:
            return utils::text::equals_ignore_ascii_case(a.host_address(), b.host_address());
        default:
            return false;
    }
}

}  // namespace pelorin_agent::api::address
