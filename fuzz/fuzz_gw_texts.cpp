// The gateway's safety functions with any bytes a camera could send as its
// name, plate text or version: the topic level is one valid level of its
// own, the JSON serialises with the strict dumper and keeps the bytes, the
// log text cannot end a line.  The input is also cut in two, and two
// different texts must give two different topic levels.
#include "fuzz_common.h"

#include "text_safe.h"

#include <mosquitto.h>

#include <string>

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return 0; }

static void CheckOne(const std::string &raw)
{
    std::string level = qvgw::TopicLevel(raw);
    FUZZ_CHECK(!level.empty() && level.size() <= qvgw::kTopicLevelMax);
    FUZZ_CHECK(level.find_first_of("/+#") == std::string::npos);
    std::string topic = "qvpark/site/camera/" + level + "/plate";
    FUZZ_CHECK(mosquitto_pub_topic_check2(topic.c_str(), topic.size()) == MOSQ_ERR_SUCCESS);
    FUZZ_CHECK(mosquitto_validate_utf8(topic.c_str(), static_cast<int>(topic.size())) == MOSQ_ERR_SUCCESS);
    std::string back;
    if (level.find("%~") == std::string::npos) {
        FUZZ_CHECK(qvgw::TopicLevelDecode(level, &back));
        FUZZ_CHECK(back == raw);
    }

    nlohmann::json j = nlohmann::json::object();
    qvgw::JsonPutText(j, "camera", raw);
    std::string text = j.dump();   // throws (a finding) on invalid UTF-8
    nlohmann::json parsed = nlohmann::json::parse(text);
    if (parsed.contains("camera_hex"))
        FUZZ_CHECK(parsed["camera_hex"].get<std::string>() == qvgw::HexOf(raw));
    else
        FUZZ_CHECK(parsed["camera"].get<std::string>() == raw);

    std::string log = qvgw::LogText(raw);
    for (unsigned char c : log) FUZZ_CHECK(c >= 0x20 && c != 0x7F);
    FUZZ_CHECK(mosquitto_validate_utf8(log.c_str(), static_cast<int>(log.size())) == MOSQ_ERR_SUCCESS);

    std::string label = qvgw::MetricLabel(raw);
    for (size_t i = 0; i < label.size(); ++i) {
        FUZZ_CHECK(label[i] != '\n' && label[i] != '"');
        if (label[i] == '\\') {
            FUZZ_CHECK(i + 1 < label.size() && (label[i + 1] == '\\' || label[i + 1] == '"'));
            ++i;
        }
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string all(reinterpret_cast<const char *>(data), size);
    CheckOne(all);
    std::string a = all.substr(0, size / 2), b = all.substr(size / 2);
    CheckOne(a);
    CheckOne(b);
    std::string la = qvgw::TopicLevel(a), lb = qvgw::TopicLevel(b);
    if (a != b && la.find("%~") == std::string::npos) FUZZ_CHECK(la != lb);
    return 0;
}
