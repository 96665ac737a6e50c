// qpk serve as an operator runs it: links minted by qpk link, keys with IDs,
// the configuration file, reloads, files changed under the server, the access
// log, the admin listener's health and metrics, several listeners, the stop,
// and slow clients of large packages.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <map>
#include <utility>

#include "ServeHarness.h"

using namespace serve_test;

namespace {

using Json = nlohmann::ordered_json;

// True once the file holds text, within timeout.
bool WaitFor(const fs::path& file, const std::string& text, std::chrono::milliseconds timeout = 20s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    do {
        if (AsText(ReadFile(file)).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < end);
    return false;
}

// How often text occurs in the file.
std::size_t Occurrences(const fs::path& file, const std::string& text) {
    const std::string all = AsText(ReadFile(file));
    std::size_t count = 0;
    for (std::size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++count;
    return count;
}

// The access log's lines, parsed.
std::vector<Json> LogLines(const fs::path& file) {
    std::vector<Json> lines;
    std::istringstream text(AsText(ReadFile(file)));
    for (std::string line; std::getline(text, line);) lines.push_back(Json::parse(line));
    return lines;
}

// A metric's value in a /metrics text, -1 when it is not there.
double MetricValue(const std::string& text, const std::string& series) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(series + " ", 0) == 0) return std::stod(line.substr(series.size() + 1));
    return -1;
}

// A download begun and left stalled: the client reads its first bytes and
// then nothing, through a small receive buffer.
struct StalledDownload {
    qpk::Descriptor fd;
    std::string received;

    StalledDownload(unsigned short port, const std::string& target, std::size_t first = 65536) {
        fd = Connect(port, 4096);
        SendAll(fd.Get(), "GET " + target + " HTTP/1.1\r\nHost: a\r\n\r\n");
        received = ReceiveAll(fd.Get(), 5s, first);
    }
    // Reads the rest until the server closes or the response is complete.
    std::string Rest(std::chrono::milliseconds timeout = 30s) {
        const std::size_t headEnd = received.find("\r\n\r\n");
        const std::size_t lengthAt = received.find("Content-Length: ");
        if (headEnd == std::string::npos || lengthAt == std::string::npos) return received;
        const std::size_t total = headEnd + 4 + std::stoull(received.substr(lengthAt + 16));
        received += ReceiveAll(fd.Get(), timeout, total - received.size());
        return received;
    }
};

class Operate : public Serve {
protected:
    // A configuration file in the test's folder.
    static fs::path WriteConfig(const std::string& name, const Json& config) {
        WriteText(folder / name, config.dump(2));
        return folder / name;
    }
    static std::unique_ptr<ServerProcess> StartWith(const fs::path& config, std::size_t listeners, const fs::path& log) {
        return std::make_unique<ServerProcess>(std::vector<std::string>{"--config", config.string()}, log, listeners);
    }
    // A server with an admin listener logging to log, each path taken once
    // while descriptors are plenty (the sanitizers' checks of a type seen for
    // the first time need a pipe), then allowed 6 descriptors more than it holds.
    static void StartWithFewDescriptors(const fs::path& log, std::unique_ptr<ServerProcess>& server) {
        fs::remove(log);
        server = std::make_unique<ServerProcess>(Arguments({"--admin-listen", "127.0.0.1:0"}), log);
        ASSERT_EQ(Get(server->AdminPort(), "/healthz").status, 200);
        Get(server->AdminPort(), "/metrics");
        ASSERT_EQ(Get(server->Port(), Link().Target()).status, 200);
        const std::size_t open = server->OpenDescriptors();
        const rlimit few = {open + 6, open + 6};
        ASSERT_EQ(prlimit(server->Pid(), RLIMIT_NOFILE, &few, nullptr), 0);
    }
};

// qpk link mints what the server takes: each link fetches the bytes qpk stamp
// writes for its parameters, picture and icon.
TEST_F(Operate, LinksMintedByQpkLink) {
    WriteText(folder / "k2", "second-key\n");
    auto server = Start({"--hmac-key", "k2=" + Path("k2")});
    WriteText(folder / "link-params.json", "{\"ResellerId\":\"42\"}");
    const Bytes params = ReadFile(folder / "link-params.json");
    const Bytes text = {'a', ' ', 'b'};
    const struct {
        const char* name;
        std::vector<std::string> args;
        Bytes params;
        bool picture, icon;
    } cases[] = {
        {"NoParams", {}, {}, false, false},
        {"ParamsFile", {"--params", Path("link-params.json")}, params, false, false},
        {"ParamsText", {"--params-text", "a b"}, text, false, false},
        {"Picture", {"--params", Path("link-params.json"), "--picture", "pic"}, params, true, false},
        {"PictureAndIcon", {"--picture", "pic", "--icon", "ico"}, {}, true, true},
        {"KeyWithId", {"--key-id", "k2", "--hmac-key-file", Path("k2"), "--icon", "ico"}, {}, false, true},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"link", "setup"};
        if (std::find(c.args.begin(), c.args.end(), "--hmac-key-file") == c.args.end())
            args.insert(args.end(), {"--hmac-key-file", Path("key")});
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::ostringstream out, err;
        ASSERT_EQ(qpk::RunQpk(args, out, err), 0) << c.name << ": " << err.str();
        std::string target = out.str();
        ASSERT_EQ(target.back(), '\n') << c.name;
        target.pop_back();
        const Reply reply = Get(server->Port(), target);
        ASSERT_EQ(reply.status, 200) << c.name << ": " << target;
        EXPECT_TRUE(reply.body == AsText(Stamped(c.params, c.picture, c.icon))) << c.name;
    }

    // --base makes a whole URL; --ts sets the time the window counts from.
    std::ostringstream out, err;
    ASSERT_EQ(qpk::RunQpk({"link", "setup", "--hmac-key-file", Path("key"), "--ts",
                           std::to_string(Now() - kMaxAge - 10), "--base", "https://downloads.example/"},
                          out, err),
              0);
    const std::string url = out.str();
    ASSERT_EQ(url.rfind("https://downloads.example/setup?params=&ts=", 0), 0u) << url;
    EXPECT_EQ(Get(server->Port(), url.substr(url.find("/setup"), url.size() - url.find("/setup") - 1)).status, 403);

    const struct {
        const char* name;
        std::vector<std::string> args;
        int status;
    } refused[] = {
        {"NoKey", {"link", "setup"}, 2},
        {"BadName", {"link", "a/b", "--hmac-key-file", Path("key")}, 2},
        {"BadId", {"link", "setup", "--hmac-key-file", Path("key"), "--picture", "p q"}, 2},
        {"BadTs", {"link", "setup", "--hmac-key-file", Path("key"), "--ts", "-1"}, 2},
        {"BothParams", {"link", "setup", "--hmac-key-file", Path("key"), "--params", "x", "--params-text", "y"}, 2},
        {"ParamsOver32KiB", {"link", "setup", "--hmac-key-file", Path("key"), "--params-text", std::string(32769, 'p')}, 1},
        {"NoKeyFile", {"link", "setup", "--hmac-key-file", Path("none")}, 1},
    };
    for (const auto& c : refused) {
        std::ostringstream o, e;
        EXPECT_EQ(qpk::RunQpk(c.args, o, e), c.status) << c.name << ": " << e.str();
        EXPECT_TRUE(o.str().empty()) << c.name;
    }
}

// Two keys with IDs from a configuration file (paths taken from its folder),
// then a reload that removes one: its links become 403, the other's stay good.
TEST_F(Operate, KeysRotateWithAReload) {
    fs::create_directories(folder / "keys");
    WriteText(folder / "keys/old", "old-key\n");
    WriteText(folder / "keys/new", "new-key\n");
    Json config = {{"listen", {"127.0.0.1:0"}},
                   {"adminListen", "127.0.0.1:0"},
                   {"hmacKeyFile", "key"},
                   {"hmacKeys", {{"old", "keys/old"}, {"new", "keys/new"}}},
                   {"packages", {{"setup", "signed.exe"}}},
                   {"maxAge", kMaxAge}};
    const fs::path file = WriteConfig("rotate.json", config);
    const fs::path log = folder / "rotate.log";
    auto server = StartWith(file, 2, log);
    auto link = [](const std::optional<std::string>& kid, const std::string& key) {
        Link l;
        l.kid = kid;
        l.key = key;
        return l.Target();
    };
    const struct {
        const char* name;
        std::optional<std::string> kid;
        std::string key;
        int before, after;
    } cases[] = {
        {"OldKey", "old", "old-key", 200, 403},
        {"NewKey", "new", "new-key", 200, 200},
        {"KeyWithoutId", std::nullopt, kKey, 200, 200},
        {"NewIdOldKey", "new", "old-key", 403, 403},
        {"NoIdNewKey", std::nullopt, "new-key", 403, 403},
    };
    for (const auto& c : cases) EXPECT_EQ(Get(server->Port(), link(c.kid, c.key)).status, c.before) << c.name;
    // Keys are logged by ID, never their bytes.
    EXPECT_TRUE(WaitFor(log, "key old"));
    EXPECT_EQ(Occurrences(log, "old-key"), 0u);

    config["hmacKeys"].erase("old");
    WriteConfig("rotate.json", config);
    server->Signal(SIGHUP);
    ASSERT_TRUE(WaitFor(log, "key old removed"));
    for (const auto& c : cases) EXPECT_EQ(Get(server->Port(), link(c.kid, c.key)).status, c.after) << c.name;
    const std::string metrics = Get(server->AdminPort(), "/metrics").body;
    EXPECT_EQ(MetricValue(metrics, "qpk_serve_reloads_total{result=\"success\"}"), 1);
    EXPECT_EQ(MetricValue(metrics, "qpk_serve_reloads_total{result=\"failure\"}"), 0);
}

// A reload that fails changes nothing: the server says why and serves as
// before. It reopens the access log all the same (a rotated log is let go).
TEST_F(Operate, AFailedReloadChangesNothing) {
    const fs::path access = folder / "failing-access.log";
    fs::remove(access);
    Json config = {{"listen", "127.0.0.1:0"},
                   {"accessLog", access.string()},
                   {"adminListen", "127.0.0.1:0"},
                   {"hmacKeyFile", Path("key")},
                   {"packages", {{"setup", Path("signed.exe")}}},
                   {"pictures", {{"pic", Path("picture.bmp")}}},
                   {"maxAge", kMaxAge}};
    const fs::path file = WriteConfig("failing.json", config);
    const fs::path log = folder / "failing.log";
    auto server = StartWith(file, 2, log);
    Link link;
    link.picture = "pic";
    const std::string expected = AsText(Stamped(link.params, true, false));
    ASSERT_TRUE(Get(server->Port(), link.Target()).body == expected);

    // A missing package (with a new key beside it), a file that is no JSON,
    // an unknown member: each leaves the keys, packages and pictures as they were.
    Json missing = config;
    missing["packages"]["more"] = Path("missing.exe");
    missing["hmacKeyFile"] = Path("no-key");
    Json unknown = config;
    unknown["listens"] = "x";
    const std::string texts[] = {missing.dump(), "{\"listen\":", unknown.dump()};
    for (std::size_t i = 0; i < std::size(texts); ++i) {
        WriteText(file, texts[i]);
        fs::remove(access.string() + ".1");
        if (fs::exists(access)) fs::rename(access, access.string() + ".1");
        server->Signal(SIGHUP);
        const std::string failed = "reload failed";
        const auto end = std::chrono::steady_clock::now() + 20s;
        while (Occurrences(log, failed) < i + 1 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(20ms);
        ASSERT_EQ(Occurrences(log, failed), i + 1) << i;
        const Reply reply = Get(server->Port(), link.Target());
        EXPECT_EQ(reply.status, 200) << i;
        EXPECT_TRUE(reply.body == expected) << i;
        EXPECT_TRUE(WaitFor(access, "\"status\":200", 5s)) << i << ": the log was not opened anew";
    }
    EXPECT_TRUE(WaitFor(log, "reload failed after") && WaitFor(log, Path("no-key")));
    const std::string metrics = Get(server->AdminPort(), "/metrics").body;
    EXPECT_EQ(MetricValue(metrics, "qpk_serve_reloads_total{result=\"failure\"}"), 3);
    EXPECT_EQ(MetricValue(metrics, "qpk_serve_reloads_total{result=\"success\"}"), 0);
}

// The documented deploy: a new file renamed over the old one, then SIGHUP.
// A download begun before finishes from the old file; the next gets the new.
TEST_F(Operate, ReplacedByRenameAndReload) {
    MakeSigned("v2.exe", 29);
    fs::copy_file(folder / "signed.exe", folder / "deployed.exe", fs::copy_options::overwrite_existing);
    const fs::path log = folder / "deploy.log";
    auto server = std::make_unique<ServerProcess>(
        std::vector<std::string>{"--listen", "127.0.0.1:0", "--hmac-key-file", Path("key"), "--package",
                                 "setup=" + Path("deployed.exe"), "--max-age", std::to_string(kMaxAge)},
        log);
    const Link link;
    const std::string before = AsText(StampedFrom(folder / "signed.exe", link.params));
    const std::string after = AsText(StampedFrom(folder / "v2.exe", link.params));
    ASSERT_NE(before, after);
    StalledDownload inFlight(server->Port(), link.Target());
    ASSERT_EQ(StatusOf(inFlight.received), 200);

    fs::copy_file(folder / "v2.exe", folder / "deployed.exe.new", fs::copy_options::overwrite_existing);
    fs::rename(folder / "deployed.exe.new", folder / "deployed.exe");
    server->Signal(SIGHUP);
    ASSERT_TRUE(WaitFor(log, "package setup changed"));
    const Reply fresh = Get(server->Port(), link.Target());
    EXPECT_EQ(fresh.status, 200);
    EXPECT_TRUE(fresh.body == after);
    EXPECT_TRUE(BodyOf(inFlight.Rest()) == before);
}

// The descriptors of a process whose link starts with prefix.
std::size_t DescriptorsTo(pid_t pid, const std::string& prefix) {
    std::size_t count = 0;
    std::error_code error;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end; !error && it != end;
         it.increment(error)) {
        std::error_code unreadable;
        const std::string target = fs::read_symlink(it->path(), unreadable).string();
        if (!unreadable && target.rfind(prefix, 0) == 0) ++count;
    }
    return count;
}

// Replaced again and again, a package is held once: each reload frees the
// copy it replaces (the one loaded at the start too) and the file it came
// from, when no download holds them.
TEST_F(Operate, OneCopyAfterReloads) {
    MakeSigned("v2.exe", 29);
    fs::copy_file(folder / "signed.exe", folder / "rolled.exe", fs::copy_options::overwrite_existing);
    const fs::path log = folder / "rolled.log";
    fs::remove(log);
    auto server = std::make_unique<ServerProcess>(
        std::vector<std::string>{"--listen", "127.0.0.1:0", "--hmac-key-file", Path("key"), "--package",
                                 "setup=" + Path("rolled.exe"), "--max-age", std::to_string(kMaxAge)},
        log);
    EXPECT_EQ(DescriptorsTo(server->Pid(), "/memfd:qpk-package"), 1u);
    for (int round = 1; round <= 3; ++round) {
        fs::copy_file(folder / (round % 2 == 1 ? "v2.exe" : "signed.exe"), folder / "rolled.exe.new",
                      fs::copy_options::overwrite_existing);
        fs::rename(folder / "rolled.exe.new", folder / "rolled.exe");
        server->Signal(SIGHUP);
        for (int i = 0; i < 1000 && Occurrences(log, "reloaded in") < static_cast<std::size_t>(round); ++i)
            std::this_thread::sleep_for(20ms);
        ASSERT_EQ(Occurrences(log, "package setup changed"), static_cast<std::size_t>(round));
        ASSERT_EQ(Get(server->Port(), Link().Target()).status, 200);
        std::size_t copies = 0, files = 0;
        for (int i = 0; i < 100; ++i) {
            copies = DescriptorsTo(server->Pid(), "/memfd:qpk-package");
            files = DescriptorsTo(server->Pid(), Path("rolled.exe"));
            if (copies == 1 && files == 1) break;
            std::this_thread::sleep_for(20ms);
        }
        EXPECT_EQ(copies, 1u) << "after reload " << round;
        EXPECT_EQ(files, 1u) << "after reload " << round << ": the replaced files are let go";
    }
}

// A file changed in place is never served as mixed bytes: what any download
// receives, cut or whole, is the package as it was loaded, even the bytes the
// server queued before the change; a download under way is cut, new requests
// get 503 and the log names the package, until a reload takes the new file.
TEST_F(Operate, FileChangedInPlace) {
    fs::copy_file(folder / "signed.exe", folder / "inplace.exe", fs::copy_options::overwrite_existing);
    const fs::path log = folder / "inplace.log";
    const fs::path access = folder / "inplace-access.log";
    fs::remove(access);
    auto server = std::make_unique<ServerProcess>(
        std::vector<std::string>{"--listen", "127.0.0.1:0", "--admin-listen", "127.0.0.1:0", "--hmac-key-file",
                                 Path("key"), "--package", "setup=" + Path("inplace.exe"), "--access-log",
                                 access.string(), "--max-age", std::to_string(kMaxAge)},
        log);
    const Link link;
    const std::string before = AsText(StampedFrom(folder / "inplace.exe", link.params));
    // One download stalled behind a small receive buffer; another whose whole
    // response the server has queued for a client that reads nothing yet.
    StalledDownload inFlight(server->Port(), link.Target());
    ASSERT_EQ(StatusOf(inFlight.received), 200);
    qpk::Descriptor queued = Connect(server->Port(), 16 << 20);
    SendAll(queued.Get(), "GET " + link.Target() + " HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    // Its whole response is in the kernel's hands once the server logs it so.
    ASSERT_TRUE(WaitFor(access, "\"complete\":true"));

    // Bytes in the middle of the installer, rewritten where they lie.
    {
        std::fstream file(folder / "inplace.exe", std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(2 << 20);
        file.write("changed in place", 16);
    }
    // Whatever arrives, cut or whole, is the package as it was loaded.
    const auto bodyOf = [](const std::string& response) {
        const std::size_t headEnd = response.find("\r\n\r\n");
        return headEnd == std::string::npos ? std::string() : response.substr(headEnd + 4);
    };
    const std::string cut = bodyOf(inFlight.Rest(20s));
    EXPECT_LT(cut.size(), before.size()) << "the download was not cut";
    EXPECT_TRUE(before.compare(0, cut.size(), cut) == 0) << "other bytes in the cut download";
    const std::string whole = ReceiveAll(queued.Get(), 20s, before.size() + 4096);
    ASSERT_EQ(StatusOf(whole), 200);
    EXPECT_TRUE(bodyOf(whole) == before) << "other bytes in the download queued before the change";

    for (int i = 0; i < 3; ++i) EXPECT_EQ(Get(server->Port(), link.Target()).status, 503) << i;
    EXPECT_TRUE(WaitFor(log, "the package setup (" + Path("inplace.exe") + ") changed under the server"));
    EXPECT_EQ(Occurrences(log, "changed under the server: it is answered with 503"), 1u);
    const std::string metrics = Get(server->AdminPort(), "/metrics").body;
    EXPECT_EQ(MetricValue(metrics, "qpk_serve_downloads_dropped_total{reason=\"changed\"}"), 1);
    EXPECT_EQ(MetricValue(metrics, "qpk_serve_requests_total{code=\"503\"}"), 3);

    server->Signal(SIGHUP);
    ASSERT_TRUE(WaitFor(log, "package setup changed"));
    const Reply fresh = Get(server->Port(), link.Target());
    EXPECT_EQ(fresh.status, 200);
    EXPECT_TRUE(fresh.body == AsText(StampedFrom(folder / "inplace.exe", link.params)));
    EXPECT_NE(fresh.body, before);
    ASSERT_TRUE(WaitFor(access, "\"status\":200,\"range\":null,\"bytes\":" + std::to_string(fresh.body.size())));
    const std::string lines = AsText(ReadFile(access));
    EXPECT_NE(lines.find("\"complete\":false"), std::string::npos);
}

// The access log: one JSON line per response with the members in order, for a
// completed and an aborted download, a range, a refusal; the client behind a
// trusted proxy; the parameters only when asked.
TEST_F(Operate, AccessLogLines) {
    const fs::path access = folder / "access.log";
    fs::remove(access);
    auto server = Start({"--access-log", access.string(), "--trusted-proxy", "127.0.0.0/8", "--log-params"});
    Link link;
    link.picture = "pic";
    const Reply whole = Get(server->Port(), link.Target(), {{"X-Forwarded-For", "198.51.100.7, 203.0.113.9"}});
    ASSERT_EQ(whole.status, 200);
    const Reply part = Get(server->Port(), link.Target(), {{"Range", "bytes=10-19"}});
    ASSERT_EQ(part.status, 206);
    Link bad = link;
    bad.key = "not the key";
    bad.kid = "k1";
    ASSERT_EQ(Get(server->Port(), bad.Target()).status, 403);
    {
        // Aborted: the client takes the first bytes and goes.
        StalledDownload aborted(server->Port(), link.Target(), 100000);
        ASSERT_EQ(StatusOf(aborted.received), 200);
    }
    ASSERT_TRUE(WaitFor(access, "\"complete\":false"));

    std::vector<Json> lines;
    std::istringstream text(AsText(ReadFile(access)));
    for (std::string line; std::getline(text, line);) lines.push_back(Json::parse(line));
    ASSERT_EQ(lines.size(), 4u);
    const std::vector<std::string> members = {"time", "client", "method", "package", "kid", "paramsBytes",
                                              "paramsSha256", "params", "picture", "icon", "status", "range",
                                              "bytes", "complete", "ms"};
    // RFC 3339 in UTC with milliseconds: every digit stands as d in the shape.
    auto rfc3339 = [](std::string text) {
        for (char& c : text) c = std::isdigit(static_cast<unsigned char>(c)) != 0 ? 'd' : c;
        return text == "dddd-dd-ddTdd:dd:dd.dddZ";
    };
    unsigned char digest[32];
    unsigned int size = 0;
    EVP_Digest(link.params.data(), link.params.size(), digest, &size, EVP_sha256(), nullptr);
    std::string sha;
    for (int i = 0; i < 8; ++i) sha += "0123456789abcdef"[digest[i] >> 4], sha += "0123456789abcdef"[digest[i] & 15];
    for (const Json& line : lines) {
        std::vector<std::string> names;
        for (const auto& [name, value] : line.items()) names.push_back(name);
        EXPECT_EQ(names, members) << line.dump();
        EXPECT_TRUE(rfc3339(line["time"].get<std::string>())) << line.dump();
        EXPECT_EQ(line["method"], "GET");
        EXPECT_EQ(line["package"], "setup");
        EXPECT_EQ(line["picture"], "pic");
        EXPECT_EQ(line["icon"], nullptr);
        EXPECT_EQ(line["paramsBytes"], link.params.size());
        EXPECT_EQ(line["paramsSha256"], sha);
        EXPECT_EQ(line["params"], Base64Url(link.params));
        EXPECT_TRUE(line["ms"].is_number());
    }
    // A line is written once its client took the response, which the server
    // may learn for one connection after it learned it for the next: the
    // lines are told apart by their status and whether they are complete.
    std::map<std::pair<int, bool>, Json> by;
    for (const Json& line : lines) by[{line["status"].get<int>(), line["complete"].get<bool>()}] = line;
    ASSERT_EQ(by.size(), 4u) << AsText(ReadFile(access));
    const Json& first = by[{200, true}];
    EXPECT_EQ(first["client"], "203.0.113.9");
    EXPECT_EQ(first["bytes"], whole.body.size());
    EXPECT_EQ(first["kid"], nullptr);
    const Json& ranged = by[{206, true}];
    EXPECT_EQ(ranged["client"], "127.0.0.1");
    EXPECT_EQ(ranged["range"], "10-19");
    EXPECT_EQ(ranged["bytes"], 10);
    EXPECT_EQ((by[{403, true}]["kid"]), "k1");
    const Json& cut = by[{200, false}];
    EXPECT_GT(cut["bytes"].get<std::uint64_t>(), 0u);
    EXPECT_LT(cut["bytes"].get<std::uint64_t>(), whole.body.size());

    // Behind a chain of proxies the client is the rightmost address that is
    // not a trusted proxy's; one that is no address leaves the peer.
    const struct {
        const char* forwarded;
        const char* client;
    } chains[] = {
        {"198.51.100.7, 203.0.113.9, 127.0.0.9", "203.0.113.9"},
        {"198.51.100.7,203.0.113.9 , 127.0.0.9,127.1.2.3", "203.0.113.9"},
        {"127.0.0.8, 127.0.0.9", "127.0.0.8"},
        {"198.51.100.7, not-an-address, 127.0.0.9", "127.0.0.1"},
    };
    for (const auto& chain : chains) {
        const std::size_t before = LogLines(access).size();
        ASSERT_EQ(Get(server->Port(), link.Target(), {{"X-Forwarded-For", chain.forwarded}}).status, 200);
        for (int i = 0; i < 250 && LogLines(access).size() == before; ++i) std::this_thread::sleep_for(20ms);
        EXPECT_EQ(LogLines(access).back()["client"], chain.client) << chain.forwarded;
    }

    // Without --log-params no parameters; without a trusted proxy the peer,
    // whatever X-Forwarded-For says; to standard output with "-".
    auto plain = Start({"--access-log", "-"});
    ASSERT_EQ(Get(plain->Port(), link.Target(), {{"X-Forwarded-For", "203.0.113.9"}}).status, 200);
    const std::string out = plain->Output(2s);
    const Json line = Json::parse(out.substr(0, out.find('\n')));
    EXPECT_EQ(line.count("params"), 0u) << out;
    EXPECT_EQ(line["client"], "127.0.0.1");
}

// /healthz says 200 while serving and 503 from the first SIGTERM on, while a
// download still finishes; /metrics counts what happened.
TEST_F(Operate, HealthAndMetrics) {
    auto server = Start({"--admin-listen", "127.0.0.1:0", "--drain-timeout", "20"});
    const unsigned short admin = server->AdminPort();
    ASSERT_NE(admin, 0);
    EXPECT_EQ(Get(admin, "/healthz").status, 200);
    EXPECT_EQ(Get(admin, "/healthz").body, "ok\n");
    EXPECT_EQ(Get(admin, "/other").status, 404);

    const Link good;
    Link bad;
    bad.key = "x";
    Link unknown;
    unknown.name = "other";
    Client client(server->Port());
    const Reply first = client.Request(http::verb::get, good.Target());
    ASSERT_EQ(first.status, 200);
    for (int i = 0; i < 2; ++i) client.Request(http::verb::head, good.Target());
    client.Request(http::verb::get, good.Target(), {{"Range", "bytes=0-9"}});
    client.Request(http::verb::get, bad.Target());
    client.Request(http::verb::get, unknown.Target());
    std::string metrics = Get(admin, "/metrics").body;
    const struct {
        const char* series;
        double value;
    } expected[] = {
        {"qpk_serve_requests_total{code=\"200\"}", 3},
        {"qpk_serve_requests_total{code=\"206\"}", 1},
        {"qpk_serve_requests_total{code=\"403\"}", 1},
        {"qpk_serve_requests_total{code=\"404\"}", 1},
        {"qpk_serve_requests_total{code=\"416\"}", 0},
        {"qpk_serve_connections_open", 1},
        {"qpk_serve_downloads_in_flight", 0},
        {"qpk_serve_downloads_dropped_total{reason=\"timeout\"}", 0},
        {"qpk_serve_request_planning_seconds_count", 6},
    };
    for (const auto& e : expected) EXPECT_EQ(MetricValue(metrics, e.series), e.value) << e.series << "\n" << metrics;
    EXPECT_GT(MetricValue(metrics, "qpk_serve_sent_bytes_total"), static_cast<double>(first.body.size()));

    StalledDownload download(server->Port(), good.Target());
    ASSERT_EQ(StatusOf(download.received), 200);
    EXPECT_EQ(MetricValue(Get(admin, "/metrics").body, "qpk_serve_downloads_in_flight"), 1);
    server->Signal(SIGTERM);
    bool draining = false;
    for (int i = 0; i < 200 && !draining; ++i) {
        draining = Get(admin, "/healthz").status == 503;
        if (!draining) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(draining);
    EXPECT_EQ(Get(admin, "/healthz").body, "draining\n");
    EXPECT_TRUE(BodyOf(download.Rest()) == AsText(DefaultStamp()));
    EXPECT_EQ(server->Wait(10s), std::optional<int>(0));
}

// A second SIGTERM or SIGINT during the stop closes everything at once.
TEST_F(Operate, SecondSignalStopsAtOnce) {
    for (int signal : {SIGTERM, SIGINT}) {
        auto server = Start({"--drain-timeout", "60"});
        StalledDownload stalled(server->Port(), Link().Target());
        ASSERT_EQ(StatusOf(stalled.received), 200);
        server->Signal(signal);
        EXPECT_EQ(server->Wait(1500ms), std::nullopt) << signal << ": the first signal waits for the download";
        const auto second = std::chrono::steady_clock::now();
        server->Signal(signal);
        EXPECT_EQ(server->Wait(5s), std::optional<int>(0)) << signal;
        EXPECT_LT(std::chrono::steady_clock::now() - second, 2s) << signal;
        EXPECT_TRUE(ClosedWithin(stalled.fd.Get(), 2s)) << signal;
    }
}

// IPv4 and IPv6 listeners at once, from a configuration file.
TEST_F(Operate, ListensOnIpv4AndIpv6) {
    const fs::path file = WriteConfig("both.json", {{"listen", {"127.0.0.1:0", "[::1]:0"}},
                                                    {"hmacKeyFile", Path("key")},
                                                    {"packages", {{"setup", Path("signed.exe")}}}});
    auto server = StartWith(file, 2, folder / "both.log");
    ASSERT_EQ(server->Ports().size(), 2u);
    const std::string target = Link().Target();
    const std::string expected = AsText(DefaultStamp());
    EXPECT_TRUE(Get(server->Ports()[0], target).body == expected);
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect({asio::ip::make_address("::1"), server->Ports()[1]});
    http::request<http::empty_body> request{http::verb::get, target, 11};
    request.set(http::field::host, "[::1]");
    http::write(socket, request);
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    http::read(socket, buffer, parser);
    EXPECT_EQ(parser.get().result_int(), 200u);
    EXPECT_TRUE(parser.get().body() == expected);
}

// Configuration files that are refused, each with one line naming what is wrong.
TEST_F(Operate, RefusesBadConfigurations) {
    const Json good = {{"listen", "127.0.0.1:0"}, {"hmacKeyFile", Path("key")}, {"packages", {{"setup", Path("signed.exe")}}}};
    auto with = [&good](const std::string& member, const Json& value) {
        Json config = good;
        if (value.is_null())
            config.erase(member);
        else
            config[member] = value;
        return config.dump();
    };
    const struct {
        const char* name;
        std::string text;
        const char* message;
    } cases[] = {
        {"NotJson", "{\"listen\": [", "is not JSON"},
        {"NotAnObject", "[1]", "a JSON object"},
        {"UnknownMember", with("listeners", "x"), "unknown member listeners"},
        {"NoListen", with("listen", nullptr), "needs listen"},
        {"BadListen", with("listen", Json::array({"localhost:80"})), "listen"},
        {"NoKey", with("hmacKeyFile", nullptr), "hmacKeyFile or hmacKeys"},
        {"BadPackageName", with("packages", {{"a/b", Path("signed.exe")}}), "packages"},
        {"PackageNotAPath", with("packages", {{"setup", 7}}), "packages.setup"},
        {"ThreadsOutOfRange", with("threads", 0), "threads is from 1 to 256"},
        {"TimeoutNotANumber", with("timeout", "30"), "timeout is a whole number"},
        {"LogParamsNotABool", with("logParams", "yes"), "logParams"},
        {"BadProxy", with("trustedProxies", {"10.0.0.0/33"}), "trustedProxies"},
        {"MissingPackage", with("packages", {{"setup", Path("missing.exe")}}), "missing.exe"},
        // 20,000 levels in 120 KB: refused at the 17th, at no cost growing with the depth.
        {"DeeplyNested", [] {
             std::string text = "{\"listen\":\"127.0.0.1:0\",\"hmacKeys\":";
             for (int i = 0; i < 20000; ++i) text += "{\"a\":";
             return text + std::string(20001, '}');
         }(), "nest deeper than 16"},
    };
    for (const auto& c : cases) {
        WriteText(folder / "bad.json", c.text);
        std::ostringstream out, err;
        EXPECT_EQ(qpk::RunQpk({"serve", "--config", Path("bad.json")}, out, err), 1) << c.name << ": " << err.str();
        const std::string message = err.str();
        EXPECT_NE(message.find(c.message), std::string::npos) << c.name << ": " << message;
        EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 1) << c.name << ": " << message;
    }
    std::ostringstream out, err;
    EXPECT_EQ(qpk::RunQpk({"serve", "--config", Path("bad.json"), "--listen", "127.0.0.1:0"}, out, err), 2);
}

// A client at 1 MB/s takes a package with a 20 MiB picture and a 20 MiB icon
// to its last byte under --timeout 3: every write that makes progress moves
// the deadline on, whether it sends the file or the blobs in memory.
TEST_F(Operate, SlowClientOfLargeBlobs) {
    std::mt19937 random(5);
    Bytes big(trailer::kMaxBlobSize);
    for (auto& b : big) b = static_cast<std::uint8_t>(random());
    WriteFile(folder / "big-picture.bmp", big);
    std::reverse(big.begin(), big.end());
    WriteFile(folder / "big-icon.ico", big);
    auto server = Start({"--timeout", "3", "--picture", "big=" + Path("big-picture.bmp"), "--icon",
                         "big=" + Path("big-icon.ico")});
    Link link;
    link.picture = "big";
    link.icon = "big";
    const std::string expected =
        AsText(StampedFrom(folder / "signed.exe", link.params, Path("big-picture.bmp"), Path("big-icon.ico")));

    const qpk::Descriptor fd = Connect(server->Port(), 65536);
    ASSERT_TRUE(SendAll(fd.Get(), "GET " + link.Target() + " HTTP/1.1\r\nHost: a\r\n\r\n"));
    // 100 kB every 100 ms.
    std::string received;
    std::vector<char> chunk(100000);
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    for (auto next = std::chrono::steady_clock::now(); std::chrono::steady_clock::now() < deadline;
         next += 100ms) {
        std::this_thread::sleep_until(next);
        std::size_t taken = 0;
        bool closed = false;
        while (taken < chunk.size()) {
            const ssize_t got = recv(fd.Get(), chunk.data(), chunk.size() - taken, MSG_DONTWAIT);
            if (got == 0) closed = true;
            if (got <= 0) break;
            received.append(chunk.data(), static_cast<std::size_t>(got));
            taken += static_cast<std::size_t>(got);
        }
        if (closed || BodyOf(received).size() >= expected.size()) break;
    }
    EXPECT_EQ(StatusOf(received), 200);
    EXPECT_EQ(BodyOf(received).size(), expected.size());
    EXPECT_TRUE(BodyOf(received) == expected);
}

// HEAD with a 20 MiB picture and icon takes no longer than twice a HEAD
// without them: the blobs are neither copied nor compared per request.
TEST_F(Operate, HeadTimeDoesNotGrowWithTheBlobs) {
    std::mt19937 random(6);
    Bytes big(trailer::kMaxBlobSize);
    for (auto& b : big) b = static_cast<std::uint8_t>(random());
    WriteFile(folder / "head-picture.bmp", big);
    WriteFile(folder / "head-icon.ico", big);
    auto server = Start({"--picture", "big=" + Path("head-picture.bmp"), "--icon", "big=" + Path("head-icon.ico")});
    Link small;
    Link large;
    large.picture = "big";
    large.icon = "big";
    Client client(server->Port());
    auto time = [&client](const std::string& target) {
        const auto begin = std::chrono::steady_clock::now();
        for (int i = 0; i < 200; ++i) EXPECT_EQ(client.Request(http::verb::head, target).status, 200);
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    };
    // Interleaved rounds, medians: the machine is shared.
    std::vector<double> without, with;
    for (int round = 0; round < 5; ++round) {
        without.push_back(time(small.Target()));
        with.push_back(time(large.Target()));
    }
    std::sort(without.begin(), without.end());
    std::sort(with.begin(), with.end());
    EXPECT_LT(with[2], 2 * without[2]) << "200 HEADs: " << with[2] << " s with the blobs, " << without[2] << " s without";
    RecordProperty("head_ratio", std::to_string(with[2] / without[2]));
}

}  // namespace

namespace {

// The line whose logged parameters are params, or null.
Json LineFor(const fs::path& file, const Bytes& params) {
    for (const Json& line : LogLines(file))
        if (line.value("params", "") == Base64Url(params)) return line;
    return nullptr;
}

// A client that reads a response through a small receive buffer at no more
// than rate bytes a second, until it has it whole, the server closes, or it
// has read stopAfter bytes (then it keeps the connection open and reads
// nothing more).
struct RateReader {
    std::string received;
    bool closed = false;
    std::chrono::steady_clock::time_point stopped, cut;

    void Run(unsigned short port, const std::string& target, std::size_t rate, std::size_t stopAfter = SIZE_MAX) {
        const qpk::Descriptor fd = Connect(port, 4096);
        if (!SendAll(fd.Get(), "GET " + target + " HTTP/1.1\r\nHost: a\r\n\r\n")) return;
        constexpr auto kTick = 50ms;
        const std::size_t perTick = std::max<std::size_t>(rate / 20, 1);
        std::vector<char> chunk(perTick);
        const auto end = std::chrono::steady_clock::now() + 90s;
        for (auto next = std::chrono::steady_clock::now(); std::chrono::steady_clock::now() < end; next += kTick) {
            std::this_thread::sleep_until(next);
            const std::size_t want = std::min(perTick, stopAfter - received.size());
            const ssize_t got = recv(fd.Get(), chunk.data(), want, MSG_DONTWAIT);
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                closed = true;
                return;
            }
            if (got > 0) received.append(chunk.data(), static_cast<std::size_t>(got));
            if (Whole()) return;
            if (received.size() >= stopAfter) {
                stopped = std::chrono::steady_clock::now();
                // Taking nothing more until the server gives up.
                closed = ClosedAfter(fd.Get(), 60s);
                cut = std::chrono::steady_clock::now();
                return;
            }
        }
    }

    bool Whole() const {
        const std::size_t headEnd = received.find("\r\n\r\n");
        const std::size_t lengthAt = received.find("Content-Length: ");
        return headEnd != std::string::npos && lengthAt != std::string::npos &&
               received.size() >= headEnd + 4 + std::stoull(received.substr(lengthAt + 16));
    }

    // Waits, reading nothing, until the connection is closed (POLLRDHUP) or timeout.
    static bool ClosedAfter(int fd, std::chrono::milliseconds timeout) {
        pollfd ready = {fd, POLLRDHUP, 0};
        return poll(&ready, 1, static_cast<int>(timeout.count())) > 0;
    }
};

// The most a socket's send queue may grow to (the kernel's default, 4 MiB, when it does not say).
std::size_t LargestSendQueue() {
    std::ifstream settings("/proc/sys/net/ipv4/tcp_wmem");
    std::size_t least = 0, initial = 0, most = 0;
    return settings >> least >> initial >> most ? most : std::size_t{4} << 20;
}

}  // namespace

// Readers at 8, 20 and 40 KiB/s through 4 KiB receive buffers take a package
// to its last byte under --timeout 2, and each line is written once its
// client took everything, not when the kernel was handed it. A reader at
// 100 KiB/s of a package larger than the kernel's send queue is not cut
// while the queue drains; one that stops reading is cut at the timeout and
// logged with what it took, whether the server had handed the kernel all of
// its response or still waits for room to write the rest.
TEST_F(Operate, SlowReadersAreNeverCut) {
    MakeSigned("small.exe", 41, "", 96 << 10);
    MakeSigned("large.exe", 42, "", 2 << 20);
    // A response the kernel cannot take whole: the server still waits for
    // room to write when its client stops.
    MakeSigned("huge.exe", 44, "", LargestSendQueue() + (2 << 20));
    const fs::path access = folder / "slow-access.log";
    fs::remove(access);
    auto server = Start({"--timeout", "2", "--access-log", access.string(), "--log-params", "--package",
                         "small=" + Path("small.exe"), "--package", "large=" + Path("large.exe"), "--package",
                         "huge=" + Path("huge.exe")});
    const struct {
        const char* package;
        std::size_t rate;
        std::size_t stopAfter;
    } readers[] = {
        {"small", 8 << 10, SIZE_MAX},
        {"small", 20 << 10, SIZE_MAX},
        {"small", 40 << 10, SIZE_MAX},
        {"large", 100 << 10, SIZE_MAX},
        {"small", 40 << 10, 20000},
        {"huge", 40 << 10, 8192},
    };
    constexpr std::size_t kCount = std::size(readers);
    constexpr std::size_t kStoppers = 2;
    std::vector<Link> links(kCount);
    std::vector<RateReader> clients(kCount);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < kCount; ++i) {
        links[i].name = readers[i].package;
        links[i].params = {'{', '"', 'r', '"', ':', static_cast<std::uint8_t>('0' + i), '}'};
        threads.emplace_back([&, i, target = links[i].Target()] {
            clients[i].Run(server->Port(), target, readers[i].rate, readers[i].stopAfter);
        });
    }
    // Halfway through, the slowest reader's line is not written yet.
    std::this_thread::sleep_for(5s);
    EXPECT_TRUE(LineFor(access, links[0].params).is_null()) << LineFor(access, links[0].params).dump();
    for (std::thread& thread : threads) thread.join();

    for (std::size_t i = 0; i + kStoppers < kCount; ++i) {
        const std::string expected = AsText(StampedFrom(folder / (links[i].name + ".exe"), links[i].params));
        EXPECT_TRUE(BodyOf(clients[i].received) == expected)
            << readers[i].rate << " B/s: got " << BodyOf(clients[i].received).size() << " of " << expected.size();
        ASSERT_TRUE(WaitFor(access, "\"params\":\"" + Base64Url(links[i].params) + "\""));
        const Json line = LineFor(access, links[i].params);
        EXPECT_EQ(line["complete"], true) << line.dump();
        EXPECT_EQ(line["bytes"], expected.size()) << line.dump();
    }

    // The readers that stopped: cut once they took nothing for the timeout,
    // not before and not long after (the server looks at most 0.4 s apart
    // under --timeout 2); logged with their bytes, give or take what their
    // buffers held.
    for (std::size_t i = kCount - kStoppers; i < kCount; ++i) {
        const RateReader& stopper = clients[i];
        ASSERT_TRUE(stopper.closed) << readers[i].package;
        EXPECT_GT(stopper.cut - stopper.stopped, 1500ms) << readers[i].package;
        EXPECT_LT(stopper.cut - stopper.stopped, 3200ms) << readers[i].package;
        ASSERT_TRUE(WaitFor(access, "\"params\":\"" + Base64Url(links[i].params) + "\""));
        const Json line = LineFor(access, links[i].params);
        EXPECT_EQ(line["complete"], false) << line.dump();
        const std::uint64_t got = BodyOf(stopper.received).size();
        EXPECT_GE(line["bytes"].get<std::uint64_t>(), got) << line.dump();
        EXPECT_LE(line["bytes"].get<std::uint64_t>(), got + 32768) << line.dump();
    }
}

// A client that reads 100,000 bytes of a 1 MiB package and closes is logged
// with about what it took, not what the kernel was handed.
TEST_F(Operate, LogsWhatTheClientTook) {
    MakeSigned("mebi.exe", 43, "", 1 << 20);
    const fs::path access = folder / "took-access.log";
    fs::remove(access);
    auto server = Start({"--access-log", access.string(), "--package", "mebi=" + Path("mebi.exe")});
    Link link;
    link.name = "mebi";
    {
        const qpk::Descriptor fd = Connect(server->Port(), 16384);
        ASSERT_TRUE(SendAll(fd.Get(), "GET " + link.Target() + " HTTP/1.1\r\nHost: a\r\n\r\n"));
        const std::string received = ReceiveAll(fd.Get(), 5s, 100000);
        ASSERT_EQ(received.size(), 100000u);
        // Give the server time to hand the kernel what it takes.
        std::this_thread::sleep_for(300ms);
    }
    ASSERT_TRUE(WaitFor(access, "\"complete\""));
    const std::vector<Json> lines = LogLines(access);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["complete"], false) << lines[0].dump();
    EXPECT_GE(lines[0]["bytes"].get<std::uint64_t>(), 99000u) << lines[0].dump();
    EXPECT_LE(lines[0]["bytes"].get<std::uint64_t>(), 100000u + 65536) << lines[0].dump();
}

namespace {

// HEAD requests on one kept-alive connection, each answered within a second.
int HeadRequests(unsigned short port, const std::string& target, int count) {
    const qpk::Descriptor fd = Connect(port);
    int answered = 0;
    for (int i = 0; i < count; ++i) {
        if (!SendAll(fd.Get(), "HEAD " + target + " HTTP/1.1\r\nHost: a\r\n\r\n")) break;
        if (StatusOf(ReceiveHead(fd.Get(), 1s)) != 200) break;
        ++answered;
    }
    return answered;
}

// Every line of text parsed as JSON; false when one is not.
bool AllJson(const std::string& text, std::size_t& lines) {
    lines = 0;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line); ++lines)
        if (!Json::accept(line)) return false;
    return text.empty() || text.back() == '\n';
}

}  // namespace

// An access log that nobody reads (a pipe) holds up neither downloads nor
// /healthz; its lines arrive whole once it is read again, also where two
// servers share the pipe and their writes wait on it together.
TEST_F(Operate, BlockedLogDoesNotStopServing) {
    const fs::path fifo = folder / "access.fifo";
    fs::remove(fifo);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const qpk::Descriptor reader(open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(reader.Valid());
    auto server = Start({"--access-log", fifo.string(), "--admin-listen", "127.0.0.1:0"});
    auto other = Start({"--access-log", fifo.string()});
    // Far more lines than the pipe holds.
    constexpr int kHeads = 1500;
    EXPECT_EQ(HeadRequests(server->Port(), Link().Target(), kHeads), kHeads);
    EXPECT_EQ(HeadRequests(other->Port(), Link().Target(), kHeads), kHeads);
    const Reply health = Get(server->AdminPort(), "/healthz");
    EXPECT_EQ(health.status, 200);
    const Reply download = Get(server->Port(), Link().Target());
    EXPECT_EQ(download.status, 200);
    EXPECT_TRUE(download.body == AsText(DefaultStamp()));

    // Read a page at a time, so that the writers waiting take turns.
    std::string text;
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (std::count(text.begin(), text.end(), '\n') < 2 * kHeads + 1 && std::chrono::steady_clock::now() < end) {
        char chunk[4096];
        const ssize_t got = read(reader.Get(), chunk, sizeof chunk);
        if (got > 0)
            text.append(chunk, static_cast<std::size_t>(got));
        else
            std::this_thread::sleep_for(10ms);
    }
    std::size_t lines = 0;
    EXPECT_TRUE(AllJson(text, lines));
    EXPECT_EQ(lines, static_cast<std::size_t>(2 * kHeads + 1));
}

// A log on a full file system (here: at the file size limit) loses lines,
// counted and told once, never a torn one; once there is room again it is
// written again, and says so.
TEST_F(Operate, FullLogLosesWholeLinesCounted) {
    const fs::path access = folder / "full-access.log";
    const fs::path log = folder / "full.log";
    fs::remove(access);
    fs::remove(log);
    auto server = std::make_unique<ServerProcess>(
        Arguments({"--access-log", access.string(), "--admin-listen", "127.0.0.1:0"}), log);
    // Set once it runs: its sealed copies count against the limit too.
    const rlimit small = {10000, RLIM_INFINITY};
    ASSERT_EQ(prlimit(server->Pid(), RLIMIT_FSIZE, &small, nullptr), 0);
    const std::string target = Link().Target();
    auto lost = [&server] {
        return MetricValue(Get(server->AdminPort(), "/metrics").body,
                           "qpk_serve_access_log_lost_total{reason=\"write\"}");
    };
    auto settled = [&](std::size_t expected, std::size_t& lines, double& dropped) {
        for (int i = 0; i < 500; ++i) {
            const bool whole = AllJson(AsText(ReadFile(access)), lines);
            dropped = lost();
            if (!whole) return false;
            if (lines + static_cast<std::size_t>(dropped) == expected) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    };
    constexpr int kHeads = 100;
    ASSERT_EQ(HeadRequests(server->Port(), target, kHeads), kHeads);
    std::size_t lines = 0;
    double dropped = 0;
    EXPECT_TRUE(settled(kHeads, lines, dropped)) << lines << " lines, " << dropped << " lost";
    EXPECT_GT(lines, 0u);
    EXPECT_GT(dropped, 0);
    EXPECT_EQ(Occurrences(log, "cannot write the access log"), 1u);

    // Room again.
    fs::resize_file(access, 0);
    ASSERT_EQ(HeadRequests(server->Port(), target, 10), 10);
    EXPECT_TRUE(settled(10 + static_cast<std::size_t>(dropped), lines, dropped)) << lines << " lines";
    EXPECT_EQ(lines, 10u);
    EXPECT_TRUE(WaitFor(log, "is written again, after"));
    EXPECT_EQ(Occurrences(log, "cannot write the access log"), 1u);
}

// Out of descriptors, a listener pauses accepting and says so, naming itself,
// once when it pauses and once when it resumes; /healthz answers 503 with the
// reason meanwhile, and the metrics count it.
TEST_F(Operate, OutOfDescriptors) {
    const fs::path log = folder / "descriptors.log";
    std::unique_ptr<ServerProcess> server;
    ASSERT_NO_FATAL_FAILURE(StartWithFewDescriptors(log, server));
    std::vector<qpk::Descriptor> clients;
    for (int i = 0; i < 20; ++i) clients.push_back(Connect(server->Port()));
    const std::string listener = "listener 127.0.0.1:" + std::to_string(server->Port()) + ": ";
    ASSERT_TRUE(WaitFor(log, listener, 10s));
    EXPECT_TRUE(WaitFor(log, "accepting pauses while connections end", 1s));

    const Reply health = Get(server->AdminPort(), "/healthz");
    EXPECT_EQ(health.status, 503);
    EXPECT_EQ(health.body, "out of file descriptors: accepting is paused\n");
    const std::string metrics = Get(server->AdminPort(), "/metrics").body;
    EXPECT_EQ(MetricValue(metrics, "qpk_serve_listeners_paused"), 1) << metrics;
    EXPECT_GE(MetricValue(metrics, "qpk_serve_accept_pauses_total"), 1) << metrics;

    // The connections still queued are taken as the others end: accepting
    // may pause again meanwhile, and resumes each time.
    clients.clear();
    EXPECT_TRUE(WaitFor(log, listener + "accepting again after", 10s));
    bool healthy = false;
    for (int i = 0; i < 500 && !healthy; ++i) {
        healthy = Get(server->AdminPort(), "/healthz").status == 200;
        if (!healthy) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(healthy);
    EXPECT_EQ(Occurrences(log, "accepting pauses"), Occurrences(log, "accepting again after"));
    EXPECT_EQ(Get(server->Port(), Link().Target()).status, 200);
}

TEST_F(Operate, OutOfDescriptorsWithNoneWaiting) {
    // The kernel wants a free descriptor before it looks for a waiting
    // client: the accept after the one that took the last descriptor fails
    // with nobody waiting. That is no pause; the pause comes with the next
    // client, and once the connections end the listener must see that it can
    // accept again without a new client coming to wake it.
    const fs::path log = folder / "none-waiting.log";
    std::unique_ptr<ServerProcess> server;
    ASSERT_NO_FATAL_FAILURE(StartWithFewDescriptors(log, server));
    const std::string pauses = "listener 127.0.0.1:" + std::to_string(server->Port()) + ": Too many open files";
    std::vector<qpk::Descriptor> clients;
    // One at a time, each taken before the next comes, so that none waits.
    for (int i = 0; i < 20 && Occurrences(log, pauses) == 0; ++i) {
        const std::size_t before = server->OpenDescriptors();
        clients.push_back(Connect(server->Port()));
        for (int j = 0; j < 200 && server->OpenDescriptors() <= before && Occurrences(log, pauses) == 0; ++j)
            std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(WaitFor(log, pauses, 2s));
    EXPECT_EQ(Get(server->AdminPort(), "/healthz").status, 503);

    clients.clear();
    bool healthy = false;
    for (int i = 0; i < 250 && !healthy; ++i) {
        healthy = Get(server->AdminPort(), "/healthz").status == 200;
        if (!healthy) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(healthy) << "still paused with descriptors free and no client waiting";
    EXPECT_EQ(Occurrences(log, "accepting pauses"), Occurrences(log, "accepting again after"));
    EXPECT_EQ(Get(server->Port(), Link().Target()).status, 200);
}
