// STUB: to be replaced by the real implementation.
#include "qvpark_internal.h"

std::atomic<unsigned int> g_TimeStamp{0};
unsigned int NextTimeStamp() { return ++g_TimeStamp; }
int MakePacketData(Packet *, unsigned int, unsigned char, unsigned short, unsigned short, unsigned short, byte *) { return -1; }
int Pack(byte *, int *, Packet *) { return -1; }
int UnPack(byte *, int, Packet *) { return -1; }
int CopySendData(byte *, byte *, int) { return -1; }
int CopyRecvData(byte *, byte *, int) { return 0; }
