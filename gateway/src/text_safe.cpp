// text_safe.cpp -- see text_safe.h.
#include "text_safe.h"
#include "util.h"

#include <mosquitto.h>

namespace qvgw {
namespace {

// Upper case matters: HexValue accepts no lower-case digits, so each escaped byte has one
// spelling.
const char kHex[] = "0123456789ABCDEF";

// Length of the valid, shortest-form UTF-8 character at p (0 when there is
// none), its code point in *cp.
std::size_t Utf8Char(const unsigned char *p, std::size_t n, std::uint32_t *cp)
{
    if (n == 0) return 0;
    unsigned char c = p[0];
    std::size_t len;
    // min is the smallest code point that needs this length. C0 AF would decode to 0x2F, '/', but
    // falls below 0x80 and is refused.
    std::uint32_t v, min;
    if (c < 0x80) {
        *cp = c;
        return 1;
    } else if ((c & 0xE0) == 0xC0) {
        len = 2, v = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        len = 3, v = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        len = 4, v = c & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (n < len) return 0;
    for (std::size_t i = 1; i < len; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
        v = (v << 6) | (p[i] & 0x3F);
    }
    if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
    *cp = v;
    return len;
}

bool Control(std::uint32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

// The mask catches the last two code points of every plane, such as 0x1FFFE and 0x1FFFF.
bool NonCharacter(std::uint32_t cp) { return (cp >= 0xFDD0 && cp <= 0xFDEF) || (cp & 0xFFFE) == 0xFFFE; }

// Escapes byte by byte: 0x2F becomes %2F with lead '%', and \x2F with a backslash.
void PutEscaped(std::string &out, const unsigned char *p, std::size_t n, char lead)
{
    for (std::size_t i = 0; i < n; ++i) {
        out += lead;
        if (lead == '\\') out += 'x';
        out += kHex[p[i] >> 4];
        out += kHex[p[i] & 15];
    }
}

int HexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string TopicLevel(const std::string &raw)
{
    // A lone "%" cannot clash with an escape, which always has two digits after it.
    if (raw.empty()) return "%";
    const auto *p = reinterpret_cast<const unsigned char *>(raw.data());
    std::size_t n = raw.size();
    std::string out;
    // Where the output could be cut without splitting a character or an escape.
    std::size_t cut = 0;
    for (std::size_t i = 0; i < n;) {
        std::uint32_t cp = 0;
        std::size_t len = Utf8Char(p + i, n - i, &cp);
        // '+', '#' and '/' have a meaning in MQTT topics, and '%' must be escaped for decoding to
        // be reversible. The length test comes first because cp is only set for a valid character.
        bool keep = len > 0 && !Control(cp) && !NonCharacter(cp) && cp != '+' && cp != '#' && cp != '/' && cp != '%' &&
                    mosquitto_validate_utf8(raw.data() + i, static_cast<int>(len)) == MOSQ_ERR_SUCCESS;
        if (keep) {
            out.append(raw, i, len);
        } else {
            // An invalid byte is escaped alone and scanning resumes at the next one; a valid but
            // unwanted character has all its bytes escaped, so U+0085 gives %C2%85.
            len = len ? len : 1;
            PutEscaped(out, p + i, len, '%');
        }
        i += len;
        // 18 is the room for "%~" and 16 hash digits, so a shortened level still fits
        // kTopicLevelMax.
        if (out.size() <= kTopicLevelMax - 18) cut = out.size();
    }
    if (out.size() <= kTopicLevelMax) return out;
    // "%~" never comes out of the escape above ('~' is not a hex digit).
    return out.substr(0, cut) + "%~" + Sha256Hex(raw.data(), raw.size()).substr(0, 16);
}

bool TopicLevelDecode(const std::string &level, std::string *raw)
{
    raw->clear();
    if (level == "%") return true;
    if (level.empty()) return false;
    for (std::size_t i = 0; i < level.size(); ++i) {
        if (level[i] != '%') {
            *raw += level[i];
            continue;
        }
        if (i + 2 >= level.size()) return false;
        int hi = HexValue(level[i + 1]), lo = HexValue(level[i + 2]);
        // This also refuses shortened levels: '~' has no hex value, and the hash cannot give the
        // name back.
        if (hi < 0 || lo < 0) return false;
        *raw += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    // Only the canonical form decodes: what TopicLevel would not produce is
    // not a camera's level.
    return TopicLevel(*raw) == level;
}

std::string JsonText(const std::string &raw, bool *replaced)
{
    const auto *p = reinterpret_cast<const unsigned char *>(raw.data());
    std::string out;
    bool any = false;
    for (std::size_t i = 0; i < raw.size();) {
        std::uint32_t cp = 0;
        std::size_t len = Utf8Char(p + i, raw.size() - i, &cp);
        if (len) {
            out.append(raw, i, len);
            i += len;
        } else {
            // U+FFFD, once per bad byte: a cut-off E2 82 becomes two of them.
            out += "\xEF\xBF\xBD";
            any = true;
            ++i;
        }
    }
    if (replaced) *replaced = any;
    return out;
}

void JsonPutText(nlohmann::json &j, const std::string &key, const std::string &raw)
{
    bool replaced = false;
    j[key] = JsonText(raw, &replaced);
    // The replacement loses the original bytes, so they are kept in hex beside the text, only when
    // something was replaced.
    if (replaced) j[key + "_hex"] = HexOf(raw);
}

std::string JsonDump(const nlohmann::json &j)
{
    // With the library's default handler, dump throws on invalid UTF-8; here a string that
    // bypassed JsonText is still written, with replacements.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string LogText(const std::string &raw)
{
    const auto *p = reinterpret_cast<const unsigned char *>(raw.data());
    std::string out;
    for (std::size_t i = 0; i < raw.size();) {
        std::uint32_t cp = 0;
        std::size_t len = Utf8Char(p + i, raw.size() - i, &cp);
        // Line breaks are escaped, so a value stays on one log line. Escaping the backslash too
        // keeps a literal \x0A in the input distinct from an escaped newline.
        if (len && !Control(cp) && !NonCharacter(cp) && cp != '\\' && cp != 0x2028 && cp != 0x2029) {
            out.append(raw, i, len);
        } else {
            len = len ? len : 1;
            PutEscaped(out, p + i, len, '\\');
        }
        i += len;
    }
    return out;
}

std::string MetricLabel(const std::string &raw)
{
    std::string out;
    // TopicLevel has already turned control characters into % escapes, leaving only the backslash
    // and the quote to handle.
    for (char c : TopicLevel(raw)) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out;
}

std::string HexOf(const std::string &raw)
{
    std::string out;
    // unsigned char keeps bytes from 0x80 up from giving a negative index.
    for (unsigned char c : raw) {
        out += "0123456789abcdef"[c >> 4];
        out += "0123456789abcdef"[c & 15];
    }
    return out;
}

}  // namespace qvgw
