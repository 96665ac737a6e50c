/*
 * Verifies the Authenticode signatures of a PE file and records every fault in the file as a
 * failed, named check in a report instead of throwing. VerifyAuthenticode reads the PE image, then
 * ReadEntries splits the certificate table into PKCS #7 signatures and places the nested ones, up
 * to two levels deep, right after the signature holding them, with a cap on the total.
 * ParseSignature reads each signature's structure first, so that SumUp can compute every needed
 * image digest and the CheckSum in one pass over the file. Each parsed signature then gets its
 * image-hash, page-hash, PKCS #7, timestamp and chain checks. The PKCS7 objects live in one owned
 * vector for the whole call, and Found and Parsed hold plain pointers into them.
 */
#include "Authenticode.h"

#include <openssl/err.h>

#include <algorithm>
#include <map>
#include <memory>

#include "HexText.h"
#include "IndirectData.h"
#include "LittleEndian.h"
#include "PeChecksum.h"
#include "PeFormatException.h"
#include "PeImage.h"

namespace qpk {

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr const char* kNestedSignatureOid = "1.3.6.1.4.1.311.2.4.1";  // SPC_NESTED_SIGNATURE_OBJID
constexpr const char* kIndirectDataOid = "1.3.6.1.4.1.311.2.1.4";     // SPC_INDIRECT_DATA_OBJID
constexpr std::uint16_t kCertificateRevision2 = 0x0200;               // WIN_CERT_REVISION_2_0
constexpr std::uint16_t kCertificateTypePkcsSignedData = 0x0002;      // WIN_CERT_TYPE_PKCS_SIGNED_DATA
constexpr std::size_t kCertificateHeaderSize = 8;                     // dwLength, wRevision, wCertificateType
// Each entry starts at a multiple of this from the table's start, so a shorter entry is followed
// by zero padding up to the next multiple.
constexpr std::uint32_t kCertificateAlignment = 8;
// A certificate table is a few KiB; a larger one is not read into memory.
constexpr std::uint32_t kMaxCertificateTable = 16u << 20;
// More signatures than this in one file are refused, not checked one by one.
constexpr std::size_t kMaxSignatures = 32;
// Read size in bytes (1 MiB): SumUp reads the file in pieces of this size, and PageHashTable
// rounds it down to whole pages for its reads.
constexpr std::size_t kPiece = 1 << 20;
// Page hashes: the page size (SectionAlignment) and file alignment a signer
// accepts, and how many bytes the sections may make us hash.
constexpr std::uint32_t kMinFileAlignment = 512;
// Used only for page hashes: a file alignment outside 512..65535 makes PageHashTable raise, while
// the plain image hash is still checked.
constexpr std::uint32_t kMaxFileAlignment = 65535;
// Upper bound on SectionAlignment, so the zero padding buffer of one page stays at most 4 MiB.
constexpr std::uint32_t kMaxPageSize = 4u << 20;
// Added to four times the file size to cap the total raw-section bytes PageHashTable may hash. For
// example, a 10 MiB file allows up to 104 MiB.
constexpr std::uint64_t kPageHashSlack = 64u << 20;

std::string Number(std::uint64_t value) { return std::to_string(value); }

// A signature found in the file, with what the report needs to know of it.
struct Found {
    // Null when fault is set; otherwise it points into the owned vector and is only valid while
    // that vector lives.
    const PKCS7* signature = nullptr;  // owned by the engine's list
    // Set from the index in the final ordered list, so "nested in signature 3" refers to
    // SignatureReport index 3.
    std::string role;
    std::string fault;  // set when the entry could not be read as PKCS #7
};

// Everything the checks of one signature read before the file's digests are known.
struct Parsed {
    // Points into the PKCS7 behind Found::signature and is not freed separately.
    PKCS7_SIGNER_INFO* signer = nullptr;
    // Taken from SignerCertificate, so it may be null. Both the signature and the chain checks
    // then fail without calling OpenSSL.
    X509* certificate = nullptr;
    IndirectData data;
};

// The nested signatures of signature, parsed into owned, appended to found.
// Raises SignatureFault when there are too many or one cannot be parsed.
void CollectNested(const PKCS7* signature, std::size_t index, std::vector<Pkcs7>& owned, std::vector<Found>& found) {
    // Every SignerInfo is searched, not only the first. Each value of every nested-signature
    // attribute becomes one Found.
    STACK_OF(PKCS7_SIGNER_INFO)* signers = PKCS7_get_signer_info(const_cast<PKCS7*>(signature));
    for (int s = 0; s < sk_PKCS7_SIGNER_INFO_num(signers); ++s) {
        const STACK_OF(X509_ATTRIBUTE)* attributes = PKCS7_get_attributes(sk_PKCS7_SIGNER_INFO_value(signers, s));
        for (int i = 0; i < sk_X509_ATTRIBUTE_num(attributes); ++i) {
            X509_ATTRIBUTE* attribute = sk_X509_ATTRIBUTE_value(attributes, i);
            // Only unauthenticated attributes are read here, because PKCS7_get_attributes returns
            // that set. Attributes of any other OID are skipped.
            if (!IsOid(X509_ATTRIBUTE_get0_object(attribute), kNestedSignatureOid)) continue;
            for (int j = 0; j < X509_ATTRIBUTE_count(attribute); ++j) {
                Found nested;
                nested.role = "nested in signature " + Number(index);
                try {
                    // A value that is not a sequence, or not exactly one whole DER PKCS #7,
                    // becomes a Found with its fault set rather than aborting the scan.
                    const char* what = "the nested signature";
                    Pkcs7 parsed = ParseWholeDer<Pkcs7>(
                        SequenceOf(X509_ATTRIBUTE_get0_type(attribute, j), what), d2i_PKCS7, what);
                    nested.signature = parsed.get();
                    owned.push_back(std::move(parsed));
                } catch (const SignatureFault& fault) {
                    nested.fault = fault.what();
                }
                // The cap is checked before each append, so the local list never exceeds
                // kMaxSignatures. The overall cap across all levels is enforced again by
                // ReadEntries.
                if (found.size() == kMaxSignatures)
                    throw SignatureFault("the file holds more than " + Number(kMaxSignatures) + " signatures");
                found.push_back(std::move(nested));
            }
        }
    }
}

// The certificate of the signature's first SignerInfo, when the signature
// carries it; nullptr otherwise. Found also where the signature fails a check
// of its structure, so that the report can name the signer.
X509* SignerCertificate(const PKCS7* signature) {
    // Guards against a null pointer, non-signed content and a missing signed body, so this can be
    // called on a signature that ParseSignature later rejects.
    if (signature == nullptr || PKCS7_type_is_signed(signature) == 0 || signature->d.sign == nullptr) return nullptr;
    STACK_OF(PKCS7_SIGNER_INFO)* signers = PKCS7_get_signer_info(const_cast<PKCS7*>(signature));
    if (sk_PKCS7_SIGNER_INFO_num(signers) < 1) return nullptr;
    const PKCS7_SIGNER_INFO* signer = sk_PKCS7_SIGNER_INFO_value(signers, 0);
    // A SignerInfo that names its signer by issuer and serial is required. The certificate is then
    // looked up among those the signature carries, and a miss yields nullptr.
    if (signer->issuer_and_serial == nullptr) return nullptr;
    return X509_find_by_issuer_and_serial(signature->d.sign->cert, signer->issuer_and_serial->issuer,
                                          signer->issuer_and_serial->serial);
}

// Reads what the checks of signature need; raises SignatureFault.
Parsed ParseSignature(const PKCS7* signature) {
    Parsed parsed;
    // Read first, so a malformed content fails before any SignerInfo check.
    parsed.data = ReadIndirectData(signature);
    STACK_OF(PKCS7_SIGNER_INFO)* signers = PKCS7_get_signer_info(const_cast<PKCS7*>(signature));
    // OpenSSL's stack count is -1 for a null stack, which std::max turns into 0 for the message.
    if (sk_PKCS7_SIGNER_INFO_num(signers) != 1)
        throw SignatureFault("the signature has " + Number(static_cast<std::uint64_t>(
                                                        std::max(0, sk_PKCS7_SIGNER_INFO_num(signers)))) +
                             " SignerInfos; Authenticode allows exactly one");
    parsed.signer = sk_PKCS7_SIGNER_INFO_value(signers, 0);
    const STACK_OF(X509_ALGOR)* digests = signature->d.sign->md_algs;
    // Every algorithm in the digest set must be accepted, not only the one the signer uses.
    for (int i = 0; i < sk_X509_ALGOR_num(digests); ++i)
        AcceptedDigest(sk_X509_ALGOR_value(digests, i)->algorithm, "the signed data's digest set");
    const EVP_MD* signerDigest = AcceptedDigest(parsed.signer->digest_alg->algorithm, "the signer");
    // NIDs are compared. For example, a SHA-1 SignerInfo over a SHA-256 image hash is refused.
    if (EVP_MD_get_type(signerDigest) != EVP_MD_get_type(parsed.data.digest))
        throw SignatureFault("the signer uses " + DigestName(signerDigest) + " but the image hash is " +
                             DigestName(parsed.data.digest));
    // The content type must be a signed attribute. Without it, nothing ties the signature to
    // SpcIndirectDataContent.
    const ASN1_TYPE* contentType = PKCS7_get_signed_attribute(parsed.signer, NID_pkcs9_contentType);
    if (contentType == nullptr)
        throw SignatureFault("the signer states no authenticated content type (SpcIndirectDataContent expected)");
    if (contentType->type != V_ASN1_OBJECT)
        throw SignatureFault("the signer's authenticated content type is not an object identifier");
    if (!IsOid(contentType->value.object, kIndirectDataOid))
        throw SignatureFault("the signer's authenticated content type is " + OidText(contentType->value.object) +
                             ", not SpcIndirectDataContent (" + kIndirectDataOid + ")");
    parsed.certificate = SignerCertificate(signature);
    return parsed;
}

// The certificate table's entries as PKCS #7 signatures, primary ones first in
// table order. Raises SignatureFault for a table that is not a sequence of
// aligned WIN_CERTIFICATE entries of PKCS #7 signed data.
std::vector<Found> ReadEntries(ByteSource& file, const PeImage& image, std::vector<Pkcs7>& owned) {
    // Checked before reading, so a header that claims gigabytes allocates nothing.
    if (image.certificateSize > kMaxCertificateTable)
        throw SignatureFault("the certificate table (" + Number(image.certificateSize) + " bytes) is over 16 MiB");
    const Bytes table = file.Read(image.certificateOffset, image.certificateSize);
    // A short read is an input failure (runtime_error), not a signature fault.
    if (table.size() != image.certificateSize) throw std::runtime_error("the input ended early");
    const LittleEndianView view(table);
    std::vector<Found> found;
    // Entries are numbered from 1 for the messages. The cursor moves to each entry's aligned end.
    for (std::size_t at = 0, entry = 1; at < table.size(); ++entry) {
        const auto length = view.U32(at);
        const auto revision = view.U16(at + 4);
        const auto type = view.U16(at + 6);
        const std::string which = "certificate entry " + Number(entry);
        // U32 and U16 yield no value when the eight header bytes run past the table's end.
        if (!length || !revision || !type)
            throw SignatureFault(which + " is cut short by the end of the table");
        // The length includes the header. Since at < table.size(), the subtraction cannot
        // underflow. For example, with at = 4096 in a 4200-byte table, the length may be at most
        // 104.
        if (*length < kCertificateHeaderSize || *length > table.size() - at)
            throw SignatureFault(which + "'s length (" + Number(*length) + ") does not fit the table");
        if (*revision != kCertificateRevision2 || *type != kCertificateTypePkcsSignedData)
            throw SignatureFault(which + " is of revision " + HexText(*revision, 8) + " and type " + Number(*type) +
                                 ", not a PKCS #7 signature (revision 0x0200, type 2)");
        const std::size_t end = at + *length;
        // The end is rounded up to a multiple of 8 but never past the table. For example, at = 0
        // and length = 4660 give end 4660 and aligned 4664.
        const std::size_t aligned = std::min<std::size_t>(
            table.size(), (end + kCertificateAlignment - 1) / kCertificateAlignment * kCertificateAlignment);
        // Bytes the entry or its alignment holds behind the signature are not
        // signed: only zeros may stand there.
        const unsigned char* cursor = table.data() + at + kCertificateHeaderSize;
        // d2i_PKCS7 moves cursor past the DER it consumed. The zero check below starts there, so
        // trailing bytes up to the aligned end are checked.
        Pkcs7 signature(d2i_PKCS7(nullptr, &cursor, static_cast<long>(*length - kCertificateHeaderSize)));
        Found primary;
        // Only the first entry is called "primary". Later entries name their entry number.
        primary.role = entry == 1 ? "primary" : "primary of " + which;
        if (!signature) {
            primary.fault = which + " holds no PKCS #7 structure: " + OpenSslErrors();
        } else if (!std::all_of(table.begin() + (cursor - table.data()), table.begin() + aligned,
                                [](std::uint8_t b) { return b == 0; })) {
            primary.fault = which + " holds bytes other than zeros behind its signature";
        } else {
            primary.signature = signature.get();
            owned.push_back(std::move(signature));
        }
        if (found.size() == kMaxSignatures)
            throw SignatureFault("the file holds more than " + Number(kMaxSignatures) + " signatures");
        found.push_back(std::move(primary));
        // aligned >= end >= at + 8, so the loop always advances and ends at the table's end.
        at = aligned;
    }
    // Nested signatures follow the one they are nested in.
    std::vector<Found> ordered;
    // Entries whose PKCS #7 could not be read stay in order with their fault, but are not searched
    // for nested signatures.
    for (Found& primary : found) {
        // Index of this primary in ordered, which its nested signatures quote in their role.
        const std::size_t index = ordered.size();
        const PKCS7* signature = primary.signature;
        ordered.push_back(std::move(primary));
        if (signature == nullptr) continue;
        std::vector<Found> nested;
        CollectNested(signature, index, owned, nested);
        for (std::size_t i = 0; i < nested.size(); ++i) {
            // Counted against the final list, so primaries and nested signatures together never
            // exceed kMaxSignatures.
            if (ordered.size() == kMaxSignatures)
                throw SignatureFault("the file holds more than " + Number(kMaxSignatures) + " signatures");
            const PKCS7* inner = nested[i].signature;
            const std::size_t innerIndex = ordered.size();
            ordered.push_back(std::move(nested[i]));
            // One level deeper at most: a nested signature's own nested ones.
            if (inner == nullptr) continue;
            std::vector<Found> deeper;
            // The search goes one level deeper at most: signatures nested inside these deeper ones
            // are not looked for.
            CollectNested(inner, innerIndex, owned, deeper);
            for (Found& more : deeper) {
                if (ordered.size() == kMaxSignatures)
                    throw SignatureFault("the file holds more than " + Number(kMaxSignatures) + " signatures");
                ordered.push_back(std::move(more));
            }
        }
    }
    return ordered;
}

// The digests of the image-hash ranges, one per algorithm, and the CheckSum,
// in one pass over the file.
struct Sums {
    // Holds one digest per distinct NID, because SumUp drops repeated algorithms.
    std::map<int, Bytes> digests;  // by the digest's NID
    // Computed over every byte of the file, whatever the ranges.
    std::uint32_t checkSum = 0;
};

// types may repeat when several signatures share an algorithm. Each NID gets one context, and all
// contexts are fed from the same reads.
Sums SumUp(ByteSource& file, const PeImage& image, const std::vector<const EVP_MD*>& types) {
    std::vector<std::pair<int, DigestContext>> contexts;
    for (const EVP_MD* type : types) {
        if (std::any_of(contexts.begin(), contexts.end(),
                        [&](const auto& c) { return c.first == EVP_MD_get_type(type); }))
            continue;
        DigestContext context(EVP_MD_CTX_new());
        if (!context || EVP_DigestInit_ex(context.get(), type, nullptr) != 1)
            throw std::runtime_error("cannot start a digest: " + OpenSslErrors());
        contexts.emplace_back(EVP_MD_get_type(type), std::move(context));
    }
    const std::vector<FileRange> ranges = ImageHashRanges(image);
    PeChecksum checkSum(image.checkSumOffset);
    // The buffer is at most 1 MiB. An empty file gives an empty buffer and no loop pass.
    Bytes buffer(static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, image.fileSize)));
    for (std::uint64_t at = 0; at < image.fileSize;) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, image.fileSize - at));
        if (file.ReadAt(at, buffer.data(), want) != want) throw std::runtime_error("the input ended early");
        checkSum.Add(buffer.data(), want);
        // Each range is intersected with the current piece. For example, a piece at 0 of 1048576
        // bytes and a range at 216 of 100 give from = 216 and to = 316, which are fed as buffer
        // offset 216.
        for (const FileRange& range : ranges) {
            const std::uint64_t from = std::max(at, range.offset);
            const std::uint64_t to = std::min(at + want, range.offset + range.size);
            if (from >= to) continue;
            // Within a piece, every digest receives the bytes in the order ImageHashRanges lists
            // the ranges.
            for (auto& [nid, context] : contexts)
                if (EVP_DigestUpdate(context.get(), buffer.data() + (from - at), static_cast<std::size_t>(to - from)) != 1)
                    throw std::runtime_error("cannot compute a digest: " + OpenSslErrors());
        }
        at += want;
    }
    Sums sums;
    sums.checkSum = checkSum.Value();
    for (auto& [nid, context] : contexts) {
        Bytes digest(EVP_MAX_MD_SIZE);
        unsigned int length = 0;
        if (EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1)
            throw std::runtime_error("cannot finish a digest: " + OpenSslErrors());
        digest.resize(length);
        // The map is keyed by NID. VerifyAuthenticode looks each signature's digest up there with
        // at(), relying on every parsed digest having been passed in types.
        sums.digests[nid] = std::move(digest);
    }
    return sums;
}

// The page-hash table of the file for digest type, as a signer writes it: the
// headers (less CheckSum and the security entry) as the page at 0, each
// section's raw data page by page, every page padded with zeros to the page
// size (SectionAlignment), and a closing entry at the end of the last section
// with an all-zero digest. Raises SignatureFault for headers a signer refuses.
Bytes PageHashTable(ByteSource& file, const PeImage& image, const EVP_MD* type) {
    // One page here is SectionAlignment bytes. The table has one entry per page, each made of a
    // kPageOffsetSize-byte little-endian file offset and a digest.
    const std::uint32_t pageSize = image.sectionAlignment;
    if (image.fileAlignment < kMinFileAlignment || image.fileAlignment > kMaxFileAlignment)
        throw SignatureFault("the file alignment " + Number(image.fileAlignment) + " allows no page hashes");
    if (pageSize < image.fileAlignment || pageSize > kMaxPageSize)
        throw SignatureFault("the section alignment " + Number(pageSize) + " allows no page hashes");
    // The headers must contain the security entry (8 bytes from its offset), fit in one page and
    // lie within the hashed bytes. Otherwise the subtraction at the header padding would
    // underflow.
    if (image.sizeOfHeaders < image.securityEntryOffset + 8 || image.sizeOfHeaders > pageSize ||
        image.sizeOfHeaders > image.HashedEnd())
        throw SignatureFault("the headers' size " + Number(image.sizeOfHeaders) + " allows no page hashes");
    const std::uint64_t bound = image.HashedEnd();
    std::uint64_t total = 0;
    for (const PeSection& section : image.sections) {
        if (section.sizeOfRawData == 0) continue;
        // Written as a subtraction, so pointer plus size cannot overflow.
        if (section.pointerToRawData >= bound || section.sizeOfRawData > bound - section.pointerToRawData)
            throw SignatureFault("a section lies outside the signed bytes: no page hashes");
        total += section.sizeOfRawData;
    }
    // Bounds the hashing work for sections that overlap or repeat.
    if (total > 4 * image.fileSize + kPageHashSlack)
        throw SignatureFault("the sections overlap too much to be hashed page by page");

    const std::size_t digestSize = static_cast<std::size_t>(EVP_MD_get_size(type));
    const Bytes zeros(pageSize, 0);
    Bytes table;
    const DigestContext context(EVP_MD_CTX_new());
    if (!context) throw std::runtime_error("out of memory: " + OpenSslErrors());
    // Appends an entry's offset and restarts the shared context. It must be paired with finish,
    // which appends the digest right after.
    auto start = [&](std::uint32_t offset) {
        const std::size_t at = table.size();
        table.resize(at + kPageOffsetSize);
        for (std::size_t i = 0; i < kPageOffsetSize; ++i) table[at + i] = static_cast<std::uint8_t>(offset >> (8 * i));
        if (EVP_DigestInit_ex(context.get(), type, nullptr) != 1)
            throw std::runtime_error("cannot start a digest: " + OpenSslErrors());
    };
    auto update = [&](const std::uint8_t* data, std::size_t size) {
        if (size != 0 && EVP_DigestUpdate(context.get(), data, size) != 1)
            throw std::runtime_error("cannot compute a digest: " + OpenSslErrors());
    };
    auto finish = [&] {
        const std::size_t at = table.size();
        table.resize(at + digestSize);
        unsigned int length = 0;
        // A length other than EVP_MD_get_size would leave the entry's size wrong, so it is treated
        // as a failure.
        if (EVP_DigestFinal_ex(context.get(), table.data() + at, &length) != 1 || length != digestSize)
            throw std::runtime_error("cannot finish a digest: " + OpenSslErrors());
    };
    auto read = [&](std::uint64_t offset, std::size_t size) {
        Bytes bytes = file.Read(offset, size);
        if (bytes.size() != size) throw std::runtime_error("the input ended early");
        return bytes;
    };

    const Bytes headers = read(0, image.sizeOfHeaders);
    start(0);
    // Only the header bytes inside the image-hash ranges are hashed, clipped to sizeOfHeaders.
    for (const FileRange& range : ImageHashRanges(image)) {
        const std::uint64_t to = std::min<std::uint64_t>(range.offset + range.size, headers.size());
        if (range.offset < to) update(headers.data() + range.offset, static_cast<std::size_t>(to - range.offset));
    }
    // Padding is pageSize minus sizeOfHeaders, not minus the bytes hashed, so the excluded header
    // fields shorten the hashed page. For example, headers of 1024 bytes and 4096-byte pages give
    // 3072 zeros.
    update(zeros.data(), pageSize - image.sizeOfHeaders);
    finish();
    // Each section in pieces of whole pages, each page hashed from the piece.
    const std::uint64_t piece = std::max<std::uint64_t>(pageSize, kPiece / pageSize * pageSize);
    std::uint64_t last = 0;
    for (const PeSection& section : image.sections) {
        if (section.sizeOfRawData == 0) continue;
        for (std::uint64_t done = 0; done < section.sizeOfRawData; done += piece) {
            const Bytes bytes = read(section.pointerToRawData + done,
                                     static_cast<std::size_t>(std::min<std::uint64_t>(piece, section.sizeOfRawData - done)));
            // Pages are cut from the start of the section's raw data. A short last page is padded
            // with zeros to a full page.
            for (std::size_t page = 0; page < bytes.size(); page += pageSize) {
                const std::size_t size = std::min<std::size_t>(pageSize, bytes.size() - page);
                start(static_cast<std::uint32_t>(section.pointerToRawData + done + page));
                update(bytes.data() + page, size);
                update(zeros.data(), pageSize - size);
                finish();
            }
        }
        // Overwritten for each section with raw data, so the closing offset is the end of the last
        // such section in table order, or 0 if none has raw data.
        last = std::uint64_t{section.pointerToRawData} + section.sizeOfRawData;
    }
    const std::size_t at = table.size();
    // The closing entry has the offset followed by an all-zero digest, which resize supplies.
    table.resize(at + kPageOffsetSize + digestSize, 0);
    for (std::size_t i = 0; i < kPageOffsetSize; ++i) table[at + i] = static_cast<std::uint8_t>(last >> (8 * i));
    return table;
}

// Where two page-hash tables part, as one line.
std::string PageHashDifference(const Bytes& expected, const Bytes& found, std::size_t entrySize) {
    // The counts include the closing entry.
    if (expected.size() != found.size())
        return "the signature lists " + Number(found.size() / entrySize) + " pages, the file has " +
               Number(expected.size() / entrySize);
    for (std::size_t at = 0; at < expected.size(); at += entrySize) {
        if (std::equal(expected.begin() + at, expected.begin() + at + entrySize, found.begin() + at)) continue;
        // The offset is read from the computed table, and only the first differing entry is
        // reported.
        const std::uint32_t offset = *LittleEndianView(expected).U32(at);
        return "the page at " + Number(offset) + " differs from its signed hash";
    }
    return "";
}

}  // namespace

bool SignatureReport::Passed() const {
    // A signature with no checks does not pass.
    return !checks.empty() &&
           std::all_of(checks.begin(), checks.end(), [](const AuthenticodeCheck& c) { return c.passed; });
}

bool AuthenticodeReport::Passed() const {
    // An empty signature list fails even when every file check holds.
    return !signatures.empty() &&
           std::all_of(checks.begin(), checks.end(), [](const AuthenticodeCheck& c) { return c.passed; }) &&
           std::all_of(signatures.begin(), signatures.end(), [](const SignatureReport& s) { return s.Passed(); });
}

bool IsSha256OrStronger(const std::string& digest) {
    // Exact lowercase names only: "sha1" and any other spelling fail the policy.
    return digest == "sha256" || digest == "sha384" || digest == "sha512";
}

AuthenticodeReport VerifyAuthenticode(ByteSource& file, std::uint64_t fileSize, const Trust& trust,
                                      const VerifyPolicy& policy) {
    // The faults are in the report: nothing is left in OpenSSL's error queue.
    struct ClearErrors {
        // Runs on every exit, including early returns and exceptions.
        ~ClearErrors() { ERR_clear_error(); }
    } clearErrors;
    AuthenticodeReport report;
    // Appends to the file-level checks, which come before the signature list in the report.
    auto fileCheck = [&](const char* name, bool passed, const std::string& detail) {
        report.checks.push_back({name, passed, detail});
    };

    PeImage image;
    try {
        // A malformed image leaves a report with only a failed "image" check and no signatures, so
        // Passed is false.
        image = ReadPeImage(file, fileSize);
    } catch (const PeFormatException& error) {
        fileCheck("image", false, error.what());
        return report;
    }
    if (!image.Signed()) {
        fileCheck("image", false, "the file is not signed: its security entry is empty");
        return report;
    }

    // Holds every parsed PKCS7 until return. found, parsed and the checks below use raw pointers
    // into it.
    std::vector<Pkcs7> owned;
    std::vector<Found> found;
    try {
        // Table faults, including too many signatures, end the check with the table unread.
        found = ReadEntries(file, image, owned);
    } catch (const SignatureFault& fault) {
        fileCheck("image", false, fault.what());
        return report;
    }
    fileCheck("image", true,
              std::string(image.pe32Plus ? "PE32+" : "PE32") + ", a certificate table of " +
                  Number(image.certificateSize) + " bytes at " + Number(image.certificateOffset) + " with " +
                  Number(found.size()) + (found.size() == 1 ? " signature" : " signatures"));

    // Everything that can be read before the digests are known.
    std::vector<std::optional<Parsed>> parsed(found.size());
    // One entry per parsed signature, so it may contain duplicates, which SumUp removes.
    std::vector<const EVP_MD*> digestTypes;
    for (std::size_t i = 0; i < found.size(); ++i) {
        SignatureReport signature;
        signature.index = i;
        signature.role = found[i].role;
        if (!found[i].fault.empty()) {
            signature.checks.push_back({"structure", false, found[i].fault});
        } else {
            // Looked up before ParseSignature, so the report can name the signer even of a
            // signature that fails its structure check.
            if (X509* certificate = SignerCertificate(found[i].signature)) signature.signer = SubjectOf(certificate);
            try {
                parsed[i] = ParseSignature(found[i].signature);
                signature.digest = DigestName(parsed[i]->data.digest);
                digestTypes.push_back(parsed[i]->data.digest);
                signature.checks.push_back(
                    {"structure", true,
                     "PKCS #7 signed data, one SignerInfo, SpcIndirectDataContent, " + signature.digest});
            } catch (const SignatureFault& fault) {
                signature.checks.push_back({"structure", false, fault.what()});
            }
        }
        report.signatures.push_back(std::move(signature));
    }
    // Drops errors left by failed parses, so later OpenSslErrors messages hold only their own
    // causes.
    ERR_clear_error();

    // Runs even when no signature parsed, because the CheckSum is always needed.
    const Sums sums = SumUp(file, image, digestTypes);
    std::map<int, std::optional<Bytes>> pageTables;  // by digest NID; nullopt when the file allows none
    std::map<int, std::string> pageTableFaults;

    for (std::size_t i = 0; i < found.size(); ++i) {
        SignatureReport& signature = report.signatures[i];
        // An unreadable signature gets three failed checks. Page hashes and timestamps are left
        // out, and the failed structure check already makes Passed false.
        if (!parsed[i]) {
            for (const char* name : {"image hash", "signature", "chain"})
                signature.checks.push_back({name, false, "not checked: the signature cannot be read"});
            continue;
        }
        const Parsed& p = *parsed[i];
        const PKCS7* pkcs7 = found[i].signature;

        // at() cannot miss here: every parsed signature's digest was in digestTypes.
        const Bytes& digest = sums.digests.at(EVP_MD_get_type(p.data.digest));
        if (digest == p.data.imageDigest)
            signature.checks.push_back({"image hash", true, signature.digest + " of the image matches the signed digest"});
        else
            signature.checks.push_back({"image hash", false,
                                        signature.digest + " of the image differs from the signed digest: the "
                                                           "signed bytes have changed"});

        // A signature without page hashes passes this check.
        if (!p.data.pageHashes) {
            signature.checks.push_back({"page hashes", true, "none in the signature"});
        } else {
            const PageHashes& hashes = *p.data.pageHashes;
            const int nid = EVP_MD_get_type(hashes.digest);
            // Built once per NID. A failure is cached as nullopt with its message, so every
            // signature with that algorithm reports the same fault.
            if (pageTables.count(nid) == 0) {
                try {
                    pageTables[nid] = PageHashTable(file, image, hashes.digest);
                } catch (const SignatureFault& fault) {
                    pageTables[nid] = std::nullopt;
                    pageTableFaults[nid] = fault.what();
                }
            }
            const std::string name = DigestName(hashes.digest);
            if (!pageTables[nid]) {
                signature.checks.push_back({"page hashes", false, pageTableFaults[nid]});
            } else {
                const std::string difference = PageHashDifference(
                    *pageTables[nid], hashes.table, kPageOffsetSize + static_cast<std::size_t>(EVP_MD_get_size(hashes.digest)));
                if (difference.empty())
                    signature.checks.push_back({"page hashes", true,
                                                Number(hashes.table.size() / (kPageOffsetSize + EVP_MD_get_size(hashes.digest))) +
                                                    " " + name + " page hashes match"});
                else
                    signature.checks.push_back({"page hashes", false, name + " page hashes: " + difference});
            }
        }

        // The content goes in through a buffer filter: PKCS7_verify copies a bare
        // memory BIO into one of its own, which it loses when the signature's
        // digests cannot be set up.
        const Bio content(BIO_new(BIO_f_buffer()));
        // The memory BIO reads p.data.content in place, so content must outlive the verify call.
        // BIO_next catches a failed BIO_new_mem_buf.
        if (!content || BIO_push(content.get(), BIO_new_mem_buf(p.data.content.data(),
                                                                 static_cast<int>(p.data.content.size()))) == nullptr ||
            BIO_next(content.get()) == nullptr)
            throw std::runtime_error("out of memory: " + OpenSslErrors());
        // Cleared so the failure message below lists only PKCS7_verify's errors.
        ERR_clear_error();
        // PKCS7_NOVERIFY skips certificate path checks, which the chain check below does through
        // trust. PKCS7_BINARY keeps the content from being translated as text.
        if (p.certificate == nullptr)
            signature.checks.push_back({"signature", false, "the signer's certificate is not in the signature"});
        else if (PKCS7_verify(const_cast<PKCS7*>(pkcs7), nullptr, nullptr, content.get(), nullptr,
                              PKCS7_NOVERIFY | PKCS7_BINARY) == 1)
            signature.checks.push_back({"signature", true, "the PKCS #7 signature over the digest is valid"});
        else
            signature.checks.push_back({"signature", false, "the PKCS #7 signature does not verify: " + OpenSslErrors()});

        // Each timestamp becomes one check. The first one that passes sets the time the chain is
        // checked at.
        signature.timestamps = CheckTimestamps(pkcs7, p.signer, trust);
        for (const TimestampReport& stamp : signature.timestamps) {
            signature.checks.push_back({"timestamp", stamp.passed, stamp.kind + " timestamp: " + stamp.detail});
            if (stamp.passed && !signature.chainTime) signature.chainTime = stamp.time;
        }

        if (p.certificate == nullptr) {
            signature.checks.push_back({"chain", false, "the signer's certificate is not in the signature"});
        } else {
            // The signature's own certificates are passed along with the signer's. The time is
            // nullopt when no timestamp passed.
            const ChainResult chain =
                trust.Check(p.certificate, pkcs7->d.sign->cert, Usage::kCodeSigning, signature.chainTime);
            signature.checks.push_back({"chain", chain.passed, chain.detail});
        }
        // Cleared per signature, so one signature's errors never show up in the next one's
        // messages.
        ERR_clear_error();
    }

    const Bytes storedBytes = file.Read(image.checkSumOffset, 4);
    // A read shorter than four bytes yields no value and so counts as 0, which is reported as not
    // set.
    const std::uint32_t storedCheckSum = LittleEndianView(storedBytes).U32(0).value_or(0);
    if (storedCheckSum == 0)
        fileCheck("checksum", true, "not set");
    else if (storedCheckSum == sums.checkSum)
        fileCheck("checksum", true, HexText(sums.checkSum, 8) + ", that of the file");
    else
        fileCheck("checksum", false,
                  HexText(storedCheckSum, 8) + " differs from " + HexText(sums.checkSum, 8) + ", that of the file");

    if (policy.requireSha256) {
        // The first signature that passes all its checks with a strong enough digest satisfies the
        // policy. A nested signature counts as much as a primary one.
        const auto strong = std::find_if(report.signatures.begin(), report.signatures.end(), [](const SignatureReport& s) {
            return s.Passed() && IsSha256OrStronger(s.digest);
        });
        if (strong != report.signatures.end())
            fileCheck("policy", true, "signature " + Number(strong->index) + " is valid and of " + strong->digest);
        else
            fileCheck("policy", false, "no valid signature of SHA-256 or stronger (--require-sha256)");
    }
    return report;
}

}  // namespace qpk
