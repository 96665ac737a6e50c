/*
 * Checks the timestamps attached as unsigned attributes of an Authenticode SignerInfo: RFC 3161
 * tokens and legacy PKCS #9 countersignatures. CheckTimestamps takes each matching attribute value
 * and passes it to CheckRfc3161 or CheckLegacy. Each fills in a TimestampReport and throws
 * SignatureFault at the first failure, which becomes the report's detail. RFC 3161 tokens pass
 * through ParseToken, which re-encodes a token without the certificate-set entries PKCS #7 cannot
 * read, and then through OpenSSL's token verifier. Legacy countersignatures are checked step by
 * step: message digest, signature over the attributes, then the chain through Trust.
 */
#include "Timestamp.h"

#include <openssl/asn1t.h>
#include <openssl/err.h>

namespace qpk {

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr const char* kRfc3161Oid = "1.3.6.1.4.1.311.3.3.1";     // SPC_RFC3161_OBJID
constexpr const char* kCountersignatureOid = "1.2.840.113549.1.9.6";  // PKCS #9 countersignature
constexpr const char* kTstInfoOid = "1.2.840.113549.1.9.16.1.4";   // id-smime-ct-TSTInfo

// The certificates of signature, each with a reference of its own.
CertificateStack CertificatesOf(const PKCS7* signature) {
    // The copy owns one reference per certificate, so it can go to an owner that frees it without
    // freeing the signature's own certificates.
    CertificateStack stack(sk_X509_new_null());
    if (!stack) throw std::runtime_error("out of memory: " + OpenSslErrors());
    // A signature with no certificate set gives a null stack, whose count OpenSSL reports as -1,
    // so the loop does not run.
    STACK_OF(X509)* certificates = signature->d.sign->cert;
    for (int i = 0; i < sk_X509_num(certificates); ++i) {
        X509* certificate = sk_X509_value(certificates, i);
        if (sk_X509_push(stack.get(), certificate) <= 0) throw std::runtime_error("out of memory: " + OpenSslErrors());
        // The reference is taken only after the push succeeds, so the stack's pop_free releases
        // exactly the references it holds.
        X509_up_ref(certificate);
    }
    return stack;
}


// A token's SignedData read only as far as its certificate and CRL sets, whose
// entries may be of any CertificateChoices or RevocationInfoChoice form; the
// other fields stay as they are encoded.
struct TokenSignedData {
    // Every field but the two sets is ASN1_ANY, kept as the bytes it was read from, so re-encoding
    // the structure reproduces them unchanged.
    ASN1_INTEGER* version;
    ASN1_TYPE* digestAlgorithms;
    ASN1_TYPE* encapContentInfo;
    // Null when the token has no such set.
    STACK_OF(ASN1_TYPE) * certificates;  // [0] IMPLICIT SET OF CertificateChoices OPTIONAL
    STACK_OF(ASN1_TYPE) * crls;          // [1] IMPLICIT SET OF RevocationInfoChoice OPTIONAL
    ASN1_TYPE* signerInfos;
};
ASN1_SEQUENCE(TokenSignedData) = {
    ASN1_SIMPLE(TokenSignedData, version, ASN1_INTEGER),
    ASN1_SIMPLE(TokenSignedData, digestAlgorithms, ASN1_ANY),
    ASN1_SIMPLE(TokenSignedData, encapContentInfo, ASN1_ANY),
    ASN1_IMP_SET_OF_OPT(TokenSignedData, certificates, ASN1_ANY, 0),
    ASN1_IMP_SET_OF_OPT(TokenSignedData, crls, ASN1_ANY, 1),
    ASN1_SIMPLE(TokenSignedData, signerInfos, ASN1_ANY),
} ASN1_SEQUENCE_END(TokenSignedData)

// ContentInfo ::= SEQUENCE { contentType OBJECT IDENTIFIER, content [0] EXPLICIT SignedData }
struct TokenContentInfo {
    ASN1_OBJECT* contentType;
    TokenSignedData* content;
};
ASN1_SEQUENCE(TokenContentInfo) = {
    ASN1_SIMPLE(TokenContentInfo, contentType, ASN1_OBJECT),
    ASN1_EXP(TokenContentInfo, content, TokenSignedData, 0),
} ASN1_SEQUENCE_END(TokenContentInfo)

void FreeTokenContent(TokenContentInfo* content) {
    ASN1_item_free(reinterpret_cast<ASN1_VALUE*>(content), ASN1_ITEM_rptr(TokenContentInfo));
}
// Fits the generic ASN1_item_d2i to the d2i signature that ParseWholeDer expects.
TokenContentInfo* ParseTokenContent(TokenContentInfo** out, const unsigned char** cursor, long length) {
    return reinterpret_cast<TokenContentInfo*>(
        ASN1_item_d2i(reinterpret_cast<ASN1_VALUE**>(out), cursor, length, ASN1_ITEM_rptr(TokenContentInfo)));
}
using TokenContent = OpenSslOwned<TokenContentInfo, FreeTokenContent>;

// A token as PKCS #7, and what of its certificate set had to be left out.
struct Token {
    Pkcs7 pkcs7;
    std::string leftOut;  // "" when nothing was
};

// The entries of set that are no plain certificate (a SEQUENCE): the
// attribute certificates and other forms that CertificateChoices allows ([1]
// to [3]). Removes them from set and returns their tags, e.g. "[1]".
std::vector<std::string> DropNonCertificates(STACK_OF(ASN1_TYPE) * set) {
    std::vector<std::string> tags;
    // Walks backwards so deleting entry i does not shift entries still to be visited, and inserts
    // each tag at the front so the tags end up in set order.
    for (int i = sk_ASN1_TYPE_num(set) - 1; i >= 0; --i) {
        ASN1_TYPE* entry = sk_ASN1_TYPE_value(set, i);
        if (entry->type == V_ASN1_SEQUENCE) continue;
        std::string tag = "a universal type " + std::to_string(entry->type);
        // ASN1_ANY keeps a non-universal element as V_ASN1_OTHER with its full encoding, whose
        // first byte has the class in its top two bits and the tag number in its low five: 0xA1
        // gives class 2, shown as "", and number 1, so "[1]".
        if (entry->type == V_ASN1_OTHER && ASN1_STRING_length(entry->value.asn1_string) > 0) {
            const unsigned char first = ASN1_STRING_get0_data(entry->value.asn1_string)[0];
            const char* kinds[] = {"universal ", "application ", "", "private "};
            tag = std::string(kinds[first >> 6]) + "[" + std::to_string(first & 0x1f) + "]";
        }
        tags.insert(tags.begin(), tag);
        // sk_ASN1_TYPE_delete takes the entry out of set and returns it, and the entry is then
        // freed.
        ASN1_TYPE_free(sk_ASN1_TYPE_delete(set, i));
    }
    return tags;
}

// Parses an RFC 3161 token. PKCS #7 knows plain certificates only, while a
// token's certificate set may hold any CertificateChoices: such entries are
// left out before the token is parsed. That set is covered by no signature,
// so nothing signed changes. Raises SignatureFault.
Token ParseToken(const ASN1_STRING* der) {
    const char* what = "the timestamp";
    {
        // The direct parse comes first; a token that PKCS #7 reads whole is returned with no note.
        const unsigned char* cursor = ASN1_STRING_get0_data(der);
        Pkcs7 direct(d2i_PKCS7(nullptr, &cursor, ASN1_STRING_length(der)));
        if (direct && cursor == ASN1_STRING_get0_data(der) + ASN1_STRING_length(der)) return {std::move(direct), ""};
        // The failed attempt's errors are cleared so they do not appear in a later fault's text.
        ERR_clear_error();
    }
    const TokenContent loose = ParseWholeDer<TokenContent>(der, ParseTokenContent, what);
    // When nothing is dropped, the reparse below with ParseWholeDer raises the fault with
    // OpenSSL's own reason.
    const std::vector<std::string> tags = DropNonCertificates(loose->content->certificates);
    // Nothing to leave out: the token is malformed elsewhere.
    if (tags.empty()) return {ParseWholeDer<Pkcs7>(der, d2i_PKCS7, what), ""};
    unsigned char* encoded = nullptr;
    // ASN1_item_i2d allocates the buffer into encoded; the owner frees it even when length is not
    // positive.
    const int length =
        ASN1_item_i2d(reinterpret_cast<ASN1_VALUE*>(loose.get()), &encoded, ASN1_ITEM_rptr(TokenContentInfo));
    const std::unique_ptr<unsigned char, void (*)(unsigned char*)> owner(
        encoded, [](unsigned char* bytes) { OPENSSL_free(bytes); });
    if (length <= 0) throw std::runtime_error("cannot encode the timestamp: " + OpenSslErrors());
    const unsigned char* cursor = encoded;
    Pkcs7 parsed(d2i_PKCS7(nullptr, &cursor, length));
    CheckWholeParse(parsed != nullptr, cursor, encoded + length, what);
    std::string leftOut;
    for (const std::string& tag : tags) leftOut += (leftOut.empty() ? "" : ", ") + tag;
    // e.g. dropped tags "[1]" and "[3]" give "2 entries of the token's certificate set that are no
    // certificate ([1], [3]) left out: that set is not signed".
    return {std::move(parsed), std::to_string(tags.size()) + (tags.size() == 1 ? " entry" : " entries") +
                                   " of the token's certificate set that " + (tags.size() == 1 ? "is" : "are") +
                                   " no certificate (" + leftOut + ") left out: that set is not signed"};
}

void CheckRfc3161(const ASN1_TYPE* value, const PKCS7* signature, const PKCS7_SIGNER_INFO* signer, const Trust& trust,
                  TimestampReport& report) {
    Token parsedToken = ParseToken(SequenceOf(value, "the timestamp"));
    const Pkcs7 token = std::move(parsedToken.pkcs7);
    // The note is set before any check, so CheckTimestamps appends it whether this check passes or
    // fails.
    report.note = parsedToken.leftOut;
    if (PKCS7_type_is_signed(token.get()) == 0 || token->d.sign == nullptr || token->d.sign->contents == nullptr ||
        !IsOid(token->d.sign->contents->type, kTstInfoOid))
        throw SignatureFault("the timestamp is not a signed TSTInfo");
    if (sk_PKCS7_SIGNER_INFO_num(PKCS7_get_signer_info(token.get())) != 1)
        throw SignatureFault("the timestamp has " +
                             std::to_string(sk_PKCS7_SIGNER_INFO_num(PKCS7_get_signer_info(token.get()))) +
                             " signers, not one");
    // Decodes the TSTInfo from the token's encapsulated content.
    const TstInfo info(PKCS7_to_TS_TST_INFO(token.get()));
    if (!info) throw SignatureFault("the timestamp's TSTInfo cannot be parsed: " + OpenSslErrors());
    report.time = TimeOf(TS_TST_INFO_get_time(info.get()));
    if (!report.time) throw SignatureFault("the timestamp's time cannot be read");
    const X509_ALGOR* imprintAlgorithm = TS_MSG_IMPRINT_get_algo(TS_TST_INFO_get_msg_imprint(info.get()));
    // The return values are unused: these two calls only refuse MD5 and other unaccepted
    // algorithms.
    AcceptedDigest(imprintAlgorithm->algorithm, "the timestamp's imprint");
    PKCS7_SIGNER_INFO* tokenSigner = sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(token.get()), 0);
    AcceptedDigest(tokenSigner->digest_alg->algorithm, "the timestamp's signature");
    {
        // The issuer and serial are looked up in the token's certificates, then in the outer
        // signature's; a match only names the authority in the report, and no match leaves the
        // name empty.
        X509* authority = X509_find_by_issuer_and_serial(token->d.sign->cert, tokenSigner->issuer_and_serial->issuer,
                                                         tokenSigner->issuer_and_serial->serial);
        if (authority == nullptr)
            authority = X509_find_by_issuer_and_serial(signature->d.sign->cert, tokenSigner->issuer_and_serial->issuer,
                                                       tokenSigner->issuer_and_serial->serial);
        if (authority != nullptr) report.authority = SubjectOf(authority);
    }
    // Without anchors no chain can be checked, so this fails before any verification work.
    if (!trust.HasAnchors()) throw SignatureFault(Trust::NoAnchorsMessage());

    // The authority's signature, the ESS certificate binding, the chain for
    // time stamping at the stated time, and the imprint over the signature
    // value, by OpenSSL's own token check.
    const Bytes stamped = SignatureValue(signer);
    const TsVerifyContext context(TS_VERIFY_CTX_new());
    Bio data(BIO_new(BIO_s_mem()));
    if (!context || !data || BIO_write(data.get(), stamped.data(), static_cast<int>(stamped.size())) !=
                                 static_cast<int>(stamped.size()))
        throw std::runtime_error("out of memory: " + OpenSslErrors());
    TS_VERIFY_CTX_set_flags(context.get(), TS_VFY_SIGNATURE | TS_VFY_DATA);
    // The context takes over the data BIO, the store and the certificate stack, hence the
    // releases; they are freed with the context.
    TS_VERIFY_CTX_set_data(context.get(), data.release());
    TS_VERIFY_CTX_set_store(context.get(), trust.NewStore(report.time).release());
    // The outer signature's certificates serve as untrusted intermediates for the authority's
    // chain.
    TS_VERIFY_CTX_set_certs(context.get(), CertificatesOf(signature).release());
    // Cleared so the fault text carries only the verifier's errors.
    ERR_clear_error();
    if (TS_RESP_verify_token(context.get(), token.get()) != 1)
        throw SignatureFault("the timestamp does not verify at its time " + IsoTime(*report.time) + ": " +
                             OpenSslErrors());
    report.passed = true;
    report.detail = "stamped at " + IsoTime(*report.time) + " by " + report.authority +
                    "; its signature, its imprint and the authority's chain hold";
}

void CheckLegacy(const ASN1_TYPE* value, const PKCS7* signature, const PKCS7_SIGNER_INFO* signer, const Trust& trust,
                 TimestampReport& report) {
    const SignerInfo counter =
        ParseWholeDer<SignerInfo>(SequenceOf(value, "the countersignature"), d2i_PKCS7_SIGNER_INFO, "the countersignature");
    // The time comes from the signed signingTime attribute; an absent one, or one of another type,
    // leaves the time empty and fails below.
    const ASN1_TYPE* signingTime = PKCS7_get_signed_attribute(counter.get(), NID_pkcs9_signingTime);
    if (signingTime != nullptr &&
        (signingTime->type == V_ASN1_UTCTIME || signingTime->type == V_ASN1_GENERALIZEDTIME))
        report.time = TimeOf(signingTime->value.utctime);
    if (!report.time) throw SignatureFault("the countersignature states no signing time");
    // This one digest serves both the message-digest check and the signature verification.
    const EVP_MD* digest = AcceptedDigest(counter->digest_alg->algorithm, "the countersignature");
    // Unlike the RFC 3161 case, the countersigner must be found in the outer signature's
    // certificates, because its key is needed.
    X509* authority = X509_find_by_issuer_and_serial(signature->d.sign->cert, counter->issuer_and_serial->issuer,
                                                     counter->issuer_and_serial->serial);
    if (authority == nullptr) throw SignatureFault("the countersigner's certificate is not in the signature");
    report.authority = SubjectOf(authority);

    // The countersignature signs its attributes; their messageDigest is the
    // digest of the signature value it stamps.
    const ASN1_OCTET_STRING* messageDigest = PKCS7_digest_from_attributes(counter->auth_attr);
    const Bytes stamped = SignatureValue(signer);
    const Bytes expected = DigestOf(digest, stamped.data(), stamped.size());
    if (messageDigest == nullptr ||
        Bytes(ASN1_STRING_get0_data(messageDigest), ASN1_STRING_get0_data(messageDigest) + ASN1_STRING_length(messageDigest)) !=
            expected)
        throw SignatureFault("the countersignature does not stamp this signature (its message digest differs)");
    unsigned char* attributes = nullptr;
    // PKCS7_ATTR_VERIFY encodes the attributes as a SET OF, the form a signature over signed
    // attributes covers, not the [0] tagged form they have inside the SignerInfo.
    const int attributesLength = ASN1_item_i2d(reinterpret_cast<ASN1_VALUE*>(counter->auth_attr), &attributes,
                                               ASN1_ITEM_rptr(PKCS7_ATTR_VERIFY));
    const std::unique_ptr<unsigned char, void (*)(unsigned char*)> attributesOwner(
        attributes, [](unsigned char* bytes) { OPENSSL_free(bytes); });
    if (attributesLength <= 0) throw SignatureFault("the countersignature's attributes cannot be encoded");
    const DigestContext verify(EVP_MD_CTX_new());
    if (!verify) throw std::runtime_error("out of memory: " + OpenSslErrors());
    const Bytes counterValue = SignatureValue(counter.get());
    ERR_clear_error();
    // The countersignature's own encryptedDigest is checked against the encoded attributes with
    // the authority's public key.
    if (EVP_DigestVerifyInit(verify.get(), nullptr, digest, nullptr, X509_get0_pubkey(authority)) != 1 ||
        EVP_DigestVerify(verify.get(), counterValue.data(), counterValue.size(), attributes,
                         static_cast<std::size_t>(attributesLength)) != 1)
        throw SignatureFault("the countersignature's signature does not verify: " + OpenSslErrors());

    const CertificateStack untrusted = CertificatesOf(signature);
    // The chain is checked for legacy time stamping at the countersigned time, with the outer
    // signature's certificates as untrusted helpers.
    const ChainResult chain = trust.Check(authority, untrusted.get(), Usage::kLegacyTimeStamping, report.time);
    if (!chain.passed) throw SignatureFault("the countersigner's chain: " + chain.detail);
    report.passed = true;
    report.detail = "countersigned at " + IsoTime(*report.time) + " by " + report.authority +
                    "; its signature and digest hold, and its chain is " + chain.detail;
}

}  // namespace

// Each value of each RFC 3161 or countersignature attribute gets its own report; other unsigned
// attributes are skipped.
std::vector<TimestampReport> CheckTimestamps(const PKCS7* signature, PKCS7_SIGNER_INFO* signer, const Trust& trust) {
    std::vector<TimestampReport> reports;
    // PKCS7_get_attributes returns the SignerInfo's unauthenticated attributes, where timestamps
    // sit.
    const STACK_OF(X509_ATTRIBUTE)* attributes = PKCS7_get_attributes(signer);
    for (int i = 0; i < sk_X509_ATTRIBUTE_num(attributes); ++i) {
        X509_ATTRIBUTE* attribute = sk_X509_ATTRIBUTE_value(attributes, i);
        const ASN1_OBJECT* type = X509_ATTRIBUTE_get0_object(attribute);
        const bool rfc3161 = IsOid(type, kRfc3161Oid);
        if (!rfc3161 && !IsOid(type, kCountersignatureOid)) continue;
        for (int j = 0; j < X509_ATTRIBUTE_count(attribute); ++j) {
            TimestampReport report;
            report.kind = rfc3161 ? "RFC 3161" : "legacy";
            // Only SignatureFault becomes a failed report, so one bad timestamp does not stop the
            // others; runtime_error from libcrypto propagates.
            try {
                const ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(attribute, j);
                if (rfc3161)
                    CheckRfc3161(value, signature, signer, trust, report);
                else
                    CheckLegacy(value, signature, signer, trust, report);
            } catch (const SignatureFault& fault) {
                report.passed = false;
                report.detail = fault.what();
            }
            if (!report.note.empty()) report.detail += "; " + report.note;
            reports.push_back(std::move(report));
        }
    }
    // Leaves the error queue empty for the caller.
    ERR_clear_error();
    return reports;
}

}  // namespace qpk
