#pragma once

#include <cstddef>
#include <cstdint>

namespace qpk {

// The PE CheckSum of a file, fed in order: the end-around-carry sum of the
// file's little-endian 16-bit words (an odd last byte as a word of its own),
// with the CheckSum field itself counted as zero, plus the file's length.
class PeChecksum {
public:
    // checkSumOffset: the file offset of the 4-byte CheckSum field.
    explicit PeChecksum(std::uint64_t checkSumOffset) : checkSumOffset_(checkSumOffset) {}

    // Adds the next size bytes of the file.
    void Add(const std::uint8_t* data, std::size_t size);

    // Adds count zero bytes: moves on without changing the sum.
    void AddZeros(std::uint64_t count) { position_ += count; }

    // Adds bytes that lie at an earlier offset, in place of zero bytes added
    // there before (a field whose value is known only later); the position
    // stays. Bytes of the CheckSum field count as zero.
    void AddAt(std::uint64_t offset, const std::uint8_t* data, std::size_t size);

    // The sum of a run of bytes taken once, to be added wherever it lands in a
    // file (Add of a PeChecksum): the run must not hold the CheckSum field.
    struct Run {
        std::uint64_t sum = 0;  // folded, as if the run started at an even offset
        std::uint64_t size = 0;
    };
    static Run SumOf(const std::uint8_t* data, std::size_t size);

    // Adds the bytes a run was taken of, as Add would.
    void Add(const Run& run);

    // The CheckSum of the bytes added so far, taken as the whole file.
    std::uint32_t Value() const;

private:
    std::uint64_t checkSumOffset_;
    std::uint64_t position_ = 0;
    // The words' sum, folded modulo 0xFFFF as it grows (never to 0 unless it is 0).
    std::uint64_t total_ = 0;
};

}  // namespace qpk
