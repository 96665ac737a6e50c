#include "PeChecksum.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

using namespace qpk;

namespace {

using Bytes = std::vector<std::uint8_t>;

std::uint32_t Sum(const Bytes& file, std::uint64_t checkSumOffset) {
    PeChecksum checkSum(checkSumOffset);
    checkSum.Add(file.data(), file.size());
    return checkSum.Value();
}

TEST(PeChecksum, WordsWithEndAroundCarryPlusLength) {
    const struct {
        const char* name;
        Bytes file;
        std::uint64_t checkSumOffset;
        std::uint32_t expected;
    } cases[] = {
        {"Empty", {}, 100, 0},
        {"OddLastByteIsAWord", {0x01, 0x02, 0x03}, 100, 0x0201 + 0x0003 + 3},
        {"CarryWrapsAround", {0xFF, 0xFF, 0x02, 0x00}, 100, 0x0002 + 4},
        {"AllOnes", {0xFF, 0xFF, 0xFF, 0xFF}, 100, 0xFFFF + 4},
        {"FieldCountsAsZero", {0x01, 0x00, 0xAA, 0xBB, 0xCC, 0xDD, 0x02, 0x00}, 2, 0x0003 + 8},
        {"FieldAtTheStart", {0xAA, 0xBB, 0xCC, 0xDD}, 0, 0 + 4},
    };
    for (const auto& c : cases) EXPECT_EQ(Sum(c.file, c.checkSumOffset), c.expected) << c.name;
}

TEST(PeChecksum, PiecesOfAnySizeGiveTheSameSum) {
    std::mt19937 random(11);
    Bytes file(10007);
    for (std::uint8_t& byte : file) byte = static_cast<std::uint8_t>(random());
    const std::uint32_t whole = Sum(file, 0xD8);
    for (const std::size_t piece : {1u, 3u, 4096u, 7777u}) {
        PeChecksum checkSum(0xD8);
        for (std::size_t at = 0; at < file.size(); at += piece)
            checkSum.Add(file.data() + at, std::min(piece, file.size() - at));
        EXPECT_EQ(checkSum.Value(), whole) << piece;
    }
}

// The sum taken a byte at a time, as the definition reads.
std::uint32_t Reference(const Bytes& file, std::uint64_t checkSumOffset) {
    std::uint64_t total = 0;
    for (std::uint64_t at = 0; at < file.size(); ++at) {
        if (at - checkSumOffset < 4) continue;
        total += (at & 1) != 0 ? std::uint64_t{file[at]} << 8 : file[at];
    }
    while (total > 0xFFFF) total = (total & 0xFFFF) + (total >> 16);
    return static_cast<std::uint32_t>(total + file.size());
}

// Words taken four bytes at a time agree with the definition wherever the
// field lies (odd places included) and however the file comes in.
TEST(PeChecksum, AgreesWithTheSumByteByByte) {
    std::mt19937 random(5);
    for (const std::size_t size : {0u, 1u, 5u, 64u, 4099u}) {
        Bytes file(size);
        for (std::uint8_t& byte : file) byte = static_cast<std::uint8_t>(random());
        for (const std::uint64_t offset : {0u, 1u, 2u, 3u, 58u, 61u, 4095u, 100000u}) {
            for (const std::size_t piece : {1u, 2u, 3u, 5u, 1000u, 100000u}) {
                PeChecksum checkSum(offset);
                for (std::size_t at = 0; at < file.size(); at += piece)
                    checkSum.Add(file.data() + at, std::min(piece, file.size() - at));
                EXPECT_EQ(checkSum.Value(), Reference(file, offset)) << size << " " << offset << " " << piece;
            }
        }
    }
    // All ones: the sum is 0xFFFF, not 0, however it is folded.
    const Bytes ones(4096, 0xFF);
    EXPECT_EQ(Sum(ones, 100000), 0xFFFFu + 4096);
}

// A sum put together from runs taken once and a field filled in later, as a
// server sums a package per response: the same as the file summed whole, at
// every parity.
TEST(PeChecksum, RunsAndLateFieldsGiveTheSameSum) {
    std::mt19937 random(5);
    Bytes file(4099);
    for (std::uint8_t& byte : file) byte = static_cast<std::uint8_t>(random());
    for (std::uint64_t start : {1001u, 1002u, 1003u, 1004u}) {
        const std::uint64_t checkSumOffset = 0xD8, field = 0x101;  // the field at an odd offset
        PeChecksum pieces(checkSumOffset);
        pieces.Add(file.data(), field);
        pieces.AddZeros(4);
        pieces.Add(file.data() + field + 4, start - field - 4);
        pieces.Add(PeChecksum::SumOf(file.data() + start, 2000));
        pieces.Add(file.data() + start + 2000, file.size() - start - 2000);
        pieces.AddAt(field, file.data() + field, 4);
        EXPECT_EQ(pieces.Value(), Sum(file, checkSumOffset)) << start;
    }
    const Bytes zeros(6, 0);
    PeChecksum zero(100);
    zero.Add(PeChecksum::SumOf(zeros.data(), zeros.size()));
    EXPECT_EQ(zero.Value(), 6u);
}

}  // namespace
