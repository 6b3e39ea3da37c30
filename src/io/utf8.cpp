/*
 * Checks bytes against UTF-8 and repairs what does not conform. One strict test of the sequence at
 * the front serves both the error report, which stops at the first failure, and the conversion,
 * which puts a replacement there and goes on. For text from the JVM the conversion first looks for
 * a six-byte surrogate pair, which the strict test would reject.
 */
#include "io/utf8.hpp"

#include <cstdint>

namespace oomsentry {

namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence at the start of bytes, or 0.
std::size_t valid_sequence(std::string_view bytes) {
    auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
    // The bounds test comes first, so a sequence cut off by the end of the view is invalid and
    // nothing past it is read.
    auto continuation = [&](std::size_t i) { return i < bytes.size() && (byte(i) & 0xC0) == 0x80; };
    // Read without a size test: callers pass only non-empty views.
    std::uint8_t lead = byte(0);
    if (lead < 0x80) return 1;
    // 0xC0 and 0xC1 could only begin overlong forms, so they fall through to 0; the modified NUL,
    // C0 80, is therefore invalid.
    if (lead >= 0xC2 && lead <= 0xDF) return continuation(1) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
        if (!continuation(1) || !continuation(2)) return 0;
        if (lead == 0xE0 && byte(1) < 0xA0) return 0;   // overlong
        if (lead == 0xED && byte(1) >= 0xA0) return 0;  // surrogate
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        if (!continuation(1) || !continuation(2) || !continuation(3)) return 0;
        if (lead == 0xF0 && byte(1) < 0x90) return 0;  // overlong
        if (lead == 0xF4 && byte(1) >= 0x90) return 0;  // above U+10FFFF
        return 4;
    }
    return 0;
}

// A modified-UTF-8 surrogate pair (two three-byte sequences) at the start of
// bytes, as the code point it encodes, or 0.
std::uint32_t surrogate_pair(std::string_view bytes) {
    if (bytes.size() < 6) return 0;
    auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
    bool high = b(0) == 0xED && (b(1) & 0xF0) == 0xA0 && (b(2) & 0xC0) == 0x80;
    bool low = b(3) == 0xED && (b(4) & 0xF0) == 0xB0 && (b(5) & 0xC0) == 0x80;
    if (!high || !low) return 0;
    std::uint32_t hi = 0xD800 | ((b(1) & 0x0F) << 6) | (b(2) & 0x3F);
    std::uint32_t lo = 0xDC00 | ((b(4) & 0x0F) << 6) | (b(5) & 0x3F);
    // ED A0 BD ED B8 80 gives hi 0xD83D and lo 0xDE00, so 0x10000 + 0xF400 + 0x200 = 0x1F600. The
    // sum is at least 0x10000, which leaves 0 free to mean no pair.
    return 0x10000 + ((hi - 0xD800) << 10) + (lo - 0xDC00);
}

// Writes the four-byte form only, so code_point must lie in 0x10000 to 0x10FFFF, the range
// surrogate_pair yields.
void append_utf8(std::string& out, std::uint32_t code_point) {
    out += static_cast<char>(0xF0 | (code_point >> 18));
    out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
}

std::string convert(std::string_view bytes, bool decode_surrogate_pairs) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        if (decode_surrogate_pairs) {
            if (std::uint32_t code_point = surrogate_pair(bytes)) {
                append_utf8(out, code_point);
                bytes.remove_prefix(6);
                continue;
            }
        }
        if (std::size_t length = valid_sequence(bytes)) {
            out.append(bytes.substr(0, length));
            bytes.remove_prefix(length);
        } else {
            out.append(REPLACEMENT);
            // Dropping one byte guarantees progress; the continuation bytes behind it go too, so a
            // lone surrogate ED A0 80 gives one U+FFFD, not three.
            bytes.remove_prefix(1);
            while (!bytes.empty() && (static_cast<std::uint8_t>(bytes[0]) & 0xC0) == 0x80) bytes.remove_prefix(1);
        }
    }
    return out;
}

const char HEX[] = "0123456789abcdef";

}  // namespace

std::optional<std::string> utf8_error(std::string_view bytes) {
    for (std::size_t offset = 0; offset < bytes.size();) {
        std::size_t length = valid_sequence(bytes.substr(offset));
        if (length == 0) {
            // The byte named is the one that starts the failing sequence, even when a later one
            // breaks it: E2 82 41 is reported as 0xe2.
            auto b = static_cast<std::uint8_t>(bytes[offset]);
            return std::string("invalid byte 0x") + HEX[b >> 4] + HEX[b & 0xF] + " at offset " +
                   std::to_string(offset);
        }
        offset += length;
    }
    return std::nullopt;
}

std::string utf8_lossy(std::string_view bytes) { return convert(bytes, false); }

std::string modified_utf8_to_utf8(std::string_view bytes) { return convert(bytes, true); }

}  // namespace oomsentry
