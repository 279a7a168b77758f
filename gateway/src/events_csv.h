// events_csv.h -- history rows as CSV for a spreadsheet.
#ifndef QVPARKD_EVENTS_CSV_H
#define QVPARKD_EVENTS_CSV_H

#include "event_store.h"

#include <string>

namespace qvgw {

// Any text as one CSV cell: quoted when it holds a comma, quote or line
// break; a cell a spreadsheet would take as a formula (= + - @, tab, CR
// first) gets a leading apostrophe.
std::string CsvCell(const std::string &text);

// The first line (with a UTF-8 byte order mark, so that spreadsheets read
// plates as UTF-8) and one line per row, CRLF-terminated.  Columns added
// later go at the end: a sheet that reads a column by its place still does.
std::string EventsCsvHeader();
std::string EventsCsvRow(const HistoryPlate &row);

}  // namespace qvgw

#endif
