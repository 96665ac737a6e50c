/*
 * Lets per-download data travel inside a signed PE package as the last unsigned attribute of the
 * PKCS #7 SignerInfo, and takes it back out to restore the table as signed. ReadSignatureDer walks
 * only headers along the chain ContentInfo, [0], SignedData, SignerInfos, SignerInfo and
 * unsignedAttrs [1]. ReadSignatureParts cuts out the bytes between those headers. ShapeOf,
 * ChainLengths and EncodeChain then rebuild the chain with new lengths, computed innermost first,
 * either with the attribute (PlanAttributeStamp) or without it (SignedTable). PlanStampAs and
 * PlanStripAny wrap the results in EditPlans, whose CheckSum PlannedCheckSum computes over the
 * kept prefix followed by the tail pieces.
 */
#include "SignatureAttribute.h"

#include <algorithm>

#include "LittleEndian.h"
#include "PeChecksum.h"
#include "PeFormatException.h"

namespace qpk {

namespace {

using Bytes = std::vector<std::uint8_t>;

std::string Number(std::uint64_t value) { return std::to_string(value); }

// Elements one container may hold before the walk gives up on it.
constexpr std::size_t kMaxElements = 4096;

// The elements inside a container, in order, each within it and the last
// ending where it ends.
std::vector<der::Element> Children(ByteSource& file, const der::Element& container, const std::string& what) {
    std::vector<der::Element> children;
    // Each child is read with the container's end as its limit, so at never passes End and the
    // loop stops exactly when the last child ends there.
    for (std::uint64_t at = container.ContentOffset(); at < container.End();) {
        // The cap is tested before each read, so 4096 children pass and a 4097th throws.
        if (children.size() == kMaxElements)
            ThrowFormatError("the signature's " + what + " holds more than " + Number(kMaxElements) + " elements");
        children.push_back(der::ReadElement(file, at, container.End(), "element in its " + what));
        at = children.back().End();
    }
    return children;
}

// A size mismatch returns false without reading, and a short read from the source also counts as a
// mismatch.
bool ContentIs(ByteSource& file, const der::Element& element, const std::uint8_t* expected, std::size_t size) {
    if (element.contentSize != size) return false;
    const Bytes content = file.Read(element.ContentOffset(), size);
    return content.size() == size && std::equal(content.begin(), content.end(), expected);
}

// True when an attribute starts with the data's type.
bool IsDataAttribute(ByteSource& file, const der::Element& attribute) {
    der::Element type;
    // A first element whose header will not read means the attribute is not the data's, so a
    // malformed foreign attribute is kept as it is rather than rejected.
    try {
        type = der::ReadElement(file, attribute.ContentOffset(), attribute.End(), "attribute type");
    } catch (const PeFormatException&) {
        return false;
    }
    return type.tag == der::kObjectIdentifier && ContentIs(file, type, der::kAttributeOid, sizeof der::kAttributeOid);
}

// The one child of a container, of tag; what names it in the message.
der::Element OnlyChild(ByteSource& file, const der::Element& container, std::uint8_t tag, const std::string& what) {
    // The container must hold exactly one child, and that child must carry tag; an empty container
    // or a second child both throw.
    const std::vector<der::Element> children = Children(file, container, what);
    if (children.size() != 1 || children[0].tag != tag)
        ThrowFormatError("the signature's " + what + " does not hold exactly one element of the expected type (" +
                         Number(children.size()) + " found)");
    return children[0];
}

// The enclosing elements' content sizes, outermost first, for the gaps of a
// chain (gaps[i]: the bytes between element i's header and the next
// element's, for the last its own content) and an innermost addition of
// extra bytes. Also their header sizes.
struct Lengths {
    std::vector<std::uint64_t> content;
    std::vector<std::uint64_t> header;
    // The outermost element's full encoded size: its header plus its content, which already
    // includes every inner element; 0 for an empty chain.
    std::uint64_t Total() const { return content.empty() ? 0 : header.front() + content.front(); }
};

// The size of a header for contentSize bytes of content (EncodeHeader's).
std::uint64_t HeaderSize(std::uint64_t contentSize) {
    // Tag and short length take 2 bytes; from 0x80 up, each significant byte of the length adds
    // one. For example, 0x7F gives 2, 0x80 gives 3 and 0x1234 gives 4, as EncodeHeader writes
    // them.
    std::uint64_t size = 2;
    for (std::uint64_t rest = contentSize; contentSize >= 0x80 && rest != 0; rest >>= 8) ++size;
    return size;
}

Lengths ChainLengths(const std::vector<std::uint64_t>& gaps, std::uint64_t extra) {
    Lengths lengths;
    lengths.content.resize(gaps.size());
    lengths.header.resize(gaps.size());
    std::uint64_t inner = extra;
    // Runs innermost first because each element's content is its own gap plus the whole encoding
    // of the next one. For example, gaps {10, 5} with extra 0 give content[1] = 5, header 2, then
    // content[0] = 5 + 2 + 10 = 17, so Total is 19.
    for (std::size_t i = gaps.size(); i-- > 0;) {
        lengths.content[i] = gaps[i] + inner;
        lengths.header[i] = HeaderSize(lengths.content[i]);
        inner = lengths.header[i] + lengths.content[i];
    }
    return lengths;
}

// The data's attribute around contentSize bytes, up to the first of them.
Bytes AttributeFront(std::uint64_t contentSize) {
    const Bytes octets = der::EncodeHeader(der::kOctetString, contentSize);
    // The SET holds only the OCTET STRING, so its content is that header plus contentSize. This is
    // the same sum PlanAttributeStamp's loop uses for set.
    const Bytes set = der::EncodeHeader(der::kSet, octets.size() + contentSize);
    const std::uint64_t setSize = set.size() + octets.size() + contentSize;
    Bytes oid = der::EncodeHeader(der::kObjectIdentifier, sizeof der::kAttributeOid);
    oid.insert(oid.end(), std::begin(der::kAttributeOid), std::end(der::kAttributeOid));
    Bytes front = der::EncodeHeader(der::kSequence, oid.size() + setSize);
    // The SEQUENCE header, the OID element, the SET header and the OCTET STRING header: every byte
    // before the OCTET STRING's content.
    for (const Bytes* piece : {static_cast<const Bytes*>(&oid), &set, &octets}) front.insert(front.end(), piece->begin(), piece->end());
    return front;
}

// The chain of parts as it is encoded with or without an attribute: without
// one, an unsignedAttrs that held nothing else is left out; with one, it is
// created when absent.
struct Shape {
    std::vector<std::uint8_t> tags;
    std::vector<const Bytes*> between;
    std::vector<std::uint64_t> gaps;
};

Shape ShapeOf(const SignatureParts& parts, bool withAttribute) {
    // Shape stores pointers into parts.between and into this static empty vector, so a Shape must
    // not outlive the parts it was made from.
    static const Bytes kNothing;
    Shape shape;
    for (std::size_t i = 0; i < parts.tags.size(); ++i) {
        shape.tags.push_back(parts.tags[i]);
        shape.between.push_back(&parts.between[i]);
    }
    const bool hasUnsigned = !shape.tags.empty() && shape.tags.back() == der::kContext1;
    // between for the last chain element already excludes the data's attribute, so an empty one
    // means unsignedAttrs held only that attribute and is dropped whole.
    if (!withAttribute && hasUnsigned && shape.between.back()->empty()) {
        shape.tags.pop_back();
        shape.between.pop_back();
    } else if (withAttribute && !hasUnsigned) {
        shape.tags.push_back(der::kContext1);
        shape.between.push_back(&kNothing);
    }
    for (const Bytes* piece : shape.between) shape.gaps.push_back(piece->size());
    return shape;
}

// The DER of a shape whose innermost element ends with extra bytes, up to
// them (attributeFront, when given, is their start).
Bytes EncodeChain(const Shape& shape, const Lengths& lengths, const Bytes& attributeFront) {
    Bytes out;
    // Each chain element is the last thing in its parent, so writing a header, then its bytes up
    // to the next header, nests the elements correctly.
    for (std::size_t i = 0; i < shape.tags.size(); ++i) {
        const Bytes header = der::EncodeHeader(shape.tags[i], lengths.content[i]);
        out.insert(out.end(), header.begin(), header.end());
        out.insert(out.end(), shape.between[i]->begin(), shape.between[i]->end());
    }
    out.insert(out.end(), attributeFront.begin(), attributeFront.end());
    return out;
}

Bytes WinCertificateHeader(std::uint32_t length) {
    // Bytes not set by the three Put calls stay zero from the vector's initialisation.
    Bytes header(wincert::kHeaderSize);
    PutU32(header, wincert::kLengthOffset, length);
    PutU16(header, wincert::kRevisionOffset, wincert::kRevision2);
    PutU16(header, wincert::kTypeOffset, wincert::kTypePkcsSignedData);
    return header;
}

std::uint64_t AlignmentZeros(std::uint64_t size) {
    // The trailing term turns an already aligned size into 0. With the alignment of 8 that the
    // header describes, 13 gives 3 and 16 gives 0.
    return (wincert::kAlignment - size % wincert::kAlignment) % wincert::kAlignment;
}

// The table the signed bytes take, when they are not in the file as they are
// (a package stamped in the attribute layout); nullopt when they are.
std::optional<Bytes> RestoredTable(ByteSource& file, const SignedPackage& package) {
    // Only an attribute-layout stamp changes the DER itself; otherwise the table in the file is
    // already the signed one.
    if (!package.Stamped() || package.dataLayout != DataLayout::kAttribute) return std::nullopt;
    const std::uint64_t offset = package.layout.certificateOffset;
    const SignatureDer der =
        ReadSignatureDer(file, offset + wincert::kHeaderSize, offset + package.signatureLength);
    return SignedTable(ReadSignatureParts(file, der));
}

// The plan that keeps the bytes in front of the table and writes the table
// whole.
EditPlan TablePlan(const SignedPackage& package, std::uint64_t tableSize) {
    // The whole table is rewritten after the kept bytes. The CheckSum is left for the caller to
    // set, since it depends on the tail.
    EditPlan plan;
    plan.keep = package.layout.certificateOffset;
    plan.sizeFieldOffset = package.SizeFieldOffset();
    plan.sizeFieldValue = static_cast<std::uint32_t>(tableSize);
    plan.checkSumOffset = package.CheckSumOffset();
    return plan;
}

void WithCheckSum(ByteSource& file, EditPlan& plan) {
    // Clears any earlier planned value, so the sum is computed on the plan without a CheckSum set.
    plan.checkSum.reset();
    plan.checkSum = PlannedCheckSum(file, plan);
}

}  // namespace

// Any value other than kAttribute is named "appended".
const char* LayoutName(DataLayout layout) { return layout == DataLayout::kAttribute ? "attribute" : "appended"; }

std::optional<DataLayout> LayoutNamed(std::string_view name) {
    if (name == "appended") return DataLayout::kAppended;
    if (name == "attribute") return DataLayout::kAttribute;
    return std::nullopt;
}

namespace der {

Element ReadElement(ByteSource& source, std::uint64_t offset, std::uint64_t limit, const std::string& what) {
    const std::string name = "the signature's " + what;
    std::uint8_t bytes[6] = {};
    const std::size_t got =
        offset >= limit ? 0 : source.ReadAt(offset, bytes, static_cast<std::size_t>(std::min<std::uint64_t>(6, limit - offset)));
    if (got < 2) ThrowFormatError(name + " ends inside its header");
    // The low five bits all set mark the high-tag-number form, which this walk does not take.
    if ((bytes[0] & 0x1F) == 0x1F) ThrowFormatError(name + " has a tag of several bytes");
    Element element;
    element.tag = bytes[0];
    if (bytes[1] < 0x80) {
        element.headerSize = 2;
        element.contentSize = bytes[1];
    } else {
        const std::size_t count = bytes[1] & 0x7F;
        if (count == 0) ThrowFormatError(name + " has an indefinite length");
        if (count > 4) ThrowFormatError(name + " has a length of " + Number(count) + " bytes");
        if (got < 2 + count) ThrowFormatError(name + " ends inside its header");
        // For example, 30 82 01 00 gives count 2, contentSize 256 and headerSize 4.
        for (std::size_t i = 0; i < count; ++i) element.contentSize = element.contentSize << 8 | bytes[2 + i];
        element.headerSize = 2 + count;
    }
    element.offset = offset;
    // headerSize is never more than got, and got is never more than limit - offset, so this
    // subtraction cannot wrap.
    if (element.contentSize > limit - offset - element.headerSize)
        ThrowFormatError(name + " (" + Number(element.contentSize) + " bytes) runs past its container");
    return element;
}

std::vector<std::uint8_t> EncodeHeader(std::uint8_t tag, std::uint64_t contentSize) {
    // Four length bytes at most, matching ReadElement's limit.
    if (contentSize > 0xFFFFFFFFu) ThrowFormatError("an element of the signature would reach 4 GiB");
    if (contentSize < 0x80) return {tag, static_cast<std::uint8_t>(contentSize)};
    std::vector<std::uint8_t> header = {tag, 0x80};
    // Leading zero bytes are skipped, and every byte after the first nonzero one is kept. For
    // example, 300 (0x12C) gives {tag, 0x82, 0x01, 0x2C}.
    for (int shift = 24; shift >= 0; shift -= 8)
        if ((contentSize >> shift) != 0 || header.size() > 2)
            header.push_back(static_cast<std::uint8_t>(contentSize >> shift));
    header[1] = static_cast<std::uint8_t>(0x80 | (header.size() - 2));
    return header;
}

}  // namespace der

SignatureDer ReadSignatureDer(ByteSource& file, std::uint64_t offset, std::uint64_t limit) {
    SignatureDer der;
    der.offset = offset;
    const der::Element info = der::ReadElement(file, offset, limit, "ContentInfo");
    if (info.tag != der::kSequence) ThrowFormatError("the signature is no ContentInfo: it does not start with a SEQUENCE");
    // The size comes from the ContentInfo's own length, so bytes between its end and limit are not
    // counted.
    der.size = info.End() - offset;
    const std::vector<der::Element> infoFields = Children(file, info, "ContentInfo");
    if (infoFields.size() != 2 || infoFields[0].tag != der::kObjectIdentifier ||
        !ContentIs(file, infoFields[0], der::kSignedDataOid, sizeof der::kSignedDataOid) ||
        infoFields[1].tag != der::kContext0)
        ThrowFormatError("the signature is no ContentInfo of signed data");
    const der::Element signedData = OnlyChild(file, infoFields[1], der::kSequence, "ContentInfo content");
    const std::vector<der::Element> dataFields = Children(file, signedData, "SignedData");
    // SignerInfos must be SignedData's last field, so that it can be a chain link whose length is
    // rewritten.
    if (dataFields.empty() || dataFields.back().tag != der::kSet)
        ThrowFormatError("the signature's SignedData does not end with its SignerInfos");
    const der::Element signerInfos = dataFields.back();
    const std::vector<der::Element> signers = Children(file, signerInfos, "SignerInfos");
    if (signers.size() != 1 || signers[0].tag != der::kSequence)
        ThrowFormatError("the signature has " + Number(signers.size()) +
                         " SignerInfos: only a signature with exactly one is supported");
    const der::Element signerInfo = signers[0];
    der.chain = {info, infoFields[1], signedData, signerInfos, signerInfo};

    const std::vector<der::Element> signerFields = Children(file, signerInfo, "SignerInfo");
    // Without a trailing [1], the chain stops at the SignerInfo and there is no attribute.
    if (signerFields.empty() || signerFields.back().tag != der::kContext1) return der;
    const der::Element unsignedAttrs = signerFields.back();
    der.chain.push_back(unsignedAttrs);
    const std::vector<der::Element> attributes = Children(file, unsignedAttrs, "unsigned attributes");
    // Only the last attribute can be the data's; an earlier one of the same type is left as it is.
    if (attributes.empty() || attributes.back().tag != der::kSequence) return der;
    // Another attribute is kept as it is, whatever it holds: only the data's
    // is walked.
    if (!IsDataAttribute(file, attributes.back())) return der;
    const std::vector<der::Element> fields = Children(file, attributes.back(), "data attribute");
    // fields[0] is the type already matched by IsDataAttribute; the values must form the second
    // and last field.
    if (fields.size() != 2 || fields[1].tag != der::kSet)
        ThrowFormatError("the signature's data attribute does not hold one SET of values");
    der.octets = OnlyChild(file, fields[1], der::kOctetString, "data attribute's values");
    der.attribute = attributes.back();
    return der;
}

SignatureParts ReadSignatureParts(ByteSource& file, const SignatureDer& der) {
    SignatureParts parts;
    std::uint64_t total = 0;
    // Each piece runs from an element's content start to the next chain header. For the last
    // element it runs to the data's attribute when there is one, which drops that attribute.
    for (std::size_t i = 0; i < der.chain.size(); ++i) {
        const der::Element& element = der.chain[i];
        const std::uint64_t from = element.ContentOffset();
        const std::uint64_t to = i + 1 < der.chain.size() ? der.chain[i + 1].offset
                                 : der.attribute           ? der.attribute->offset
                                                           : element.End();
        total += to - from;
        // The running total is checked before each read, so an oversized piece is never read.
        if (total > kSignatureAllowance)
            ThrowFormatError("the signature is over the 1 MiB allowed for a signature entry");
        parts.tags.push_back(element.tag);
        parts.between.push_back(file.Read(from, static_cast<std::size_t>(to - from)));
        if (parts.between.back().size() != to - from) ThrowFormatError("the file ends inside the signature");
    }
    return parts;
}

AttributeStamp PlanAttributeStamp(const SignatureParts& parts, const StampSizes& sizes,
                                  std::uint64_t certificateOffset) {
    CheckStampSizes(sizes);

    const Shape shape = ShapeOf(parts, true);
    // The OCTET STRING's content apart from the alignment zeros.
    const std::uint64_t regions = sizes.icon + sizes.picture + sizes.paramsText + TrailerSize(sizes.version);
    // k grows the DER by k bytes, and by one more wherever a length then
    // needs another byte: the first k that aligns is found by trying.
    std::uint64_t zeros = 0;
    Lengths lengths;
    // Each extra zero grows the DER by one byte, and by one more wherever a length needs another
    // byte, so an aligned total can be skipped over. The loop therefore tries each k in turn,
    // computing the attribute's size from the inside out: OCTET STRING, SET, then the OID element
    // plus the SET.
    for (;; ++zeros) {
        const std::uint64_t content = regions + zeros;
        const std::uint64_t set = HeaderSize(content) + content;
        const std::uint64_t attribute = 2 + sizeof der::kAttributeOid + HeaderSize(set) + set;
        lengths = ChainLengths(shape.gaps, HeaderSize(attribute) + attribute);
        if ((wincert::kHeaderSize + lengths.Total()) % wincert::kAlignment == 0) break;
    }
    const Bytes attribute = AttributeFront(regions + zeros);
    // The zeros become part of the parameters blob, so they count against its limit.
    if (sizes.paramsText + zeros > static_cast<std::uint64_t>(trailer::kMaxBlobSize))
        ThrowFormatError("the parameters text with the " + Number(zeros) +
                         " zero bytes that align the signature is over the launcher's limit of 20 MiB");
    const std::uint64_t tableSize = wincert::kHeaderSize + lengths.Total();
    if (certificateOffset + tableSize > pe::kMaxFileSize)
        ThrowFormatError("the stamped package would not stay below 4 GiB");

    AttributeStamp stamp;
    stamp.front = WinCertificateHeader(static_cast<std::uint32_t>(tableSize));
    const Bytes der = EncodeChain(shape, lengths, attribute);
    stamp.front.insert(stamp.front.end(), der.begin(), der.end());
    stamp.zeros = static_cast<std::uint32_t>(zeros);
    stamp.tableSize = static_cast<std::uint32_t>(tableSize);
    PackageTrailer fields;
    fields.version = sizes.version;
    // front ends just before the OCTET STRING's content, so its length is that content's offset
    // within the table.
    fields.signatureSize = static_cast<std::int32_t>(stamp.front.size());
    fields.paramsSize = static_cast<std::int32_t>(sizes.paramsText + zeros);
    fields.pictureSize = static_cast<std::int32_t>(sizes.picture);
    fields.iconSize = static_cast<std::int32_t>(sizes.icon);
    stamp.trailer = EncodeTrailer(fields);
    return stamp;
}

std::vector<std::uint8_t> SignedTable(const SignatureParts& parts) {
    const Shape shape = ShapeOf(parts, false);
    const Lengths lengths = ChainLengths(shape.gaps, 0);
    // With extra 0 there is no attribute, so the DER's length comes from the parts alone.
    const std::uint64_t zeros = AlignmentZeros(wincert::kHeaderSize + lengths.Total());
    Bytes table = WinCertificateHeader(static_cast<std::uint32_t>(wincert::kHeaderSize + lengths.Total() + zeros));
    const Bytes der = EncodeChain(shape, lengths, {});
    table.insert(table.end(), der.begin(), der.end());
    // The padding zeros go behind the DER and are counted in dwLength.
    table.resize(table.size() + zeros);
    return table;
}

std::optional<AttributeFound> ReadAttributeStamp(ByteSource& file, const CertificateTable& table) {
    const std::uint64_t end = std::uint64_t{table.offset} + table.size;
    const SignatureDer der = ReadSignatureDer(file, std::uint64_t{table.offset} + wincert::kHeaderSize, end);
    if (!der.attribute) return std::nullopt;
    // The OCTET STRING is last in every container on the chain, so its end must equal the table's
    // end; otherwise bytes would lie behind it.
    if (der.octets->End() != end)
        ThrowFormatError("the signature's data attribute ends at " + Number(der.octets->End()) +
                         ", not at the end of the certificate table (" + Number(end) + ")");
    AttributeFound found;
    found.trailer = ReadTrailer(file, table);
    // Made relative to the table, to match how the trailer's signatureSize is measured.
    const std::uint64_t start = der.octets->ContentOffset() - table.offset;
    if (found.trailer.signatureSize < 0 || static_cast<std::uint64_t>(found.trailer.signatureSize) != start)
        ThrowFormatError("the trailer's signature size (" + std::to_string(found.trailer.signatureSize) +
                         ") is not the table offset of the data attribute's content (" + Number(start) + ")");
    if (TrailerSize(found.trailer.version) > der.octets->contentSize)
        ThrowFormatError("the signature's data attribute (" + Number(der.octets->contentSize) +
                         " bytes) is too small for its trailer");

    // The lengths once the attribute is out, from the headers alone.
    std::vector<std::uint64_t> gaps;
    // These are the same gaps ReadSignatureParts would cut, computed from offsets alone without
    // reading the bytes.
    for (std::size_t i = 0; i < der.chain.size(); ++i)
        gaps.push_back((i + 1 < der.chain.size() ? der.chain[i + 1].offset : der.attribute->offset) -
                       der.chain[i].ContentOffset());
    // This mirrors ShapeOf without the attribute, so signedTableSize equals SignedTable's size for
    // the same DER.
    if (der.chain.back().tag == der::kContext1 && gaps.back() == 0) gaps.pop_back();
    const std::uint64_t signedSize = wincert::kHeaderSize + ChainLengths(gaps, 0).Total();
    found.signedTableSize = static_cast<std::uint32_t>(signedSize + AlignmentZeros(signedSize));
    return found;
}

EditPlan PlanStampAs(ByteSource& file, const SignedPackage& package, PerDownloadData data, DataLayout layout) {
    const std::uint64_t offset = package.layout.certificateOffset;
    if (layout == DataLayout::kAppended) {
        const std::optional<Bytes> restored = RestoredTable(file, package);
        // A package that is not stamped in the attribute layout already holds its table as signed.
        if (!restored) return PlanStamp(package, std::move(data));
        // The appended layout on the table as signed, which the plan writes.
        SignedPackage signedForm = package;
        // The package is presented as unstamped, with the restored table's size, so that PlanStamp
        // appends behind the signed table.
        signedForm.trailer.reset();
        signedForm.dataLayout = DataLayout::kAppended;
        signedForm.signedTableSize = static_cast<std::uint32_t>(restored->size());
        EditPlan plan = PlanStamp(signedForm, std::move(data));
        // The restored table goes first in the tail, and keep stops at the table's offset, so the
        // file's stamped table is not copied.
        plan.tail.insert(plan.tail.begin(), *restored);
        plan.keep = offset;
        plan.checkSumOffset = package.CheckSumOffset();
        // The CheckSum as signed: that of the stripped package.
        plan.checkSum = PlanStripAny(file, package).checkSum;
        return plan;
    }

    const SignatureDer der =
        ReadSignatureDer(file, offset + wincert::kHeaderSize, offset + package.signatureLength);
    // Any earlier data attribute is left out of the parts, so it is replaced rather than nested.
    const SignatureParts parts = ReadSignatureParts(file, der);
    AttributeStamp stamp = PlanAttributeStamp(
        parts, {data.version, data.paramsText.size(), data.picture.size(), data.icon.size()}, offset);
    EditPlan plan = TablePlan(package, stamp.tableSize);
    plan.tail.push_back(std::move(stamp.front));
    // Only version 2 carries the icon and the picture, placed before the text in the launcher's
    // order.
    if (data.version == 2) {
        plan.tail.push_back(std::move(data.icon));
        plan.tail.push_back(std::move(data.picture));
    }
    // The alignment zeros follow the text directly, and paramsSize in the trailer counts them.
    data.paramsText.resize(data.paramsText.size() + stamp.zeros);
    plan.tail.push_back(std::move(data.paramsText));
    plan.tail.push_back(std::move(stamp.trailer));
    WithCheckSum(file, plan);
    return plan;
}

EditPlan PlanStripAny(ByteSource& file, const SignedPackage& package) {
    std::optional<Bytes> restored = RestoredTable(file, package);
    // Without an attribute stamp, the ordinary strip applies.
    if (!restored) return PlanStrip(package);
    EditPlan plan = TablePlan(package, restored->size());
    plan.tail.push_back(std::move(*restored));
    WithCheckSum(file, plan);
    return plan;
}

std::uint32_t PlannedCheckSum(ByteSource& file, const EditPlan& plan) {
    PeChecksum sum(plan.checkSumOffset);
    // The planned head comes first, then the kept file bytes after it up to keep, then each tail
    // piece, in the output's order.
    const Bytes head = PlannedHead(file, plan);
    sum.Add(head.data(), head.size());
    constexpr std::size_t kChunk = 1 << 20;
    for (std::uint64_t at = head.size(); at < plan.keep;) {
        const Bytes chunk = file.Read(at, static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, plan.keep - at)));
        // An empty read would never advance at, so it is treated as a truncated file.
        if (chunk.empty()) ThrowFormatError("the file ends before the bytes the edit keeps");
        sum.Add(chunk.data(), chunk.size());
        at += chunk.size();
    }
    for (const Bytes& piece : plan.tail) sum.Add(piece.data(), piece.size());
    return sum.Value();
}

std::string PaddingCheckFault(ByteSource& file, const SignedPackage& package) {
    const std::uint64_t offset = package.layout.certificateOffset;
    const std::uint64_t entryEnd = offset + package.signatureLength;
    // The entry's length rounded up to the alignment; a table longer than that holds bytes outside
    // the entry.
    const std::uint32_t aligned =
        static_cast<std::uint32_t>(package.signatureLength + AlignmentZeros(package.signatureLength));
    if (package.layout.certificateSize > aligned)
        return "the certificate table holds " + Number(package.layout.certificateSize - package.signatureLength) +
               " bytes behind its signature entry (length " + Number(package.signatureLength) + ")";
    const der::Element info = der::ReadElement(file, offset + wincert::kHeaderSize, entryEnd, "ContentInfo");
    // Bytes between the DER's end and the entry's end. ReadElement guarantees the DER ends by
    // entryEnd, so this never wraps.
    const std::uint64_t behind = entryEnd - info.End();
    const Bytes bytes = file.Read(info.End(), static_cast<std::size_t>(std::min<std::uint64_t>(behind, 8)));
    // Passes only for fewer zero bytes than the alignment, all of them zero. A short read or any
    // nonzero byte fails.
    if (behind >= wincert::kAlignment || bytes.size() != behind ||
        !std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; }))
        return "the signature entry holds " + Number(behind) + " bytes behind the signature's DER";
    return "";
}

}  // namespace qpk
