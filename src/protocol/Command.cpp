// STUB: to be replaced by the real implementation.
#include "qvpark_internal.h"

int DealCommand(char *, int, _IPCAMInfo *) { return 0; }
int ExecuteCommand(byte *, int, _IPCAMInfo *) { return -1; }
int SendPacketData(Packet *, _IPCAMInfo *) { return -1; }
int SendPacketData_EX(Packet *, _IPCAMInfo *, char *) { return -1; }
int RespondCommand(Packet *, byte *, int, int, _IPCAMInfo *) { return -1; }
int RespondCommand_EX(Packet *, byte *, int, int, _IPCAMInfo *) { return -1; }
void DumpFrameText(const byte *, int, char *text, int textSize) { if (text && textSize > 0) text[0] = 0; }
int SendFrameBytes(_IPCAMInfo *, const byte *, int) { return -1; }
