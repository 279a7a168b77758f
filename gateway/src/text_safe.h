// text_safe.h -- the one place where a text from outside (camera names,
// plate texts, versions, command senders, file names) becomes part of a
// topic, a JSON document, a log line or a metric label.  Each function
// takes any byte sequence and returns something that is safe for its
// target; none throws.
#ifndef QVPARKD_TEXT_SAFE_H
#define QVPARKD_TEXT_SAFE_H

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

namespace qvgw {

// Longest topic level TopicLevel returns.
constexpr std::size_t kTopicLevelMax = 64;

// One MQTT topic level.  Valid UTF-8 characters other than controls,
// non-characters, '+', '#', '/' and '%' are kept; every other byte becomes
// %XX (upper-case hex).  The empty text is "%".  Longer than
// kTopicLevelMax: a prefix, "%~" and 16 hex digits of the SHA-256 of the
// raw bytes.  Distinct inputs give distinct levels (the long form up to the
// digest), so two cameras never share a topic.
std::string TopicLevel(const std::string &raw);
// The inverse for levels that are not in the long form; false otherwise.
bool TopicLevelDecode(const std::string &level, std::string *raw);

// Valid UTF-8 for a JSON string: every byte that is not part of a valid
// UTF-8 character becomes U+FFFD.  *replaced (when given) tells whether any was.
std::string JsonText(const std::string &raw, bool *replaced = nullptr);
// j[key] = JsonText(raw); when bytes were replaced, also j[key + "_hex"] =
// the raw bytes in hex, so that nothing the camera sent is lost.
void JsonPutText(nlohmann::json &j, const std::string &key, const std::string &raw);
// dump() that never throws (a stray invalid string becomes U+FFFD).
std::string JsonDump(const nlohmann::json &j);

// Text inside one log line: control characters (C0, DEL, C1), the Unicode
// line and paragraph separators, non-characters, '\' and bytes that are not
// valid UTF-8 become \xNN (per byte, upper-case hex), so an outside text can
// neither end the line nor pretend to be another one.
std::string LogText(const std::string &raw);

// A Prometheus label value: the topic-level form (so a camera's label is its
// topic level), with '\' and '"' escaped as the format asks.
std::string MetricLabel(const std::string &raw);

std::string HexOf(const std::string &raw);

}  // namespace qvgw

#endif
