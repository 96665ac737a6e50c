// qpk serve as a client sees it: the real program on loopback, a package
// signed by osslsigncode, downloads compared with qpk stamp's output.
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
#include "TestImage.h"

using namespace qpk;

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

constexpr const char* kKey = "serve-test-key-7f3a";
constexpr int kMaxAge = 600;

Bytes ReadFile(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

void WriteFile(const fs::path& path, const Bytes& bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

void WriteText(const fs::path& path, const std::string& text) { WriteFile(path, Bytes(text.begin(), text.end())); }

int Shell(const std::string& command) {
    const int status = std::system((command + " >/dev/null 2>&1").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Quote(const fs::path& path) { return "'" + path.string() + "'"; }

std::string AsText(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

std::int64_t Now() { return static_cast<std::int64_t>(std::time(nullptr)); }

std::string HmacHex(const std::string& key, const std::string& text) {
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

std::string Base64Url(const Bytes& bytes) {
    std::string text = Base64Encode(bytes);
    std::replace(text.begin(), text.end(), '+', '-');
    std::replace(text.begin(), text.end(), '/', '_');
    return text;
}

// A download link; extra is appended to the query as it stands.
struct Link {
    std::string name = "setup";
    Bytes params = {'{', '"', 'k', '"', ':', '1', '}'};
    std::int64_t ts = Now();
    std::string key = kKey;
    std::string extra;

    std::string Target() const {
        const std::string encoded = Base64Url(params);
        const std::string time = std::to_string(ts);
        return "/" + name + "?params=" + encoded + "&ts=" + time + "&sig=" + HmacHex(key, encoded + "." + time) + extra;
    }
};

// qpk serve as a child process, its messages in a file.
class ServerProcess {
public:
    ServerProcess(const std::vector<std::string>& args, const fs::path& log) {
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
        const qpk::Descriptor reader(out[0]);
        std::string line;
        const auto end = std::chrono::steady_clock::now() + 30s;
        while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
            pollfd ready = {reader.Get(), POLLIN, 0};
            if (poll(&ready, 1, 100) <= 0) continue;
            char chunk[256];
            const ssize_t got = read(reader.Get(), chunk, sizeof chunk);
            if (got <= 0) break;
            line.append(chunk, static_cast<std::size_t>(got));
        }
        const std::string prefix = "qpk serve: listening on 127.0.0.1:";
        if (line.rfind(prefix, 0) != 0) {
            Kill();
            std::ifstream messages(log);
            throw std::runtime_error("qpk serve did not start: " + line + " " +
                                     std::string(std::istreambuf_iterator<char>(messages), {}));
        }
        port_ = static_cast<unsigned short>(std::stoi(line.substr(prefix.size())));
    }
    ~ServerProcess() { Kill(); }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    unsigned short Port() const { return port_; }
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
    unsigned short port_ = 0;
};

// A port nothing listens on just now.
unsigned short FreePort() {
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

Reply Get(unsigned short port, const std::string& target, const Fields& fields = {}) {
    return Client(port).Request(http::verb::get, target, fields);
}

// A plain TCP connection for what a well-behaved client would not send.
qpk::Descriptor Connect(unsigned short port, int receiveBuffer = 0) {
    qpk::Descriptor fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (receiveBuffer > 0) setsockopt(fd.Get(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return qpk::Descriptor();
    return fd;
}

bool Nginx::Listening(unsigned short port) {
    for (int i = 0; i < 300; ++i) {
        if (Connect(port).Valid()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

bool SendAll(int fd, const std::string& bytes) {
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t sent = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (sent <= 0) return false;
        done += static_cast<std::size_t>(sent);
    }
    return true;
}

// Reads until the peer closes, limit bytes arrived, or timeout passed.
std::string ReceiveAll(int fd, std::chrono::milliseconds timeout, std::size_t limit = SIZE_MAX) {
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
std::string ReceiveHead(int fd, std::chrono::milliseconds timeout) {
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
bool ClosedWithin(int fd, std::chrono::milliseconds timeout) {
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
int StatusOf(const std::string& response) {
    if (response.rfind("HTTP/1.", 0) != 0 || response.size() < 12) return 0;
    return std::atoi(response.substr(9, 3).c_str());
}

// The body of a raw response.
std::string BodyOf(const std::string& response) {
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
        TestImage image;
        image.sections = {{0x400, 0x200}};
        Bytes built = image.Headers();
        built.resize(0x600, 0xCC);
        TestImage installer;
        installer.lfanew = 0x40;
        Bytes payload = installer.Headers();
        std::mt19937 random(13);
        while (payload.size() < (3u << 20)) payload.push_back(static_cast<std::uint8_t>(random()));
        built.insert(built.end(), payload.begin(), payload.end());
        WriteFile(folder / "built.exe", built);
        ASSERT_EQ(Shell("osslsigncode sign -certs " + Quote(folder / "signer.pem") + " -key " +
                        Quote(folder / "signer-key.pem") + " -in " + Quote(folder / "built.exe") + " -out " +
                        Quote(folder / "signed.exe")),
                  0);
        Bytes picture(5000), icon(777);
        for (auto& b : picture) b = static_cast<std::uint8_t>(random());
        for (auto& b : icon) b = static_cast<std::uint8_t>(random());
        WriteFile(folder / "picture.bmp", picture);
        WriteFile(folder / "icon.ico", icon);
        // One trailing newline is not part of the key.
        WriteText(folder / "key", std::string(kKey) + "\n");
        for (auto* server : {&a, &b}) *server = Start();
    }

    static void TearDownTestSuite() {
        a.reset();
        b.reset();
        fs::remove_all(folder);
    }

    static std::vector<std::string> Arguments(std::vector<std::string> more = {}) {
        std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--hmac-key-file", Path("key"), "--package",
                                         "setup=" + Path("signed.exe"), "--picture", "pic=" + Path("picture.bmp"),
                                         "--icon", "ico=" + Path("icon.ico"), "--max-age", std::to_string(kMaxAge)};
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }

    static std::unique_ptr<ServerProcess> Start(std::vector<std::string> more = {}) {
        return std::make_unique<ServerProcess>(Arguments(std::move(more)), folder / "server.log");
    }

    static std::string Path(const std::string& name) { return (folder / name).string(); }

    // What qpk stamp makes of the signed package with these data.
    static Bytes Stamped(const Bytes& params, bool picture, bool icon) {
        WriteFile(folder / "params.bin", params);
        std::vector<std::string> args = {"stamp", Path("signed.exe"), "-o", Path("stamped.exe"), "--params",
                                         Path("params.bin")};
        if (picture) args.insert(args.end(), {"--picture", Path("picture.bmp")});
        if (icon) args.insert(args.end(), {"--icon", Path("icon.ico")});
        std::ostringstream out, err;
        EXPECT_EQ(qpk::RunQpk(args, out, err), 0) << err.str();
        return ReadFile(folder / "stamped.exe");
    }

    static Bytes DefaultStamp() { return Stamped(Link().params, false, false); }

    static fs::path folder;
    static std::unique_ptr<ServerProcess> a, b;
};

fs::path Serve::folder;
std::unique_ptr<ServerProcess> Serve::a, Serve::b;

TEST_F(Serve, ServesWhatQpkStampWrites) {
    Bytes binary(256);
    for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<std::uint8_t>(i);
    const struct {
        const char* name;
        Bytes params;
        bool picture, icon;
    } cases[] = {{"Version1", {'{', '"', 'R', '"', ':', '7', '}'}, false, false},
                 {"EmptyParams", {}, false, false},
                 {"BinaryParams", binary, false, false},
                 {"Picture", {'x'}, true, false},
                 {"Icon", {'x', 'y'}, false, true},
                 {"PictureAndIcon", {'x', 'y', 'z'}, true, true}};
    std::set<std::string> etags;
    for (const auto& c : cases) {
        Link link;
        link.params = c.params;
        if (c.picture) link.extra += "&picture=pic";
        if (c.icon) link.extra += "&icon=ico";
        const Bytes expected = Stamped(c.params, c.picture, c.icon);
        const Reply reply = Get(a->Port(), link.Target());
        ASSERT_EQ(reply.status, 200) << c.name << ": " << reply.body;
        EXPECT_TRUE(reply.body == AsText(expected)) << c.name;
        EXPECT_EQ(reply.Field("content-length"), std::to_string(expected.size())) << c.name;
        EXPECT_EQ(reply.Field("content-disposition"), "attachment; filename=\"setup.exe\"") << c.name;
        EXPECT_EQ(reply.Field("accept-ranges"), "bytes") << c.name;
        EXPECT_EQ(reply.Field("cache-control").rfind("public, max-age=", 0), 0u) << c.name;
        const std::string etag = reply.Field("etag");
        EXPECT_EQ(etag.size(), 66u) << c.name;
        EXPECT_TRUE(etags.insert(etag).second) << c.name << ": the ETag of another download";
        // The other instance answers the same link with the same bytes and tag.
        const Reply other = Get(b->Port(), link.Target());
        EXPECT_TRUE(other.body == reply.body) << c.name;
        EXPECT_EQ(other.Field("etag"), etag) << c.name;
    }
}

TEST_F(Serve, DownloadPassesQpkVerify) {
    Link link;
    link.extra = "&picture=pic&icon=ico";
    const Reply reply = Get(a->Port(), link.Target());
    ASSERT_EQ(reply.status, 200);
    WriteText(folder / "downloaded.exe", reply.body);
    std::ostringstream out, err;
    // The payload here is no signed executable: the package's own signature is the point.
    EXPECT_EQ(qpk::RunQpk({"verify", Path("downloaded.exe"), "--ca", Path("signer.pem"), "--skip-payload"}, out, err), 0)
        << out.str();
}

TEST_F(Serve, UpperCaseSignatureAndAnyParameterOrder) {
    Link link;
    const std::string encoded = Base64Url(link.params);
    const std::string ts = std::to_string(link.ts);
    std::string sig = HmacHex(kKey, encoded + "." + ts);
    std::transform(sig.begin(), sig.end(), sig.begin(), [](unsigned char c) { return std::toupper(c); });
    const Reply reply = Get(a->Port(), "/setup?sig=" + sig + "&ts=" + ts + "&params=" + encoded);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_TRUE(reply.body == AsText(DefaultStamp()));
}

TEST_F(Serve, HeadAndIfNoneMatchOnOneConnection) {
    const std::string target = Link().Target();
    Client client(a->Port());
    const Reply full = client.Request(http::verb::get, target);
    ASSERT_EQ(full.status, 200);
    const std::string etag = full.Field("etag");

    const Reply head = client.Request(http::verb::head, target);
    EXPECT_EQ(head.status, 200);
    EXPECT_TRUE(head.body.empty());
    for (const char* name : {"content-length", "etag", "content-disposition", "cache-control", "accept-ranges"})
        EXPECT_EQ(head.Field(name), full.Field(name)) << name;

    const struct {
        std::string value;
        int status;
    } cases[] = {{etag, 304}, {"W/" + etag, 304}, {"\"other\", " + etag, 304}, {"*", 304},
                 {"\"other\"", 200}, {etag.substr(0, 20) + "\"", 200}};
    for (const auto& c : cases) {
        const Reply reply = client.Request(http::verb::get, target, {{"If-None-Match", c.value}});
        EXPECT_EQ(reply.status, c.status) << c.value;
        if (c.status == 304) {
            EXPECT_TRUE(reply.body.empty()) << c.value;
            EXPECT_EQ(reply.Field("etag"), etag) << c.value;
        }
    }
}

TEST_F(Serve, SingleRanges) {
    const Bytes stamped = DefaultStamp();
    const std::string whole = AsText(stamped);
    const std::uint64_t size = stamped.size();
    // The signed table starts where the stamped data's region begins.
    const std::uint32_t tableOffset = *LittleEndianView(stamped).U32(0x80 + pe::kSecurityAddressOffset);
    const std::uint64_t sizeField = 0x80 + pe::kSecuritySizeOffset;
    const std::uint64_t signedEnd = ReadFile(folder / "signed.exe").size();
    struct Case {
        std::string range;
        int status;
        std::uint64_t first = 0, count = 0;  // of a 206
    };
    const std::vector<Case> cases = {
        {"bytes=0-99", 206, 0, 100},
        {"bytes=" + std::to_string(sizeField - 2) + "-" + std::to_string(sizeField + 5), 206, sizeField - 2, 8},
        {"bytes=" + std::to_string(tableOffset) + "-", 206, tableOffset, size - tableOffset},
        {"bytes=" + std::to_string(signedEnd - 10) + "-" + std::to_string(signedEnd + 9), 206, signedEnd - 10, 20},
        {"bytes=-24", 206, size - 24, 24},
        {"bytes=-99999999", 206, 0, size},
        {"bytes=0-", 206, 0, size},
        {"bytes=" + std::to_string(size - 1) + "-" + std::to_string(size + 1000), 206, size - 1, 1},
        {"bytes = 5-9", 206, 5, 5},
        {"bytes=" + std::to_string(size) + "-", 416},
        {"bytes=9-5", 416},
        {"bytes=abc", 416},
        {"bytes=-0", 416},
        {"bytes=-", 416},
        {"bytes=99999999999999999999999-", 416},
        {"bytes=0-1,5-6", 200},
        {"items=0-5", 200},
    };
    Client client(a->Port());
    const std::string target = Link().Target();
    for (const Case& c : cases) {
        const Reply reply = client.Request(http::verb::get, target, {{"Range", c.range}});
        ASSERT_EQ(reply.status, c.status) << c.range;
        if (c.status == 206) {
            EXPECT_TRUE(reply.body == whole.substr(c.first, c.count)) << c.range;
            EXPECT_EQ(reply.Field("content-range"), "bytes " + std::to_string(c.first) + "-" +
                                                        std::to_string(c.first + c.count - 1) + "/" +
                                                        std::to_string(size))
                << c.range;
        } else if (c.status == 416) {
            EXPECT_EQ(reply.Field("content-range"), "bytes */" + std::to_string(size)) << c.range;
        } else {
            EXPECT_TRUE(reply.body == whole) << c.range;
        }
    }
    // If-Range: the range of the response the client holds part of, else all of it.
    const std::string etag = client.Request(http::verb::head, target).Field("etag");
    EXPECT_EQ(client.Request(http::verb::get, target, {{"Range", "bytes=10-19"}, {"If-Range", etag}}).status, 206);
    const Reply stale = client.Request(http::verb::get, target, {{"Range", "bytes=10-19"}, {"If-Range", "\"old\""}});
    EXPECT_EQ(stale.status, 200);
    EXPECT_TRUE(stale.body == whole);
}

TEST_F(Serve, ResumesOnTheOtherInstance) {
    Link link;
    link.extra = "&picture=pic";
    const Bytes expected = Stamped(link.params, true, false);
    // The first instance: the connection breaks after 1 MiB or so.
    const qpk::Descriptor first = Connect(a->Port());
    ASSERT_TRUE(SendAll(first.Get(), "GET " + link.Target() + " HTTP/1.1\r\nHost: a\r\n\r\n"));
    const std::string partial = ReceiveAll(first.Get(), 10s, 1 << 20);
    const std::size_t headEnd = partial.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos);
    ASSERT_EQ(StatusOf(partial), 200);
    const std::string got = partial.substr(headEnd + 4);
    const std::size_t etagAt = partial.find("ETag: ");
    ASSERT_NE(etagAt, std::string::npos);
    const std::string etag = partial.substr(etagAt + 6, 66);

    // The second instance sends the rest.
    const Reply rest = Get(b->Port(), link.Target(), {{"Range", "bytes=" + std::to_string(got.size()) + "-"},
                                                     {"If-Range", etag}});
    ASSERT_EQ(rest.status, 206);
    EXPECT_TRUE(got + rest.body == AsText(expected));
}

// The two instances behind an nginx upstream, as the README shows them: the
// same bytes through the proxy, ranges passed on, and one instance may go.
TEST_F(Serve, BehindAnNginxUpstream) {
    auto first = Start();
    const unsigned short port = FreePort();
    const Nginx nginx(folder / "nginx",
                      "upstream qpk_serve {\n  server 127.0.0.1:" + std::to_string(first->Port()) +
                          ";\n  server 127.0.0.1:" + std::to_string(b->Port()) +
                          ";\n  keepalive 16;\n}\nserver {\n  listen 127.0.0.1:" + std::to_string(port) +
                          ";\n  location / {\n    proxy_pass http://qpk_serve;\n    proxy_http_version 1.1;\n"
                          "    proxy_set_header Connection \"\";\n    proxy_buffering off;\n"
                          "    proxy_next_upstream error timeout;\n  }\n}\n");
    ASSERT_TRUE(Nginx::Listening(port));
    Link link;
    link.extra = "&icon=ico";
    const std::string expected = AsText(Stamped(link.params, false, true));
    for (int i = 0; i < 4; ++i) {
        const Reply reply = Get(port, link.Target());
        ASSERT_EQ(reply.status, 200) << i;
        EXPECT_TRUE(reply.body == expected) << i;
    }
    const Reply part = Get(port, link.Target(), {{"Range", "bytes=1000-"}});
    EXPECT_EQ(part.status, 206);
    EXPECT_TRUE(part.body == expected.substr(1000));
    first.reset();
    for (int i = 0; i < 2; ++i) EXPECT_TRUE(Get(port, link.Target()).body == expected) << i;
}

// Every error a link can meet, and what the responses never show.
TEST_F(Serve, ErrorStatuses) {
    const Link good;
    const std::string encoded = Base64Url(good.params);
    const std::string ts = std::to_string(good.ts);
    const std::string sig = HmacHex(kKey, encoded + "." + ts);
    auto with = [](auto change) {
        Link link;
        change(link);
        return link.Target();
    };
    Bytes tooLarge(32 * 1024 + 1, 'p');
    Bytes largest(32 * 1024, 'p');
    struct Case {
        std::string name;
        std::string method;
        std::string target;
        int status;
    };
    const std::vector<Case> cases = {
        {"NoSig", "GET", "/setup?params=" + encoded + "&ts=" + ts, 400},
        {"NoParams", "GET", "/setup?ts=" + ts + "&sig=" + sig, 400},
        {"NoQuery", "GET", "/setup", 400},
        {"PaddedParams", "GET", "/setup?params=" + encoded + "==&ts=" + ts + "&sig=" + sig, 400},
        {"StandardAlphabet", "GET", "/setup?params=ab+/&ts=" + ts + "&sig=" + sig, 400},
        {"OneCharacterLeftOver", "GET", "/setup?params=abcde&ts=" + ts + "&sig=" + sig, 400},
        {"PercentEncoded", "GET", "/setup?params=%65yJ&ts=" + ts + "&sig=" + sig, 400},
        {"TsNotANumber", "GET", "/setup?params=" + encoded + "&ts=12a&sig=" + sig, 400},
        {"TsNegative", "GET", "/setup?params=" + encoded + "&ts=-5&sig=" + sig, 400},
        {"ShortSig", "GET", "/setup?params=" + encoded + "&ts=" + ts + "&sig=" + sig.substr(1), 400},
        {"SigNotHex", "GET", "/setup?params=" + encoded + "&ts=" + ts + "&sig=" + std::string(64, 'g'), 400},
        {"Repeated", "GET", good.Target() + "&ts=" + ts, 400},
        {"Unknown", "GET", good.Target() + "&utm=1", 400},
        {"NoValue", "GET", good.Target() + "&picture", 400},
        {"Fragment", "GET", good.Target() + "#x", 400},
        {"WrongSig", "GET", "/setup?params=" + encoded + "&ts=" + ts + "&sig=" + std::string(64, '0'), 403},
        {"SigOfOtherParams", "GET", "/setup?params=eyJrIjoyfQ&ts=" + ts + "&sig=" + sig, 403},
        {"SigOfOtherTime", "GET", "/setup?params=" + encoded + "&ts=0" + ts + "&sig=" + sig, 403},
        {"KeyWithItsNewline", "GET", with([](Link& l) { l.key = std::string(kKey) + "\n"; }), 403},
        {"Expired", "GET", with([](Link& l) { l.ts = Now() - kMaxAge - 5; }), 403},
        {"Future", "GET", with([](Link& l) { l.ts = Now() + 300; }), 403},
        {"UnknownPackage", "GET", with([](Link& l) { l.name = "other"; }), 404},
        {"PackageInAFolder", "GET", with([](Link& l) { l.name = "x/setup"; }), 404},
        {"Root", "GET", with([](Link& l) { l.name = ""; }), 404},
        {"UnknownPicture", "GET", with([](Link& l) { l.extra = "&picture=nope"; }), 404},
        {"UnknownIcon", "GET", with([](Link& l) { l.extra = "&icon=pic"; }), 404},
        {"Post", "POST", good.Target(), 405},
        {"Put", "PUT", good.Target(), 405},
        {"Delete", "DELETE", good.Target(), 405},
        {"Options", "OPTIONS", good.Target(), 405},
        {"Invented", "FETCH", good.Target(), 405},
        {"ParamsOver32KiB", "GET", with([&](Link& l) { l.params = tooLarge; }), 413},
        {"ParamsOf32KiB", "GET", with([&](Link& l) { l.params = largest; }), 200},
        {"LinkOver64KiB", "GET", "/setup?params=" + std::string(70000, 'A') + "&ts=" + ts + "&sig=" + sig, 413},
    };
    const std::string keyText = kKey;
    for (const Case& c : cases) {
        const qpk::Descriptor fd = Connect(a->Port());
        ASSERT_TRUE(SendAll(fd.Get(), c.method + " " + c.target + " HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"))
            << c.name;
        const std::string response = ReceiveAll(fd.Get(), 10s);
        EXPECT_EQ(StatusOf(response), c.status) << c.name << ": " << response.substr(0, 300);
        if (c.status == 405) {
            EXPECT_NE(response.find("\r\nAllow: GET, HEAD\r\n"), std::string::npos) << c.name;
        }
        if (c.status != 200) {
            EXPECT_EQ(response.find(keyText), std::string::npos) << c.name;
            EXPECT_EQ(response.find(folder.string()), std::string::npos) << c.name;
            EXPECT_EQ(response.find("signed.exe"), std::string::npos) << c.name;
            EXPECT_LT(BodyOf(response).size(), 100u) << c.name;
        }
    }
}

TEST_F(Serve, MalformedRequestsAreRefused) {
    const std::string target = Link().Target();
    const struct {
        const char* name;
        std::string request;
        int status;
    } cases[] = {
        {"NotHttp", "HELLO\r\n\r\n", 400},
        {"NoTarget", "GET HTTP/1.1\r\n\r\n", 400},
        {"RelativeTarget", "GET setup HTTP/1.1\r\nHost: a\r\n\r\n", 400},
        {"BadVersion", "GET / HTTP/9\r\nHost: a\r\n\r\n", 400},
        {"BadHeader", "GET " + target + " HTTP/1.1\r\nHost a\r\n\r\n", 400},
        {"GetWithBody", "GET " + target + " HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc", 400},
        {"HeadersOver64KiB", "GET " + target + " HTTP/1.1\r\nHost: a\r\nX-Fill: " + std::string(70000, 'f') + "\r\n\r\n",
         431},
        {"AbsoluteTarget", "GET http://example.invalid" + target + " HTTP/1.1\r\nHost: a\r\n\r\n", 200},
    };
    for (const auto& c : cases) {
        const qpk::Descriptor fd = Connect(a->Port());
        ASSERT_TRUE(SendAll(fd.Get(), c.request)) << c.name;
        const std::string response = ReceiveHead(fd.Get(), 10s);
        EXPECT_EQ(StatusOf(response), c.status) << c.name << ": " << response;
    }
}

// Stops on SIGTERM: no new connections, idle ones closed, the download in
// flight finished; then the bound for one that does not finish.
TEST_F(Serve, StopsOnSigterm) {
    auto server = Start({"--drain-timeout", "20"});
    const Link link;
    const std::string expected = AsText(DefaultStamp());

    // A kept-alive connection between requests.
    const qpk::Descriptor idle = Connect(server->Port());
    ASSERT_TRUE(SendAll(idle.Get(), "HEAD " + link.Target() + " HTTP/1.1\r\nHost: a\r\n\r\n"));
    ASSERT_EQ(StatusOf(ReceiveAll(idle.Get(), 1s)), 200);
    const qpk::Descriptor download = Connect(server->Port(), 4096);
    ASSERT_TRUE(SendAll(download.Get(), "GET " + link.Target() + " HTTP/1.1\r\nHost: a\r\n\r\n"));
    std::string received = ReceiveAll(download.Get(), 5s, 65536);
    ASSERT_EQ(StatusOf(received), 200);

    server->Signal(SIGTERM);
    // Connections are refused soon, while the download is still under way.
    bool refused = false;
    for (int i = 0; i < 200 && !refused; ++i) {
        refused = !Connect(server->Port()).Valid();
        if (!refused) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(refused);
    EXPECT_TRUE(ClosedWithin(idle.Get(), 2s));
    EXPECT_TRUE(server->Running());
    received += ReceiveAll(download.Get(), 20s);
    EXPECT_TRUE(BodyOf(received) == expected);
    EXPECT_EQ(server->Wait(5s), std::optional<int>(0));

    // A download that makes no progress is cut when the stop's time is up.
    auto stalled = Start({"--drain-timeout", "1"});
    const qpk::Descriptor stuck = Connect(stalled->Port(), 4096);
    ASSERT_TRUE(SendAll(stuck.Get(), "GET " + link.Target() + " HTTP/1.1\r\nHost: a\r\n\r\n"));
    ASSERT_EQ(StatusOf(ReceiveAll(stuck.Get(), 5s, 100)), 200);
    const auto signalled = std::chrono::steady_clock::now();
    stalled->Signal(SIGTERM);
    EXPECT_EQ(stalled->Wait(10s), std::optional<int>(0));
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, 4s);
}

// A bounded run of abuse on one instance: no crash, idle and stalled
// connections dropped after the timeout, memory bounded, and it still serves.
TEST_F(Serve, SurvivesAbuseWithBoundedMemory) {
    auto server = Start({"--timeout", "2"});
    const unsigned short port = server->Port();
    const std::size_t baseline = server->OpenDescriptors();
    const std::string target = Link().Target();

    std::vector<qpk::Descriptor> idle;
    for (int i = 0; i < 1000; ++i) {
        idle.push_back(Connect(port));
        ASSERT_TRUE(idle.back().Valid()) << i;
    }
    std::vector<qpk::Descriptor> stalled;
    for (int i = 0; i < 200; ++i) {
        stalled.push_back(Connect(port, 4096));
        ASSERT_TRUE(SendAll(stalled.back().Get(), "GET " + target + " HTTP/1.1\r\nHost: a\r\n\r\n"));
    }

    std::mt19937 random(7);
    auto answer = [&](const std::string& request) {
        const qpk::Descriptor fd = Connect(port);
        SendAll(fd.Get(), request);
        shutdown(fd.Get(), SHUT_WR);
        return StatusOf(ReceiveAll(fd.Get(), 5s, 4096));
    };
    for (int i = 0; i < 300; ++i) {
        std::string junk(1 + random() % 2000, '\0');
        for (char& c : junk) c = static_cast<char>(random());
        const int status = answer(i % 2 == 0 ? junk : "GET /" + junk + " HTTP/1.1\r\nHost: a\r\n\r\n");
        EXPECT_TRUE(status == 0 || status == 400 || status == 404) << i << ": " << status;
    }
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(answer("GET /setup?params=" + std::string(1 << 20, 'A') + " HTTP/1.1\r\n\r\n"), 413);
    std::string flood;
    for (int i = 0; i < 8000; ++i) flood += "X-" + std::to_string(i) + ": v\r\n";
    for (int i = 0; i < 20; ++i) EXPECT_EQ(answer("GET " + target + " HTTP/1.1\r\n" + flood + "\r\n"), 431);
    std::string many;
    for (int i = 0; i < 1000; ++i) many += "X-" + std::to_string(i) + ": v\r\n";
    EXPECT_EQ(answer("GET " + target + " HTTP/1.1\r\n" + many + "\r\n"), 200);

    // A well-behaved download still gets its bytes while all that goes on.
    EXPECT_TRUE(Get(port, target).body == AsText(DefaultStamp()));
    const long peakKiB = server->PeakKiB();
    // Idle connections and stalled downloads are dropped after the timeout:
    // the server holds no more descriptors than before.
    std::size_t open = 0;
    for (const auto& fd : idle) open += ClosedWithin(fd.Get(), 5s) ? 0 : 1;
    EXPECT_EQ(open, 0u);
    const auto end = std::chrono::steady_clock::now() + 6s;
    while (server->OpenDescriptors() > baseline && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(50ms);
    EXPECT_LE(server->OpenDescriptors(), baseline);
    EXPECT_TRUE(server->Running());
    EXPECT_EQ(Get(port, target).status, 200);
#if !defined(__SANITIZE_ADDRESS__)
    // Under AddressSanitizer freed memory is held in quarantine: the bound
    // is checked in the plain build.
    EXPECT_LT(peakKiB, 64 * 1024) << "peak resident memory in KiB";
#endif
    RecordProperty("peak_kib", std::to_string(peakKiB));
}

TEST_F(Serve, RefusesToStartWithBadFiles) {
    WriteText(folder / "empty-key", "\n");
    WriteFile(folder / "big.bmp", Bytes(trailer::kMaxBlobSize + 1, 0));
    const struct {
        const char* name;
        std::vector<std::string> args;
        int status;
        const char* message;
    } cases[] = {
        {"NoPackage", {"--listen", "127.0.0.1:0", "--hmac-key-file", Path("key")}, 2, "needs"},
        {"NoListen", {"--hmac-key-file", Path("key"), "--package", "a=" + Path("signed.exe")}, 2, "needs"},
        {"BadAddress", {"--listen", "localhost:80", "--hmac-key-file", Path("key"), "--package", "a=" + Path("signed.exe")}, 2, "ADDR"},
        {"BadPort", {"--listen", "127.0.0.1:70000", "--hmac-key-file", Path("key"), "--package", "a=" + Path("signed.exe")}, 2, "PORT"},
        {"BadName", {"--listen", "127.0.0.1:0", "--hmac-key-file", Path("key"), "--package", "a/b=" + Path("signed.exe")}, 2, "name"},
        {"SameNameTwice", {"--listen", "127.0.0.1:0", "--hmac-key-file", Path("key"), "--package", "a=" + Path("signed.exe"), "--package", "a=" + Path("signed.exe")}, 2, "twice"},
        {"NoKeyFile", {"--listen", "127.0.0.1:0", "--hmac-key-file", Path("none"), "--package", "a=" + Path("signed.exe")}, 1, "cannot open"},
        {"EmptyKey", {"--listen", "127.0.0.1:0", "--hmac-key-file", Path("empty-key"), "--package", "a=" + Path("signed.exe")}, 1, "empty"},
        {"Unsigned", {"--listen", "127.0.0.1:0", "--hmac-key-file", Path("key"), "--package", "a=" + Path("built.exe")}, 1, "not a signed package"},
        {"PictureTooBig", {"--listen", "127.0.0.1:0", "--hmac-key-file", Path("key"), "--package", "a=" + Path("signed.exe"), "--picture", "p=" + Path("big.bmp")}, 1, "20 MiB"},
        {"BadMaxAge", {"--listen", "127.0.0.1:0", "--hmac-key-file", Path("key"), "--package", "a=" + Path("signed.exe"), "--max-age", "0"}, 2, "max-age"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"serve"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::ostringstream out, err;
        EXPECT_EQ(qpk::RunQpk(args, out, err), c.status) << c.name << ": " << err.str();
        const std::string message = err.str();
        EXPECT_NE(message.find(c.message), std::string::npos) << c.name << ": " << message;
        EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 1) << c.name << ": " << message;
    }
    // A stamped package is served as it was signed, not stamped twice.
    const Bytes stamped = DefaultStamp();
    WriteFile(folder / "already.exe", stamped);
    std::ostringstream out, err;
    EXPECT_EQ(qpk::RunQpk({"serve", "--listen", "127.0.0.1:0", "--hmac-key-file", Path("key"), "--package",
                           "a=" + Path("already.exe")},
                          out, err),
              1);
    EXPECT_NE(err.str().find("already carries per-download data"), std::string::npos) << err.str();
}

}  // namespace
