/*
 * Gathers the small libcrypto helpers the signature checks share: OpenSSL's error queue on one
 * line, the check that a DER parse consumed everything, and names for object identifiers,
 * subjects, times and digests. AcceptedDigest admits only SHA-1 and the SHA-2 family. Faults in
 * signature data become SignatureFault, while failures of libcrypto itself become
 * std::runtime_error.
 */
#include "OpenSsl.h"

#include <openssl/err.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace qpk {

std::string OpenSslErrors() {
    std::string text;
    const char* data = nullptr;
    int flags = 0;
    // ERR_get_error_all pops the oldest queued error each turn, so the loop ends with the queue
    // empty; data and flags describe that error's added text.
    for (unsigned long error; (error = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags)) != 0;) {
        char line[256];
        ERR_error_string_n(error, line, sizeof line);
        if (!text.empty()) text += "; ";
        text += line;
        // What OpenSSL adds to an error, such as why a chain failed.
        if ((flags & ERR_TXT_STRING) != 0 && data != nullptr && *data != '\0') {
            std::string added(data);
            // Line breaks in the added text become spaces to keep the whole report on one line.
            std::replace_if(added.begin(), added.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
            text += " (" + added + ")";
        }
    }
    return text.empty() ? "no details" : text;
}

void CheckWholeParse(bool parsed, const unsigned char* cursor, const unsigned char* end, const std::string& what) {
    // A failed parse is reported before the leftover check, since cursor means nothing then.
    if (!parsed) throw SignatureFault(what + " cannot be parsed: " + OpenSslErrors());
    if (cursor != end) throw SignatureFault(what + " has bytes behind its end");
}

const ASN1_STRING* SequenceOf(const ASN1_TYPE* value, const std::string& what) {
    if (value == nullptr || value->type != V_ASN1_SEQUENCE) throw SignatureFault(what + " is not a SEQUENCE");
    return value->value.sequence;
}

bool IsOid(const ASN1_OBJECT* object, const char* oid) {
    if (object == nullptr) return false;
    char text[128];
    // With no_name set, OBJ_obj2txt writes dotted digits and returns the full length it needed; a
    // length that fills the buffer means the text was cut, so the match fails instead of comparing
    // a prefix.
    const int length = OBJ_obj2txt(text, sizeof text, object, 1);
    return length > 0 && static_cast<std::size_t>(length) < sizeof text && std::string(text) == oid;
}

std::string OidText(const ASN1_OBJECT* object) {
    if (object == nullptr) return "(none)";
    char text[128];
    const int length = OBJ_obj2txt(text, sizeof text, object, 1);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof text) return "(an unreadable object identifier)";
    const int nid = OBJ_obj2nid(object);
    return nid == NID_undef ? std::string(text) : std::string(text) + " (" + OBJ_nid2sn(nid) + ")";
}

std::string SubjectOf(const X509* certificate) {
    if (certificate == nullptr) return "(no certificate)";
    const Bio memory(BIO_new(BIO_s_mem()));
    // Clearing ESC_MSB leaves bytes above 0x7F unescaped, so UTF-8 names print as text rather than
    // as escapes.
    if (!memory || X509_NAME_print_ex(memory.get(), X509_get_subject_name(certificate), 0,
                                      XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) < 0)
        return "(unreadable subject)";
    char* text = nullptr;
    // The memory BIO's data has no terminating NUL, so the string is built from the returned
    // length.
    const long length = BIO_get_mem_data(memory.get(), &text);
    return std::string(text, static_cast<std::size_t>(length));
}

std::optional<std::time_t> TimeOf(const ASN1_TIME* time) {
    std::tm parts{};
    if (time == nullptr || ASN1_TIME_to_tm(time, &parts) != 1) return std::nullopt;
    // timegm reads the broken-down time as UTC.
    return timegm(&parts);
}

std::string IsoTime(std::time_t time) {
    std::tm parts{};
    if (gmtime_r(&time, &parts) == nullptr) return "(time out of range)";
    char text[64];
    // tm_year counts from 1900 and tm_mon from 0, hence the additions.
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", parts.tm_year + 1900, parts.tm_mon + 1,
                  parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    return text;
}

std::vector<std::uint8_t> DigestOf(const EVP_MD* type, const std::uint8_t* data, std::size_t size) {
    // Sized for the largest digest, then shrunk to the length EVP_Digest reports, e.g. 32 for
    // SHA-256.
    std::vector<std::uint8_t> digest(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    if (EVP_Digest(data, size, digest.data(), &length, type, nullptr) != 1)
        throw std::runtime_error("cannot compute a digest: " + OpenSslErrors());
    digest.resize(length);
    return digest;
}

std::vector<std::uint8_t> SignatureValue(const PKCS7_SIGNER_INFO* signer) {
    const unsigned char* data = ASN1_STRING_get0_data(signer->enc_digest);
    return {data, data + ASN1_STRING_length(signer->enc_digest)};
}

const EVP_MD* AcceptedDigest(const ASN1_OBJECT* algorithm, const char* what) {
    const int nid = OBJ_obj2nid(algorithm);
    // Only these five NIDs pass; every other one, unknown OIDs included, is refused.
    switch (nid) {
        case NID_sha1:
        case NID_sha224:
        case NID_sha256:
        case NID_sha384:
        case NID_sha512:
            break;
        default: {
            char text[128] = "(unreadable)";
            OBJ_obj2txt(text, sizeof text, algorithm, 0);
            throw SignatureFault(std::string(what) + " uses " + text +
                                 (nid == NID_md5 ? ", which is broken: refused" : ", which is not accepted (SHA-1 or SHA-2 only)"));
        }
    }
    const EVP_MD* type = EVP_get_digestbynid(nid);
    // A NID that passed the switch but that libcrypto cannot supply is a library problem, not a
    // signature fault.
    if (type == nullptr) throw std::runtime_error("libcrypto lacks the digest " + std::string(OBJ_nid2sn(nid)));
    return type;
}

std::string DigestName(const EVP_MD* type) {
    std::string name = OBJ_nid2sn(EVP_MD_get_type(type));
    // e.g. "SHA256" becomes "sha256".
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name;
}

}  // namespace qpk
