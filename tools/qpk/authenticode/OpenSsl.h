#pragma once

// Ownership of libcrypto's objects, and the small helpers the engine's parts
// share: OpenSSL's errors on one line, object identifiers, names and times.

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/ts.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qpk {

template <typename T, void (*Free)(T*)>
struct OpenSslFreer {
    void operator()(T* object) const { Free(object); }
};
template <typename T, void (*Free)(T*)>
using OpenSslOwned = std::unique_ptr<T, OpenSslFreer<T, Free>>;

using Pkcs7 = OpenSslOwned<PKCS7, PKCS7_free>;
using Bio = OpenSslOwned<BIO, BIO_free_all>;
using Certificate = OpenSslOwned<X509, X509_free>;
using Crl = OpenSslOwned<X509_CRL, X509_CRL_free>;
using Store = OpenSslOwned<X509_STORE, X509_STORE_free>;
using StoreContext = OpenSslOwned<X509_STORE_CTX, X509_STORE_CTX_free>;
using DigestContext = OpenSslOwned<EVP_MD_CTX, EVP_MD_CTX_free>;
using TstInfo = OpenSslOwned<TS_TST_INFO, TS_TST_INFO_free>;
using TsVerifyContext = OpenSslOwned<TS_VERIFY_CTX, TS_VERIFY_CTX_free>;
using SignerInfo = OpenSslOwned<PKCS7_SIGNER_INFO, PKCS7_SIGNER_INFO_free>;

// A stack of certificates that owns a reference to each.
struct CertificateStackFree {
    void operator()(STACK_OF(X509) * stack) const { sk_X509_pop_free(stack, X509_free); }
};
using CertificateStack = std::unique_ptr<STACK_OF(X509), CertificateStackFree>;

// A check of a signature that does not hold: its message is the one line the
// report shows.
struct SignatureFault : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// OpenSSL's queued errors, oldest first, each with the text OpenSSL added to
// it, on one line; empties the queue.
std::string OpenSslErrors();

// After a parse of the DER from cursor's start to end: raises SignatureFault
// naming what when the parse failed (parsed false) or stopped short of end.
void CheckWholeParse(bool parsed, const unsigned char* cursor, const unsigned char* end, const std::string& what);

// An attribute value's whole DER. Raises SignatureFault naming what when the
// value is not a SEQUENCE.
const ASN1_STRING* SequenceOf(const ASN1_TYPE* value, const std::string& what);

// Parses all of the DER in der with d2i (one of OpenSSL's d2i functions) into
// its owner. Raises SignatureFault naming what when it cannot be parsed or
// leaves bytes behind its end.
template <typename Owned, typename T>
Owned ParseWholeDer(const ASN1_STRING* der, T* (*d2i)(T**, const unsigned char**, long), const std::string& what) {
    const unsigned char* cursor = ASN1_STRING_get0_data(der);
    const unsigned char* end = cursor + ASN1_STRING_length(der);
    Owned parsed(d2i(nullptr, &cursor, end - cursor));
    CheckWholeParse(parsed != nullptr, cursor, end, what);
    return parsed;
}

// True when object is the object identifier oid (dotted text).
bool IsOid(const ASN1_OBJECT* object, const char* oid);

// An object identifier as dotted text, with OpenSSL's short name behind it
// when it has one: "1.3.6.1.4.1.311.2.1.21 (msCodeInd)"; "(none)" for none.
std::string OidText(const ASN1_OBJECT* object);

// The subject of a certificate, RFC 2253; "(no certificate)" for none.
std::string SubjectOf(const X509* certificate);

// A time of ASN.1 (UTCTime or GeneralizedTime) as seconds since 1970; nullopt
// when it cannot be read.
std::optional<std::time_t> TimeOf(const ASN1_TIME* time);

// Seconds since 1970 as "2026-04-06T21:49:40Z".
std::string IsoTime(std::time_t time);

// The digest of bytes with type.
std::vector<std::uint8_t> DigestOf(const EVP_MD* type, const std::uint8_t* data, std::size_t size);

// The signature value (encryptedDigest) of a SignerInfo: what its
// countersignatures and timestamps stamp.
std::vector<std::uint8_t> SignatureValue(const PKCS7_SIGNER_INFO* signer);

// Digests accepted in a signature: SHA-1 and the SHA-2 family. Returns the
// digest for an algorithm identifier; raises SignatureFault naming what refuses
// it (MD5 among others).
const EVP_MD* AcceptedDigest(const ASN1_OBJECT* algorithm, const char* what);

// The short lower-case name of a digest ("sha256").
std::string DigestName(const EVP_MD* type);

}  // namespace qpk
