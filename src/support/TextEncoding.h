// The library's internal interface: API text encoding (src/support/TextEncoding.cpp).
// Nothing here is exported.
#ifndef QVPARK_SUPPORT_TEXTENCODING_H
#define QVPARK_SUPPORT_TEXTENCODING_H

#include "qvpark.h"

#include <stddef.h>
#include <stdint.h>

#include <atomic>

bool Text_ApiIsUtf8();
// A text from the application on its way to the wire.  In UTF-8 mode *text
// is converted into buf (size bytes) and *text pointed at it; in GB2312 mode
// and for a null text nothing changes.  0 done, QV_ERR_ENCODING invalid
// UTF-8 or a character GBK does not have, 1 the converted text does not fit
// buf (the caller's too-long code).
int Text_ToWire(char **text, char *buf, int size);
// A camera's GB2312 text (at most length bytes, or up to its terminator) as
// the application gets it: itself in GB2312 mode, else its UTF-8 form in
// buf (bytes that start no character become '?').
const char *Text_FromWire(const char *text, size_t length, char *buf,
                          size_t size);
// A log line as the file gets it: itself, or its UTF-8 form in buf with
// *length updated, when the log file is UTF-8.
const char *Text_LogBytes(const char *line, size_t *length, char *buf,
                          size_t size);

#endif  // QVPARK_SUPPORT_TEXTENCODING_H
