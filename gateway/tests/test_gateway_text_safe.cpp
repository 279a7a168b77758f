// The per-target safety functions against hostile bytes: what comes out is
// valid for its target (checked with libmosquitto's and nlohmann-json's
// own checks), and distinct inputs stay distinct.
#include "guard.h"
#include "text_safe.h"

#include <gtest/gtest.h>
#include <mosquitto.h>
#include <nlohmann/json.hpp>

#include <set>

using namespace qvgw;

namespace {

// The entries must stay pairwise distinct: two tests put each result into a set and take a repeat
// as a collision.
const std::vector<std::string> &Hostile()
{
    // Entries with a NUL byte give their length, since a plain literal would end there. Literals
    // such as "\xBE\xA9" "A" are split because the hex escape would otherwise swallow the A as
    // another digit.
    static const std::vector<std::string> v = {
        "", "%", "%%", "%25", "%41", "A", "%~", "+", "#", "/", "a/b", "A+B", "C#", "$SYS", std::string(1, '\0'),
        std::string("a\0b", 3), "\n", "\r\n", "\x1b[2J", "\x7f", "\xC2\x85", "\xE2\x80\xA8", "\x41\xFF\x42", "\xFF",
        "\xC0\xAF", "\xED\xA0\x80", "\xEF\xBF\xBE", "\xF4\x90\x80\x80", "\xBE\xA9" "A", "\xE4\xBA\xAC" "A12345",
        "\xEF\xBF\xBD", "\\", "\\x0A", "\"", std::string(300, 'Z'), std::string(299, 'Z') + "Y", std::string(300, '+'),
        std::string(64, 'a'), std::string(65, 'a'), std::string(22, '+'), std::string(21, '+') + "a",
    };
    return v;
}

TEST(TopicLevel, AlwaysOneValidLevelAndNeverShared)
{
    std::set<std::string> seen;
    for (auto &raw : Hostile()) {
        std::string level = TopicLevel(raw);
        // The raw bytes go through JsonText first, as dump() throws on invalid UTF-8.
        SCOPED_TRACE(nlohmann::json(JsonText(raw)).dump());
        std::string topic = "qvpark/north/camera/" + level + "/plate";
        EXPECT_EQ(mosquitto_pub_topic_check2(topic.c_str(), topic.size()), MOSQ_ERR_SUCCESS) << level;
        EXPECT_EQ(mosquitto_validate_utf8(level.c_str(), static_cast<int>(level.size())), MOSQ_ERR_SUCCESS) << level;
        // The slash matters here: the publish check accepts it, yet it would split the camera's
        // level in two.
        EXPECT_EQ(level.find_first_of("/+#"), std::string::npos) << level;
        EXPECT_FALSE(level.empty());
        EXPECT_LE(level.size(), kTopicLevelMax) << level;
        // Fails when two inputs map to one level, as "A" and "%41" would if the percent sign were
        // passed through.
        EXPECT_TRUE(seen.insert(level).second) << "shared level " << level;
        std::string back;
        // Levels holding "%~" are left out of the round trip; for them only the checks above
        // apply.
        if (level.find("%~") == std::string::npos) {
            ASSERT_TRUE(TopicLevelDecode(level, &back)) << level;
            EXPECT_EQ(back, raw);
        }
    }
    std::string raw;
    EXPECT_FALSE(TopicLevelDecode("%2a", &raw)) << "lower-case hex is not the canonical form";
    EXPECT_FALSE(TopicLevelDecode("%4", &raw));
    EXPECT_FALSE(TopicLevelDecode("%41", &raw)) << "A is written as itself";
    EXPECT_FALSE(TopicLevelDecode("", &raw));
    EXPECT_EQ(TopicLevel("127.0.0.2"), "127.0.0.2");
    EXPECT_EQ(TopicLevel("\xE4\xBA\xAC" "A"), "\xE4\xBA\xAC" "A") << "valid UTF-8 characters stay readable";
}

TEST(JsonText, DumpsWithTheStrictSerialiserAndKeepsTheBytes)
{
    for (auto &raw : Hostile()) {
        nlohmann::json j = nlohmann::json::object();
        JsonPutText(j, "camera", raw);
        std::string text;
        // The failure message uses JsonDump because dump() would throw again on the same object.
        ASSERT_NO_THROW(text = j.dump()) << JsonDump(j);
        nlohmann::json back = nlohmann::json::parse(text);
        if (back.contains("camera_hex")) {
            std::string hex = back["camera_hex"], bytes;
            // Two hex digits make one byte: "41ff42" gives 41 FF 42.
            for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
            EXPECT_EQ(bytes, raw);
        } else {
            EXPECT_EQ(back["camera"], raw);
        }
    }
    nlohmann::json bad = {{"x", std::string("\xFF")}};
    EXPECT_NO_THROW(JsonDump(bad));
}

TEST(LogText, NeverEndsTheLineAndStaysDistinct)
{
    std::set<std::string> seen;
    for (auto &raw : Hostile()) {
        std::string t = LogText(raw);
        // The unsigned type matters: as signed char, UTF-8 bytes from 0x80 up would be negative
        // and fail the test.
        for (unsigned char c : t) EXPECT_TRUE(c >= 0x20 && c != 0x7F) << t;
        // U+0085 and, below, U+2028 are line breaks whose bytes all pass the range check above.
        EXPECT_EQ(t.find("\xC2\x85"), std::string::npos);
        EXPECT_EQ(t.find("\xE2\x80\xA8"), std::string::npos);
        EXPECT_EQ(mosquitto_validate_utf8(t.c_str(), static_cast<int>(t.size())), MOSQ_ERR_SUCCESS) << t;
        // A newline and the literal text \x0A are both inputs, so an escape that leaves
        // backslashes alone could collide here.
        EXPECT_TRUE(seen.insert(t).second) << t;
    }
}

TEST(MetricLabel, QuotesAndBackslashesEscaped)
{
    for (auto &raw : Hostile()) {
        std::string l = MetricLabel(raw);
        for (size_t i = 0; i < l.size(); ++i) {
            if (l[i] == '\\') {
                // Stops the test before l[i + 1] is read past the end.
                ASSERT_LT(i + 1, l.size()) << l;
                EXPECT_TRUE(l[i + 1] == '\\' || l[i + 1] == '"') << l;
                // Skips the escaped character, so the second backslash of a pair is not taken for
                // a new escape.
                ++i;
            } else {
                EXPECT_NE(l[i], '"') << l;
                EXPECT_NE(l[i], '\n') << l;
            }
        }
    }
}

TEST(Guarded, AnExceptionIsCountedAndGoesNoFurther)
{
    // Compared as a difference, so failures counted earlier do not matter.
    std::uint64_t before = CallbackFailures();
    bool after = false;
    Guarded("test", [] { throw std::runtime_error("boom"); });
    // Not derived from std::exception, so a handler for that type alone would let it through.
    Guarded("test", [] { throw 42; });
    Guarded("test", [&] { after = true; });
    EXPECT_TRUE(after);
    EXPECT_EQ(CallbackFailures(), before + 2);
}

}  // namespace
