/*
 * Wraps libcrypto's EVP interface for SHA-256 and HMAC-SHA256. Sha256 streams byte strings into a
 * digest context started with a SHA-256 method fetched once per process. Hmac reuses one MAC
 * context per thread and sets its key on each call. Hex and ParseHexDigest convert between bytes
 * and hexadecimal, and SameDigest compares in constant time. Each libcrypto failure raises
 * std::runtime_error.
 */
#include "Digests.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <stdexcept>

namespace qpk::serve {

namespace {

// Overloads let one deleter type serve the three OpenSSL handle kinds held in unique_ptr.
struct MethodFree {
    void operator()(EVP_MD* method) const { EVP_MD_free(method); }
    void operator()(EVP_MAC* mac) const { EVP_MAC_free(mac); }
    void operator()(EVP_MAC_CTX* context) const { EVP_MAC_CTX_free(context); }
};

// The SHA-256 implementation, looked up once: looking it up by name for each
// digest costs more than digesting a short text.
const EVP_MD* Sha256Method() {
    // A function-local static is initialised once, even across threads; if the fetch fails it
    // stays null, and every call throws.
    static const std::unique_ptr<EVP_MD, MethodFree> method(EVP_MD_fetch(nullptr, "SHA256", nullptr));
    if (!method) throw std::runtime_error("SHA-256 is not available");
    return method.get();
}

// This thread's HMAC-SHA256 context: its digest is set once, its key by each HMAC.
EVP_MAC_CTX* HmacContext() {
    // thread_local because a MAC context holds the state of the HMAC in progress and cannot be
    // used by two threads at once.
    thread_local const std::unique_ptr<EVP_MAC_CTX, MethodFree> context = [] {
        const std::unique_ptr<EVP_MAC, MethodFree> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
        std::unique_ptr<EVP_MAC_CTX, MethodFree> made(mac ? EVP_MAC_CTX_new(mac.get()) : nullptr);
        // A writable array, because the parameter takes a char pointer; size 0 lets OpenSSL
        // measure the string.
        char digest[] = "SHA256";
        const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                     OSSL_PARAM_construct_end()};
        // A failed digest setting leaves null, so every HMAC on this thread throws below.
        if (made && EVP_MAC_CTX_set_params(made.get(), params) != 1) made.reset();
        return made;
    }();
    if (!context) throw std::runtime_error("HMAC-SHA256 is not available");
    return context.get();
}

}  // namespace

// Hidden here so that the header needs no OpenSSL include.
struct Sha256::Context {
    struct Free {
        void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
    };
    std::unique_ptr<EVP_MD_CTX, Free> context{EVP_MD_CTX_new()};
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {
    if (!context_->context || EVP_DigestInit_ex(context_->context.get(), Sha256Method(), nullptr) != 1)
        throw std::runtime_error("cannot start a SHA-256 digest");
}

Sha256::~Sha256() = default;

void Sha256::Add(const std::uint8_t* data, std::size_t size) {
    if (EVP_DigestUpdate(context_->context.get(), data, size) != 1) throw std::runtime_error("SHA-256 failed");
}

void Sha256::AddNumber(std::uint64_t value, int bytes) {
    std::uint8_t little[8] = {};
    // Least significant byte first: value 0x0102 with bytes 2 adds {0x02, 0x01}.
    for (int i = 0; i < bytes && i < 8; ++i) little[i] = static_cast<std::uint8_t>(value >> (8 * i));
    Add(little, static_cast<std::size_t>(bytes));
}

Digest Sha256::Finish() {
    Digest digest{};
    unsigned int size = 0;
    // The length check makes sure all 32 bytes of Digest were written.
    if (EVP_DigestFinal_ex(context_->context.get(), digest.data(), &size) != 1 || size != digest.size())
        throw std::runtime_error("SHA-256 failed");
    return digest;
}

Digest DigestOf(const std::uint8_t* data, std::size_t size) {
    Sha256 sha;
    sha.Add(data, size);
    return sha.Finish();
}

Digest Hmac(const Bytes& key, std::string_view text) {
    EVP_MAC_CTX* context = HmacContext();
    // A key is always given: without one the context would keep the last.
    static const unsigned char kNoKey = 0;
    Digest digest{};
    std::size_t size = 0;
    // An empty vector's data() may be null; the one-byte kNoKey with size 0 gives a real empty key
    // instead.
    if (EVP_MAC_init(context, key.empty() ? &kNoKey : key.data(), key.size(), nullptr) != 1 ||
        EVP_MAC_update(context, reinterpret_cast<const unsigned char*>(text.data()), text.size()) != 1 ||
        EVP_MAC_final(context, digest.data(), &size, digest.size()) != 1 || size != digest.size())
        throw std::runtime_error("HMAC-SHA256 failed");
    return digest;
}

std::string Hex(const std::uint8_t* data, std::size_t size) {
    const char* digits = "0123456789abcdef";
    std::string text;
    text.reserve(2 * size);
    for (std::size_t i = 0; i < size; ++i) {
        // High nibble first: the byte 0xA5 becomes "a5".
        text += digits[data[i] >> 4];
        text += digits[data[i] & 0xF];
    }
    return text;
}

namespace {

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

bool ParseHexDigest(std::string_view text, Digest& digest) {
    // Only exactly 64 digits pass; on a bad digit the earlier bytes of digest are already
    // overwritten.
    if (text.size() != 2 * digest.size()) return false;
    for (std::size_t i = 0; i < digest.size(); ++i) {
        const int high = HexValue(text[2 * i]);
        const int low = HexValue(text[2 * i + 1]);
        if (high < 0 || low < 0) return false;
        digest[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return true;
}

// CRYPTO_memcmp returns 0 only when all 32 bytes match.
bool SameDigest(const Digest& a, const Digest& b) { return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0; }

}  // namespace qpk::serve
