// event_query.h -- an HTTP query string into a history search, and a time
// as given by an operator into milliseconds.
#ifndef QVPARKD_EVENT_QUERY_H
#define QVPARKD_EVENT_QUERY_H

#include "event_store.h"

#include <cstdint>
#include <functional>
#include <string>

namespace qvgw {

// "2027-01-04", "2027-01-04T08:30", "...:15", "...:15.250", each with "Z",
// "+08:00" or nothing (UTC); or milliseconds since 1970.  False otherwise.
bool ParseTimeMs(const std::string &text, std::int64_t *ms);

// param(name, &value): whether the query has it.  maxN bounds n; "" or
// the problem in one line (for a 400).
using ParamFn = std::function<bool(const std::string &, std::string *)>;
std::string ParseHistoryQuery(const ParamFn &param, std::size_t defaultN, std::size_t maxN, HistoryQuery *q,
                              bool *filtered);

}  // namespace qvgw

#endif
