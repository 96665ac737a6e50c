/*
 * Builds signing material and signed files for tests. MakePki writes a root, an unrelated root,
 * five leaves signed by the root, and a CRL that revokes one leaf, all to files. TimestampServer
 * takes that Pki and answers HTTP on loopback. It makes RFC 3161 replies with the openssl command
 * and legacy PKCS #7 countersignatures in process. BuildPackage and UnsignedPe make PE images,
 * Sign signs them with osslsigncode, and most of the rest read, build or alter Authenticode
 * signatures in memory. Edits to a parsed signature go back through WritePrimary and
 * ReplaceSignature, which also repairs the PE checksum.
 */
#include "SigningLab.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/wait.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

#include "ByteSource.h"
#include "ImageLayout.h"
#include "LittleEndian.h"
#include "OpenSsl.h"
#include "PeChecksum.h"
#include "PeImage.h"
#include "TestFiles.h"
#include "TestImage.h"

namespace qpk::lab {

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// Owned fixes OpenSslOwned's free function in the type, so each OpenSSL object is released when
// its holder leaves scope.
template <typename T, void (*Free)(T*)>
using Owned = OpenSslOwned<T, Free>;
using Key = Owned<EVP_PKEY, EVP_PKEY_free>;
// Frees the stack and every ASN1_TYPE in it, so one unique_ptr releases a whole parsed sequence.
struct TypeStackFree {
    void operator()(STACK_OF(ASN1_TYPE) * stack) const { sk_ASN1_TYPE_pop_free(stack, ASN1_TYPE_free); }
};

// Drains OpenSSL's whole error queue into the message, one "; reason" per entry, so the exception
// names the failing step and the library's reasons. The queue is also left empty for the next
// call. With nothing queued, the message is just what.
[[noreturn]] void Fail(const std::string& what) {
    std::string errors;
    for (unsigned long e; (e = ERR_get_error()) != 0;) {
        char line[256];
        ERR_error_string_n(e, line, sizeof line);
        errors += std::string("; ") + line;
    }
    throw std::runtime_error(what + errors);
}

Key NewKey() {
    // A fresh 2048-bit RSA key on each call; a null result means generation failed.
    Key key(EVP_RSA_gen(2048));
    if (!key) Fail("cannot make a key");
    return key;
}

// A certificate for CN=name, signed by issuer (itself when null), valid
// [from, to], with the extensions given as (NID, value) pairs.
Certificate NewCertificate(const std::string& name, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey, std::time_t from,
                           std::time_t to, const std::vector<std::pair<int, std::string>>& extensions) {
    // Shared by every certificate made in the process, so serials never repeat. In a first MakePki
    // the two roots get 1001 and 1002 and the leaves 1003 to 1007, with the revoked signer at
    // 1005. The CRL revokes by serial, so it hits that certificate alone.
    static long serial = 1000;
    Certificate certificate(X509_new());
    // The version field counts from zero, so 2 makes an X.509 v3 certificate, which the extensions
    // need.
    X509_set_version(certificate.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), ++serial);
    X509_NAME* subject = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1,
                               0);
    // With no issuer, the certificate names its own subject as issuer and is self-signed.
    X509_set_issuer_name(certificate.get(), issuer != nullptr ? X509_get_subject_name(issuer) : subject);
    ASN1_TIME_set(X509_getm_notBefore(certificate.get()), from);
    ASN1_TIME_set(X509_getm_notAfter(certificate.get()), to);
    X509_set_pubkey(certificate.get(), key);
    X509V3_CTX context;
    // The issuer given to the context is where "keyid" looks for an authority key identifier. A
    // self-signed certificate is its own issuer here.
    X509V3_set_ctx(&context, issuer != nullptr ? issuer : certificate.get(), certificate.get(), nullptr, nullptr, 0);
    for (const auto& [nid, value] : extensions) {
        X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
        // X509_add_ext adds its own copy, so the made extension is freed right after in every
        // case.
        if (extension == nullptr || X509_add_ext(certificate.get(), extension, -1) != 1) Fail("cannot add " + value);
        X509_EXTENSION_free(extension);
    }
    // With no issuer key, the certificate is signed with its own key.
    if (X509_sign(certificate.get(), issuerKey != nullptr ? issuerKey : key, EVP_sha256()) == 0) Fail("cannot sign");
    return certificate;
}

void WritePem(const fs::path& path, X509* certificate) {
    Bio out(BIO_new_file(path.c_str(), "w"));
    if (!out || PEM_write_bio_X509(out.get(), certificate) != 1) Fail("cannot write " + path.string());
}

void WritePem(const fs::path& path, EVP_PKEY* key) {
    Bio out(BIO_new_file(path.c_str(), "w"));
    // The private key is written without a cipher or passphrase, so the signing tools can read it
    // as it is.
    if (!out || PEM_write_bio_PrivateKey(out.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        Fail("cannot write " + path.string());
}

// read is a PEM_read_bio_* function. A file that cannot be opened and one that does not parse both
// end in Fail naming the path.
template <typename T, void (*Free)(T*)>
Owned<T, Free> ReadPem(const fs::path& path, T* (*read)(BIO*, T**, pem_password_cb*, void*)) {
    Bio in(BIO_new_file(path.c_str(), "r"));
    Owned<T, Free> object(in ? read(in.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!object) Fail("cannot read " + path.string());
    return object;
}

constexpr std::time_t kDay = 24 * 60 * 60;

// For the two roots: a CA that may sign certificates and CRLs.
const std::vector<std::pair<int, std::string>> kCaExtensions = {
    {NID_basic_constraints, "critical,CA:TRUE"},
    {NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature"},
    {NID_subject_key_identifier, "hash"}};
const std::vector<std::pair<int, std::string>> kCodeSigning = {
    {NID_basic_constraints, "critical,CA:FALSE"},
    {NID_key_usage, "critical,digitalSignature"},
    {NID_ext_key_usage, "codeSigning"},
    {NID_authority_key_identifier, "keyid"}};
// Leaf for the RFC 3161 authority and the default legacy stamper; the timeStamping usage is
// critical.
const std::vector<std::pair<int, std::string>> kTimeStamping = {
    {NID_basic_constraints, "critical,CA:FALSE"},
    {NID_key_usage, "critical,digitalSignature"},
    {NID_ext_key_usage, "critical,timeStamping"},
    {NID_authority_key_identifier, "keyid"}};
// Differs from kTimeStamping only in that the timeStamping usage is not marked critical.
const std::vector<std::pair<int, std::string>> kLaxTimeStamping = {
    {NID_basic_constraints, "critical,CA:FALSE"},
    {NID_key_usage, "critical,digitalSignature"},
    {NID_ext_key_usage, "timeStamping"},
    {NID_authority_key_identifier, "keyid"}};

}  // namespace

Bytes ReadFile(const fs::path& path) { return test_files::ReadAll(path); }

void WriteFile(const fs::path& path, const Bytes& bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
}

// Output is thrown away; only the exit status is returned, and -1 when the command did not exit
// normally, for example when a signal ended it.
int Shell(const std::string& command) {
    const int status = std::system((command + " >/dev/null 2>&1").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Standard output and error together. The exit status is not returned, so callers use this only to
// show what a command said.
std::string ShellOutput(const std::string& command) {
    std::string output;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return output;
    std::array<char, 4096> buffer;
    for (std::size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0;) output.append(buffer.data(), n);
    pclose(pipe);
    return output;
}

// Single quotes keep paths with spaces, such as "root key.pem", as one shell argument.
std::string Quote(const fs::path& path) { return "'" + path.string() + "'"; }

// Throws for the first of the six files that is absent or empty, naming it and the script that
// fetches it.
fs::path DebianSigned() {
    const fs::path folder = QPK_DEBIAN_SIGNED;
    for (const char* name : {"debian-ca.pem", "fbia32.efi", "fbx64.efi", "mmia32.efi", "mmx64.efi", "shimx64.efi"})
        if (!fs::is_regular_file(folder / name) || fs::file_size(folder / name) == 0)
            throw std::runtime_error((folder / name).string() + " is missing: run scripts/fetch-signed-efi.sh");
    return folder;
}

Pki MakePki(const fs::path& folder) {
    fs::create_directories(folder);
    const std::time_t now = std::time(nullptr);
    Pki pki;
    auto path = [&](const char* name) { return folder / name; };
    // The root's validity runs from 400 days ago to ten years ahead, so every leaf window below
    // falls inside it.
    const Key rootKey = NewKey();
    const Certificate root = NewCertificate("Lab Root", rootKey.get(), nullptr, nullptr, now - 400 * kDay,
                                            now + 3650 * kDay, kCaExtensions);
    // An unrelated root that signs nothing, for checks against a root that is not the signer's.
    const Key otherKey = NewKey();
    const Certificate other = NewCertificate("Other Root", otherKey.get(), nullptr, nullptr, now - kDay,
                                             now + 3650 * kDay, kCaExtensions);
    struct Leaf {
        const char* name;
        fs::path* certificate;
        fs::path* key;
        std::time_t from, to;
        const std::vector<std::pair<int, std::string>>* extensions;
    };
    // A window that closed two days ago; it is kept in Pki so tests can sign at a time inside it.
    pki.expiredValidFrom = now - 30 * kDay;
    pki.expiredValidTo = now - 2 * kDay;
    const Leaf leaves[] = {
        {"Lab Signer", &pki.signer, &pki.signerKey, now - kDay, now + 365 * kDay, &kCodeSigning},
        {"Lab Expired Signer", &pki.expired, &pki.expiredKey, pki.expiredValidFrom, pki.expiredValidTo, &kCodeSigning},
        {"Lab Revoked Signer", &pki.revoked, &pki.revokedKey, now - kDay, now + 365 * kDay, &kCodeSigning},
        {"Lab Time Stamping Authority", &pki.tsa, &pki.tsaKey, now - 400 * kDay, now + 3650 * kDay, &kTimeStamping},
        {"Lab Legacy Time Stamping Authority", &pki.tsaLax, &pki.tsaLaxKey, now - 400 * kDay, now + 3650 * kDay,
         &kLaxTimeStamping},
    };
    long revokedSerial = 0;
    // Each leaf gets its own key and is signed by the root. Files are named after the leaf, for
    // example "Lab Signer.pem" and "Lab Signer key.pem".
    for (const Leaf& leaf : leaves) {
        const Key key = NewKey();
        const Certificate certificate =
            NewCertificate(leaf.name, key.get(), root.get(), rootKey.get(), leaf.from, leaf.to, *leaf.extensions);
        *leaf.certificate = folder / (std::string(leaf.name) + ".pem");
        *leaf.key = folder / (std::string(leaf.name) + " key.pem");
        WritePem(*leaf.certificate, certificate.get());
        WritePem(*leaf.key, key.get());
        // The revoked leaf is found by comparing the address of its output field, and its serial
        // is kept for the CRL.
        if (leaf.certificate == &pki.revoked) revokedSerial = ASN1_INTEGER_get(X509_get0_serialNumber(certificate.get()));
    }

    // The root's CRL, revoking the revoked signer.
    Crl crl(X509_CRL_new());
    // Version value 1 makes a v2 CRL.
    X509_CRL_set_version(crl.get(), 1);
    X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(root.get()));
    // lastUpdate an hour ago and nextUpdate in 30 days put now inside the CRL's window; the
    // revocation date reuses lastUpdate.
    Owned<ASN1_TIME, ASN1_TIME_free> last(ASN1_TIME_set(nullptr, now - 3600));
    Owned<ASN1_TIME, ASN1_TIME_free> next(ASN1_TIME_set(nullptr, now + 30 * kDay));
    X509_CRL_set1_lastUpdate(crl.get(), last.get());
    X509_CRL_set1_nextUpdate(crl.get(), next.get());
    X509_REVOKED* revoked = X509_REVOKED_new();
    Owned<ASN1_INTEGER, ASN1_INTEGER_free> serial(ASN1_INTEGER_new());
    ASN1_INTEGER_set(serial.get(), revokedSerial);
    X509_REVOKED_set_serialNumber(revoked, serial.get());
    X509_REVOKED_set_revocationDate(revoked, last.get());
    // The add0 call hands the entry to the CRL, which frees it with itself.
    X509_CRL_add0_revoked(crl.get(), revoked);
    // The entries are ordered before signing, since the signature covers the list as it is
    // encoded.
    X509_CRL_sort(crl.get());
    if (X509_CRL_sign(crl.get(), rootKey.get(), EVP_sha256()) == 0) Fail("cannot sign the CRL");

    pki.root = path("root.pem");
    pki.rootKey = path("root key.pem");
    pki.other = path("other.pem");
    pki.crl = path("crl.pem");
    pki.crlDer = path("crl.der");
    pki.rootAndCrl = path("root and crl.pem");
    WritePem(pki.root, root.get());
    WritePem(pki.rootKey, rootKey.get());
    WritePem(pki.other, other.get());
    {
        Bio out(BIO_new_file(pki.crl.c_str(), "w"));
        if (!out || PEM_write_bio_X509_CRL(out.get(), crl.get()) != 1) Fail("cannot write the CRL");
        Bio der(BIO_new_file(pki.crlDer.c_str(), "w"));
        if (!der || i2d_X509_CRL_bio(der.get(), crl.get()) != 1) Fail("cannot write the CRL");
        Bio both(BIO_new_file(pki.rootAndCrl.c_str(), "w"));
        if (!both || PEM_write_bio_X509(both.get(), root.get()) != 1 ||
            PEM_write_bio_X509_CRL(both.get(), crl.get()) != 1)
            Fail("cannot write the root and CRL");
    }
    return pki;
}

// Shared by the test thread and the server thread. stopping is atomic because the destructor sets
// it while Serve reads it. requests is only touched by Rfc3161, which runs on the server thread.
struct TimestampServer::State {
    Pki pki;
    fs::path folder;
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::thread thread;
    std::atomic<bool> stopping{false};
    int requests = 0;

    // A legacy time stamp: a PKCS #7 signature over the signature value in
    // the request, signed at time by the certificate and key given.
    Bytes Legacy(const std::string& body, std::time_t time, const fs::path& certificatePath, const fs::path& keyPath) {
        // Decoded Base64 is never longer than its text, so body.size() bounds the buffer. The
        // result of one BIO_read is taken as the whole request.
        Bio decoder(BIO_new(BIO_f_base64()));
        BIO_push(decoder.get(), BIO_new_mem_buf(body.data(), static_cast<int>(body.size())));
        Bytes request(body.size());
        const int length = BIO_read(decoder.get(), request.data(), static_cast<int>(request.size()));
        if (length <= 0) Fail("the legacy request is not Base64");
        request.resize(static_cast<std::size_t>(length));
        // TimeStampRequest ::= SEQUENCE { type OID, content ContentInfo (data) }
        const unsigned char* cursor = request.data();
        const std::unique_ptr<STACK_OF(ASN1_TYPE), TypeStackFree> fields(
            d2i_ASN1_SEQUENCE_ANY(nullptr, &cursor, static_cast<long>(request.size())));
        // The request must have at least two elements; the last one is taken as the ContentInfo.
        if (!fields || sk_ASN1_TYPE_num(fields.get()) < 2) Fail("the legacy request cannot be parsed");
        const ASN1_TYPE* contentInfo = sk_ASN1_TYPE_value(fields.get(), sk_ASN1_TYPE_num(fields.get()) - 1);
        if (contentInfo->type != V_ASN1_SEQUENCE) Fail("the legacy request holds no content");
        cursor = ASN1_STRING_get0_data(contentInfo->value.sequence);
        // The inner ContentInfo must be of type data; its octets are what the stamp signs.
        const Pkcs7 content(d2i_PKCS7(nullptr, &cursor, ASN1_STRING_length(contentInfo->value.sequence)));
        if (!content || !PKCS7_type_is_data(content.get())) Fail("the legacy request's content is not data");
        const ASN1_OCTET_STRING* stamped = content->d.data;

        const auto certificate = ReadPem<X509, X509_free>(certificatePath, PEM_read_bio_X509);
        const auto key = ReadPem<EVP_PKEY, EVP_PKEY_free>(keyPath, PEM_read_bio_PrivateKey);
        Bio data(BIO_new_mem_buf(ASN1_STRING_get0_data(stamped), ASN1_STRING_length(stamped)));
        // PKCS7_PARTIAL leaves the signature open, so the signing time can be added before
        // PKCS7_final computes it.
        Pkcs7 signature(PKCS7_sign(certificate.get(), key.get(), nullptr, data.get(),
                                   PKCS7_BINARY | PKCS7_PARTIAL | PKCS7_NOSMIMECAP));
        if (!signature) Fail("cannot start the countersignature");
        PKCS7_SIGNER_INFO* signer = sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(signature.get()), 0);
        // The claimed signing time is the time passed in, so a request URL can choose when the
        // stamp says it was made.
        PKCS7_add_signed_attribute(signer, NID_pkcs9_signingTime, V_ASN1_UTCTIME, ASN1_UTCTIME_set(nullptr, time));
        // PKCS7_final reads the content from its own BIO over the same octets.
        Bio again(BIO_new_mem_buf(ASN1_STRING_get0_data(stamped), ASN1_STRING_length(stamped)));
        if (PKCS7_final(signature.get(), again.get(), PKCS7_BINARY) != 1) Fail("cannot countersign");
        unsigned char* der = nullptr;
        const int derLength = i2d_PKCS7(signature.get(), &der);
        if (derLength <= 0) Fail("cannot encode the countersignature");
        // Room for 4 characters per 3 bytes plus the NUL that EVP_EncodeBlock writes. A derLength
        // of 100 gives 137 characters of room, and the resize keeps the 136 characters returned.
        std::string encoded(static_cast<std::size_t>(4 * ((derLength + 2) / 3) + 1), '\0');
        encoded.resize(static_cast<std::size_t>(
            EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), der, derLength)));
        OPENSSL_free(der);
        Bytes lines;
        // Splits the text into lines of 64 characters, each ending in a newline. 136 characters
        // become lines of 64, 64 and 8.
        for (std::size_t at = 0; at < encoded.size(); at += 64) {
            const std::string line = encoded.substr(at, 64) + "\n";
            lines.insert(lines.end(), line.begin(), line.end());
        }
        return lines;
    }

    // Numbered query and reply files keep each request on disk. The openssl command reads tsa.cnf
    // and advances the serial file written by the constructor. A failure throws, and Serve closes
    // the connection.
    Bytes Rfc3161(const std::string& body) {
        const int n = ++requests;
        const fs::path query = folder / ("query-" + std::to_string(n) + ".tsq");
        const fs::path reply = folder / ("reply-" + std::to_string(n) + ".tsr");
        WriteFile(query, Bytes(body.begin(), body.end()));
        if (Shell("openssl ts -reply -config " + Quote(folder / "tsa.cnf") + " -queryfile " + Quote(query) + " -out " +
                  Quote(reply)) != 0)
            Fail("openssl ts -reply failed");
        return ReadFile(reply);
    }

    // One request per connection. accept blocks until a client or the destructor's wake-up
    // connection arrives, and the loop then rechecks stopping.
    void Serve() {
        while (!stopping) {
            boost::system::error_code error;
            tcp::socket socket(io);
            acceptor.accept(socket, error);
            if (error || stopping) continue;
            try {
                boost::beast::flat_buffer buffer;
                http::request<http::string_body> request;
                http::read(socket, buffer, request);
                const std::string target(request.target());
                http::response<http::vector_body<std::uint8_t>> response{http::status::ok, request.version()};
                if (target == "/rfc3161") {
                    response.body() = Rfc3161(request.body());
                    response.set(http::field::content_type, "application/timestamp-reply");
                } else if (target.rfind("/legacy", 0) == 0) {
                    // /legacy[-WHO][/TIME]
                    const std::size_t slash = target.find('/', 1);
                    const std::string who = target.substr(0, slash);
                    const std::time_t time = slash != std::string::npos
                                                 ? static_cast<std::time_t>(std::stoll(target.substr(slash + 1)))
                                                 : std::time(nullptr);
                    // Any who other than the two named, "/legacy" among them, is stamped by the
                    // strict time-stamping leaf.
                    if (who == "/legacy-lax")
                        response.body() = Legacy(request.body(), time, pki.tsaLax, pki.tsaLaxKey);
                    else if (who == "/legacy-signer")
                        response.body() = Legacy(request.body(), time, pki.signer, pki.signerKey);
                    else
                        response.body() = Legacy(request.body(), time, pki.tsa, pki.tsaKey);
                    response.set(http::field::content_type, "application/octet-stream");
                } else {
                    response.result(http::status::not_found);
                }
                // Closing after each reply matches the one-request loop.
                response.keep_alive(false);
                response.prepare_payload();
                http::write(socket, response);
            } catch (const std::exception&) {
                // the client sees the connection close
            }
            // The error from shutdown is ignored; the socket closes as it leaves scope.
            socket.shutdown(tcp::socket::shutdown_both, error);
        }
    }
};

// The configuration names the tsa leaf as signer and the only certificate, and the serial file
// starts at 01. Binding port 0 lets the system pick a free port, which Url reads back.
TimestampServer::TimestampServer(const Pki& pki, const fs::path& folder) : state_(std::make_unique<State>()) {
    state_->pki = pki;
    state_->folder = folder;
    fs::create_directories(folder);
    std::ofstream(folder / "tsa.cnf") << "[ tsa ]\ndefault_tsa = lab\n[ lab ]\n"
                                      << "serial = " << (folder / "serial").string() << "\n"
                                      << "signer_cert = " << pki.tsa.string() << "\n"
                                      << "signer_key = " << pki.tsaKey.string() << "\n"
                                      << "certs = " << pki.tsa.string() << "\n"
                                      << "signer_digest = sha256\ndefault_policy = 1.2.3.4.1\n"
                                      << "digests = sha1, sha256, sha384, sha512\naccuracy = secs:1\n"
                                      << "ordering = yes\ntsa_name = no\ness_cert_id_chain = no\n"
                                      << "ess_cert_id_alg = sha256\n";
    std::ofstream(folder / "serial") << "01\n";
    const tcp::endpoint loopback(asio::ip::make_address("127.0.0.1"), 0);
    state_->acceptor.open(loopback.protocol());
    state_->acceptor.bind(loopback);
    state_->acceptor.listen();
    // The thread starts only after the acceptor listens, so a client that connects at once is
    // accepted. It keeps a raw State pointer, which stays valid because the destructor joins the
    // thread before state_ goes.
    state_->thread = std::thread([state = state_.get()] { state->Serve(); });
}

TimestampServer::~TimestampServer() {
    // The flag is set before the wake-up connection, so the accept that returns sees it and the
    // loop ends. A failed connect is ignored.
    state_->stopping = true;
    boost::system::error_code error;
    tcp::socket wake(state_->io);
    wake.connect(state_->acceptor.local_endpoint(), error);
    state_->thread.join();
}

std::string TimestampServer::Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(state_->acceptor.local_endpoint().port()) + path;
}

// imageSize must be at least 0x400, or the section size wraps. The image has one section from
// 0x400 to imageSize, headers padded to 0x400, and the payload appended right after the image.
Bytes BuildPackage(const Bytes& payload, std::uint32_t imageSize) {
    TestImage image;
    image.sections = {{0x400, imageSize - 0x400}};
    Bytes bytes = image.Headers();
    const std::size_t optional = static_cast<std::size_t>(image.lfanew) + pe_any::kOptionalHeaderOffset;
    PutU32(bytes, optional + pe_any::kSectionAlignmentOffset, 0x1000);
    PutU32(bytes, optional + pe_any::kFileAlignmentOffset, 0x200);
    PutU32(bytes, optional + pe_any::kSizeOfHeadersOffset, 0x400);
    bytes.resize(0x400, 0);
    // The filler depends on the offset, so different parts of the image differ. At 0x400, 0x400 *
    // 7 + 2 has low byte 0x02; at 0x401 it is 0x0B.
    for (std::uint32_t i = 0x400; i < imageSize; ++i) bytes.push_back(static_cast<std::uint8_t>(i * 7 + (i >> 9)));
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    // Signed packages end aligned; the payload's own table ends it then.
    return bytes;
}

// The PE header sits right after the 64-byte DOS header. The rest, up to size, is 0x77; a size
// below the headers' length cuts them short.
Bytes UnsignedPe(std::uint32_t size) {
    TestImage installer;
    installer.lfanew = 0x40;
    Bytes bytes = installer.Headers();
    bytes.resize(size, 0x77);
    return bytes;
}

void Sign(const fs::path& certificate, const fs::path& key, const std::string& extra, const fs::path& in,
          const fs::path& out) {
    // Removing out first means an output that is left over cannot be mistaken for this run's.
    fs::remove(out);
    const std::string command = "osslsigncode sign -certs " + Quote(certificate) + " -key " + Quote(key) + " " + extra +
                                " -in " + Quote(in) + " -out " + Quote(out);
    // On failure, the command runs a second time just to capture its output for the message. extra
    // is not quoted, so it can carry several options.
    if (Shell(command) != 0) throw std::runtime_error(command + " failed:\n" + ShellOutput(command));
}

// The entry's 32-bit length counts its 8-byte header. The DER is parsed only to find where it
// really ends (cursor), so padding after it is not returned.
SignatureEntry ReadSignatureEntry(const Bytes& file) {
    MemorySource source(file);
    const PeImage image = ReadPeImage(source, file.size());
    const LittleEndianView view(file);
    const std::uint32_t length = *view.U32(image.certificateOffset);
    const unsigned char* start = file.data() + image.certificateOffset + 8;
    const unsigned char* cursor = start;
    PKCS7* parsed = d2i_PKCS7(nullptr, &cursor, length - 8);
    if (parsed == nullptr) throw std::runtime_error("the signature entry holds no PKCS #7");
    PKCS7_free(parsed);
    return {image.certificateOffset, Bytes(start, cursor)};
}

// Everything from the old entry on is dropped before the new one is appended. DER of 1001 bytes
// gives length 1009, padded to 1016. The entry's own length keeps 1009 while the directory size
// gets 1016.
void ReplaceSignature(Bytes& file, const Bytes& der) {
    MemorySource source(file);
    const PeImage image = ReadPeImage(source, file.size());
    file.resize(image.certificateOffset);
    const std::uint32_t length = static_cast<std::uint32_t>(8 + der.size());
    const std::uint32_t aligned = (length + 7) / 8 * 8;
    Bytes entry(8);
    PutU32(entry, 0, length);
    PutU16(entry, 4, 0x0200);
    PutU16(entry, 6, 2);
    entry.insert(entry.end(), der.begin(), der.end());
    entry.resize(aligned, 0);
    file.insert(file.end(), entry.begin(), entry.end());
    // The directory entry's second 32-bit word is the table's size.
    PutU32(file, static_cast<std::size_t>(image.securityEntryOffset + 4), aligned);
    FixCheckSum(file);
}

// Sums the whole file with PeChecksum, which is given the checksum field's offset, and writes the
// result into that field. Any later change to the file needs this again.
void FixCheckSum(Bytes& file) {
    MemorySource source(file);
    const PeImage image = ReadPeImage(source, file.size());
    PeChecksum sum(image.checkSumOffset);
    sum.Add(file.data(), file.size());
    PutU32(file, static_cast<std::size_t>(image.checkSumOffset), sum.Value());
}

// content is one DER element. The digest is computed by PKCS7_dataInit and PKCS7_dataFinal while
// the content is still a data type. Only afterwards is it replaced by the typed inner content, so
// the signature and the stored content are built in that order.
Bytes SignContent(const Bytes& content, const fs::path& certificatePath, const fs::path& keyPath,
                  const std::string& digest) {
    const auto certificate = ReadPem<X509, X509_free>(certificatePath, PEM_read_bio_X509);
    const auto key = ReadPem<EVP_PKEY, EVP_PKEY_free>(keyPath, PEM_read_bio_PrivateKey);
    const EVP_MD* type = EVP_get_digestbyname(digest.c_str());
    if (type == nullptr) Fail("no digest " + digest);
    Pkcs7 signature(PKCS7_new());
    PKCS7_set_type(signature.get(), NID_pkcs7_signed);
    PKCS7_SIGNER_INFO* signer = PKCS7_add_signature(signature.get(), certificate.get(), key.get(), type);
    if (signer == nullptr) Fail("cannot add the signer");
    PKCS7_add_signed_attribute(signer, NID_pkcs9_contentType, V_ASN1_OBJECT, OBJ_txt2obj("1.3.6.1.4.1.311.2.1.4", 1));
    PKCS7_add_certificate(signature.get(), certificate.get());
    PKCS7_content_new(signature.get(), NID_pkcs7_data);
    // The messageDigest covers the content's octets without its tag and length.
    const unsigned char* octets = content.data();
    long length = 0;
    int tag = 0, tagClass = 0;
    ASN1_get_object(&octets, &length, &tag, &tagClass, static_cast<long>(content.size()));
    BIO* data = PKCS7_dataInit(signature.get(), nullptr);
    if (data == nullptr || BIO_write(data, octets, static_cast<int>(length)) != length ||
        PKCS7_dataFinal(signature.get(), data) != 1)
        Fail("cannot sign the content");
    BIO_free_all(data);
    // The inner content holds the whole DER of content, header included, as a SEQUENCE under the
    // object identifier that the contentType attribute also names.
    PKCS7* inner = PKCS7_new();
    inner->type = OBJ_txt2obj("1.3.6.1.4.1.311.2.1.4", 1);
    inner->d.other = ASN1_TYPE_new();
    ASN1_STRING* sequence = ASN1_STRING_new();
    ASN1_STRING_set(sequence, content.data(), static_cast<int>(content.size()));
    ASN1_TYPE_set(inner->d.other, V_ASN1_SEQUENCE, sequence);
    PKCS7_set_content(signature.get(), inner);
    unsigned char* der = nullptr;
    const int derLength = i2d_PKCS7(signature.get(), &der);
    if (derLength <= 0) Fail("cannot encode the signature");
    Bytes bytes(der, der + derLength);
    OPENSSL_free(der);
    return bytes;
}

// Returns the SEQUENCE that SignContent stores, or that of any signature read the same way. Fail
// is called when the signed data, its contents or its value is absent.
Bytes SignedContent(const Bytes& signature) {
    const unsigned char* cursor = signature.data();
    const Pkcs7 parsed(d2i_PKCS7(nullptr, &cursor, static_cast<long>(signature.size())));
    if (!parsed || parsed->d.sign == nullptr || parsed->d.sign->contents == nullptr ||
        parsed->d.sign->contents->d.other == nullptr)
        Fail("not an Authenticode signature");
    const ASN1_STRING* sequence = parsed->d.sign->contents->d.other->value.sequence;
    return Bytes(ASN1_STRING_get0_data(sequence), ASN1_STRING_get0_data(sequence) + ASN1_STRING_length(sequence));
}

namespace {

struct SequenceFree {
    void operator()(STACK_OF(ASN1_TYPE) * stack) const { sk_ASN1_TYPE_pop_free(stack, ASN1_TYPE_free); }
};
using Sequence = std::unique_ptr<STACK_OF(ASN1_TYPE), SequenceFree>;

// The DER of a constructed element of tag and class around content.
Bytes Constructed(int tag, int tagClass, const Bytes& content) {
    Bytes out(static_cast<std::size_t>(ASN1_object_size(1, static_cast<int>(content.size()), tag)));
    unsigned char* cursor = out.data();
    ASN1_put_object(&cursor, 1, static_cast<int>(content.size()), tag, tagClass);
    std::copy(content.begin(), content.end(), cursor);
    return out;
}

// The content octets of a DER element (its header left out).
Bytes ContentOf(const unsigned char* der, long size) {
    const unsigned char* cursor = der;
    long length = 0;
    int tag = 0, tagClass = 0;
    // The 0x80 bit of ASN1_get_object's result marks a parse error.
    if ((ASN1_get_object(&cursor, &length, &tag, &tagClass, size) & 0x80) != 0) Fail("not DER");
    return Bytes(cursor, cursor + length);
}

Sequence ParseSequence(const Bytes& der) {
    const unsigned char* cursor = der.data();
    Sequence elements(d2i_ASN1_SEQUENCE_ANY(nullptr, &cursor, static_cast<long>(der.size())));
    if (!elements) Fail("not a SEQUENCE");
    return elements;
}

Bytes EncodeSequence(const Sequence& elements) {
    unsigned char* der = nullptr;
    const int length = i2d_ASN1_SEQUENCE_ANY(elements.get(), &der);
    if (length <= 0) Fail("cannot encode a SEQUENCE");
    Bytes bytes(der, der + length);
    OPENSSL_free(der);
    return bytes;
}

// Replaces the string's bytes in place, so whatever holds it encodes the new content when encoded
// again.
void SetString(ASN1_STRING* string, const Bytes& bytes) {
    ASN1_STRING_set(string, bytes.data(), static_cast<int>(bytes.size()));
}

// The primary signature of a signed file, parsed, and its signer.
struct Primary {
    // signer points into signature and stays valid only as long as signature lives.
    Pkcs7 signature;
    PKCS7_SIGNER_INFO* signer = nullptr;
};

Primary ReadPrimary(const Bytes& file) {
    const Bytes der = ReadSignatureEntry(file).der;
    const unsigned char* cursor = der.data();
    Primary primary{Pkcs7(d2i_PKCS7(nullptr, &cursor, static_cast<long>(der.size())))};
    if (!primary.signature) Fail("no signature");
    // The first signer info is the one edited and written back.
    primary.signer = sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(primary.signature.get()), 0);
    return primary;
}

void WritePrimary(Bytes& file, const Primary& primary) {
    unsigned char* der = nullptr;
    const int length = i2d_PKCS7(primary.signature.get(), &der);
    if (length <= 0) Fail("cannot encode the signature");
    const Bytes bytes(der, der + length);
    OPENSSL_free(der);
    ReplaceSignature(file, bytes);
}

// Compares dotted object identifiers and returns the first match, or null when there is none,
// including when the signer has no unsigned attributes at all.
X509_ATTRIBUTE* UnsignedAttribute(PKCS7_SIGNER_INFO* signer, const std::string& oid) {
    for (int i = 0; i < sk_X509_ATTRIBUTE_num(signer->unauth_attr); ++i) {
        X509_ATTRIBUTE* attribute = sk_X509_ATTRIBUTE_value(signer->unauth_attr, i);
        char text[128];
        OBJ_obj2txt(text, sizeof text, X509_ATTRIBUTE_get0_object(attribute), 1);
        if (oid == text) return attribute;
    }
    return nullptr;
}

}  // namespace

void AddCertificateChoiceToToken(Bytes& file) {
    Primary primary = ReadPrimary(file);
    X509_ATTRIBUTE* attribute = UnsignedAttribute(primary.signer, "1.3.6.1.4.1.311.3.3.1");
    if (attribute == nullptr) Fail("no RFC 3161 token");
    ASN1_STRING* tokenDer = X509_ATTRIBUTE_get0_type(attribute, 0)->value.sequence;
    // ContentInfo { contentType, [0] EXPLICIT SignedData }
    const Sequence token = ParseSequence(
        Bytes(ASN1_STRING_get0_data(tokenDer), ASN1_STRING_get0_data(tokenDer) + ASN1_STRING_length(tokenDer)));
    // The token's second element is the [0] EXPLICIT wrapper; ContentOf strips it to reach
    // SignedData.
    ASN1_STRING* explicitContent = sk_ASN1_TYPE_value(token.get(), 1)->value.asn1_string;
    const Sequence signedData = ParseSequence(
        ContentOf(ASN1_STRING_get0_data(explicitContent), ASN1_STRING_length(explicitContent)));
    // SignedData's certificates: [0] IMPLICIT SET OF CertificateChoices. The
    // new entry: [1] IMPLICIT, a SEQUENCE holding an INTEGER 0.
    for (int i = 0; i < sk_ASN1_TYPE_num(signedData.get()); ++i) {
        ASN1_TYPE* element = sk_ASN1_TYPE_value(signedData.get(), i);
        // d2i_ASN1_SEQUENCE_ANY keeps context-tagged elements as raw bytes of type V_ASN1_OTHER;
        // the first byte 0xA0 picks out the certificate set.
        if (element->type != V_ASN1_OTHER || ASN1_STRING_get0_data(element->value.asn1_string)[0] != 0xA0) continue;
        Bytes entries = ContentOf(ASN1_STRING_get0_data(element->value.asn1_string),
                                  ASN1_STRING_length(element->value.asn1_string));
        const Bytes choice = Constructed(1, V_ASN1_CONTEXT_SPECIFIC, {0x02, 0x01, 0x00});
        entries.insert(entries.end(), choice.begin(), choice.end());
        // Encodings are rebuilt from the inside out: the set, then the explicit wrapper around
        // SignedData, then the token. Each outer string holds the encoding of the one inside it,
        // so this order is needed.
        SetString(element->value.asn1_string, Constructed(0, V_ASN1_CONTEXT_SPECIFIC, entries));
        SetString(explicitContent, Constructed(0, V_ASN1_CONTEXT_SPECIFIC, EncodeSequence(signedData)));
        SetString(tokenDer, EncodeSequence(token));
        WritePrimary(file, primary);
        return;
    }
    // Reached only when no element of SignedData was the certificate set.
    Fail("the token carries no certificate set");
}

void GraftUnsignedAttribute(Bytes& file, const Bytes& from, const std::string& oid) {
    // The donor's attribute is copied by X509_ATTRIBUTE_dup, so the donor can be freed when this
    // returns.
    const Primary donor = ReadPrimary(from);
    const X509_ATTRIBUTE* graft = UnsignedAttribute(donor.signer, oid);
    if (graft == nullptr) Fail("the donor has no attribute " + oid);
    Primary primary = ReadPrimary(file);
    // A signer without unsigned attributes gets an empty list before anything is added.
    if (primary.signer->unauth_attr == nullptr) primary.signer->unauth_attr = sk_X509_ATTRIBUTE_new_null();
    // An attribute with the same identifier is removed first, so the file ends with exactly one,
    // the donor's.
    if (X509_ATTRIBUTE* own = UnsignedAttribute(primary.signer, oid)) {
        sk_X509_ATTRIBUTE_delete_ptr(primary.signer->unauth_attr, own);
        X509_ATTRIBUTE_free(own);
    }
    sk_X509_ATTRIBUTE_push(primary.signer->unauth_attr, X509_ATTRIBUTE_dup(graft));
    // The donor's certificates come along (the countersigner's among them):
    // the certificate set is not signed either.
    STACK_OF(X509)* donorCertificates = donor.signature->d.sign->cert;
    for (int i = 0; i < sk_X509_num(donorCertificates); ++i) {
        X509* certificate = sk_X509_value(donorCertificates, i);
        bool present = false;
        // Certificates already present, as X509_cmp judges, are not added twice.
        for (int j = 0; j < sk_X509_num(primary.signature->d.sign->cert); ++j)
            present = present || X509_cmp(certificate, sk_X509_value(primary.signature->d.sign->cert, j)) == 0;
        if (!present) PKCS7_add_certificate(primary.signature.get(), certificate);
    }
    WritePrimary(file, primary);
}

void FlipInside(Bytes& file, const Bytes& needle, std::uint64_t from) {
    // Only the part from offset from onward is searched.
    auto found = std::search(file.begin() + static_cast<std::ptrdiff_t>(from), file.end(), needle.begin(), needle.end());
    if (found == file.end()) throw std::runtime_error("the bytes to change are not in the file");
    // The needle must occur exactly once after from, so the byte that changes is never ambiguous.
    if (std::search(found + 1, file.end(), needle.begin(), needle.end()) != file.end())
        throw std::runtime_error("the bytes to change are in the file more than once");
    *(found + static_cast<std::ptrdiff_t>(needle.size()) - 1) ^= 0x01;
}

}  // namespace qpk::lab
