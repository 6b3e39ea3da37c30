/*
 * Turns any bytes into a double-quoted text of printable ASCII, choosing the form of each byte on
 * its own, so control bytes or a broken encoding cannot disturb the line that carries it.
 */
#include "io/quote.hpp"

namespace oomsentry {

std::string quoted(std::string_view bytes) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() + 2);
    out += '"';
    for (char c : bytes) {
        auto b = static_cast<unsigned char>(c);
        switch (c) {
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            case '"':
            case '\'':
            case '\\':
                out += '\\';
                out += c;
                break;
            default:
                // Tested as unsigned, since a plain char can be negative from 0x80 up. Byte 0x1B
                // fails the test and comes out as \x1b, from HEX[1] and HEX[11].
                if (b >= 0x20 && b <= 0x7E) {
                    out += c;
                } else {
                    out += "\\x";
                    out += HEX[b >> 4];
                    out += HEX[b & 0xF];
                }
        }
    }
    out += '"';
    return out;
}

}  // namespace oomsentry
