#pragma once

// How qpk serve is set up: from its options, or from a configuration file
// (JSON) that holds everything the options do.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Catalog.h"
#include "Options.h"

namespace qpk::serve {

// An address and port to listen on.
struct Endpoint {
    std::string address;  // a literal IPv4 or IPv6 address (without brackets)
    std::uint16_t port = 0;

    // "ADDR:PORT", with an IPv6 address in brackets.
    std::string Text() const;
    bool operator==(const Endpoint& other) const { return address == other.address && port == other.port; }
    bool operator!=(const Endpoint& other) const { return !(*this == other); }
};

// An address range in CIDR notation ("10.0.0.0/8", "::1/128"; a bare address
// is a range of one).
struct Network {
    bool v6 = false;
    std::array<std::uint8_t, 16> bytes{};  // network order; 4 used for IPv4
    int prefix = 0;

    // True when the address (4 or 16 bytes in network order) lies in the range.
    bool Contains(bool addressV6, const std::uint8_t* address) const;
    bool operator==(const Network& other) const { return v6 == other.v6 && bytes == other.bytes && prefix == other.prefix; }
};

// What a reload may change besides the catalogue.
struct LogSettings {
    std::string accessLog;  // a file, "-" for standard output, "" for none
    bool logParams = false;
    std::vector<Network> trustedProxies;
};

struct ServeConfig {
    std::vector<Endpoint> listen;
    std::optional<Endpoint> admin;
    unsigned threads = 1;
    std::chrono::seconds timeout{30};
    std::chrono::seconds drainTimeout{30};
    CatalogSources sources;
    LogSettings logs;
    std::optional<std::string> file;  // the configuration file it was read from
};

// The options of `qpk serve`.
std::vector<OptionDef> ServeOptions();

// The configuration the options give; with --config, the file's (no other
// option may come with it). Raises UsageError for a malformed or missing
// option, and std::runtime_error for a configuration file that cannot be read
// or is not valid.
ServeConfig ConfigFromArguments(const Arguments& args);

// The members a configuration file may hold (see ConfigFromFile).
const std::set<std::string>& ConfigMembers();

// Reads a configuration file: a JSON object with the members listen (a string
// or a list), adminListen, hmacKeyFile, hmacKeys, packages, pictures, icons
// (objects of ID to path; a package's value may be an object of path and
// layout), layout (of the packages that name none), maxAge, threads, timeout,
// drainTimeout, accessLog, logParams and trustedProxies. Paths that are not absolute are taken from
// the file's folder. Raises std::runtime_error naming the file and the member
// at fault.
ServeConfig ConfigFromFile(const std::string& path);

}  // namespace qpk::serve
