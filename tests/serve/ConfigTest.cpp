// Settings from options and from a configuration file: the same settings either way.
#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "Config.h"

using namespace qpk;
using namespace qpk::serve;

namespace {

namespace fs = std::filesystem;

// Paths in the file are relative ("key", "setup.exe") while the options give them under the
// folder, and both must end up as the same folder paths, so paths in the file are taken relative
// to the file's own folder; the absolute "/keys/k2" stays as written either way.
TEST(Config, OptionsAndFileGiveTheSameSettings) {
    // The process id in the folder name keeps two runs of the tests at once from writing the same
    // serve.json.
    const fs::path folder = fs::temp_directory_path() / ("qpk-config-" + std::to_string(getpid()));
    fs::create_directories(folder);
    std::ofstream(folder / "serve.json") << R"({
        "listen": ["127.0.0.1:8081", "[::1]:8081"], "adminListen": "127.0.0.1:9181",
        "hmacKeyFile": "key", "hmacKeys": {"k2": "/keys/k2"},
        "packages": {"setup": "setup.exe"}, "pictures": {"p": "p.bmp"}, "icons": {"i": "i.ico"},
        "maxAge": 600, "threads": 3, "timeout": 7, "drainTimeout": 0,
        "accessLog": "-", "logParams": true, "trustedProxies": ["10.0.0.0/8", "::1"]})";
    const ServeConfig file = ConfigFromFile((folder / "serve.json").string());
    const std::string f = folder.string() + "/";
    // Each list setting is given by repeating its option once per value, where the file uses an
    // array or an object; --log-params takes no value and stands for "logParams": true.
    const ServeConfig options = ConfigFromArguments(ParseArguments(
        {"--listen", "127.0.0.1:8081", "--listen", "[::1]:8081", "--admin-listen", "127.0.0.1:9181",
         "--hmac-key-file", f + "key", "--hmac-key", "k2=/keys/k2", "--package", "setup=" + f + "setup.exe",
         "--picture", "p=" + f + "p.bmp", "--icon", "i=" + f + "i.ico", "--max-age", "600", "--threads", "3",
         "--timeout", "7", "--drain-timeout", "0", "--access-log", "-", "--log-params", "--trusted-proxy",
         "10.0.0.0/8", "--trusted-proxy", "::1"},
        ServeOptions()));
    // Both configs go through the same checks, so a field that one source fills differently fails
    // with that source's pointer in the loop.
    for (const ServeConfig* config : {&file, &options}) {
        ASSERT_EQ(config->listen.size(), 2u);
        EXPECT_EQ(config->listen[1].address, "::1");
        // The IPv6 address is kept without brackets, and Text() puts them back around it before
        // the port.
        EXPECT_EQ(config->listen[1].Text(), "[::1]:8081");
        ASSERT_TRUE(config->admin);
        EXPECT_EQ(config->admin->port, 9181);
        EXPECT_EQ(config->sources.keyFile, std::optional<std::string>(f + "key"));
        EXPECT_EQ(config->sources.keyFiles.at("k2"), "/keys/k2");
        EXPECT_EQ(config->sources.packages.at("setup"), f + "setup.exe");
        EXPECT_EQ(config->sources.pictures.at("p"), f + "p.bmp");
        EXPECT_EQ(config->sources.icons.at("i"), f + "i.ico");
        EXPECT_EQ(config->sources.maxAge, 600);
        EXPECT_EQ(config->threads, 3u);
        // count() compares raw ticks, so this holds only if the file's number and the option's
        // number are read into the same unit.
        EXPECT_EQ(config->timeout.count(), 7);
        EXPECT_EQ(config->drainTimeout.count(), 0);
        EXPECT_EQ(config->logs.accessLog, "-");
        EXPECT_TRUE(config->logs.logParams);
        ASSERT_EQ(config->logs.trustedProxies.size(), 2u);
    }
    // The checks in the loop only count the ranges; here the parsed ranges themselves must be
    // equal between file and options.
    EXPECT_EQ(file.logs.trustedProxies, options.logs.trustedProxies);
    fs::remove_all(folder);
}

// JSON parsers keep one of two members of the same name; a configuration
// that gives a setting, a key or a package twice says two things, and is
// refused naming the member, at any depth. The same name in two objects is no
// repetition.
TEST(Config, MembersGivenTwiceAreRefused) {
    const fs::path folder = fs::temp_directory_path() / ("qpk-config-twice-" + std::to_string(getpid()));
    fs::create_directories(folder);
    // rest supplies a listen address and a package, so each case fails only for the member it
    // repeats; PackageTwice spells out its own text because rest already holds "setup".
    const std::string rest = R"("listen": "127.0.0.1:0", "packages": {"setup": "a.exe"})";
    // A null message means the file must load; otherwise it names the repeated member by its path,
    // nested names joined with a dot, as in "hmacKeys.2025a".
    const struct {
        const char* name;
        std::string text;
        const char* message;  // nullptr: accepted
    } cases[] = {
        {"KeyFileTwice", R"({"hmacKeyFile": "old", "hmacKeyFile": "new", )" + rest + "}", "hmacKeyFile"},
        {"KeyIdTwice", R"({"hmacKeys": {"2025a": "a", "2025a": "b"}, )" + rest + "}", "hmacKeys.2025a"},
        {"PackageTwice", R"({"hmacKeyFile": "k", "listen": "127.0.0.1:0", "packages": {"setup": "a.exe", "setup": "b.exe"}})",
         "packages.setup"},
        {"ListenTwice", R"({"hmacKeyFile": "k", "listen": "127.0.0.1:1", )" + rest + "}", "listen"},
        {"SameNameInTwoObjects",
         R"({"hmacKeyFile": "k", "pictures": {"setup": "p"}, "icons": {"setup": "i"}, )" + rest + "}", nullptr},
    };
    // std::ofstream truncates by default, so each case starts from a file holding only its own
    // text.
    for (const auto& c : cases) {
        std::ofstream(folder / "serve.json") << c.text;
        try {
            ConfigFromFile((folder / "serve.json").string());
            EXPECT_EQ(c.message, nullptr) << c.name << ": accepted";
        } catch (const std::runtime_error& error) {
            // An error where none was expected stops the test here and shows the error text.
            ASSERT_NE(c.message, nullptr) << c.name << ": " << error.what();
            const std::string message = error.what();
            EXPECT_NE(message.find(std::string(c.message) + " is given twice"), std::string::npos)
                << c.name << ": " << message;
        }
    }
    fs::remove_all(folder);
}

TEST(Config, TrustedRanges) {
    const ServeConfig config = ConfigFromArguments(ParseArguments(
        {"--listen", "127.0.0.1:0", "--hmac-key-file", "k", "--package", "a=b", "--trusted-proxy", "10.1.0.0/16",
         "--trusted-proxy", "fd00::/8", "--trusted-proxy", "192.0.2.7", "--trusted-proxy", "0.0.0.0/0"},
        ServeOptions()));
    const auto& ranges = config.logs.trustedProxies;
    const std::uint8_t inside[4] = {10, 1, 200, 3}, outside[4] = {10, 2, 0, 1}, single[4] = {192, 0, 2, 7},
                       next[4] = {192, 0, 2, 8};
    // Only the first two bytes are set, giving fd12:: with the rest zero.
    std::uint8_t v6[16] = {0xfd, 0x12};
    EXPECT_TRUE(ranges[0].Contains(false, inside));
    EXPECT_FALSE(ranges[0].Contains(false, outside));
    // The first argument names the family, and an IPv6 address is not inside an IPv4 range.
    EXPECT_FALSE(ranges[0].Contains(true, v6));
    EXPECT_TRUE(ranges[1].Contains(true, v6));
    // 0xfe differs from 0xfd within the first 8 bits, so fe12:: falls outside fd00::/8.
    v6[0] = 0xfe;
    EXPECT_FALSE(ranges[1].Contains(true, v6));
    EXPECT_TRUE(ranges[2].Contains(false, single));
    EXPECT_FALSE(ranges[2].Contains(false, next));
    // A /0 range holds every IPv4 address, even the one range 0 refused.
    EXPECT_TRUE(ranges[3].Contains(false, outside));
}

// Prefixes that end inside a byte: the bits of that byte up to the prefix count, the rest not.
TEST(Config, PrefixesWithinAByte) {
    const struct {
        const char* range;
        const char* address;
        bool inside;
    } cases[] = {
        {"10.16.0.0/12", "10.16.0.0", true},       {"10.16.0.0/12", "10.31.255.255", true},
        {"10.16.0.0/12", "10.32.0.0", false},      {"10.16.0.0/12", "10.15.255.255", false},
        {"192.0.2.6/31", "192.0.2.7", true},       {"192.0.2.6/31", "192.0.2.8", false},
        {"128.0.0.0/1", "200.1.2.3", true},        {"128.0.0.0/1", "127.255.255.255", false},
        {"2001:db8::/33", "2001:db8:7fff::1", true}, {"2001:db8::/33", "2001:db8:8000::1", false},
        {"fe80::/10", "febf::1", true},            {"fe80::/10", "fec0::1", false},
    };
    for (const auto& c : cases) {
        const ServeConfig config = ConfigFromArguments(ParseArguments(
            {"--listen", "127.0.0.1:0", "--hmac-key-file", "k", "--package", "a=b", "--trusted-proxy", c.range},
            ServeOptions()));
        // Only IPv6 text holds a colon, so it picks the family for inet_pton and for Contains.
        const bool v6 = std::string(c.address).find(':') != std::string::npos;
        // Zeroed to 16 bytes so either family fits; an IPv4 address fills the first 4.
        std::array<std::uint8_t, 16> bytes{};
        // inet_pton returns 1 only when the text is a valid address of that family.
        ASSERT_EQ(inet_pton(v6 ? AF_INET6 : AF_INET, c.address, bytes.data()), 1) << c.address;
        EXPECT_EQ(config.logs.trustedProxies.at(0).Contains(v6, bytes.data()), c.inside) << c.range << " " << c.address;
    }
}

TEST(Config, BadOptionsAreUsageErrors) {
    // base is a command line that loads; each case appends options that make it fail.
    const std::vector<std::string> base = {"--listen", "127.0.0.1:0", "--hmac-key-file", "k", "--package", "a=b"};
    const struct {
        const char* name;
        std::vector<std::string> more;
    } cases[] = {
        {"ListenTwice", {"--listen", "127.0.0.1:0"}},
        {"BadProxy", {"--trusted-proxy", "10.0.0.0/40"}},
        {"ProxyName", {"--trusted-proxy", "localhost"}},
        {"BadKeyId", {"--hmac-key", "a b=k"}},
        {"KeyIdTwice", {"--hmac-key", "x=k", "--hmac-key", "x=j"}},
        {"EmptyAccessLog", {"--access-log", ""}},
        {"ConfigWithOthers", {"--config", "x.json"}},
        {"UnknownLayout", {"--layout", "inside"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = base;
        args.insert(args.end(), c.more.begin(), c.more.end());
        // EXPECT_THROW asks for UsageError or a type derived from it, not any exception.
        EXPECT_THROW(ConfigFromArguments(ParseArguments(args, ServeOptions())), UsageError) << c.name;
    }
}

// The layout of each package: --layout for all, or in the file a top-level
// default and a package's own; a package's object holds path and layout only.
TEST(Config, LayoutPerPackage) {
    // --layout sets the layout of every package given on the command line.
    const ServeConfig options = ConfigFromArguments(ParseArguments(
        {"--listen", "127.0.0.1:0", "--hmac-key-file", "k", "--package", "a=a.exe", "--package", "b=b.exe",
         "--layout", "attribute"},
        ServeOptions()));
    EXPECT_EQ(options.sources.layouts.at("a"), DataLayout::kAttribute);
    EXPECT_EQ(options.sources.layouts.at("b"), DataLayout::kAttribute);

    const fs::path folder = fs::temp_directory_path() / ("qpk-config-layout-" + std::to_string(getpid()));
    fs::create_directories(folder);
    // packages is the text of the "packages" member and more adds further top-level members after
    // it; std::ios::trunc replaces the file on each call.
    const auto read = [&](const std::string& packages, const std::string& more = "") {
        std::ofstream(folder / "serve.json", std::ios::trunc)
            << R"({"listen": "127.0.0.1:0", "hmacKeyFile": "k", "packages": )" << packages << more << "}";
        return ConfigFromFile((folder / "serve.json").string());
    };
    const ServeConfig mixed = read(R"({"a": "a.exe", "b": {"path": "b.exe", "layout": "attribute"}})");
    // A package given as a plain string with no top-level layout gets no entry in layouts, and the
    // catalog then loads it as kAppended.
    EXPECT_EQ(mixed.sources.layouts.count("a"), 0u);
    EXPECT_EQ(mixed.sources.layouts.at("b"), DataLayout::kAttribute);
    // A path inside a package's object is resolved against the file's folder like a plain string.
    EXPECT_EQ(mixed.sources.packages.at("b"), (folder / "b.exe").string());
    const ServeConfig fallback =
        read(R"({"a": "a.exe", "b": {"path": "b.exe", "layout": "appended"}})", R"(, "layout": "attribute")");
    EXPECT_EQ(fallback.sources.layouts.at("a"), DataLayout::kAttribute);
    EXPECT_EQ(fallback.sources.layouts.count("b"), 0u);
    // Refused in turn: an unknown layout name, an object without a path, and an object with a
    // member besides path and layout.
    for (const char* bad : {R"({"a": {"path": "a.exe", "layout": "inside"}})", R"({"a": {"layout": "attribute"}})",
                                   R"({"a": {"path": "a.exe", "size": 1}})"})
        EXPECT_THROW(read(bad), std::runtime_error) << bad;
    // The top-level layout must be a string; a number is refused.
    EXPECT_THROW(read(R"({"a": "a.exe"})", R"(, "layout": 2)"), std::runtime_error);
    fs::remove_all(folder);
}

}  // namespace
