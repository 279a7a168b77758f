// The library's internal interface: message handlers (src/messages/).
// Nothing here is exported.
#ifndef QVPARK_MESSAGES_MESSAGEHANDLERS_H
#define QVPARK_MESSAGES_MESSAGEHANDLERS_H

#include "qvpark.h"

#include <stddef.h>
#include <stdint.h>

#include <atomic>

// All run on the receive thread with the table lock held.
int C_Command(Packet *packet, _IPCAMInfo *camera);
int D_Command(Packet *packet, _IPCAMInfo *camera);
int V_Command(Packet *packet, _IPCAMInfo *camera);
int F_Command(Packet *packet, _IPCAMInfo *camera);
int B_Command(Packet *packet, _IPCAMInfo *camera);
int E_Command(Packet *packet, _IPCAMInfo *camera);
int G_Command(Packet *packet, _IPCAMInfo *camera);
int R_Command(Packet *packet, _IPCAMInfo *camera);
int L_Command(Packet *packet, _IPCAMInfo *camera);
int M_Command(Packet *packet, _IPCAMInfo *camera);
int O_Command(Packet *packet, _IPCAMInfo *camera);
int P_Command(Packet *packet, _IPCAMInfo *camera);
int Q_Command(Packet *packet, _IPCAMInfo *camera);
int N129_Command(Packet *packet, _IPCAMInfo *camera);
int N130_Command(Packet *packet, _IPCAMInfo *camera);
int J_Command(Packet *packet, _IPCAMInfo *camera);
int Y_Command(Packet *packet, _IPCAMInfo *camera);
int Z_Command(Packet *packet, _IPCAMInfo *camera);
int N151_Command(Packet *packet, _IPCAMInfo *camera);
// Naming by ID: camera announced id, which a live camera has: refused.
void D_RefuseDuplicate(_IPCAMInfo *camera, const char *id);

struct _VersionInformation {
    char fullText[50];
    char firstCode[10];
    char secondCode[10];
    char modelCode[10];
    char versionPart[52];
    unsigned int versionNumber;
    int notation;
    int versionFamily;
};
int AnalyzeVersionInformation(const char *text, _VersionInformation *out);
unsigned int AnalyzeVersionToInt(char *model, char *digits);

// Picture transfer (src/messages/PlateResult.cpp): frees the picture buffer
// of an unfinished transfer.  Called when a record is removed.
void PlateResult_Release(_IPCAMInfo *camera);
// Naming by ID: the picture held until the camera's online event, handed
// over once that event is posted (D frame).
void PlateResult_DeliverHeld(_IPCAMInfo *camera);
struct tm;
// TimeStamp2Str's text of a converted time: "YYYY-MM-DD hh:mm:ss" into out
// (20 bytes), as "%04d-%02d-%02d %02d:%02d:%02d" cut to 19 bytes.
void TimeStamp_FromTm(const struct tm *tm, char *out);
// The plate line's text for the log ("Recv(name):车牌:...\n"), into out
// (size bytes, not terminated); its length, 0 when it does not fit.
size_t PlateResult_LogText(char *out, size_t size, const char *name,
                           const char *plate, const char *color, int confidence,
                           const char *stamp, const int coord[4]);
// Picture buffers (src/messages/PicturePool.cpp), any thread.  Take: a
// buffer of at least size bytes (malloc'd, contents undefined), null when
// out of memory.  Give: back to the pool, or freed when the pool is full;
// capacity as Take told it, 0 when not known.
unsigned char *PicturePool_Take(unsigned int size, size_t *capacity);
void PicturePool_Give(unsigned char *buffer, size_t capacity);
// Frees every pooled buffer (SocketClose); bytes the pool holds now.
void PicturePool_Drain();
size_t PicturePool_HeldBytes();
// Picture storage (src/messages/ImageStorage.cpp).
int MyCreateDirectory(char *dirPath);
// Saves a delivered picture as a new file at path (pathSize bytes), or at
// the first free "<name>_<n>.jpg" (n from 2) when that name is taken, and
// writes the name used into path.  0 saved; 1 path empty (saving off);
// otherwise nothing is left on disk and cause names the reason: -1 no
// picture bytes, -3 the file could not be created, -4 not written in full.
int ImageStorage_SaveNew(const unsigned char *image, int imageSize, char *path,
                         size_t pathSize, char *cause, size_t causeSize);

#endif  // QVPARK_MESSAGES_MESSAGEHANDLERS_H
