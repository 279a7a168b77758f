// STUB: to be replaced by the real implementation.
#include "qvpark_internal.h"

extern "C" int qvparkImportWhiteList(char *, const char *) { return -1; }
extern "C" int qvparkQueryWhiteListProgress(char *, int *, int *) { return -1; }
int N151_Command(Packet *, _IPCAMInfo *) { return 0; }
int WhiteListImportNext(_IPCAMInfo *) { return 0; }
int WhiteListImportEnd(_IPCAMInfo *) { return 0; }
void WhiteList_OnFFrame(_IPCAMInfo *) {}
void WhiteList_OnRemove(_IPCAMInfo *) {}
