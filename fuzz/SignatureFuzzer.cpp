// The attribute layout's walk of a signature's DER, its recognition of a
// stamped table, and its stamp and strip. The input is four control bytes,
// then a certificate table (a WIN_CERTIFICATE and what follows): control[0]
// bit 0 picks version 2 (else 1), control[1..3] are the icon's, the
// picture's and the parameters text's lengths. For every signature the walk
// takes:
// - the signed table made of it is aligned to 8, dwLength counts it, and it
//   walks again to the same table;
// - the stamp is aligned, its attribute is recognised with the trailer it
//   wrote, the launcher's readers find the data in it, and taking the data
//   out again gives the signed table.
// Only PeFormatException may come out of the walk and the recognition.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "ByteSource.h"
#include "FuzzCheck.h"
#include "LittleEndian.h"
#include "PackageTrailer.h"
#include "PeFormatException.h"
#include "SignatureAttribute.h"

using namespace qpk;

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kControlSize = 4;

Bytes Made(std::size_t count, std::uint8_t value) { return Bytes(count, value); }

CertificateTable WholeTable(const Bytes& table) { return {0, static_cast<std::uint32_t>(table.size())}; }

// The signature of a table, taken apart; nullopt when the walk refuses it.
std::optional<SignatureParts> PartsOf(const Bytes& table) {
    MemorySource source(table);
    try {
        const SignatureDer der = ReadSignatureDer(source, wincert::kHeaderSize, table.size());
        FUZZ_CHECK(der.size <= table.size() - wincert::kHeaderSize);
        FUZZ_CHECK(der.chain.size() == 5 || der.chain.size() == 6);
        for (std::size_t i = 1; i < der.chain.size(); ++i)
            FUZZ_CHECK(der.chain[i].offset >= der.chain[i - 1].ContentOffset() &&
                       der.chain[i].End() == der.chain[i - 1].End());
        FUZZ_CHECK(der.attribute.has_value() == der.octets.has_value());
        if (der.attribute) FUZZ_CHECK(der.attribute->End() == der.chain.back().End() && der.octets->End() <= der.attribute->End());
        return ReadSignatureParts(source, der);
    } catch (const PeFormatException&) {
        return std::nullopt;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < kControlSize + wincert::kHeaderSize) return 0;
    const Bytes table(data + kControlSize, data + size);
    {
        MemorySource source(table);
        try {
            static_cast<void>(ReadAttributeStamp(source, WholeTable(table)));
        } catch (const PeFormatException&) {
        }
    }
    const std::optional<SignatureParts> parts = PartsOf(table);
    if (!parts) return 0;

    const Bytes signedTable = SignedTable(*parts);
    FUZZ_CHECK(signedTable.size() % wincert::kAlignment == 0);
    FUZZ_CHECK(*LittleEndianView(signedTable).U32(wincert::kLengthOffset) == signedTable.size());
    const std::optional<SignatureParts> again = PartsOf(signedTable);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(SignedTable(*again) == signedTable);

    const std::int32_t version = (data[0] & 1) != 0 ? 2 : 1;
    const Bytes icon = version == 2 ? Made(data[1], 0x1C) : Bytes();
    const Bytes picture = version == 2 ? Made(data[2], 0xB1) : Bytes();
    const Bytes text = Made(data[3], 'Q');
    AttributeStamp stamp;
    try {
        stamp = PlanAttributeStamp(*parts, {version, text.size(), picture.size(), icon.size()}, 0x1000);
    } catch (const PeFormatException&) {
        return 0;  // a signature over the allowance
    }
    Bytes stamped = stamp.front;
    for (const Bytes* piece : {&icon, &picture, &text}) stamped.insert(stamped.end(), piece->begin(), piece->end());
    stamped.resize(stamped.size() + stamp.zeros);
    stamped.insert(stamped.end(), stamp.trailer.begin(), stamp.trailer.end());
    FUZZ_CHECK(stamped.size() == stamp.tableSize);
    FUZZ_CHECK(stamped.size() % wincert::kAlignment == 0);
    FUZZ_CHECK(*LittleEndianView(stamped).U32(wincert::kLengthOffset) == stamped.size());

    MemorySource source(stamped);
    const CertificateTable whole = WholeTable(stamped);
    const std::optional<AttributeFound> found = ReadAttributeStamp(source, whole);
    FUZZ_CHECK(found.has_value());
    FUZZ_CHECK(found->signedTableSize == signedTable.size());
    FUZZ_CHECK(found->trailer.version == version);
    FUZZ_CHECK(found->trailer.signatureSize == static_cast<std::int32_t>(stamp.front.size()));
    Bytes params = text;
    params.resize(text.size() + stamp.zeros);
    FUZZ_CHECK(ReadRegion(source, ParamsRegion(found->trailer, whole)) == params);
    if (version == 2) {
        FUZZ_CHECK(ReadRegion(source, PictureRegion(found->trailer, whole)) == picture);
        FUZZ_CHECK(ReadRegion(source, IconRegion(found->trailer, whole)) == icon);
    }
    const std::optional<SignatureParts> back = PartsOf(stamped);
    FUZZ_CHECK(back.has_value());
    FUZZ_CHECK(SignedTable(*back) == signedTable);
    return 0;
}
