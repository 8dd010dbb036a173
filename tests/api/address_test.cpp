#include "api/address.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pelorin_agent::api::address {
namespace {

// What each text reaches: its scheme, the kind and text of its host, its port and its target.
// Boost.URL 1.81 read the names that begin like an IPv4 address (and "127.0.0.1x:81") as that
// address, the rest as the path.
TEST(Address, EachTextReachesExactlyWhatItNames) {
    struct Case {
        std::string text, scheme;
        HostKind kind;
        std::string host;
        int port;
        std::string target;
    };
    constexpr HostKind name = HostKind::Name, v4 = HostKind::Ipv4, v6 = HostKind::Ipv6;
    const std::vector<Case> cases = {
        // Names that begin like an IPv4 address are names.
        {"http://127.0.0.1.nip.io:8080", "http", name, "127.0.0.1.nip.io", 8080, "/"},
        {"http://127.0.0.1.nip.io:8080/x?y=1#z", "http", name, "127.0.0.1.nip.io", 8080, "/x?y=1"},
        {"http://127.0.0.1.nip.io", "http", name, "127.0.0.1.nip.io", 80, "/"},
        {"https://10.0.0.1.example.com/", "https", name, "10.0.0.1.example.com", 443, "/"},
        {"https://10.0.0.1.example.com:8443", "https", name, "10.0.0.1.example.com", 8443, "/"},
        {"HTTPS://127.0.0.1.nip.io/a", "https", name, "127.0.0.1.nip.io", 443, "/a"},
        {"http://127.0.0.1x:81/", "http", name, "127.0.0.1x", 81, "/"},
        // Addresses.
        {"http://127.0.0.1:8080/a?b", "http", v4, "127.0.0.1", 8080, "/a?b"},
        {"https://10.0.0.1/", "https", v4, "10.0.0.1", 443, "/"},
        {"http://[::1]:8080/", "http", v6, "::1", 8080, "/"},
        {"http://[::ffff:127.0.0.1]/", "http", v6, "::ffff:127.0.0.1", 80, "/"},
        {"https://[0:0:0:0:0:0:0:1]:65535", "https", v6, "0:0:0:0:0:0:0:1", 65535, "/"},
        // Ports at the edges; an empty port is the scheme's own.
        {"http://localhost:1/", "http", name, "localhost", 1, "/"},
        {"http://localhost:65535/", "http", name, "localhost", 65535, "/"},
        {"http://localhost:/", "http", name, "localhost", 80, "/"},
        {"https://localhost:00443/", "https", name, "localhost", 443, "/"},
        // A percent-encoded name is that name; the target stays as written.
        {"http://ex%61mple.com/p%7Eq%2F?s=a%2Fb", "http", name, "example.com", 80,
         "/p%7Eq%2F?s=a%2Fb"},
        // A trailing dot ends a name.
        {"https://example.com./", "https", name, "example.com.", 443, "/"},
        {"http://localhost./", "http", name, "localhost.", 80, "/"},
        // Targets as written; the fragment is not sent.
        {"https://api.example.com//api//x", "https", name, "api.example.com", 443, "//api//x"},
        {"https://api.example.com/a/../b", "https", name, "api.example.com", 443, "/a/../b"},
        {"http://localhost?q=1", "http", name, "localhost", 80, "/?q=1"},
        {"http://localhost#top", "http", name, "localhost", 80, "/"},
        // Another scheme is read; the callers refuse it.
        {"ftp://127.0.0.1/f", "ftp", v4, "127.0.0.1", 0, "/f"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const Result<Address> read = address::read(c.text, "invalid URL");
        ASSERT_TRUE(read) << read.error().message();
        EXPECT_EQ(read->scheme, c.scheme);
        EXPECT_EQ(read->kind, c.kind);
        EXPECT_EQ(read->host, c.host);
        EXPECT_EQ(read->port, c.port);
        EXPECT_EQ(read->target, c.target);
    }
}

// What cannot be read exactly is refused, never read as something else. Boost.URL 1.81 sent
// "host:80:90" to port 80, "localhost:-1" and "[::1]x" to port 80, "1.2.3.4.5" and "127.0.0.1."
// to the address before the last dot, "%31%32%37.0.0.1" and "127.1" to look-up as names.
TEST(Address, WhatCannotBeReadExactlyIsRefused) {
    const std::vector<std::pair<std::string, std::vector<std::string>>> refusals = {
        {"invalid URL: bad port",
         {"http://localhost:0/", "http://localhost:65536/", "http://localhost:-1/",
          "http://example.com:80:90/"}},
        {"invalid URL: bad host",
         {"http://[::1]x/", "http://%31%32%37.0.0.1/", "http://ho%2Fst/", "http://[::1%25lo]/",
          "http://[v1.x]/"}},
        {"invalid URL: user information is not sent",
         {"http://me:pw@localhost/", "http://@localhost/", "http://a@b@localhost/"}},
        {"invalid URL: no host", {"http:///path", "http://", "http:localhost"}},
        // What the system's look-up would take for an address is no name.
        {"invalid URL: the host ends in a number but is not an IPv4 address",
         {"http://127.0.0.1./", "http://127.1/", "http://0x7f.0.0.1/", "http://127.0.0.01/",
          "http://2130706433/", "http://1.2.3.4.5/", "http://256.0.0.1/", "http://a.0x/"}},
        // No URL at all, or characters a URL may not hold.
        {"invalid URL",
         {"", "/relative/only", "http://exa mple.com/", "http://localhost/a b",
          "http://localhost/a\x01", "http://localhost/\r\nX: 1", "http://h\\@localhost/",
          "http://localhost/%zz", "http://\xC3\xA9.example/"}},
    };
    for (const auto& [refusal, texts] : refusals) {
        for (const std::string& text : texts) {
            SCOPED_TRACE(text);
            const Result<Address> read = address::read(text, "invalid URL");
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error().message(), refusal);
        }
    }
    const Result<Address> upload = address::read("http://me@x/", "Invalid upload URL");
    ASSERT_FALSE(upload);
    EXPECT_EQ(upload.error().message(), "Invalid upload URL: user information is not sent");
}

TEST(Address, AuthorityAndHostHeader) {
    struct Case {
        std::string text, authority, host_header;
    };
    const std::vector<Case> cases = {
        {"https://127.0.0.1.nip.io/", "127.0.0.1.nip.io:443", "127.0.0.1.nip.io"},
        {"https://127.0.0.1.nip.io:8443/", "127.0.0.1.nip.io:8443", "127.0.0.1.nip.io:8443"},
        {"http://[::1]/", "[::1]:80", "[::1]"},
        {"http://[::1]:443/", "[::1]:443", "[::1]:443"},
        {"https://LocalHost:443/", "LocalHost:443", "LocalHost"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const Result<Address> read = address::read(c.text, "invalid URL");
        ASSERT_TRUE(read);
        EXPECT_EQ(authority(*read), c.authority);
        EXPECT_EQ(host_header(*read), c.host_header);
    }
}

// Loopback is judged on the exact reading: a name that begins like 127.0.0.1 is a name.
TEST(Address, LoopbackIsJudgedOnTheExactReading) {
    struct Case {
        std::string text;
        bool loopback;
    };
    const std::vector<Case> cases = {
        {"http://127.0.0.1/", true},
        {"http://127.255.0.9:1/", true},
        {"http://[::1]/", true},
        {"http://[0:0:0:0:0:0:0:1]/", true},
        {"http://LOCALHOST/", true},
        {"http://127.0.0.1.nip.io/", false},
        {"http://localhost./", false},
        {"http://localhost.example/", false},
        {"http://[::ffff:127.0.0.1]/", false},
        {"http://128.0.0.1/", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const Result<Address> read = address::read(c.text, "invalid URL");
        ASSERT_TRUE(read);
        EXPECT_EQ(is_loopback(*read), c.loopback);
    }
}

}  // namespace
}  // namespace pelorin_agent::api::address
