#pragma once

// SHA-256 and HMAC-SHA256 over OpenSSL's libcrypto, and their hexadecimal
// form, as qpk serve and qpk link use them.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qpk::serve {

using Bytes = std::vector<std::uint8_t>;
using Digest = std::array<std::uint8_t, 32>;  // SHA-256 and HMAC-SHA256

// SHA-256 over a sequence of byte strings, fed one after the other. Raises
// std::runtime_error when libcrypto fails.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void Add(const std::uint8_t* data, std::size_t size);
    void Add(std::string_view text) { Add(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()); }
    void Add(const Bytes& bytes) { Add(bytes.data(), bytes.size()); }
    void Add(const Digest& digest) { Add(digest.data(), digest.size()); }
    // value as bytes little-endian numbers.
    void AddNumber(std::uint64_t value, int bytes);
    Digest Finish();

private:
    struct Context;
    std::unique_ptr<Context> context_;
};

// SHA-256 of bytes.
Digest DigestOf(const std::uint8_t* data, std::size_t size);
inline Digest DigestOf(const Bytes& bytes) { return DigestOf(bytes.data(), bytes.size()); }

// HMAC-SHA256 of text keyed with key. Raises std::runtime_error when libcrypto fails.
Digest Hmac(const Bytes& key, std::string_view text);

// Lower-case hexadecimal of bytes.
std::string Hex(const std::uint8_t* data, std::size_t size);
inline std::string Hex(const Digest& digest) { return Hex(digest.data(), digest.size()); }

// The digest a text of 64 hexadecimal digits (either case) spells; false when
// it is no such text.
bool ParseHexDigest(std::string_view text, Digest& digest);

// Compares two digests in time that does not depend on where they differ.
bool SameDigest(const Digest& a, const Digest& b);

}  // namespace qpk::serve
