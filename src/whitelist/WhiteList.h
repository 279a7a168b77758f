// The library's internal interface: white lists (src/whitelist/).
// Nothing here is exported.
#ifndef QVPARK_WHITELIST_WHITELIST_H
#define QVPARK_WHITELIST_WHITELIST_H

#include "qvpark.h"

#include <stddef.h>
#include <stdint.h>

#include <atomic>

// F frame while an import waits for its first acknowledgement (receive
// thread, table lock held).
void WhiteList_OnFFrame(_IPCAMInfo *camera);
// A record is removed: from now on no import can start on it (-2); an
// import in state 1 or 2 ends with state 5 and is reported; its list is
// released.  Receive thread (or SocketClose), table lock held.
void WhiteList_OnRemove(_IPCAMInfo *camera);
int WhiteListImportNext(_IPCAMInfo *camera);
int MD5File(char *path, unsigned char *digest);
void MD5Bytes(const unsigned char *data, size_t length, unsigned char *digest);
// Conversion of a CSV white list for an import: the TXT bytes are made in
// memory from one reading of the CSV file, then written to txtPath through a
// temporary file in the same directory that is renamed into place.  0: *out
// holds the TXT bytes (malloc'd, the caller frees them; null for an empty
// list) and txtPath holds exactly them.  Otherwise nothing is left behind
// (no temporary file, no TXT file), *out is null, errText holds the cause
// and *code the ErrorInfo code (or kCsvWriteFailed, kCsvEncoding);
// *twinErr is the errno value when the TXT file could not be written, else 0.
enum { kCsvWriteFailed = -101, kCsvEncoding = -102, kCsvTooLarge = -103 };
int Csv2Txt_ForImport(const char *csvPath, const char *txtPath, char *errText,
                      int *code, unsigned char **out, size_t *outSize,
                      int *twinErr);
// The whole CSV file from one reading (src/whitelist/CsvInput.cpp): 0 with
// *data malloc'd (the caller frees it), -11 it cannot be opened or read,
// kCsvTooLarge above 64 MiB.
int CsvInput_Read(const char *path, unsigned char **data, size_t *size);
// Brings the file's bytes to GB2312/GBK: UTF-8 (with or without its mark)
// converted, GB2312/GBK kept.  0, or kCsvEncoding with the cause in errText
// (100 bytes); the buffer may be replaced.
int CsvInput_ToGbk(unsigned char **data, size_t *size, char *errText);
// Whole-or-nothing file writing (src/whitelist/TwinWriter.cpp): Twin_Open
// makes a temporary file beside path, Twin_Commit writes the bytes to it and
// renames it over path, Twin_Abandon removes it.  0, or the errno of the
// step that failed (the temporary file is then removed).
struct TwinFile {
    int fd;
    char tmpPath[300];
};
int Twin_Open(const char *path, TwinFile *twin);
int Twin_Commit(TwinFile *twin, const char *path, const unsigned char *bytes,
                size_t size);
void Twin_Abandon(TwinFile *twin);
#include <mutex>
// Serialises the conversion's module-level state (istime's buffer, column
// positions, field table, line times); recursive, taken by istime,
// csvchr_conv, Csv2Txt and the import's decision to convert.
extern std::recursive_mutex g_wlConvMutex;

#endif  // QVPARK_WHITELIST_WHITELIST_H
