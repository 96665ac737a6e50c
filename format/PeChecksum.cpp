#include "PeChecksum.h"

#include <algorithm>

namespace qpk {

namespace {

// Words summed between two folds: the sum stays far below 2^64.
constexpr std::uint64_t kWordsPerFold = std::uint64_t{1} << 28;

// The sum reduced modulo 0xFFFF, never to 0 unless it is 0: what the end-around
// carry keeps of it.
std::uint64_t Fold(std::uint64_t total) { return total == 0 ? 0 : (total - 1) % 0xFFFF + 1; }

}  // namespace

void PeChecksum::Add(const std::uint8_t* data, std::size_t size) {
    const std::uint64_t fieldEnd = checkSumOffset_ + 4;
    while (size > 0) {
        // A byte at a time: at an odd position, next to the CheckSum field
        // (which counts as zero), or at the very end.
        if ((position_ & 1) != 0 || size < 4 || (position_ + 4 > checkSumOffset_ && position_ < fieldEnd)) {
            if (position_ - checkSumOffset_ >= 4) total_ += (position_ & 1) != 0 ? std::uint64_t{*data} << 8 : *data;
            ++data;
            --size;
            ++position_;
            continue;
        }
        // Whole 32-bit pieces from an even position up to the field or the end.
        // As 0x10000 is 1 modulo 0xFFFF, such a piece counts as its two words.
        std::uint64_t words = size / 4;
        if (position_ < checkSumOffset_) words = std::min<std::uint64_t>(words, (checkSumOffset_ - position_) / 4);
        words = std::min(words, kWordsPerFold);
        for (std::uint64_t i = 0; i < words; ++i, data += 4)
            total_ += std::uint64_t{data[0]} | std::uint64_t{data[1]} << 8 | std::uint64_t{data[2]} << 16 |
                      std::uint64_t{data[3]} << 24;
        total_ = Fold(total_);
        size -= static_cast<std::size_t>(words * 4);
        position_ += words * 4;
    }
}

void PeChecksum::AddAt(std::uint64_t offset, const std::uint8_t* data, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
        const std::uint64_t position = offset + i;
        if (position - checkSumOffset_ < 4) continue;
        total_ += (position & 1) != 0 ? std::uint64_t{data[i]} << 8 : data[i];
    }
    total_ = Fold(total_);
}

PeChecksum::Run PeChecksum::SumOf(const std::uint8_t* data, std::size_t size) {
    // A CheckSum field no run reaches.
    PeChecksum sum(UINT64_MAX - 4);
    sum.Add(data, size);
    return {Fold(sum.total_), sum.position_};
}

void PeChecksum::Add(const Run& run) {
    // A run that starts at an odd offset has every byte in the other half of
    // its word: as 0x100 * 0x100 is 1 modulo 0xFFFF, its sum counts 0x100 times.
    total_ = Fold(total_ + ((position_ & 1) != 0 ? run.sum << 8 : run.sum));
    position_ += run.size;
}

std::uint32_t PeChecksum::Value() const {
    // Adding words with an end-around carry keeps the sum modulo 0xFFFF and
    // leaves it 0 only while every word was 0.
    return static_cast<std::uint32_t>(Fold(total_) + position_);
}

}  // namespace qpk
