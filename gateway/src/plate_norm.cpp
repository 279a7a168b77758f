// plate_norm.cpp -- see plate_norm.h.
#include "plate_norm.h"

#include <cstdint>

namespace qvgw {
namespace {

// Appends one code point as one to four bytes: the lead byte tells the length and holds the top
// bits, each following byte six more. U+4EAC takes the third branch and comes out as E4 BA AC.
void PutUtf8(std::string *out, std::uint32_t cp)
{
    if (cp < 0x80) {
        *out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        *out += static_cast<char>(0xC0 | (cp >> 6));
        *out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        *out += static_cast<char>(0xE0 | (cp >> 12));
        *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        *out += static_cast<char>(0xF0 | (cp >> 18));
        *out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace

std::string NormalisePlate(const std::string &in)
{
    // The input is valid UTF-8 (JsonText's output); a stray byte is kept.
    std::string out;
    for (size_t i = 0; i < in.size();) {
        unsigned char b = static_cast<unsigned char>(in[i]);
        size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
        // A sequence cut short by the end of the input is taken byte by byte, so that the loop
        // over k cannot read past the end.
        if (i + len > in.size()) len = 1;
        std::uint32_t cp = len == 1 ? b : len == 2 ? b & 0x1F : len == 3 ? b & 0x0F : b & 0x07;
        for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(in[i + k]) & 0x3F);
        i += len;
        if (cp >= 0xFF01 && cp <= 0xFF5E) cp -= 0xFEE0;     // full-width forms as typed by some IMEs
        if (cp == ' ' || cp == '.' || cp == '\t' || cp == 0x3000 || cp == 0xB7 || cp == 0x2022 ||
            cp == 0x30FB || cp == 0xFF0E || cp == 0x2027)
            continue;                                         // spaces and the separator dots
        // Comes after the full-width folding, so one test serves both forms: U+FF41 becomes 0x61
        // above and then 0x41, the same as a typed 'a'.
        if (cp >= 'a' && cp <= 'z') cp -= 32;
        PutUtf8(&out, cp);
    }
    return out;
}

}  // namespace qvgw
