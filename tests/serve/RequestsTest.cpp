// What the server decides from a request's fields alone: a valid Host, and
// the client behind trusted proxies.
#include <gtest/gtest.h>

#include "Config.h"
#include "Options.h"
#include "Requests.h"

using namespace qpk;
using namespace qpk::serve;

namespace {

// Each case pairs a Host field value with whether ValidHost accepts it; the empty value counts as
// valid. Bracketed IPv6 literals, escapes of % and two hex digits, sub-delimiters and an empty
// port pass. A bare IPv6 address, a second colon, a port with a letter, spaces, slashes and
// non-ASCII bytes fail.
TEST(Requests, HostValues) {
    const struct {
        const char* host;
        bool valid;
    } cases[] = {
        {"", true},
        {"downloads.example", true},
        {"downloads.example:8080", true},
        {"127.0.0.1:80", true},
        {"[::1]:8081", true},
        {"[2001:db8::7]", true},
        {"a%2Db", true},
        {"sub-delims!$&'()*+,;=", true},
        {"host:", true},
        {"a b", false},
        {"a/b", false},
        {"a%2", false},
        {"a%zz", false},
        {"host:80:81", false},
        {"host:8a", false},
        {"::1", false},
        {"[]", false},
        {"[::1", false},
        {"[::1]x", false},
        {"[::g]", false},
        {"é", false},
    };
    // The host is streamed after the check so that a failure names its case.
    for (const auto& c : cases) EXPECT_EQ(ValidHost(c.host), c.valid) << c.host;
}

// Trusted ranges go through the real ParseArguments and ConfigFromArguments path, with each range
// added as its own --trusted-proxy option after a fixed command line.
std::vector<Network> Ranges(std::vector<std::string> ranges) {
    std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--hmac-key-file", "k", "--package", "a=b"};
    for (const std::string& range : ranges) args.insert(args.end(), {"--trusted-proxy", range});
    return ConfigFromArguments(ParseArguments(args, ServeOptions())).logs.trustedProxies;
}

TEST(Requests, ClientBehindProxies) {
    const std::vector<Network> trusted = Ranges({"10.0.0.0/8", "fd00::/8"});
    const struct {
        const char* name;
        const char* peer;
        std::optional<std::string> forwarded;
        const char* client;
    } cases[] = {
        {"NoHeader", "10.0.0.1", std::nullopt, "10.0.0.1"},
        {"UntrustedPeer", "198.51.100.1", "203.0.113.9", "198.51.100.1"},
        {"OneHop", "10.0.0.1", "203.0.113.9", "203.0.113.9"},
        {"RightmostUntrusted", "10.0.0.1", "198.51.100.7, 203.0.113.9, 10.1.2.3", "203.0.113.9"},
        {"SpacesAndTabs", "10.0.0.1", "198.51.100.7,\t203.0.113.9 ,10.1.2.3", "203.0.113.9"},
        {"AllTrusted", "10.0.0.1", "10.0.0.8, 10.0.0.9", "10.0.0.8"},
        {"NotAnAddressOnTheWay", "10.0.0.1", "198.51.100.7, garbage, 10.0.0.9", "10.0.0.1"},
        {"NotAnAddressBeyond", "10.0.0.1", "garbage, 203.0.113.9", "203.0.113.9"},
        {"Empty", "10.0.0.1", "", "10.0.0.1"},
        {"EmptyEntry", "10.0.0.1", "203.0.113.9, ", "10.0.0.1"},
        {"MappedIpv4", "10.0.0.1", "::ffff:203.0.113.9", "203.0.113.9"},
        {"Ipv6", "fd00::1", "2001:db8::7, fd00::2", "2001:db8::7"},
        {"PeerNotAnAddress", "", "203.0.113.9", ""},
        {"Zone", "10.0.0.1", "fe80::1%eth0", "10.0.0.1"},
    };
    for (const auto& c : cases) EXPECT_EQ(ClientOf(c.peer, c.forwarded, trusted), c.client) << c.name;
    // With no trusted ranges, the forwarded value is ignored and the peer is returned.
    EXPECT_EQ(ClientOf("10.0.0.1", std::string("203.0.113.9"), {}), "10.0.0.1");
}

}  // namespace
