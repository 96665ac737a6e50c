#pragma once

#include <cstdint>
#include <string>

namespace qpk {

// value as "0x" and its digits lowest (at most 8) lowercase hexadecimal
// digits, zeros first: how messages show header fields.
inline std::string HexText(std::uint32_t value, int digits) {
    const char* hex = "0123456789abcdef";
    std::string text = "0x";
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) text += hex[(value >> shift) & 0xF];
    return text;
}

}  // namespace qpk
