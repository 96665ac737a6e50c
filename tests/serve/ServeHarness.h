#pragma once

// What the tests of qpk serve share: the real program as a child process on
// loopback, a package signed by osslsigncode, links signed as docs/format.md
// says, clients that read raw responses, and nginx on a configuration of its
// own. Every server binds a port chosen at run time.
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "Base64.h"
#include "Commands.h"
#include "Files.h"
#include "Http.h"
#include "LittleEndian.h"
#include "PackageTrailer.h"
#include "TestFiles.h"
#include "TestImage.h"

namespace serve_test {

using namespace qpk;

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

constexpr const char* kKey = "serve-test-key-7f3a";
constexpr int kMaxAge = 600;

inline Bytes ReadFile(const fs::path& path) { return test_files::ReadAll(path); }

inline void WriteFile(const fs::path& path, const Bytes& bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

inline void WriteText(const fs::path& path, const std::string& text) { WriteFile(path, Bytes(text.begin(), text.end())); }

inline int Shell(const std::string& command) {
    const int status = std::system((command + " >/dev/null 2>&1").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::string Quote(const fs::path& path) { return "'" + path.string() + "'"; }

inline std::string AsText(const Bytes& bytes) { return test_files::AsString(bytes); }

inline std::int64_t Now() { return static_cast<std::int64_t>(std::time(nullptr)); }

inline std::string HmacHex(const std::string& key, const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(text.data()),
         text.size(), digest, &size);
    std::string hex;
    const char* digits = "0123456789abcdef";
    for (unsigned int i = 0; i < size; ++i) {
        hex += digits[digest[i] >> 4];
        hex += digits[digest[i] & 0xF];
    }
    return hex;
}

inline std::string Base64Url(const Bytes& bytes) {
    std::string text = Base64Encode(bytes);
    std::replace(text.begin(), text.end(), '+', '-');
    std::replace(text.begin(), text.end(), '/', '_');
    return text;
}

// A download link, signed as docs/format.md says: HMAC-SHA256 of the name, the
// parameters, the time, the picture ID and the icon ID, each followed by a
// line feed. extra is appended to the query as it stands.
struct Link {
    std::string name = "setup";
    Bytes params = {'{', '"', 'k', '"', ':', '1', '}'};
    std::int64_t ts = Now();
    std::string key = kKey;
    std::optional<std::string> picture;
    std::optional<std::string> icon;
    std::optional<std::string> kid;
    std::string extra;

    std::string Sig() const {
        return HmacHex(key, name + "\n" + Base64Url(params) + "\n" + std::to_string(ts) + "\n" + picture.value_or("") +
                                "\n" + icon.value_or("") + "\n");
    }
    std::string Target() const {
        std::string target = "/" + name + "?params=" + Base64Url(params) + "&ts=" + std::to_string(ts) + "&sig=" + Sig();
        if (picture) target += "&picture=" + *picture;
        if (icon) target += "&icon=" + *icon;
        if (kid) target += "&kid=" + *kid;
        return target + extra;
    }
};

// text with every from replaced by to.
inline std::string Replaced(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// qpk serve as a child process, its messages in a file.
class ServerProcess {
public:
    // listeners: how many listening lines to wait for; 0 counts the options.
    ServerProcess(const std::vector<std::string>& args, const fs::path& log, std::size_t listeners = 0) {
        int out[2];
        if (pipe(out) != 0) throw std::runtime_error("pipe failed");
        std::vector<std::string> storage = {QPK_TOOL, "serve"};
        storage.insert(storage.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& arg : storage) argv.push_back(arg.data());
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            // The server goes with the test, however the test ends.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            dup2(out[1], 1);
            const int err = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            dup2(err, 2);
            close(out[0]);
            close(out[1]);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(out[1]);
        reader_ = qpk::Descriptor(out[0]);
        // One line for each --listen (and for --admin-listen), or for each
        // address the configuration file lists when told.
        std::size_t expected = listeners;
        if (expected == 0)
            for (const std::string& arg : args) expected += arg == "--listen" || arg == "--admin-listen" ? 1 : 0;
        std::string text;
        const auto end = std::chrono::steady_clock::now() + 30s;
        while (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) < expected &&
               std::chrono::steady_clock::now() < end) {
            pollfd ready = {reader_.Get(), POLLIN, 0};
            if (poll(&ready, 1, 100) <= 0) continue;
            char chunk[256];
            const ssize_t got = read(reader_.Get(), chunk, sizeof chunk);
            if (got <= 0) break;
            text.append(chunk, static_cast<std::size_t>(got));
        }
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
            const std::size_t colon = line.rfind(':');
            if (line.rfind("qpk serve: listening on ", 0) == 0 && colon != std::string::npos)
                ports_.push_back(static_cast<unsigned short>(std::stoi(line.substr(colon + 1))));
            else if (line.rfind("qpk serve: admin listening on ", 0) == 0 && colon != std::string::npos)
                admin_ = static_cast<unsigned short>(std::stoi(line.substr(colon + 1)));
        }
        if (ports_.empty()) {
            Kill();
            std::ifstream messages(log);
            throw std::runtime_error("qpk serve did not start: " + text + " " +
                                     std::string(std::istreambuf_iterator<char>(messages), {}));
        }
    }
    ~ServerProcess() { Kill(); }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // The first download listener's port, and each one's.
    unsigned short Port() const { return ports_.front(); }
    const std::vector<unsigned short>& Ports() const { return ports_; }
    unsigned short AdminPort() const { return admin_; }
    pid_t Pid() const { return pid_; }
    // Standard output after the listening lines (the access log with "-").
    std::string Output(std::chrono::milliseconds timeout) {
        std::string text;
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            pollfd ready = {reader_.Get(), POLLIN, 0};
            if (poll(&ready, 1, 50) <= 0) continue;
            char chunk[4096];
            const ssize_t got = read(reader_.Get(), chunk, sizeof chunk);
            if (got <= 0) break;
            text.append(chunk, static_cast<std::size_t>(got));
        }
        return text;
    }
    void Signal(int number) const { kill(pid_, number); }
    bool Running() const { return pid_ > 0 && kill(pid_, 0) == 0 && !exited_; }

    // The exit status when the process ends within timeout.
    std::optional<int> Wait(std::chrono::milliseconds timeout) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        do {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = true;
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(10ms);
        } while (std::chrono::steady_clock::now() < end);
        return std::nullopt;
    }

    // How many descriptors the process has open.
    std::size_t OpenDescriptors() const {
        std::error_code error;
        std::size_t count = 0;
        for (fs::directory_iterator it("/proc/" + std::to_string(pid_) + "/fd", error), end; !error && it != end;
             it.increment(error))
            ++count;
        return count;
    }

    // The peak resident memory so far, in KiB.
    long PeakKiB() const {
        std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
        return -1;
    }

private:
    void Kill() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    pid_t pid_ = -1;
    bool exited_ = false;
    qpk::Descriptor reader_;
    std::vector<unsigned short> ports_;
    unsigned short admin_ = 0;
};

// Unix seconds as an HTTP date.
inline std::string FormatDate(std::int64_t seconds) {
    const auto time = static_cast<std::time_t>(seconds);
    std::tm parts = {};
    gmtime_r(&time, &parts);
    char text[64];
    return std::string(text, std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts));
}

// An HTTP date as Unix seconds, -1 when it is none.
inline std::int64_t ParseDate(const std::string& text) {
    std::tm parts = {};
    const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &parts);
    return end != nullptr && *end == '\0' ? static_cast<std::int64_t>(timegm(&parts)) : -1;
}

// The nginx configuration the operator's guide (docs/operating.md) shows in
// the block whose first line is title, with each of replacements' keys
// replaced by its value (the guide's addresses and paths by those of the test).
inline std::string GuideNginx(const std::string& title, const std::map<std::string, std::string>& replacements) {
    std::ifstream guide(std::string(QPK_SOURCE_DIR) + "/docs/operating.md");
    std::string line, block;
    bool inside = false, found = false;
    while (std::getline(guide, line)) {
        if (!inside && line == "```nginx") {
            inside = true;
            block.clear();
            continue;
        }
        if (inside && line == "```") {
            inside = false;
            if (block.rfind(title + "\n", 0) == 0) {
                found = true;
                break;
            }
            continue;
        }
        if (inside) block += line + "\n";
    }
    if (!found) throw std::runtime_error("docs/operating.md has no nginx block " + title);
    for (const auto& [from, to] : replacements) block = Replaced(block, from, to);
    return block;
}

// A port nothing listens on just now.
inline unsigned short FreePort() {
    const qpk::Descriptor fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t size = sizeof address;
    getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&address), &size);
    return ntohs(address.sin_port);
}

// nginx in the foreground on a configuration of its own, stopped with the test.
class Nginx {
public:
    Nginx(const fs::path& prefix, const std::string& http) {
        fs::create_directories(prefix / "logs");
        std::ofstream(prefix / "nginx.conf")
            << "daemon off;\nworker_processes 1;\npid " << (prefix / "nginx.pid").string() << ";\nerror_log "
            << (prefix / "logs/error.log").string() << ";\nevents { worker_connections 256; }\nhttp {\n"
            << "access_log off;\n"
            << "client_body_temp_path " << (prefix / "body").string() << ";\nproxy_temp_path "
            << (prefix / "proxy").string() << ";\nfastcgi_temp_path " << (prefix / "fastcgi").string()
            << ";\nuwsgi_temp_path " << (prefix / "uwsgi").string() << ";\nscgi_temp_path "
            << (prefix / "scgi").string() << ";\n"
            << http << "}\n";
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            const int log = open((prefix / "logs/stderr.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            dup2(log, 1);
            dup2(log, 2);
            execlp("nginx", "nginx", "-p", prefix.c_str(), "-c", (prefix / "nginx.conf").c_str(), nullptr);
            _exit(127);
        }
    }
    ~Nginx() {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    Nginx(const Nginx&) = delete;
    Nginx& operator=(const Nginx&) = delete;

    // True once port accepts connections.
    static bool Listening(unsigned short port);

private:
    pid_t pid_ = -1;
};

struct Reply {
    int status = 0;
    std::map<std::string, std::string> fields;  // names in lower case
    std::string body;

    std::string Field(const std::string& name) const {
        const auto found = fields.find(name);
        return found == fields.end() ? std::string() : found->second;
    }
};

using Fields = std::vector<std::pair<std::string, std::string>>;

// Requests on one connection, read with Beast's parser.
class Client {
public:
    explicit Client(unsigned short port) : socket_(io_) { socket_.connect({asio::ip::make_address("127.0.0.1"), port}); }

    Reply Request(http::verb verb, const std::string& target, const Fields& fields = {}) {
        http::request<http::empty_body> request{verb, target, 11};
        request.set(http::field::host, "127.0.0.1");
        for (const auto& [name, value] : fields) request.set(name, value);
        http::write(socket_, request);
        http::response_parser<http::string_body> parser;
        parser.body_limit(std::numeric_limits<std::uint64_t>::max());
        if (verb == http::verb::head) parser.skip(true);
        http::read(socket_, buffer_, parser);
        Reply reply;
        reply.status = static_cast<int>(parser.get().result_int());
        for (const auto& field : parser.get()) {
            std::string name(field.name_string());
            std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
            reply.fields[name] = std::string(field.value());
        }
        reply.body = std::move(parser.get().body());
        return reply;
    }

private:
    asio::io_context io_;
    tcp::socket socket_;
    beast::flat_buffer buffer_;
};

inline Reply Get(unsigned short port, const std::string& target, const Fields& fields = {}) {
    return Client(port).Request(http::verb::get, target, fields);
}

// A plain TCP connection for what a well-behaved client would not send.
inline qpk::Descriptor Connect(unsigned short port, int receiveBuffer = 0) {
    qpk::Descriptor fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (receiveBuffer > 0) setsockopt(fd.Get(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return qpk::Descriptor();
    return fd;
}

inline bool Nginx::Listening(unsigned short port) {
    for (int i = 0; i < 300; ++i) {
        if (Connect(port).Valid()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

inline bool SendAll(int fd, const std::string& bytes) {
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t sent = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (sent <= 0) return false;
        done += static_cast<std::size_t>(sent);
    }
    return true;
}

// Reads until the peer closes, limit bytes arrived, or timeout passed.
inline std::string ReceiveAll(int fd, std::chrono::milliseconds timeout, std::size_t limit = SIZE_MAX) {
    std::string received;
    const auto end = std::chrono::steady_clock::now() + timeout;
    char chunk[65536];
    while (received.size() < limit) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd ready = {fd, POLLIN, 0};
        if (poll(&ready, 1, static_cast<int>(left.count())) <= 0) break;
        const ssize_t got = recv(fd, chunk, std::min(sizeof chunk, limit - received.size()), 0);
        if (got <= 0) break;
        received.append(chunk, static_cast<std::size_t>(got));
    }
    return received;
}

// Reads a response head: up to its blank line, or what came before the peer
// closed or timeout passed.
inline std::string ReceiveHead(int fd, std::chrono::milliseconds timeout) {
    std::string received;
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (received.find("\r\n\r\n") == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd ready = {fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0) break;
        char c;
        if (recv(fd, &c, 1, 0) <= 0) break;
        received += c;
    }
    return received;
}

// True when the peer closed the connection within timeout.
inline bool ClosedWithin(int fd, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    char chunk[65536];
    while (std::chrono::steady_clock::now() < end) {
        pollfd ready = {fd, POLLIN, 0};
        if (poll(&ready, 1, 50) <= 0) continue;
        if (recv(fd, chunk, sizeof chunk, 0) <= 0) return true;
    }
    return false;
}

// The status of a raw response, 0 when there is none.
inline int StatusOf(const std::string& response) {
    if (response.rfind("HTTP/1.", 0) != 0 || response.size() < 12) return 0;
    return std::atoi(response.substr(9, 3).c_str());
}

// The body of a raw response.
inline std::string BodyOf(const std::string& response) {
    const std::size_t end = response.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : response.substr(end + 4);
}

// A launcher image of 0x600 bytes and a 3 MiB installer, built in code and
// signed by osslsigncode; two servers on it. Made once for the suite.
class Serve : public testing::Test {
protected:
    static void SetUpTestSuite() {
        rlimit limit = {};
        getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);

        folder = fs::temp_directory_path() / ("qpk-serve-" + std::to_string(getpid()));
        fs::remove_all(folder);
        fs::create_directories(folder);
        ASSERT_EQ(Shell("openssl req -x509 -nodes -set_serial 1 -days 3650 -subj '/CN=Package Test Signer' "
                        "-newkey rsa:2048 -keyout " +
                        Quote(folder / "signer-key.pem") + " -out " + Quote(folder / "signer.pem")),
                  0);
        MakeSigned("signed.exe", 13, "built.exe");
        std::mt19937 random(17);
        Bytes picture(5000), icon(777);
        for (auto& b : picture) b = static_cast<std::uint8_t>(random());
        for (auto& b : icon) b = static_cast<std::uint8_t>(random());
        WriteFile(folder / "picture.bmp", picture);
        WriteFile(folder / "icon.ico", icon);
        // One trailing newline is not part of the key.
        WriteText(folder / "key", std::string(kKey) + "\n");
        // Files an hour old: their date validates a range (If-Range).
        for (const char* name : {"signed.exe", "picture.bmp", "icon.ico"})
            fs::last_write_time(folder / name, fs::last_write_time(folder / name) - std::chrono::hours(1));
        for (auto* server : {&a, &b}) *server = Start();
    }

    static void TearDownTestSuite() {
        a.reset();
        b.reset();
        fs::remove_all(folder);
    }

    static std::vector<std::string> Arguments(std::vector<std::string> more = {}) {
        std::vector<std::string> args = {"--listen",  "127.0.0.1:0",
                                         "--hmac-key-file", Path("key"),
                                         "--package", "setup=" + Path("signed.exe"),
                                         "--package", "second=" + Path("signed.exe"),
                                         "--picture", "pic=" + Path("picture.bmp"),
                                         "--picture", "pic2=" + Path("icon.ico"),
                                         "--icon",    "ico=" + Path("icon.ico"),
                                         "--icon",    "ico2=" + Path("picture.bmp"),
                                         "--max-age", std::to_string(kMaxAge)};
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }

    static std::unique_ptr<ServerProcess> Start(std::vector<std::string> more = {}) {
        return std::make_unique<ServerProcess>(Arguments(std::move(more)), folder / "server.log");
    }

    static std::string Path(const std::string& name) { return (folder / name).string(); }

    // A launcher image of 0x600 bytes and an installer of payload random bytes
    // from seed, signed by osslsigncode into folder/name; the unsigned file is
    // kept as unsigned when one is named.
    static void MakeSigned(const std::string& name, unsigned seed, const std::string& unsignedName = "",
                           std::size_t payloadSize = 3u << 20) {
        TestImage image;
        image.sections = {{0x400, 0x200}};
        Bytes built = image.Headers();
        built.resize(0x600, 0xCC);
        TestImage installer;
        installer.lfanew = 0x40;
        Bytes payload = installer.Headers();
        std::mt19937 random(seed);
        while (payload.size() < payloadSize) payload.push_back(static_cast<std::uint8_t>(random()));
        built.insert(built.end(), payload.begin(), payload.end());
        const fs::path input = folder / (unsignedName.empty() ? name + ".unsigned" : unsignedName);
        WriteFile(input, built);
        // osslsigncode does not write over a file.
        fs::remove(folder / name);
        ASSERT_EQ(Shell("osslsigncode sign -certs " + Quote(folder / "signer.pem") + " -key " +
                        Quote(folder / "signer-key.pem") + " -in " + Quote(input) + " -out " + Quote(folder / name)),
                  0);
        if (unsignedName.empty()) fs::remove(input);
    }

    // What qpk stamp makes of a signed package file with these data.
    static Bytes StampedFrom(const fs::path& package, const Bytes& params, const std::string& picture = "",
                             const std::string& icon = "") {
        WriteFile(folder / "params.bin", params);
        std::vector<std::string> args = {"stamp", package.string(), "-o", Path("stamped.exe"), "--params",
                                         Path("params.bin")};
        if (!picture.empty()) args.insert(args.end(), {"--picture", picture});
        if (!icon.empty()) args.insert(args.end(), {"--icon", icon});
        std::ostringstream out, err;
        EXPECT_EQ(qpk::RunQpk(args, out, err), 0) << err.str();
        return ReadFile(folder / "stamped.exe");
    }

    // What qpk stamp makes of the signed package with these data.
    static Bytes Stamped(const Bytes& params, bool picture, bool icon) {
        return StampedFrom(folder / "signed.exe", params, picture ? Path("picture.bmp") : "", icon ? Path("icon.ico") : "");
    }

    static Bytes DefaultStamp() { return Stamped(Link().params, false, false); }

    inline static fs::path folder;
    inline static std::unique_ptr<ServerProcess> a, b;
};

}  // namespace serve_test
