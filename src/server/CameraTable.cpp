// STUB: to be replaced by the real implementation.
#include "qvpark_internal.h"

_IPCAMInfo g_ipInfo[QV_MAX_CAMERAS];
std::atomic<int> g_cilentNum{0};
std::atomic<int> g_ComWay{1};
SlotExtra g_slotExtra[QV_MAX_CAMERAS];
int Ipinfo_Mutex_Init() { return 0; }
int Ipinfo_Mutex_Destroy() { return 0; }
int Ipinfo_Mutex_lock() { return 0; }
int Ipinfo_Mutex_unlock() { return 0; }
int Ipinfo_Mutex_ReleaseAll() { return 0; }
void Ipinfo_Mutex_Reacquire(int) {}
bool Ipinfo_Mutex_HeldByMe() { return false; }
const char *CameraName(const _IPCAMInfo *r) { return r ? r->ipAddress : ""; }
int CheckCameraName(const char *) { return -1; }
_IPCAMInfo *GetTargetIPCAMInfo(char *) { return nullptr; }
int SlotIndexOf(const _IPCAMInfo *) { return -1; }
void Table_RemoveSlot(int) {}
int Table_Append(int, const char *) { return -1; }
int CheckIPStr(char *) { return -1; }
int CheckIDStr(char *) { return -1; }
extern "C" int getQVCAMinfo(char **, int) { return -1; }
