// event_query.cpp -- see event_query.h.
#include "event_query.h"

#include <cctype>
#include <ctime>

namespace qvgw {
namespace {

// Reads exactly n decimal digits starting at s[at]. The length is checked before any character is
// touched, so callers may pass a position past the end; *v is written only on success.
bool Digits(const std::string &s, size_t at, size_t n, int *v)
{
    if (at + n > s.size()) return false;
    int x = 0;
    for (size_t i = at; i < at + n; ++i) {
        if (!isdigit(static_cast<unsigned char>(s[i]))) return false;
        x = x * 10 + (s[i] - '0');
    }
    *v = x;
    return true;
}

}  // namespace

// Takes either plain milliseconds or a date with optional time, fraction and zone, walking i along
// the text. A false return can still leave *ms overwritten, so use it only after true.
bool ParseTimeMs(const std::string &s, std::int64_t *ms)
{
    if (s.empty() || s.size() > 40) return false;
    // Digits alone are always milliseconds: "2027" means 2027 ms after the epoch, not a year.
    if (s.find_first_not_of("0123456789") == std::string::npos) {
        if (s.size() > 15) return false;   // beyond the year 33658
        *ms = std::stoll(s);
        return true;
    }
    int y, mo, d, h = 0, mi = 0, sec = 0, frac = 0;
    if (!Digits(s, 0, 4, &y) || s.size() < 10 || s[4] != '-' || !Digits(s, 5, 2, &mo) || s[7] != '-' ||
        !Digits(s, 8, 2, &d))
        return false;
    size_t i = 10;
    // A bare date skips this block and keeps midnight from the zero initialisers.
    if (i < s.size() && (s[i] == 'T' || s[i] == ' ')) {
        if (!Digits(s, i + 1, 2, &h) || i + 3 >= s.size() || s[i + 3] != ':' || !Digits(s, i + 4, 2, &mi)) return false;
        i += 6;
        if (i < s.size() && s[i] == ':') {
            if (!Digits(s, i + 1, 2, &sec)) return false;
            i += 3;
            if (i < s.size() && s[i] == '.') {
                size_t k = i + 1, digits = 0;
                int scale = 100;
                for (; k < s.size() && isdigit(static_cast<unsigned char>(s[k])); ++k, ++digits) {
                    // Scale runs 100, 10, 1, then 0: ".25" gives 200 + 50 = 250 ms, and digits
                    // after the third are accepted but add nothing.
                    frac += (s[k] - '0') * scale;
                    scale /= 10;
                }
                if (digits == 0 || digits > 9) return false;
                i = k;
            }
        }
    }
    int offsetMin = 0;
    // Whatever is left must be a complete zone suffix; with none, the time counts as UTC.
    if (i < s.size()) {
        if (s[i] == 'Z' && i + 1 == s.size()) {
            ++i;
        } else if ((s[i] == '+' || s[i] == '-') && s.size() == i + 6 && s[i + 3] == ':') {
            int oh, om;
            if (!Digits(s, i + 1, 2, &oh) || !Digits(s, i + 4, 2, &om) || oh > 23 || om > 59) return false;
            // Minutes east of UTC, subtracted below: 08:30+08:00 gives 480 and becomes 00:30 UTC.
            offsetMin = (s[i] == '+' ? 1 : -1) * (oh * 60 + om);
            i = s.size();
        } else {
            return false;
        }
    }
    static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month is tested before it indexes kDays. Second 60 passes, and timegm carries it into
    // the next minute.
    if (y < 1970 || mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] || h > 23 || mi > 59 || sec > 60) return false;
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    if (mo == 2 && d == 29 && !leap) return false;
    struct tm tm = {};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = sec;
    std::int64_t t = static_cast<std::int64_t>(timegm(&tm));
    *ms = (t - offsetMin * 60LL) * 1000 + frac;
    // An offset can push early 1970 below zero: 1970-01-01T00:00+08:00 is refused.
    return *ms >= 0;
}

// Returns "" on success, else a message starting with the parameter's name. n and match never set
// *filtered.
std::string ParseHistoryQuery(const ParamFn &param, std::size_t defaultN, std::size_t maxN, HistoryQuery *q,
                              bool *filtered)
{
    std::string v;
    *filtered = false;
    q->n = defaultN;
    if (param("n", &v)) {
        // As before: anything out of range is brought into it.
        long n = atol(v.c_str());
        // Text that is no number reads as 0 in atol and so becomes 1.
        q->n = static_cast<std::size_t>(std::max(1L, std::min(static_cast<long>(maxN), n)));
    }
    for (auto [name, field] : {std::pair<const char *, std::string *>{"plate", &q->plate}, {"camera", &q->camera},
                               {"lane", &q->lane}, {"cursor", &q->cursor}}) {
        if (!param(name, field)) continue;
        if (field->size() > 256) return std::string(name) + ": longer than 256 bytes";
        *filtered = *filtered || !field->empty();
    }
    if (param("match", &v)) {
        if (v == "contains" || v.empty()) q->match = HistoryQuery::kContains;
        else if (v == "prefix") q->match = HistoryQuery::kPrefix;
        else if (v == "exact") q->match = HistoryQuery::kExact;
        else return "match: contains, prefix or exact";
    }
    for (auto [name, field] : {std::pair<const char *, std::int64_t *>{"from", &q->fromMs}, {"to", &q->toMs}}) {
        if (!param(name, &v) || v.empty()) continue;
        if (!ParseTimeMs(v, field))
            return std::string(name) + ": a time such as 2027-01-04T08:30:00Z, 2027-01-04T08:30+08:00 or "
                                       "milliseconds since 1970";
        *filtered = true;
    }
    // A zero bound skips this check; equal bounds are refused.
    if (q->fromMs && q->toMs && q->toMs <= q->fromMs) return "to: must be after from";
    return "";
}

}  // namespace qvgw
