/*
 * Tests the attribute layout against the signed file and against the appended layout. In the
 * attribute layout, per-download data is stamped as the last unsigned attribute of the signature's
 * DER. Helpers write DER with their own encoder and wrap it in the signature entry of a test
 * signed package with a fitting CheckSum. They stamp or strip by planning on the read package and
 * applying the plan to the bytes. ExpectAttributeLayout rebuilds the signature that a stamp should
 * produce and compares it byte for byte. Later tests cover the padding check, the signatures
 * stamping refuses, misplaced data and the DER length header.
 */
#include "SignatureAttribute.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "ImageLayout.h"
#include "LittleEndian.h"
#include "PackageTrailer.h"
#include "PeChecksum.h"
#include "PeFormatException.h"
#include "TestPackage.h"

using namespace qpk;

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

// A DER element with its length in the shortest form, written here without
// the code under test.
Bytes Tlv(std::uint8_t tag, const Bytes& content) {
    Bytes out = {tag};
    const std::size_t size = content.size();
    // Short form: a single length byte, below 0x80.
    if (size < 0x80) {
        out.push_back(static_cast<std::uint8_t>(size));
    } else {
        Bytes digits;
        // Long form: the size's bytes big-endian with no leading zero, preceded by 0x80 ORed with
        // their count. For example, 300 bytes give 0x82 0x01 0x2C.
        for (std::size_t rest = size; rest != 0; rest >>= 8) digits.insert(digits.begin(), static_cast<std::uint8_t>(rest));
        out.push_back(static_cast<std::uint8_t>(0x80 | digits.size()));
        out.insert(out.end(), digits.begin(), digits.end());
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

const Bytes kSignedDataOid = Tlv(0x06, Bytes(std::begin(der::kSignedDataOid), std::end(der::kSignedDataOid)));
const Bytes kDataOid = Tlv(0x06, Bytes(std::begin(der::kAttributeOid), std::end(der::kAttributeOid)));

// A SignerInfo's fields before unsignedAttrs, with a signature of
// signatureSize bytes.
Bytes SignerFields(std::size_t signatureSize) {
    // Version 1, then placeholder sid, digest algorithm, [0] signed attributes and signature
    // algorithm, and an OCTET STRING of signatureSize 0x5A bytes. A [1] unsignedAttrs may follow.
    return Cat({Tlv(0x02, {1}), Tlv(0x30, Text("sid")), Tlv(0x30, Text("alg")), Tlv(0xA0, Text("signed attributes")),
                Tlv(0x30, Text("rsa")), Tlv(0x04, Bytes(signatureSize, 0x5A))});
}

// A signature: SignedData with certificates of certificatesSize bytes and one
// SignerInfo, whose unsignedAttrs hold unsignedAttrs when given.
Bytes Signature(std::size_t certificatesSize, const std::optional<Bytes>& unsignedAttrs = std::nullopt,
                std::size_t signatureSize = 256) {
    Bytes signer = SignerFields(signatureSize);
    // Any given value, even an empty one, adds a [1] element, so Bytes() gives an empty
    // unsignedAttrs rather than none.
    if (unsignedAttrs) signer = Cat({signer, Tlv(0xA1, *unsignedAttrs)});
    // SignedData holds a version, a SET of one digest algorithm, placeholder content, [0]
    // certificates of 0xCE bytes and a SET with the one SignerInfo. The ContentInfo wraps it in
    // [0] after the signed-data OID.
    const Bytes signedData = Tlv(0x30, Cat({Tlv(0x02, {1}), Tlv(0x31, Tlv(0x30, Text("sha256"))),
                                            Tlv(0x30, Text("content")), Tlv(0xA0, Bytes(certificatesSize, 0xCE)),
                                            Tlv(0x31, Tlv(0x30, signer))}));
    return Tlv(0x30, Cat({kSignedDataOid, Tlv(0xA0, signedData)}));
}

// A nested signature or a timestamp: an unsigned attribute of another type.
Bytes OtherAttribute(std::size_t size) {
    // A SEQUENCE of an OID and a SET holding one SEQUENCE of size 0x11 bytes.
    return Tlv(0x30, Cat({Tlv(0x06, {0x2B, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x02, 0x04, 0x01}),
                          Tlv(0x31, Tlv(0x30, Bytes(size, 0x11)))}));
}

// A signed package around der as a signing tool writes it: dwLength counts
// the zeros that align the entry.
Bytes SignedFile(const Bytes& der) {
    Bytes entry(8);
    entry.insert(entry.end(), der.begin(), der.end());
    // Zeros pad the 8-byte header plus DER up to a multiple of 8, and dwLength records the padded
    // size. For example, a DER of 1203 bytes gives 1211, which rounds to 1216.
    entry.resize((entry.size() + 7) / 8 * 8, 0);
    PutU32(entry, wincert::kLengthOffset, static_cast<std::uint32_t>(entry.size()));
    PutU16(entry, wincert::kRevisionOffset, wincert::kRevision2);
    PutU16(entry, wincert::kTypeOffset, wincert::kTypePkcsSignedData);
    Bytes file = TestSignedPackage(entry);
    // The sum counts the CheckSum field as zero, so writing the result into that field afterwards
    // keeps it correct.
    PeChecksum sum(0x80 + pe::kCheckSumOffset);
    sum.Add(file.data(), file.size());
    PutU32(file, 0x80 + pe::kCheckSumOffset, sum.Value());
    return file;
}

SignedPackage Read(const Bytes& file) {
    MemorySource source(file);
    return ReadSignedPackage(source, file.size());
}

PerDownloadData Data(std::int32_t version, const std::string& text, const Bytes& picture = {},
                     const Bytes& icon = {}) {
    return {version, Text(text), picture, icon};
}

Bytes StampAs(const Bytes& file, PerDownloadData data, DataLayout layout) {
    MemorySource source(file);
    // PlanStampAs takes the layout explicitly and needs the source as well as the read package.
    return ApplyPlan(file, PlanStampAs(source, Read(file), std::move(data), layout));
}

Bytes Strip(const Bytes& file) {
    MemorySource source(file);
    // This helper uses PlanStripAny because PlanStrip refuses the attribute layout, as a later
    // test shows.
    return ApplyPlan(file, PlanStripAny(source, Read(file)));
}

std::uint32_t U32At(const Bytes& file, std::uint64_t offset) {
    return *LittleEndianView(file).U32(static_cast<std::size_t>(offset));
}

std::uint32_t FileCheckSum(const Bytes& file) {
    PeChecksum sum(0x80 + pe::kCheckSumOffset);
    sum.Add(file.data(), file.size());
    return sum.Value();
}

// The layout's rules, read back from a stamped file with the test's own
// reading and encoding: dwLength and the table size are 8 plus the DER's
// length, a multiple of 8; the DER is the signature made with the attribute
// last in unsignedAttrs (signature(attribute) makes it); the trailer's
// signatureSize is where the attribute's content starts; the text is followed
// by zeros counted in paramsSize; the CheckSum is the file's.
void ExpectAttributeLayout(const Bytes& stamped, const std::function<Bytes(const Bytes&)>& signature,
                           const PerDownloadData& data) {
    const std::uint32_t table = U32At(stamped, 0x80 + pe::kSecurityAddressOffset);
    const std::uint32_t tableSize = U32At(stamped, 0x80 + pe::kSecuritySizeOffset);
    // The table must end at the file's end, and the dwLength at the table start must equal the
    // directory's size.
    ASSERT_EQ(table + tableSize, stamped.size());
    EXPECT_EQ(U32At(stamped, table), tableSize);
    EXPECT_EQ(tableSize % 8, 0u);
    // The appended layout keeps the signed CheckSum, but this layout must carry the CheckSum of
    // the stamped file.
    EXPECT_EQ(U32At(stamped, 0x80 + pe::kCheckSumOffset), FileCheckSum(stamped));

    MemorySource source(stamped);
    const PackageTrailer trailer = ReadTrailer(source, {table, tableSize});
    EXPECT_EQ(trailer.version, data.version);
    ASSERT_GE(static_cast<std::size_t>(trailer.paramsSize), data.paramsText.size());
    // The zeros after the text are counted in paramsSize, and they are what align the table.
    const std::size_t zeros = static_cast<std::size_t>(trailer.paramsSize) - data.paramsText.size();
    // The trailer is the last TrailerSize(version) bytes of the file.
    const Bytes trailerBytes(stamped.end() - static_cast<std::ptrdiff_t>(TrailerSize(data.version)), stamped.end());
    // The data attribute's content in order: for version 2 the icon and then the picture, followed
    // by the text, its zeros and the trailer.
    const Bytes content = Cat({data.version == 2 ? Cat({data.icon, data.picture}) : Bytes(), data.paramsText,
                               Bytes(zeros, 0), trailerBytes});
    // The content ends the table, so signatureSize plus the content's length equals the table
    // size.
    EXPECT_EQ(static_cast<std::size_t>(trailer.signatureSize) + content.size(), tableSize);

    // The data attribute is a SEQUENCE of the data OID and a SET holding one OCTET STRING.
    const auto attribute = [](const Bytes& bytes) { return Tlv(0x30, Cat({kDataOid, Tlv(0x31, Tlv(0x04, bytes))})); };
    // Everything after the entry's 8-byte header is the rebuilt DER, so the entry carries no
    // padding of its own.
    EXPECT_EQ(Bytes(stamped.begin() + table + 8, stamped.end()), signature(attribute(content)));
    // zeros is the fewest that align: where a length grows by a byte, fewer
    // may skip the multiple of 8.
    for (std::size_t fewer = 0; fewer < zeros; ++fewer)
        EXPECT_NE((8 + signature(attribute(Bytes(content.size() - zeros + fewer))).size()) % 8, 0u) << fewer;
}

struct SignatureCase {
    const char* name;
    Bytes unsignedAttrs;  // empty: none
    std::size_t certificates;
};

// Each case is a signature that stamping must accept. They cover no unsignedAttrs, another
// attribute before the data, small certificates, and an attribute whose inside is not parsed.
const SignatureCase kSignatures[] = {
    {"Plain", {}, 900},
    {"Nested", OtherAttribute(1500), 900},
    {"SmallLengths", {}, 10},
    {"NestedSmall", OtherAttribute(3), 3},
    // An attribute whose inside is no valid DER is kept as it is.
    {"OpaqueAttribute", Tlv(0x30, {0x06, 0x25, 0x01}), 900},
};

Bytes SignatureOf(const SignatureCase& c) {
    // An empty unsignedAttrs here means no [1] at all, not an empty one.
    return c.unsignedAttrs.empty() ? Signature(c.certificates) : Signature(c.certificates, c.unsignedAttrs);
}

// The case's signature with one more unsigned attribute, last.
Bytes SignatureWith(const SignatureCase& c, const Bytes& attribute) {
    // The [1] always exists here, holding the case's attributes followed by the given one.
    return Signature(c.certificates, Cat({c.unsignedAttrs, attribute}));
}

TEST(AttributeLayout, StampWritesTheLayoutAndStripGivesTheSignedFileBack) {
    const Bytes picture(300, 0xB1), icon(40, 0x1C);
    for (const SignatureCase& c : kSignatures) {
        const Bytes der = SignatureOf(c);
        const Bytes file = SignedFile(der);
        // Texts of every length modulo 8, and lengths around the forms of a
        // length (127/128, 255/256 bytes of content).
        for (std::size_t length : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 60, 61, 62, 63, 64, 65, 66, 67, 68, 69, 70, 71,
                                   188, 189, 190, 191, 192, 193, 194, 195, 196, 197}) {
            const std::string text(length, 'Q');
            // Covers version 1 with text only, version 2 with picture and icon, and version 2 with
            // neither.
            for (const PerDownloadData& data : {Data(1, text), Data(2, text, picture, icon), Data(2, text)}) {
                SCOPED_TRACE(std::string(c.name) + " length " + std::to_string(length) + " version " +
                             std::to_string(data.version));
                // Each stamp must keep every rule that ExpectAttributeLayout checks against this
                // case's signature.
                const Bytes stamped = StampAs(file, data, DataLayout::kAttribute);
                ExpectAttributeLayout(stamped, [&](const Bytes& attribute) { return SignatureWith(c, attribute); },
                                      data);

                const SignedPackage package = Read(stamped);
                ASSERT_TRUE(package.Stamped());
                EXPECT_EQ(package.dataLayout, DataLayout::kAttribute);
                // The read package reports the signed file's table size, not the stamped one.
                EXPECT_EQ(package.signedTableSize, Read(file).signedTableSize);
                // The launcher's reading finds the data.
                MemorySource source(stamped);
                std::int32_t version = 0;
                EXPECT_EQ(ReadRegion(source, ParamsRegion(*package.trailer, package.Table())).size(),
                          static_cast<std::size_t>(package.trailer->paramsSize));
                // ReadParams reports the version through its last argument.
                const Bytes params = ReadParams(source, package.Table(), version);
                EXPECT_EQ(version, data.version);
                if (data.version == 2) {
                    EXPECT_EQ(ReadRegion(source, PictureRegion(*package.trailer, package.Table())), data.picture);
                    EXPECT_EQ(ReadRegion(source, IconRegion(*package.trailer, package.Table())), data.icon);
                }
                // Stripping restores the signed file byte for byte, CheckSum included.
                EXPECT_EQ(Strip(stamped), file);
                // Stamped again over the data, and turned into the appended layout.
                EXPECT_EQ(StampAs(stamped, data, DataLayout::kAttribute), stamped);
                // Switching to the appended layout equals stamping the signed file that way, and
                // switching back gives the attribute stamp again.
                EXPECT_EQ(StampAs(stamped, data, DataLayout::kAppended), StampAs(file, data, DataLayout::kAppended));
                EXPECT_EQ(StampAs(StampAs(file, data, DataLayout::kAppended), data, DataLayout::kAttribute), stamped);
            }
        }
    }
}

TEST(AttributeLayout, UnsignedAttrsMadeForTheDataGoWithIt) {
    // An unsignedAttrs that held nothing but the data is left out on strip;
    // one that held another attribute keeps it.
    const Bytes file = SignedFile(Signature(900));
    const Bytes stamped = StampAs(file, Data(1, "QUJD"), DataLayout::kAttribute);
    // Signature(900, Bytes()) carries an empty [1], and strip must not leave one behind.
    const Bytes withEmpty = SignedFile(Signature(900, Bytes()));
    EXPECT_NE(Strip(stamped), withEmpty);
    EXPECT_EQ(Strip(stamped), file);
}

TEST(AttributeLayout, SignedPackagesAndTheAppendedLayoutAreNotTakenForIt) {
    const Bytes file = SignedFile(Signature(900, OtherAttribute(20)));
    // Another unsigned attribute on its own does not make a file stamped.
    EXPECT_FALSE(Read(file).Stamped());
    const Bytes appended = StampAs(file, Data(2, "QUJD", Text("p")), DataLayout::kAppended);
    const SignedPackage package = Read(appended);
    ASSERT_TRUE(package.Stamped());
    EXPECT_EQ(package.dataLayout, DataLayout::kAppended);
    // The appended layout keeps the signed CheckSum.
    EXPECT_EQ(U32At(appended, 0x80 + pe::kCheckSumOffset), U32At(file, 0x80 + pe::kCheckSumOffset));
    // PlanStrip refuses an attribute-layout package; PlanStripAny, used above, handles it.
    EXPECT_THROW(PlanStrip(Read(StampAs(file, Data(1, "QUJD"), DataLayout::kAttribute))), PeFormatException);
}

TEST(AttributeLayout, PaddingCheck) {
    const Bytes file = SignedFile(Signature(900));
    const auto fault = [](const Bytes& bytes) {
        MemorySource source(bytes);
        return PaddingCheckFault(source, Read(bytes));
    };
    // A signed file and an attribute stamp pass the check, while an appended stamp puts bytes
    // behind the entry and fails.
    EXPECT_EQ(fault(file), "");
    EXPECT_EQ(fault(StampAs(file, Data(2, "QUJD", Text("p")), DataLayout::kAttribute)), "");
    EXPECT_NE(fault(StampAs(file, Data(2, "QUJD", Text("p")), DataLayout::kAppended)).find("behind its signature entry"),
              std::string::npos);
    // A byte behind the DER inside the entry.
    Bytes inside = file;
    const std::uint32_t table = U32At(file, 0x80 + pe::kSecurityAddressOffset);
    // derEnd is the first byte after the DER inside the entry, past the entry's 8-byte header.
    // Setting it to 1 makes that alignment byte non-zero.
    const std::size_t derEnd = table + 8 + Signature(900).size();
    ASSERT_LT(derEnd, inside.size());
    inside[derEnd] = 1;
    EXPECT_NE(fault(inside).find("behind the signature's DER"), std::string::npos) << fault(inside);
}

TEST(AttributeLayout, StampRefusesSignaturesItCannotEditInPlace) {
    const Bytes good = Signature(900);
    // The good DER holds more than 255 and fewer than 65536 bytes, so its header is 0x30 0x82 and
    // two length bytes. Most cases replace those four bytes with a broken header, the tag case
    // replaces two, and all keep the rest.
    const struct {
        const char* name;
        Bytes der;
        const char* message;
    } cases[] = {
        {"TwoSignerInfos",
         Tlv(0x30, Cat({kSignedDataOid, Tlv(0xA0, Tlv(0x30, Cat({Tlv(0x02, {1}), Tlv(0x31, Cat({Tlv(0x30, Text("a")),
                                                                                                 Tlv(0x30, Text("b"))}))})))})),
         "the signature has 2 SignerInfos"},
        {"NotSignedData", Tlv(0x30, Cat({Tlv(0x06, {0x2A, 0x03}), Tlv(0xA0, Tlv(0x30, {}))})), "the signature is no ContentInfo of signed data"},
        {"IndefiniteOuterLength", Cat({{0x30, 0x80}, Bytes(good.begin() + 4, good.end()), {0, 0}}), "the signature's ContentInfo has an indefinite length"},
        {"LengthPastTheEntry", Cat({{0x30, 0x84, 0x7F, 0, 0, 0}, Bytes(good.begin() + 4, good.end())}), "the signature's ContentInfo ("},
        {"MultiByteTag", Cat({{0x1F, 0x01}, Bytes(good.begin() + 2, good.end())}), "the signature's ContentInfo has a tag of several bytes"},
        {"FiveByteLength", Cat({{0x30, 0x85, 0, 0, 0, 0}, Bytes(good.begin() + 4, good.end())}), "the signature's ContentInfo has a length of 5 bytes"},
    };
    for (const auto& c : cases) {
        const Bytes file = SignedFile(c.der);
        MemorySource source(file);
        try {
            // Planning alone must throw; nothing is applied.
            PlanStampAs(source, Read(file), Data(1, "QUJD"), DataLayout::kAttribute);
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const PeFormatException& error) {
            // Only the start of each message is fixed.
            EXPECT_EQ(std::string(error.what()).rfind(c.message, 0), 0u) << c.name << ": " << error.what();
        }
    }
}

TEST(AttributeLayout, ReadingRefusesADataAttributeOutOfPlace) {
    const Bytes file = SignedFile(Signature(900));
    const Bytes stamped = StampAs(file, Data(2, "QUJD", Text("pic")), DataLayout::kAttribute);
    const std::uint32_t table = U32At(stamped, 0x80 + pe::kSecurityAddressOffset);
    const std::uint32_t tableSize = U32At(stamped, 0x80 + pe::kSecuritySizeOffset);
    Bytes moved = stamped;
    // signatureSize is rewritten to one more than the value 12 bytes before the table end. It then
    // no longer points at the data attribute's content, and reading must refuse the file.
    PutU32(moved, table + tableSize - trailer::kSignatureSizeBack, U32At(stamped, table + tableSize - 12) + 1);
    EXPECT_THROW(Read(moved), PeFormatException);
    // The signature's own bytes ending in the magic are no stamp.
    EXPECT_FALSE(Read(SignedFile(Tlv(0x30, Cat({kSignedDataOid, Tlv(0xA0, Text("xQPIC"))})))).Stamped());
}

TEST(DerHeader, ShortestDefiniteForm) {
    const struct {
        std::uint64_t size;
        Bytes header;
    } cases[] = {
        {0, {0x30, 0x00}},          {0x7F, {0x30, 0x7F}},
        {0x80, {0x30, 0x81, 0x80}}, {0xFF, {0x30, 0x81, 0xFF}},
        {0x100, {0x30, 0x82, 0x01, 0x00}}, {0x10000, {0x30, 0x83, 0x01, 0x00, 0x00}},
        {0xFFFFFFFF, {0x30, 0x84, 0xFF, 0xFF, 0xFF, 0xFF}},
    };
    // The length takes the short form below 0x80, and otherwise the fewest big-endian bytes after
    // 0x80 plus their count.
    for (const auto& c : cases) EXPECT_EQ(der::EncodeHeader(0x30, c.size), c.header) << c.size;
    // A size of 2^32 would need five length bytes, so it is refused.
    EXPECT_THROW(der::EncodeHeader(0x30, 0x100000000), PeFormatException);
}

}  // namespace
