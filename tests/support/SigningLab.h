#pragma once

// A signing lab for the Authenticode tests: a small PKI made in code (a root,
// code-signing certificates valid, expired and revoked, a CRL, a time-stamping
// authority), a loopback time-stamping server (RFC 3161 through `openssl ts`,
// and the legacy protocol), packages built in code and signed by osslsigncode,
// and the edits that make the broken cases.

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qpk::lab {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

Bytes ReadFile(const fs::path& path);
void WriteFile(const fs::path& path, const Bytes& bytes);
// Runs a shell command with its output discarded; returns its exit status.
int Shell(const std::string& command);
// Runs a shell command; returns its standard output and error.
std::string ShellOutput(const std::string& command);
std::string Quote(const fs::path& path);

// The folder of Debian's signed EFI binaries (scripts/fetch-signed-efi.sh). Raises
// std::runtime_error naming the first of them that is missing.
fs::path DebianSigned();

// The certificates and keys of the lab, as PEM files in its folder.
struct Pki {
    fs::path root, rootKey;          // trusted root (code signing and time stamping CA)
    fs::path signer, signerKey;      // valid code-signing certificate
    fs::path expired, expiredKey;    // code signing, valid from 30 days ago until 2 days ago
    fs::path revoked, revokedKey;    // code signing, revoked by crl
    fs::path crl, crlDer;            // the root's CRL, PEM and DER
    fs::path tsa, tsaKey;            // time stamping, EKU critical
    fs::path tsaLax, tsaLaxKey;      // time stamping, EKU not critical (as legacy authorities issued them)
    fs::path other;                  // an unrelated root
    fs::path rootAndCrl;             // root and crl in one PEM file
    std::time_t expiredValidFrom = 0, expiredValidTo = 0;
};

// Makes the PKI in folder. Raises std::runtime_error.
Pki MakePki(const fs::path& folder);

// A loopback time-stamping server on a port the system picks: POST /rfc3161
// answers with `openssl ts -reply`, POST /legacy with a PKCS #7 countersignature
// (signing time: now, or the Unix time in /legacy/TIME) by the time-stamping
// authority; /legacy-lax[/TIME] countersigns with tsaLax, /legacy-signer[/TIME]
// with the code-signing certificate. Stops when destroyed.
class TimestampServer {
public:
    TimestampServer(const Pki& pki, const fs::path& folder);
    ~TimestampServer();
    TimestampServer(const TimestampServer&) = delete;
    TimestampServer& operator=(const TimestampServer&) = delete;

    std::string Url(const std::string& path) const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The bytes of an unsigned PE32 with page-hashable headers (launcher-like: an
// image of imageSize bytes) followed by payload.
Bytes BuildPackage(const Bytes& payload, std::uint32_t imageSize = 0x1600);
// A small unsigned PE32 file of size bytes, usable as a payload.
Bytes UnsignedPe(std::uint32_t size);

// osslsigncode sign with certificate and key, extra arguments, in to out.
// Raises std::runtime_error when it fails.
void Sign(const fs::path& certificate, const fs::path& key, const std::string& extra, const fs::path& in,
          const fs::path& out);

// Where the signature entry of a signed PE file lies and what it holds.
struct SignatureEntry {
    std::uint64_t tableOffset = 0;
    Bytes der;  // the PKCS #7 DER, without the alignment zeros
};
SignatureEntry ReadSignatureEntry(const Bytes& file);
// Replaces the signature entry (dwLength, the table size, the CheckSum follow).
void ReplaceSignature(Bytes& file, const Bytes& der);
// Sets CheckSum to the file's, so that an edit is seen only by the check it aims at.
void FixCheckSum(Bytes& file);
// A new Authenticode signature of content (the DER of an
// SpcIndirectDataContent) by certificate and key, with the signer's digest
// (OpenSSL's name; SHA-256 unless given): a signature a signing tool could have
// made of that content, whatever it says.
Bytes SignContent(const Bytes& content, const fs::path& certificate, const fs::path& key,
                  const std::string& digest = "sha256");
// Adds an entry of another CertificateChoices form (an [1] ExtendedCertificate
// as a placeholder) to the certificate set of the RFC 3161 token of a signed
// file's primary signature. The set is unsigned: every signature still holds.
void AddCertificateChoiceToToken(Bytes& file);
// Puts the unauthenticated attribute oid (e.g. a countersignature) of the
// primary signer of from into that of file, in place of its own, with the
// certificates of from's signature that file's lacks.
void GraftUnsignedAttribute(Bytes& file, const Bytes& from, const std::string& oid);
// The DER of the SpcIndirectDataContent that signature (DER) signs.
Bytes SignedContent(const Bytes& signature);
// Flips the last byte of the one occurrence of needle in file at or after from;
// raises when it is not found exactly once.
void FlipInside(Bytes& file, const Bytes& needle, std::uint64_t from = 0);

}  // namespace qpk::lab
