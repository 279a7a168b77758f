// STUB: to be replaced by the real implementation.
#include "qvpark_internal.h"

int C_Command(Packet *, _IPCAMInfo *) { return 0; }
int D_Command(Packet *, _IPCAMInfo *) { return 0; }
int V_Command(Packet *, _IPCAMInfo *) { return 0; }
int F_Command(Packet *, _IPCAMInfo *) { return 0; }
int B_Command(Packet *, _IPCAMInfo *) { return 0; }
int E_Command(Packet *, _IPCAMInfo *) { return 0; }
int G_Command(Packet *, _IPCAMInfo *) { return 0; }
int R_Command(Packet *, _IPCAMInfo *) { return 0; }
int L_Command(Packet *, _IPCAMInfo *) { return 0; }
int M_Command(Packet *, _IPCAMInfo *) { return 0; }
int O_Command(Packet *, _IPCAMInfo *) { return 0; }
int P_Command(Packet *, _IPCAMInfo *) { return 0; }
int Q_Command(Packet *, _IPCAMInfo *) { return 0; }
int N129_Command(Packet *, _IPCAMInfo *) { return 0; }
int N130_Command(Packet *, _IPCAMInfo *) { return 0; }
int AnalyzeVersionInformation(const char *, _VersionInformation *) { return -1; }
unsigned int AnalyzeVersionToInt(char *, char *) { return 0; }
