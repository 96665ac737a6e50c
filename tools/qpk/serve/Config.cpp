#include "Config.h"

#include <arpa/inet.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "Files.h"
#include "Links.h"
#include "Text.h"

namespace qpk::serve {

namespace {

using Json = nlohmann::json;

// A setting that is wrong, whichever way it was given; the text starts with
// the setting's name as the caller gave it.
struct Invalid : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

struct NumberRule {
    const char* option;  // as an option
    const char* member;  // as a member of the configuration file
    long least;
    long most;
};
constexpr NumberRule kMaxAge{"max-age", "maxAge", 1, 100000000};
constexpr NumberRule kThreads{"threads", "threads", 1, 256};
constexpr NumberRule kTimeout{"timeout", "timeout", 1, 86400};
constexpr NumberRule kDrainTimeout{"drain-timeout", "drainTimeout", 0, 86400};

long InRange(const std::string& label, std::int64_t value, const NumberRule& rule) {
    if (value < rule.least || value > rule.most)
        throw Invalid(label + " is from " + std::to_string(rule.least) + " to " + std::to_string(rule.most));
    return static_cast<long>(value);
}

Endpoint ParseEndpoint(const std::string& label, const std::string& text) {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos) throw Invalid(label + " takes ADDR:PORT");
    std::string address = text.substr(0, colon);
    const std::string port = text.substr(colon + 1);
    if (address.size() >= 2 && address.front() == '[' && address.back() == ']') {
        address = address.substr(1, address.size() - 2);
        in6_addr parsed;
        if (inet_pton(AF_INET6, address.c_str(), &parsed) != 1) throw Invalid(label + ": not an IPv6 address");
    } else {
        in_addr parsed;
        if (inet_pton(AF_INET, address.c_str(), &parsed) != 1)
            throw Invalid(label + ": ADDR is an IPv4 address or a bracketed IPv6 one");
    }
    if (port.size() > 5 || !AllDigits(port) || std::stol(port) > 65535) throw Invalid(label + ": PORT is from 0 to 65535");
    return {address, static_cast<std::uint16_t>(std::stol(port))};
}

Network ParseNetwork(const std::string& label, const std::string& text) {
    const std::size_t slash = text.find('/');
    const std::string address = text.substr(0, slash);
    Network network;
    if (inet_pton(AF_INET, address.c_str(), network.bytes.data()) == 1) {
        network.prefix = 32;
    } else if (inet_pton(AF_INET6, address.c_str(), network.bytes.data()) == 1) {
        network.v6 = true;
        network.prefix = 128;
    } else {
        throw Invalid(label + " takes an IPv4 or IPv6 address, with /PREFIX for a range");
    }
    if (slash != std::string::npos) {
        const std::string prefix = text.substr(slash + 1);
        if (prefix.size() > 3 || !AllDigits(prefix) || std::stoi(prefix) > network.prefix)
            throw Invalid(label + ": the prefix is from 0 to " + std::to_string(network.prefix));
        network.prefix = std::stoi(prefix);
    }
    return network;
}

void CheckName(const std::string& label, const std::string& name) {
    if (!ValidName(name)) throw Invalid(label + ": the name " + name + " is not 1 to 128 of A-Z a-z 0-9 . _ -");
}

// "NAME=FILE" split, with NAME checked.
std::pair<std::string, std::string> Assignment(const std::string& label, const std::string& value) {
    const std::size_t equals = value.find('=');
    if (equals == std::string::npos || equals + 1 == value.size()) throw Invalid(label + " takes NAME=FILE");
    const std::string name = value.substr(0, equals);
    CheckName(label, name);
    return {name, value.substr(equals + 1)};
}

// What a configuration needs, however it was given.
void CheckComplete(const ServeConfig& config, const std::string& listen, const std::string& key,
                   const std::string& package) {
    if (config.listen.empty() || (!config.sources.keyFile && config.sources.keyFiles.empty()) ||
        config.sources.packages.empty())
        throw Invalid("serve needs " + listen + ", " + key + " and at least one " + package);
    std::set<std::string> seen;
    for (const Endpoint& endpoint : config.listen)
        if (!seen.insert(endpoint.Text()).second) throw Invalid(listen + ": " + endpoint.Text() + " is given twice");
    if (config.admin && seen.count(config.admin->Text()) != 0 && config.admin->port != 0)
        throw Invalid("the admin listener's address is also a download listener's");
}

unsigned DefaultThreads() { return std::max(1u, std::thread::hardware_concurrency()); }

// --- options ---

long Number(const Arguments& args, const NumberRule& rule, long fallback) {
    if (!args.Has(rule.option)) return fallback;
    const std::string text = args.Get(rule.option);
    const std::string label = std::string("--") + rule.option;
    if (text.size() > 9 || !AllDigits(text)) throw Invalid(label + " takes a whole number");
    return InRange(label, std::stol(text), rule);
}

void AddAssignments(const Arguments& args, const char* option, std::map<std::string, std::string>& into) {
    const std::string label = std::string("--") + option;
    for (const std::string& value : args.All(option)) {
        auto [name, path] = Assignment(label, value);
        if (!into.emplace(name, path).second) throw Invalid(label + ": a name is given twice");
    }
}

ServeConfig FromOptions(const Arguments& args) {
    if (!args.positional.empty()) throw Invalid("serve takes no file names but through its options");
    ServeConfig config;
    for (const std::string& text : args.All("listen")) config.listen.push_back(ParseEndpoint("--listen", text));
    if (args.Has("admin-listen")) config.admin = ParseEndpoint("--admin-listen", args.Get("admin-listen"));
    config.threads = static_cast<unsigned>(Number(args, kThreads, DefaultThreads()));
    config.timeout = std::chrono::seconds(Number(args, kTimeout, 30));
    config.drainTimeout = std::chrono::seconds(Number(args, kDrainTimeout, 30));
    config.sources.maxAge = Number(args, kMaxAge, 86400);
    // Every name is checked before the first file is read.
    if (args.Has("hmac-key-file")) config.sources.keyFile = args.Get("hmac-key-file");
    AddAssignments(args, "hmac-key", config.sources.keyFiles);
    AddAssignments(args, "package", config.sources.packages);
    if (args.Has("layout")) {
        const std::optional<DataLayout> layout = LayoutNamed(args.Get("layout"));
        if (!layout) throw Invalid("--layout is appended or attribute");
        for (const auto& [name, path] : config.sources.packages) config.sources.layouts[name] = *layout;
    }
    AddAssignments(args, "picture", config.sources.pictures);
    AddAssignments(args, "icon", config.sources.icons);
    if (args.Has("access-log")) {
        config.logs.accessLog = args.Get("access-log");
        if (config.logs.accessLog.empty()) throw Invalid("--access-log takes a file or -");
    }
    config.logs.logParams = args.Has("log-params");
    for (const std::string& text : args.All("trusted-proxy"))
        config.logs.trustedProxies.push_back(ParseNetwork("--trusted-proxy", text));
    CheckComplete(config, "--listen", "--hmac-key-file or --hmac-key", "--package");
    return config;
}

// --- configuration file ---

const Json& Member(const Json& object, const char* name) {
    static const Json kNull;
    const auto found = object.find(name);
    return found == object.end() ? kNull : *found;
}

std::string Text(const Json& value, const std::string& label) {
    if (!value.is_string()) throw Invalid(label + " is a string");
    return value.get<std::string>();
}

long WholeNumber(const Json& value, const NumberRule& rule, long fallback) {
    if (value.is_null()) return fallback;
    if (!value.is_number_integer()) throw Invalid(std::string(rule.member) + " is a whole number");
    return InRange(rule.member, value.get<std::int64_t>(), rule);
}

std::string PathFrom(const std::filesystem::path& folder, const std::string& path) {
    if (path.empty()) throw Invalid("a path is empty");
    const std::filesystem::path given(path);
    return given.is_absolute() ? path : (folder / given).lexically_normal().string();
}

void Names(const Json& value, const char* member, const std::filesystem::path& folder,
           std::map<std::string, std::string>& into) {
    if (value.is_null()) return;
    if (!value.is_object()) throw Invalid(std::string(member) + " is an object of names to paths");
    for (const auto& [name, path] : value.items()) {
        const std::string label = std::string(member) + "." + name;
        CheckName(member, name);
        into.emplace(name, PathFrom(folder, Text(path, label)));
    }
}

DataLayout LayoutFrom(const Json& value, const std::string& label) {
    const std::optional<DataLayout> layout = LayoutNamed(Text(value, label));
    if (!layout) throw Invalid(label + " is \"appended\" or \"attribute\"");
    return *layout;
}

// The packages: each name to a path, or to an object with path and layout;
// the top-level layout for those that name none.
void Packages(const Json& json, const std::filesystem::path& folder, CatalogSources& sources) {
    const Json& packages = Member(json, "packages");
    const Json& top = Member(json, "layout");
    const DataLayout fallback = top.is_null() ? DataLayout::kAppended : LayoutFrom(top, "layout");
    if (packages.is_null()) return;
    if (!packages.is_object()) throw Invalid("packages is an object of names to paths");
    for (const auto& [name, value] : packages.items()) {
        const std::string label = "packages." + name;
        CheckName("packages", name);
        DataLayout layout = fallback;
        std::string path;
        if (value.is_object()) {
            for (const auto& [member, inner] : value.items())
                if (member != "path" && member != "layout") throw Invalid("unknown member " + label + "." + member);
            path = Text(Member(value, "path"), label + ".path");
            if (const Json& own = Member(value, "layout"); !own.is_null()) layout = LayoutFrom(own, label + ".layout");
        } else {
            path = Text(value, label);
        }
        sources.packages.emplace(name, PathFrom(folder, path));
        if (layout != DataLayout::kAppended) sources.layouts[name] = layout;
    }
}

// How deep objects and arrays of a configuration nest at most.
constexpr int kMaxDepth = 16;

// Parses a configuration. JSON leaves two members of the same name to the
// parser, which keeps the last: a configuration that gives a setting, a key or
// a package twice says two things, and is refused (Invalid) naming the member
// ("hmacKeys.2025a"). Objects and arrays nest at most kMaxDepth deep (the
// configuration needs 2): deeper is refused (Invalid) before it costs memory.
// Raises Json::exception for text that is no JSON.
Json ParseWithoutRepeats(std::istream& in) {
    struct Object {
        std::string path;  // the member the object is the value of: "" at the top
        std::set<std::string> members;
    };
    std::vector<Object> open;
    std::string key;  // the last member named
    return Json::parse(in, [&open, &key](int depth, Json::parse_event_t event, Json& parsed) {
        switch (event) {
        case Json::parse_event_t::array_start:
            if (depth >= kMaxDepth) throw Invalid("objects and arrays nest deeper than " + std::to_string(kMaxDepth));
            break;
        case Json::parse_event_t::object_start:
            if (depth >= kMaxDepth) throw Invalid("objects and arrays nest deeper than " + std::to_string(kMaxDepth));
            open.push_back({open.empty() ? "" : open.back().path.empty() ? key : open.back().path + "." + key, {}});
            break;
        case Json::parse_event_t::key:
            key = parsed.get<std::string>();
            if (!open.back().members.insert(key).second)
                throw Invalid((open.back().path.empty() ? key : open.back().path + "." + key) + " is given twice");
            break;
        case Json::parse_event_t::object_end:
            open.pop_back();
            break;
        default:
            break;
        }
        return true;
    });
}

}  // namespace

const std::set<std::string>& ConfigMembers() {
    static const std::set<std::string> members = {"listen",   "adminListen", "hmacKeyFile", "hmacKeys",
                                                  "packages", "pictures",    "icons",       "maxAge",
                                                  "threads",  "timeout",     "drainTimeout", "accessLog",
                                                  "logParams", "trustedProxies", "layout"};
    return members;
}

namespace {

ServeConfig FromJson(const Json& json, const std::filesystem::path& folder) {
    if (!json.is_object()) throw Invalid("the configuration is a JSON object");
    const std::set<std::string>& members = ConfigMembers();
    for (const auto& [name, value] : json.items())
        if (members.count(name) == 0) throw Invalid("unknown member " + name);

    ServeConfig config;
    const Json& listen = Member(json, "listen");
    if (listen.is_string()) {
        config.listen.push_back(ParseEndpoint("listen", listen.get<std::string>()));
    } else if (listen.is_array()) {
        for (const Json& item : listen) config.listen.push_back(ParseEndpoint("listen", Text(item, "listen")));
    } else if (!listen.is_null()) {
        throw Invalid("listen is a string or a list of strings");
    }
    if (const Json& admin = Member(json, "adminListen"); !admin.is_null())
        config.admin = ParseEndpoint("adminListen", Text(admin, "adminListen"));
    config.threads = static_cast<unsigned>(WholeNumber(Member(json, "threads"), kThreads, DefaultThreads()));
    config.timeout = std::chrono::seconds(WholeNumber(Member(json, "timeout"), kTimeout, 30));
    config.drainTimeout = std::chrono::seconds(WholeNumber(Member(json, "drainTimeout"), kDrainTimeout, 30));
    config.sources.maxAge = WholeNumber(Member(json, "maxAge"), kMaxAge, 86400);
    if (const Json& key = Member(json, "hmacKeyFile"); !key.is_null())
        config.sources.keyFile = PathFrom(folder, Text(key, "hmacKeyFile"));
    Names(Member(json, "hmacKeys"), "hmacKeys", folder, config.sources.keyFiles);
    Packages(json, folder, config.sources);
    Names(Member(json, "pictures"), "pictures", folder, config.sources.pictures);
    Names(Member(json, "icons"), "icons", folder, config.sources.icons);
    if (const Json& log = Member(json, "accessLog"); !log.is_null()) {
        const std::string path = Text(log, "accessLog");
        config.logs.accessLog = path == "-" ? path : PathFrom(folder, path);
    }
    if (const Json& params = Member(json, "logParams"); !params.is_null()) {
        if (!params.is_boolean()) throw Invalid("logParams is true or false");
        config.logs.logParams = params.get<bool>();
    }
    if (const Json& proxies = Member(json, "trustedProxies"); !proxies.is_null()) {
        if (!proxies.is_array()) throw Invalid("trustedProxies is a list of strings");
        for (const Json& item : proxies)
            config.logs.trustedProxies.push_back(ParseNetwork("trustedProxies", Text(item, "trustedProxies")));
    }
    CheckComplete(config, "listen", "hmacKeyFile or hmacKeys", "packages");
    return config;
}

}  // namespace

std::string Endpoint::Text() const {
    const bool v6 = address.find(':') != std::string::npos;
    return (v6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

bool Network::Contains(bool addressV6, const std::uint8_t* address) const {
    if (addressV6 != v6) return false;
    int left = prefix;
    for (std::size_t i = 0; left > 0; ++i, left -= 8) {
        const std::uint8_t mask = left >= 8 ? 0xFF : static_cast<std::uint8_t>(0xFF << (8 - left));
        if ((address[i] & mask) != (bytes[i] & mask)) return false;
    }
    return true;
}

std::vector<OptionDef> ServeOptions() {
    return {
        {"help", 0, false, false, "Prints this help and exits."},
        {"config", 0, true, false, "Takes every setting from the JSON file FILE; no other option goes with it."},
        {"listen", 0, true, true,
         "An address to serve on: a literal IPv4 address or a bracketed IPv6 one, and a port (0 takes a free one)."},
        {"admin-listen", 0, true, false, "An address, as --listen takes it, for /healthz and /metrics."},
        {"hmac-key-file", 0, true, false,
         "The key of links without kid: the file's bytes less one trailing newline."},
        {"hmac-key", 0, true, true,
         "The key of links whose kid is ID: the bytes of FILE less one trailing newline."},
        {"package", 0, true, true, "Serves the signed package SIGNED.exe as /NAME."},
        {"picture", 0, true, true, "A picture that links may name by ID: the bytes of FILE."},
        {"icon", 0, true, true, "An icon that links may name by ID: the bytes of FILE."},
        {"max-age", 0, true, false, "How many seconds after its ts a link is good (default 86400)."},
        {"threads", 0, true, false, "How many threads serve (default: one per core)."},
        {"timeout", 0, true, false,
         "How many seconds a client may leave a request or a download without progress (default 30)."},
        {"drain-timeout", 0, true, false,
         "How many seconds downloads may go on after SIGTERM or SIGINT (default 30; a second signal stops at "
         "once)."},
        {"access-log", 0, true, false, "Writes one JSON line per response to FILE (- for standard output)."},
        {"log-params", 0, false, false, "Adds each download's parameters to its access log line."},
        {"trusted-proxy", 0, true, true,
         "A network (address/bits) of proxies whose X-Forwarded-For header names the client."},
        {"layout", 0, true, false,
         "Where every download carries its data: appended (the default) or attribute, as qpk stamp --layout."}};
}

ServeConfig ConfigFromArguments(const Arguments& args) {
    if (args.Has("config")) {
        for (const auto& [name, value] : args.values)
            if (name != "config") throw UsageError("--config holds every setting: give no other option with it");
        if (!args.positional.empty()) throw UsageError("serve takes no file names but through its options");
        return ConfigFromFile(args.Get("config"));
    }
    try {
        return FromOptions(args);
    } catch (const Invalid& invalid) {
        throw UsageError(invalid.what());
    }
}

ServeConfig ConfigFromFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw SystemFailure("cannot read the configuration", path);
    Json json;
    try {
        json = ParseWithoutRepeats(in);
    } catch (const Json::exception& error) {
        throw std::runtime_error("the configuration " + path + " is not JSON: " + error.what());
    } catch (const Invalid& invalid) {
        throw std::runtime_error("the configuration " + path + ": " + invalid.what());
    }
    try {
        const std::filesystem::path absolute = std::filesystem::absolute(path);
        ServeConfig config = FromJson(json, absolute.parent_path());
        // A reload reads the same file, wherever the process's folder is then.
        config.file = absolute.string();
        return config;
    } catch (const Invalid& invalid) {
        throw std::runtime_error("the configuration " + path + ": " + invalid.what());
    }
}

}  // namespace qpk::serve
