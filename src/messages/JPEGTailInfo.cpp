// STUB: to be replaced by the real implementation.
#include "qvpark_internal.h"

extern "C" int JPEGTailInfo_GetJPEGEndAddr(unsigned char *, int) { return -1; }
extern "C" int JPEGTailInfo_GetTailInfoEndAddr(unsigned char *, int, int) { return -1; }
extern "C" int JPEGTailInfo_GetInfo(unsigned char *, int, TailInfo *) { return -1; }
extern "C" int JPEGTailInfo_SetInfo(unsigned char *, int, TailInfo *) { return -1; }
extern "C" int JPEGTailInfo_Initial(int, int, TailInfo *) { return -1; }
extern "C" int JPEGTailInfo_VerLen(int, int) { return 0; }
extern "C" int JPEGTailInfo_TotalLen(int, int) { return 0; }
