// events_csv.cpp -- see events_csv.h.
#include "events_csv.h"
#include "text_safe.h"
#include "util.h"

namespace qvgw {

std::string CsvCell(const std::string &raw)
{
    // The clean-up comes first, so the tests below see the text as it will be written.
    std::string text = JsonText(raw);   // valid UTF-8 whatever came in
    // The apostrophe goes in before the quoting test and so lands inside the quotes: =1,2 becomes
    // "'=1,2".
    if (!text.empty() && (text[0] == '=' || text[0] == '+' || text[0] == '-' || text[0] == '@' || text[0] == '\t' ||
                          text[0] == '\r'))
        text.insert(0, 1, '\'');
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string out = "\"";
    for (char c : text) {
        // A quote inside a quoted cell is doubled: a"b comes out as "a""b".
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

std::string EventsCsvHeader()
{
    return "\xEF\xBB\xBF" "event_id,time,camera,lane,plate,color,confidence,box,picture_sha256,delivered,direction,area,stay,entry_event_id\r\n";
}

std::string EventsCsvRow(const HistoryPlate &r)
{
    std::string box = std::to_string(r.box[0]) + " " + std::to_string(r.box[1]) + " " + std::to_string(r.box[2]) +
                      " " + std::to_string(r.box[3]);
    // A plate kept as raw bytes is shown as its hex with a prefix, in place of the text.
    std::string plate = r.plateHex.empty() ? r.plate : "hex:" + r.plateHex;
    // A negative stay means none and leaves its cell empty, so the column count holds.
    return CsvCell(r.eventId) + "," + CsvCell(IsoTime(r.timeMs)) + "," + CsvCell(r.camera) + "," + CsvCell(r.lane) +
           "," + CsvCell(plate) + "," + CsvCell(r.color) + "," + std::to_string(r.confidence) + "," + CsvCell(box) +
           "," + CsvCell(r.pictureSha256) + "," + (r.delivered ? "1" : "0") + "," + CsvCell(r.direction) + "," +
           CsvCell(r.area) + "," + (r.stay >= 0 ? std::to_string(r.stay) : "") + "," + CsvCell(r.entryEventId) + "\r\n";
}

}  // namespace qvgw
