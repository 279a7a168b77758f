// The typed functions once more under their own names with C linkage, for
// C and other languages.  C++ cannot declare a C-linkage function with the
// same name and parameter types as a C++ one, so each C form is defined
// under a local name and given its symbol by an asm label; the C++ forms and
// their mangled symbols are untouched.  Each C form only forwards.
#include "qvpark_internal.h"

// Gives C callers plain symbol names: a C call to CheckIPStr lands in qv_c_CheckIPStr, which calls
// the C++ CheckIPStr and hands its result back unchanged. The macro emits a declaration carrying
// the asm label and then the head of the definition, so the braces after each use are the function
// body. The label has to sit on the separate declaration because GCC rejects one on a definition.
// No state is kept here, and argument checks are left to the functions called.
#define QV_C_FORM(ret, name, params) \
    extern "C" QV_API ret qv_c_##name params __asm__(#name); \
    ret qv_c_##name params

// Only the type changes: no copy is made, so the callee gets the caller's own bytes, and null
// stays null. Use it only for arguments the callee does not write, since writing to a string
// literal is undefined behaviour.
static char *Writable(const char *text) { return const_cast<char *>(text); }

QV_C_FORM(int, CheckIPStr, (const char *text)) { return CheckIPStr(Writable(text)); }
QV_C_FORM(int, CheckIDStr, (const char *text)) { return CheckIDStr(Writable(text)); }

QV_C_FORM(int, MakePacketData,
          (Packet *packet, unsigned int timeStamp, unsigned char command,
           unsigned short packetCount, unsigned short packetIndex,
           unsigned short dataLength, byte *data))
{
    return MakePacketData(packet, timeStamp, command, packetCount, packetIndex,
                          dataLength, data);
}

QV_C_FORM(int, SendPacketData, (const Packet *packet, _IPCAMInfo *record))
{
    // Writable takes only char pointers, so the packet's const needs a cast of its own; the packet
    // is not copied.
    return SendPacketData(const_cast<Packet *>(packet), record);
}

QV_C_FORM(int, SendPacketData_EX,
          (const Packet *packet, _IPCAMInfo *record, char *text))
{
    return SendPacketData_EX(const_cast<Packet *>(packet), record, text);
}

QV_C_FORM(char *, TimeStamp2Str, (unsigned int stamp, char *out))
{
    return TimeStamp2Str(stamp, out);
}

QV_C_FORM(int, CreateImageName, (_IPCAMInfo *camera)) { return CreateImageName(camera); }

QV_C_FORM(int, SaveImageFile,
          (const unsigned char *image, int imageSize, const char *path))
{
    return SaveImageFile(const_cast<unsigned char *>(image), imageSize,
                         Writable(path));
}

QV_C_FORM(char *, CarPlateColor2Str, (int code, char *out))
{
    return CarPlateColor2Str(code, out);
}

QV_C_FORM(int, qvparkCompelClose, (const char *target))
{
    return qvparkCompelClose(Writable(target));
}

QV_C_FORM(int, qvparkEnableCamera, (const char *target, int enable))
{
    return qvparkEnableCamera(Writable(target), enable);
}

QV_C_FORM(int, qvparkUPloadImageCount, (const char *target, int imageCount))
{
    return qvparkUPloadImageCount(Writable(target), imageCount);
}

QV_C_FORM(int, qvparkModifyCameraIP, (const char *target, const char *newCameraIp))
{
    return qvparkModifyCameraIP(Writable(target), Writable(newCameraIp));
}

QV_C_FORM(int, qvparkModifyServerPort, (const char *target, int serverPort))
{
    return qvparkModifyServerPort(Writable(target), serverPort);
}

QV_C_FORM(int, qvparkModifyServerIP, (const char *target, const char *newServerIp))
{
    return qvparkModifyServerIP(Writable(target), Writable(newServerIp));
}

QV_C_FORM(int, qvparkStopCameraDiscern, (const char *target))
{
    return qvparkStopCameraDiscern(Writable(target));
}

QV_C_FORM(int, qvparkQueryAuxiliayDevice, (const char *target))
{
    return qvparkQueryAuxiliayDevice(Writable(target));
}

QV_C_FORM(int, VideoCommand, (const char *target, int value))
{
    return VideoCommand(Writable(target), value);
}

QV_C_FORM(int, SaveH264Command, (const char *target, int value))
{
    return SaveH264Command(Writable(target), value);
}

QV_C_FORM(int, WhiteListImportEnd, (_IPCAMInfo *camera)) { return WhiteListImportEnd(camera); }

QV_C_FORM(int, Csv2Txt, (const char *csvPath, const char *txtPath, char *errText))
{
    // Both paths are const in the C++ function too, so no cast is needed.
    return Csv2Txt(csvPath, txtPath, errText);
}

QV_C_FORM(int, code_convert,
          (const char *from, const char *to, const char *in,
           unsigned int inLength, char *out, unsigned int outLength))
{
    // iconv wants a non-const input pointer, hence the cast. code_convert lets it advance a local
    // copy of that pointer and only read the bytes, so the caller's input stays as it was.
    return code_convert(from, to, Writable(in), inLength, out, outLength);
}

QV_C_FORM(int, utf8Togb2312, (const char *in, int inLength, char *out, int outLength))
{
    // The lengths are signed here, unlike in gb2312Toutf8 below; a negative one comes back as -1
    // before any conversion.
    return utf8Togb2312(Writable(in), inLength, out, outLength);
}

QV_C_FORM(int, gb2312Toutf8,
          (const char *in, unsigned int inLength, char *out, unsigned int outLength))
{
    return gb2312Toutf8(Writable(in), inLength, out, outLength);
}
