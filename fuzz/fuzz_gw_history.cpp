// What an operator's search and a spreadsheet export make of any bytes: a
// query string into a history search (bounded page, known match, times
// that print back as themselves), a plate normalised (idempotent, no space
// or dot left, still UTF-8), and a CSV cell (UTF-8, never read as a
// formula, the text back when unquoted).
#include "fuzz_common.h"

#include "event_query.h"
#include "events_csv.h"
#include "plate_norm.h"
#include "text_safe.h"
#include "util.h"

#include <map>
#include <string>

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return 0; }

static void CheckQuery(const std::string &text)
{
    std::map<std::string, std::string> params;
    size_t at = 0;
    while (at <= text.size()) {
        size_t amp = text.find('&', at);
        std::string pair = text.substr(at, amp == std::string::npos ? std::string::npos : amp - at);
        size_t eq = pair.find('=');
        params[pair.substr(0, eq)] = eq == std::string::npos ? "" : pair.substr(eq + 1);
        if (amp == std::string::npos) break;
        at = amp + 1;
    }
    qvgw::HistoryQuery q;
    bool filtered = false;
    std::string problem = qvgw::ParseHistoryQuery(
        [&](const std::string &name, std::string *v) {
            auto it = params.find(name);
            if (it == params.end()) return false;
            *v = it->second;
            return true;
        },
        50, 500, &q, &filtered);
    if (!problem.empty()) return;
    FUZZ_CHECK(q.n >= 1 && q.n <= 500);
    FUZZ_CHECK(q.plate.size() <= 256 && q.camera.size() <= 256 && q.cursor.size() <= 256);
    FUZZ_CHECK(q.fromMs >= 0 && q.toMs >= 0);
    FUZZ_CHECK(!q.fromMs || !q.toMs || q.fromMs < q.toMs);
}

static void CheckTime(const std::string &text)
{
    std::int64_t ms = 0;
    if (!qvgw::ParseTimeMs(text, &ms)) return;
    FUZZ_CHECK(ms >= 0);
    if (ms < 253402300800000LL) {   // before the year 10000: printable as ISO
        std::int64_t back = -1;
        FUZZ_CHECK(qvgw::ParseTimeMs(qvgw::IsoTime(ms), &back));
        FUZZ_CHECK(back == ms);
    }
}

static void CheckPlate(const std::string &raw)
{
    std::string text = qvgw::JsonText(raw);
    std::string n = qvgw::NormalisePlate(text);
    FUZZ_CHECK(qvgw::IsUtf8(n));
    FUZZ_CHECK(qvgw::NormalisePlate(n) == n);
    FUZZ_CHECK(n.find_first_of(" .\tabcdefghijklmnopqrstuvwxyz") == std::string::npos);
}

static void CheckCell(const std::string &raw)
{
    std::string cell = qvgw::CsvCell(raw);
    FUZZ_CHECK(qvgw::IsUtf8(cell));
    std::string text = cell;
    if (!cell.empty() && cell[0] == '"') {
        FUZZ_CHECK(cell.size() >= 2 && cell.back() == '"');
        text.clear();
        for (size_t i = 1; i + 1 < cell.size(); ++i) {
            if (cell[i] == '"') {
                FUZZ_CHECK(cell[i + 1] == '"');   // a quote inside is doubled
                ++i;
            }
            text += cell[i];
        }
    } else {
        FUZZ_CHECK(cell.find_first_of(",\"\r\n") == std::string::npos);
    }
    FUZZ_CHECK(text.empty() || (text[0] != '=' && text[0] != '+' && text[0] != '-' && text[0] != '@' &&
                                text[0] != '\t' && text[0] != '\r'));
    std::string want = qvgw::JsonText(raw);
    FUZZ_CHECK(text == want || text == "'" + want);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string s(reinterpret_cast<const char *>(data), size);
    CheckQuery(s);
    CheckTime(s);
    CheckPlate(s);
    CheckCell(s);
    return 0;
}
