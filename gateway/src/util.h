// util.h -- small helpers of the gateway: log lines, clocks, digests, texts.
#ifndef QVPARKD_UTIL_H
#define QVPARKD_UTIL_H

#include <cstdint>
#include <string>

namespace qvgw {

enum LogLevel { kError = 2, kWarn = 3, kInfo = 4, kDebug = 5 };
void SetLogLevel(int level);
// One line on stderr (the journal under systemd), with the level; time-
// stamped unless stderr is the journal; control bytes and invalid UTF-8 of
// the arguments escaped (LogText).
void Log(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

std::int64_t NowMs();                 // wall clock, ms since 1970
std::int64_t MonoUs();                // monotonic, microseconds
std::string IsoTime(std::int64_t ms); // 2026-12-24T12:00:00.123Z

std::string Sha256Hex(const void *data, std::size_t n);
std::string RandomHex(std::size_t bytes);

// GB2312 (GBK, its superset) bytes to UTF-8 and back; false when not
// convertible.  Utf8ToGb2312 takes only what GB2312 itself has (the texts
// for displays and voice; white lists keep GBK, e.g. for names).
bool GbToUtf8(const std::string &in, std::string *out);
bool Utf8ToGb(const std::string &in, std::string *out);
bool Utf8ToGb2312(const std::string &in, std::string *out);
bool IsUtf8(const std::string &s);
// True when stderr is the stream systemd connected to the journal.
bool UnderJournal();

// Names safe as one path component and one topic level.
bool SafeName(const std::string &s);

bool ReadFile(const std::string &path, std::string *out);
// Writes path (removed again on a fault); fdatasync when sync.
bool WriteFile(const std::string &path, const std::string &data, bool sync);
// Writes path via a temporary file and rename; fdatasync when sync.
bool WriteFileAtomic(const std::string &path, const std::string &data, bool sync);

}  // namespace qvgw

#endif
