#include "Timestamp.h"

#include <openssl/err.h>

namespace qpk {

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr const char* kRfc3161Oid = "1.3.6.1.4.1.311.3.3.1";     // SPC_RFC3161_OBJID
constexpr const char* kCountersignatureOid = "1.2.840.113549.1.9.6";  // PKCS #9 countersignature
constexpr const char* kTstInfoOid = "1.2.840.113549.1.9.16.1.4";   // id-smime-ct-TSTInfo

// The certificates of signature, each with a reference of its own.
CertificateStack CertificatesOf(const PKCS7* signature) {
    CertificateStack stack(sk_X509_new_null());
    if (!stack) throw std::runtime_error("out of memory: " + OpenSslErrors());
    STACK_OF(X509)* certificates = signature->d.sign->cert;
    for (int i = 0; i < sk_X509_num(certificates); ++i) {
        X509* certificate = sk_X509_value(certificates, i);
        if (sk_X509_push(stack.get(), certificate) <= 0) throw std::runtime_error("out of memory: " + OpenSslErrors());
        X509_up_ref(certificate);
    }
    return stack;
}


void CheckRfc3161(const ASN1_TYPE* value, const PKCS7* signature, const PKCS7_SIGNER_INFO* signer, const Trust& trust,
                  TimestampReport& report) {
    const Pkcs7 token = ParseWholeDer<Pkcs7>(SequenceOf(value, "the timestamp"), d2i_PKCS7, "the timestamp");
    if (PKCS7_type_is_signed(token.get()) == 0 || token->d.sign == nullptr || token->d.sign->contents == nullptr ||
        !IsOid(token->d.sign->contents->type, kTstInfoOid))
        throw SignatureFault("the timestamp is not a signed TSTInfo");
    if (sk_PKCS7_SIGNER_INFO_num(PKCS7_get_signer_info(token.get())) != 1)
        throw SignatureFault("the timestamp has " +
                             std::to_string(sk_PKCS7_SIGNER_INFO_num(PKCS7_get_signer_info(token.get()))) +
                             " signers, not one");
    const TstInfo info(PKCS7_to_TS_TST_INFO(token.get()));
    if (!info) throw SignatureFault("the timestamp's TSTInfo cannot be parsed: " + OpenSslErrors());
    report.time = TimeOf(TS_TST_INFO_get_time(info.get()));
    if (!report.time) throw SignatureFault("the timestamp's time cannot be read");
    const X509_ALGOR* imprintAlgorithm = TS_MSG_IMPRINT_get_algo(TS_TST_INFO_get_msg_imprint(info.get()));
    AcceptedDigest(imprintAlgorithm->algorithm, "the timestamp's imprint");
    PKCS7_SIGNER_INFO* tokenSigner = sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(token.get()), 0);
    AcceptedDigest(tokenSigner->digest_alg->algorithm, "the timestamp's signature");
    {
        X509* authority = X509_find_by_issuer_and_serial(token->d.sign->cert, tokenSigner->issuer_and_serial->issuer,
                                                         tokenSigner->issuer_and_serial->serial);
        if (authority == nullptr)
            authority = X509_find_by_issuer_and_serial(signature->d.sign->cert, tokenSigner->issuer_and_serial->issuer,
                                                       tokenSigner->issuer_and_serial->serial);
        if (authority != nullptr) report.authority = SubjectOf(authority);
    }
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
    TS_VERIFY_CTX_set_data(context.get(), data.release());
    TS_VERIFY_CTX_set_store(context.get(), trust.NewStore(report.time).release());
    TS_VERIFY_CTX_set_certs(context.get(), CertificatesOf(signature).release());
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
    const ASN1_TYPE* signingTime = PKCS7_get_signed_attribute(counter.get(), NID_pkcs9_signingTime);
    if (signingTime != nullptr &&
        (signingTime->type == V_ASN1_UTCTIME || signingTime->type == V_ASN1_GENERALIZEDTIME))
        report.time = TimeOf(signingTime->value.utctime);
    if (!report.time) throw SignatureFault("the countersignature states no signing time");
    const EVP_MD* digest = AcceptedDigest(counter->digest_alg->algorithm, "the countersignature");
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
    const int attributesLength = ASN1_item_i2d(reinterpret_cast<ASN1_VALUE*>(counter->auth_attr), &attributes,
                                               ASN1_ITEM_rptr(PKCS7_ATTR_VERIFY));
    const std::unique_ptr<unsigned char, void (*)(unsigned char*)> attributesOwner(
        attributes, [](unsigned char* bytes) { OPENSSL_free(bytes); });
    if (attributesLength <= 0) throw SignatureFault("the countersignature's attributes cannot be encoded");
    const DigestContext verify(EVP_MD_CTX_new());
    if (!verify) throw std::runtime_error("out of memory: " + OpenSslErrors());
    const Bytes counterValue = SignatureValue(counter.get());
    ERR_clear_error();
    if (EVP_DigestVerifyInit(verify.get(), nullptr, digest, nullptr, X509_get0_pubkey(authority)) != 1 ||
        EVP_DigestVerify(verify.get(), counterValue.data(), counterValue.size(), attributes,
                         static_cast<std::size_t>(attributesLength)) != 1)
        throw SignatureFault("the countersignature's signature does not verify: " + OpenSslErrors());

    const CertificateStack untrusted = CertificatesOf(signature);
    const ChainResult chain = trust.Check(authority, untrusted.get(), Usage::kTimeStamping, report.time);
    if (!chain.passed) throw SignatureFault("the countersigner's chain: " + chain.detail);
    report.passed = true;
    report.detail = "countersigned at " + IsoTime(*report.time) + " by " + report.authority +
                    "; its signature and digest hold, and its chain is " + chain.detail;
}

}  // namespace

std::vector<TimestampReport> CheckTimestamps(const PKCS7* signature, PKCS7_SIGNER_INFO* signer, const Trust& trust) {
    std::vector<TimestampReport> reports;
    const STACK_OF(X509_ATTRIBUTE)* attributes = PKCS7_get_attributes(signer);
    for (int i = 0; i < sk_X509_ATTRIBUTE_num(attributes); ++i) {
        X509_ATTRIBUTE* attribute = sk_X509_ATTRIBUTE_value(attributes, i);
        const ASN1_OBJECT* type = X509_ATTRIBUTE_get0_object(attribute);
        const bool rfc3161 = IsOid(type, kRfc3161Oid);
        if (!rfc3161 && !IsOid(type, kCountersignatureOid)) continue;
        for (int j = 0; j < X509_ATTRIBUTE_count(attribute); ++j) {
            TimestampReport report;
            report.kind = rfc3161 ? "RFC 3161" : "legacy";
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
            reports.push_back(std::move(report));
        }
    }
    ERR_clear_error();
    return reports;
}

}  // namespace qpk
