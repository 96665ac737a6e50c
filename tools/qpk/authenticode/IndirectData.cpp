/*
 * Extracts what an Authenticode signature signs from a PKCS #7 SignedData, using OpenSSL ASN.1
 * templates for the Spc structures. ReadIndirectData checks the content type and splits off the
 * SEQUENCE header to keep the octets the messageDigest covers. It then parses the
 * SpcIndirectDataContent and checks the image digest's algorithm and length. ReadPageHashes takes
 * the SpcPeImageData value and follows its moniker link through a serialized object down to one
 * SET holding one page-hash table. ParseWhole and SetElements both require every byte to be
 * consumed, and each fault raises SignatureFault.
 */
#include "IndirectData.h"

#include <openssl/asn1t.h>

#include <algorithm>

namespace qpk {

namespace {

constexpr const char* kIndirectDataOid = "1.3.6.1.4.1.311.2.1.4";   // SPC_INDIRECT_DATA_OBJID
constexpr const char* kPeImageDataOid = "1.3.6.1.4.1.311.2.1.15";   // SPC_PE_IMAGE_DATAOBJ
constexpr const char* kPageHashesV1Oid = "1.3.6.1.4.1.311.2.3.1";   // SHA-1 page hashes
constexpr const char* kPageHashesV2Oid = "1.3.6.1.4.1.311.2.3.2";   // SHA-256 page hashes
// The class of the serialized object that carries page hashes.
constexpr std::uint8_t kPageHashClassId[] = {0xa6, 0xb5, 0x86, 0xd5, 0xb4, 0xa1, 0x24, 0x66,
                                             0xae, 0x05, 0xa2, 0x17, 0xda, 0x8e, 0x60, 0xd6};
// ASN1_get_object's result has this bit set when the header cannot be parsed.
constexpr int kAsn1HeaderError = 0x80;
// SpcLink's choices.
constexpr int kLinkMoniker = 1;

// SpcAttributeTypeAndOptionalValue ::= SEQUENCE { type OBJECT IDENTIFIER, value ANY OPTIONAL }
struct SpcAttributeTypeAndOptionalValue {
    ASN1_OBJECT* type;
    // Declared with ASN1_OPT, so it is null when the DER omits the value, which ReadPageHashes
    // treats as a fault.
    ASN1_TYPE* value;
};
// Each template describes its structure's DER for ASN1_item_d2i and ASN1_item_free; the entries
// must stand in the order the encoding has them.
ASN1_SEQUENCE(SpcAttributeTypeAndOptionalValue) = {
    ASN1_SIMPLE(SpcAttributeTypeAndOptionalValue, type, ASN1_OBJECT),
    ASN1_OPT(SpcAttributeTypeAndOptionalValue, value, ASN1_ANY),
} ASN1_SEQUENCE_END(SpcAttributeTypeAndOptionalValue)

// SpcIndirectDataContent ::= SEQUENCE { data SpcAttributeTypeAndOptionalValue, messageDigest DigestInfo }
struct SpcIndirectDataContent {
    SpcAttributeTypeAndOptionalValue* data;
    X509_SIG* messageDigest;
};
ASN1_SEQUENCE(SpcIndirectDataContent) = {
    ASN1_SIMPLE(SpcIndirectDataContent, data, SpcAttributeTypeAndOptionalValue),
    ASN1_SIMPLE(SpcIndirectDataContent, messageDigest, X509_SIG),
} ASN1_SEQUENCE_END(SpcIndirectDataContent)

// SpcSerializedObject ::= SEQUENCE { classId OCTET STRING, serializedData OCTET STRING }
struct SpcSerializedObject {
    ASN1_OCTET_STRING* classId;
    ASN1_OCTET_STRING* serializedData;
};
ASN1_SEQUENCE(SpcSerializedObject) = {
    ASN1_SIMPLE(SpcSerializedObject, classId, ASN1_OCTET_STRING),
    ASN1_SIMPLE(SpcSerializedObject, serializedData, ASN1_OCTET_STRING),
} ASN1_SEQUENCE_END(SpcSerializedObject)

// SpcString ::= CHOICE { unicode [0] IMPLICIT BMPString, ascii [1] IMPLICIT IA5String }
struct SpcString {
    int type;
    union {
        ASN1_BMPSTRING* unicode;
        ASN1_IA5STRING* ascii;
    } value;
};
ASN1_CHOICE(SpcString) = {
    ASN1_IMP_OPT(SpcString, value.unicode, ASN1_BMPSTRING, 0),
    ASN1_IMP_OPT(SpcString, value.ascii, ASN1_IA5STRING, 1),
} ASN1_CHOICE_END(SpcString)

// SpcLink ::= CHOICE { url [0] IMPLICIT IA5String, moniker [1] IMPLICIT SpcSerializedObject,
//                      file [2] EXPLICIT SpcString }
struct SpcLink {
    // For an ASN1_CHOICE, OpenSSL sets type to the position of the chosen entry in the template
    // list, so url is 0, moniker 1 and file 2; kLinkMoniker depends on that order.
    int type;
    union {
        ASN1_IA5STRING* url;
        SpcSerializedObject* moniker;
        SpcString* file;
    } value;
};
ASN1_CHOICE(SpcLink) = {
    ASN1_IMP_OPT(SpcLink, value.url, ASN1_IA5STRING, 0),
    ASN1_IMP_OPT(SpcLink, value.moniker, SpcSerializedObject, 1),
    ASN1_EXP_OPT(SpcLink, value.file, SpcString, 2),
} ASN1_CHOICE_END(SpcLink)

// SpcPeImageData ::= SEQUENCE { flags BIT STRING, file [0] EXPLICIT SpcLink OPTIONAL }
struct SpcPeImageData {
    ASN1_BIT_STRING* flags;
    SpcLink* file;
};
ASN1_SEQUENCE(SpcPeImageData) = {
    ASN1_OPT(SpcPeImageData, flags, ASN1_BIT_STRING),
    ASN1_EXP_OPT(SpcPeImageData, file, SpcLink, 0),
} ASN1_SEQUENCE_END(SpcPeImageData)

// A structure of the templates above, freed by its template.
template <typename T>
struct ItemFree {
    // The template travels with the pointer, so one deleter type frees any structure above through
    // the template it was parsed with.
    const ASN1_ITEM* item;
    void operator()(T* value) const { ASN1_item_free(reinterpret_cast<ASN1_VALUE*>(value), item); }
};
template <typename T>
using Item = std::unique_ptr<T, ItemFree<T>>;

struct TypeStackFree {
    void operator()(STACK_OF(ASN1_TYPE) * stack) const { sk_ASN1_TYPE_pop_free(stack, ASN1_TYPE_free); }
};
using TypeStack = std::unique_ptr<STACK_OF(ASN1_TYPE), TypeStackFree>;

// Parses all of the DER in string as item; raises SignatureFault naming what
// when it fails or leaves bytes behind.
template <typename T>
Item<T> ParseWhole(const ASN1_STRING* string, const ASN1_ITEM* item, const char* what) {
    const unsigned char* cursor = ASN1_STRING_get0_data(string);
    const unsigned char* end = cursor + ASN1_STRING_length(string);
    // ASN1_item_d2i returns a generic ASN1_VALUE and moves cursor past what it consumed; end was
    // fixed beforehand so any leftover gap can be checked.
    Item<T> parsed(reinterpret_cast<T*>(ASN1_item_d2i(nullptr, &cursor, end - cursor, item)), ItemFree<T>{item});
    CheckWholeParse(parsed != nullptr, cursor, end, what);
    return parsed;
}

// The elements of a DER SET, each an ASN1_TYPE.
TypeStack SetElements(const ASN1_STRING* set, const char* what) {
    const unsigned char* cursor = ASN1_STRING_get0_data(set);
    const unsigned char* end = cursor + ASN1_STRING_length(set);
    TypeStack elements(d2i_ASN1_SET_ANY(nullptr, &cursor, end - cursor));
    CheckWholeParse(elements != nullptr, cursor, end, what);
    return elements;
}

// The page hashes in a SpcPeImageData's serialized object, if it has them.
std::optional<PageHashes> ReadPageHashes(const ASN1_TYPE* value) {
    // A missing or non-SEQUENCE value is a fault, whereas a missing link below only means there
    // are no page hashes.
    if (value == nullptr || value->type != V_ASN1_SEQUENCE)
        throw SignatureFault("the PE image data is missing or not a SEQUENCE");
    const auto image =
        ParseWhole<SpcPeImageData>(value->value.sequence, ASN1_ITEM_rptr(SpcPeImageData), "the PE image data");
    // A URL or file link, like no link at all, yields nullopt; only the moniker choice can carry
    // page hashes.
    if (image->file == nullptr || image->file->type != kLinkMoniker) return std::nullopt;
    const SpcSerializedObject* object = image->file->value.moniker;
    // The length is compared first so std::equal never reads past the class ID's bytes.
    if (ASN1_STRING_length(object->classId) != static_cast<int>(sizeof kPageHashClassId) ||
        !std::equal(kPageHashClassId, kPageHashClassId + sizeof kPageHashClassId,
                    ASN1_STRING_get0_data(object->classId)))
        throw SignatureFault("the PE image data holds a serialized object of an unknown class");

    // The serialized data is itself the DER of a SET of attributes, parsed whole.
    const TypeStack attributes = SetElements(object->serializedData, "the page hashes");
    // Exactly one attribute is accepted; zero or several raise a fault naming the count.
    if (sk_ASN1_TYPE_num(attributes.get()) != 1)
        throw SignatureFault("the page hashes hold " + std::to_string(sk_ASN1_TYPE_num(attributes.get())) +
                             " attributes, not one");
    const ASN1_TYPE* element = sk_ASN1_TYPE_value(attributes.get(), 0);
    if (element->type != V_ASN1_SEQUENCE) throw SignatureFault("the page hashes' attribute is not a SEQUENCE");
    const auto attribute = ParseWhole<SpcAttributeTypeAndOptionalValue>(
        element->value.sequence, ASN1_ITEM_rptr(SpcAttributeTypeAndOptionalValue), "the page hashes' attribute");
    PageHashes hashes;
    // The OID alone picks the page digest: V1 means SHA-1 and V2 SHA-256, so a V2 table entry is 4
    // offset bytes plus 32 digest bytes, 36 in all.
    if (IsOid(attribute->type, kPageHashesV1Oid))
        hashes.digest = EVP_sha1();
    else if (IsOid(attribute->type, kPageHashesV2Oid))
        hashes.digest = EVP_sha256();
    else
        throw SignatureFault("the page hashes are of an unknown kind");
    // The attribute's value is a SET whose only element must be an OCTET STRING, the table itself.
    if (attribute->value == nullptr || attribute->value->type != V_ASN1_SET)
        throw SignatureFault("the page hashes' value is not a SET");
    const TypeStack tables = SetElements(attribute->value->value.set, "the page-hash table");
    if (sk_ASN1_TYPE_num(tables.get()) != 1 || sk_ASN1_TYPE_value(tables.get(), 0)->type != V_ASN1_OCTET_STRING)
        throw SignatureFault("the page-hash table is not one OCTET STRING");
    const ASN1_OCTET_STRING* table = sk_ASN1_TYPE_value(tables.get(), 0)->value.octet_string;
    const unsigned char* bytes = ASN1_STRING_get0_data(table);
    // The table is copied as raw bytes; its entries are not split or checked here.
    hashes.table.assign(bytes, bytes + ASN1_STRING_length(table));
    return hashes;
}

}  // namespace

IndirectData ReadIndirectData(const PKCS7* signature) {
    // Null input is refused before PKCS7_type_is_signed tests the outer content type.
    if (signature == nullptr || PKCS7_type_is_signed(signature) == 0)
        throw SignatureFault("the signature is not PKCS #7 signed data");
    // d.sign is read only once the type is known to be signed; a null SignedData body counts as no
    // content.
    const PKCS7* contents = signature->d.sign != nullptr ? signature->d.sign->contents : nullptr;
    if (contents == nullptr || contents->type == nullptr)
        throw SignatureFault("the signed data has no content");
    if (!IsOid(contents->type, kIndirectDataOid))
        throw SignatureFault("the signed content is of type " + OidText(contents->type) +
                             ", not an Authenticode digest (SpcIndirectDataContent, " + kIndirectDataOid + ")");
    // For a content type OpenSSL does not know, the content is kept as an ASN1_TYPE in d.other,
    // which must be a SEQUENCE.
    if (contents->d.other == nullptr || contents->d.other->type != V_ASN1_SEQUENCE)
        throw SignatureFault("the signed content (SpcIndirectDataContent) is not a SEQUENCE");
    // der holds the SEQUENCE's whole encoding, tag and length included.
    const ASN1_STRING* der = contents->d.other->value.sequence;

    IndirectData result;
    // The signature's messageDigest covers the SEQUENCE's content, not its tag and length.
    const unsigned char* content = ASN1_STRING_get0_data(der);
    long contentLength = 0;
    int tag = 0, tagClass = 0;
    // ASN1_get_object advances content past the tag and length and yields the content's length,
    // checked against the encoding's total size.
    const int header = ASN1_get_object(&content, &contentLength, &tag, &tagClass, ASN1_STRING_length(der));
    // The header must parse, the tag must be SEQUENCE and the content must reach exactly der's
    // end: e.g. 30 82 01 2A followed by 298 bytes is 302 bytes, a 4-byte header and 298 content
    // bytes.
    if ((header & kAsn1HeaderError) != 0 || tag != V_ASN1_SEQUENCE ||
        content + contentLength != ASN1_STRING_get0_data(der) + ASN1_STRING_length(der))
        throw SignatureFault("the Authenticode digest cannot be parsed: " + OpenSslErrors());
    result.content.assign(content, content + contentLength);

    const auto parsed =
        ParseWhole<SpcIndirectDataContent>(der, ASN1_ITEM_rptr(SpcIndirectDataContent), "the Authenticode digest");
    if (!IsOid(parsed->data->type, kPeImageDataOid))
        throw SignatureFault("the signed digest is of data of type " + OidText(parsed->data->type) +
                             ", not of a PE image (SpcPeImageData, " + kPeImageDataOid + ")");
    const X509_ALGOR* algorithm = nullptr;
    const ASN1_OCTET_STRING* digest = nullptr;
    // The get0 calls borrow pointers from parsed, which stays alive until the bytes are copied
    // out.
    X509_SIG_get0(parsed->messageDigest, &algorithm, &digest);
    const ASN1_OBJECT* algorithmId = nullptr;
    X509_ALGOR_get0(&algorithmId, nullptr, nullptr, algorithm);
    result.digest = AcceptedDigest(algorithmId, "the image hash");
    const unsigned char* digestBytes = ASN1_STRING_get0_data(digest);
    result.imageDigest.assign(digestBytes, digestBytes + ASN1_STRING_length(digest));
    // The digest length must match the algorithm, e.g. 32 bytes for SHA-256; a shorter or longer
    // digest is refused.
    if (result.imageDigest.size() != static_cast<std::size_t>(EVP_MD_get_size(result.digest)))
        throw SignatureFault("the signed image digest has " + std::to_string(result.imageDigest.size()) +
                             " bytes, not those of " + DigestName(result.digest));
    // ReadPageHashes copies what it keeps, so result does not depend on parsed once this returns.
    result.pageHashes = ReadPageHashes(parsed->data->value);
    return result;
}

}  // namespace qpk
