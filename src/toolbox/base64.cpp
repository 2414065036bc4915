/*
 * Converts bytes to and from Base64. Encoding takes three bytes as four groups of six bits;
 * decoding reverses this through a table derived from the same alphabet, so the two cannot
 * disagree.
 */
#include "toolbox/base64.h"

#include <array>
#include <cstdint>

namespace tally::toolbox {
namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverts the alphabet at compile time: "A" maps to 0, "/" to 63, and characters outside it to -1.
constexpr std::array<int8_t, 256> decodeTable() {
    std::array<int8_t, 256> table{};
    table.fill(-1);
    for (int i = 0; i < 64; ++i) table[static_cast<uint8_t>(alphabet[i])] = static_cast<int8_t>(i);
    return table;
}

constexpr auto sextets = decodeTable();

}  // namespace

std::string Base64Encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    auto byte = [&](size_t k) { return uint32_t(uint8_t(bytes[k])); };
    for (; i + 2 < bytes.size(); i += 3) {
        const uint32_t n = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
        for (int shift : {18, 12, 6, 0}) out += alphabet[(n >> shift) & 63];
    }
    // One or two bytes are left, and the missing ones count as zero bits: "M" gives "TQ==", "Ma"
    // gives "TWE=".
    if (i < bytes.size()) {
        const bool two = i + 1 < bytes.size();
        const uint32_t n = byte(i) << 16 | (two ? byte(i + 1) << 8 : 0);
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += two ? alphabet[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::string Base64Lines(std::string_view bytes) {
    const std::string flat = Base64Encode(bytes);
    std::string out;
    out.reserve(flat.size() + flat.size() / 76 * 2);
    // The break goes in front of every line but the first, so the text does not end with CRLF.
    for (size_t i = 0; i < flat.size(); i += 76) {
        if (i) out += "\r\n";
        out.append(flat, i, 76);
    }
    return out;
}

std::optional<std::string> Base64Decode(std::string_view text) {
    std::string out;
    out.reserve(text.size() / 4 * 3);
    uint32_t buffer = 0;
    size_t count = 0, padding = 0;
    for (char c : text) {
        if (c == '\r' || c == '\n' || c == ' ') continue;
        if (c == '=') {
            ++padding;
        } else {
            const int8_t v = sextets[static_cast<uint8_t>(c)];
            if (v < 0 || padding > 0) return std::nullopt;
            buffer = buffer << 6 | static_cast<uint32_t>(v);
        }
        // Padding shifts in six zero bits, so a full group still yields three bytes: "TQ==" gives
        // 4D 00 00, and the resize at the end drops the last two.
        if (c == '=') buffer <<= 6;
        if (++count % 4 == 0) {
            out += static_cast<char>(buffer >> 16 & 0xff);
            out += static_cast<char>(buffer >> 8 & 0xff);
            out += static_cast<char>(buffer & 0xff);
            buffer = 0;
        }
    }
    // Must precede the resize: with whole groups and at most two pads, out holds at least as many
    // bytes as are removed.
    if (count % 4 != 0 || padding > 2) return std::nullopt;
    out.resize(out.size() - padding);
    return out;
}

}  // namespace tally::toolbox
