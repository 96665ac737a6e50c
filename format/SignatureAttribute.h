#pragma once

// The attribute layout: the per-download data as the content of the last
// unsigned attribute of the signature's SignerInfo, so that nothing lies
// behind the signature's DER.
//
//   Attribute ::= SEQUENCE { type OBJECT IDENTIFIER (kAttributeOid),
//                            values SET { OCTET STRING } }
//
// The OCTET STRING holds the regions and the trailer in the launcher's order
// (version 2: icon, picture, parameters text, 24-byte trailer; version 1:
// text, 16-byte trailer); the text is followed by the fewest zero bytes k
// that make 8 plus the DER's length a multiple of 8, and paramsSize counts
// them. Every enclosing length (ContentInfo, [0], SignedData, SignerInfos,
// SignerInfo, unsignedAttrs [1], the attribute, its SET, the OCTET STRING) is
// written in the shortest definite form; no other byte of the DER changes.
// dwLength and the security entry's size are 8 plus the DER's length; the
// trailer's signatureSize is the table offset of the OCTET STRING's first
// content byte; the CheckSum is that of the stamped file.
//
// Taking the data out reverses it: the attribute goes (unsignedAttrs with it
// when it held nothing else), the DER is followed by the fewest zero bytes
// that make dwLength a multiple of 8, and the CheckSum is recomputed.
//
// The DER is walked, never re-encoded: only the headers of the elements on the
// way are read, each length checked against its container.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ByteSource.h"
#include "SignedPackage.h"

namespace qpk {

// "appended" or "attribute".
const char* LayoutName(DataLayout layout);
// The layout of that name; nullopt for any other text.
std::optional<DataLayout> LayoutNamed(std::string_view name);

namespace der {
constexpr std::uint8_t kSequence = 0x30;
constexpr std::uint8_t kSet = 0x31;
constexpr std::uint8_t kOctetString = 0x04;
constexpr std::uint8_t kObjectIdentifier = 0x06;
constexpr std::uint8_t kContext0 = 0xA0;  // [0] constructed: ContentInfo's content
constexpr std::uint8_t kContext1 = 0xA1;  // [1] constructed: SignerInfo's unsignedAttrs
// 1.2.840.113549.1.7.2 (PKCS #7 signed data), as DER content.
constexpr std::uint8_t kSignedDataOid[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};
// 2.25.52114716873634149011853419823819729927, the data's attribute type.
constexpr std::uint8_t kAttributeOid[] = {0x69, 0xCE, 0xB4, 0xF6, 0xFA, 0xF4, 0xF0, 0x82, 0xB6, 0x81,
                                          0x8F, 0xC7, 0xC2, 0xF8, 0xC8, 0xCB, 0xE4, 0xD8, 0x07};

// One element's header, at a file offset.
struct Element {
    std::uint8_t tag = 0;
    std::uint64_t offset = 0;      // of the tag byte
    std::uint64_t headerSize = 0;  // tag and length bytes
    std::uint64_t contentSize = 0;

    std::uint64_t ContentOffset() const { return offset + headerSize; }
    std::uint64_t End() const { return offset + headerSize + contentSize; }
};

// Reads the header of the element at offset, which with its content must end
// by limit. what names the element in the message. Raises PeFormatException
// for a header the source does not hold whole, a tag of several bytes, an
// indefinite length, a length of more than 4 bytes, or content running past
// limit.
Element ReadElement(ByteSource& source, std::uint64_t offset, std::uint64_t limit, const std::string& what);

// A header for contentSize bytes of content: the length in the shortest
// definite form. Raises PeFormatException for content of 4 GiB or more.
std::vector<std::uint8_t> EncodeHeader(std::uint8_t tag, std::uint64_t contentSize);
}  // namespace der

// The signature's DER as the attribute layout edits it.
struct SignatureDer {
    std::uint64_t offset = 0;  // file offset of the DER: behind the WIN_CERTIFICATE header
    std::uint64_t size = 0;    // the DER's length, as the ContentInfo declares it
    // The elements whose lengths the layout rewrites, outermost first:
    // ContentInfo, its [0], SignedData, SignerInfos, the SignerInfo, and its
    // unsignedAttrs [1] when present; each the last element of the one before.
    std::vector<der::Element> chain;
    // When unsignedAttrs' last attribute is the data's: that attribute and its
    // OCTET STRING.
    std::optional<der::Element> attribute;
    std::optional<der::Element> octets;
};

// Walks the DER at offset (the WIN_CERTIFICATE's content), which must end by
// limit. Raises PeFormatException with one line for anything but a
// ContentInfo of signed data whose SignedData has exactly one SignerInfo, all
// on the way in definite form and within their containers, and for an
// attribute of the data's type that is not one OCTET STRING in a SET.
SignatureDer ReadSignatureDer(ByteSource& file, std::uint64_t offset, std::uint64_t limit);

// The signature's DER without the data's attribute, taken apart at the
// headers that change: between[i] holds the bytes from the end of chain
// element i's header to the next chain element's header (for the last one:
// its content, without the attribute).
struct SignatureParts {
    std::vector<std::uint8_t> tags;  // the chain's tags, outermost first
    std::vector<std::vector<std::uint8_t>> between;
};

// Reads the parts of a walked DER. Raises PeFormatException when the file
// does not deliver them or they exceed the 1 MiB allowed for a signature.
SignatureParts ReadSignatureParts(ByteSource& file, const SignatureDer& der);

// A stamp in the attribute layout: the certificate table is front, then the
// icon, the picture and the parameters text, then zeros zero bytes, then
// trailer.
struct AttributeStamp {
    // The WIN_CERTIFICATE header and the DER up to the OCTET STRING's first
    // content byte (the trailer's signatureSize is its length).
    std::vector<std::uint8_t> front;
    std::uint32_t zeros = 0;
    std::vector<std::uint8_t> trailer;
    std::uint32_t tableSize = 0;  // dwLength and the security entry's size
};

// The attribute layout of data of these sizes on the signature of parts, for
// a table at certificateOffset. Raises PeFormatException for a version other
// than 1 and 2, a picture or icon in a version 1 package, a blob (the text
// with its zeros) over 20 MiB, or a package of 4 GiB or more.
AttributeStamp PlanAttributeStamp(const SignatureParts& parts, const StampSizes& sizes,
                                  std::uint64_t certificateOffset);

// The certificate table as signed: the WIN_CERTIFICATE header, the DER of
// parts without the data's attribute, and zero bytes up to a multiple of 8.
std::vector<std::uint8_t> SignedTable(const SignatureParts& parts);

// A package stamped in the attribute layout, as ReadSignedPackage finds it.
struct AttributeFound {
    PackageTrailer trailer;
    std::uint32_t signedTableSize = 0;  // of SignedTable
};

// For a certificate table whose signature entry fills it and whose last bytes
// are the trailer's magic: the stamp when the signature's last unsigned
// attribute is the data's, nullopt when there is none. Raises
// PeFormatException as ReadSignatureDer, and when the attribute does not end
// the table or the trailer's signatureSize is not its content's offset.
std::optional<AttributeFound> ReadAttributeStamp(ByteSource& file, const CertificateTable& table);

// The stamp of data onto the package in layout, whatever layout its earlier
// data (dropped) is in. The CheckSum is planned for the attribute layout, and
// for the appended one from a package stamped in the attribute layout (the
// signed value, which the file no longer holds). Raises as PlanStamp and
// PlanAttributeStamp, and as ReadSignatureParts.
EditPlan PlanStampAs(ByteSource& file, const SignedPackage& package, PerDownloadData data, DataLayout layout);

// PlanStrip for a package in either layout.
EditPlan PlanStripAny(ByteSource& file, const SignedPackage& package);

// The CheckSum of a plan's output over file: what the plan sets as its
// CheckSum when it changes it.
std::uint32_t PlannedCheckSum(ByteSource& file, const EditPlan& plan);

// Why a signed package fails Windows' certificate padding check, empty when
// it passes: bytes behind the DER inside the signature entry other than the
// fewer than 8 zero bytes that align it, or a table longer than its entry
// (aligned to 8). Raises PeFormatException when the DER's header cannot be
// read.
std::string PaddingCheckFault(ByteSource& file, const SignedPackage& package);

}  // namespace qpk
