// Words for every documented result of every function, so that an
// application can say why a call failed without the guide.  Each text is a
// static string in GB2312; its UTF-8 form is made once, at the first call
// in UTF-8 mode, and kept for the library's life.  The form handed out
// follows the API text encoding (qvparkSetTextEncoding), like every other
// text the library gives the application.  A code a function does not
// document gets one fixed fallback text, never another function's words.
#include "qvpark_internal.h"

#include <iconv.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>

namespace {

// One result code with its words. The entries are not const because the UTF-8 form is filled in
// later, at run time; code and gb stay as initialised.
struct CodeText {
    int code;
    const char *gb;
    // Null until the first call in UTF-8 mode. Afterwards it points to a heap string that is never
    // freed, or to the same bytes as gb when the conversion failed, so it is not null once the
    // fill has run.
    const char *utf8;   // made by MakeUtf8Forms
};

// The null matters: Fill takes it as the sign that the entry still has to be converted.
#define QV_WORDS(code, text) {code, text, nullptr}

// Ties a function name to up to two lists. An entry in own hides one with the same code in shared,
// so a function can reword a common code: -1 for qvparkLedShow_ZF1 also speaks of a null content
// pointer, while its -2 still comes from kCommand.
struct FunctionTexts {
    const char *name;
    CodeText *own;     // checked first
    int ownCount;
    CodeText *shared;  // the family's common codes
    int sharedCount;
};

// Used for code 0 when neither list of a function has its own words for it, as with getQVCAMinfo.
// The code field here and in kUnknown is never compared.
CodeText kSuccess = QV_WORDS(0, "成功");
CodeText kUnknown = QV_WORDS(0, "未说明的返回值");

// Gate, LED and voice commands, the white-list calls: the common scheme.
CodeText kCommand[] = {
    QV_WORDS(0, "命令已发出"),
    QV_WORDS(-1, "摄像机名称不符合当前命名方式的格式,或必需的参数为空"),
    QV_WORDS(-2, "没有该名称的在线摄像机"),
    QV_WORDS(-3, "数据包无法生成"),
    QV_WORDS(QV_ERR_SEND, "帧未能完整写入套接字,该摄像机的连接已断开"),
};

// Camera configuration: only a null name is refused by its form.
CodeText kConfig[] = {
    QV_WORDS(0, "命令已发出"),
    QV_WORDS(-1, "摄像机名称为空"),
    QV_WORDS(-2, "没有该名称的在线摄像机(或名称格式错误)"),
    QV_WORDS(-3, "数据包无法生成"),
    QV_WORDS(QV_ERR_SEND, "帧未能完整写入套接字,该摄像机的连接已断开"),
};

CodeText kServerStart[] = {
    QV_WORDS(0, "服务已启动"),
    QV_WORDS(-1, "端口不在1到65535之间,或监听地址不是IPv4地址"),
    QV_WORDS(-3, "无法创建套接字或内部管道(见系统错误)"),
    QV_WORDS(-4, "绑定端口失败:端口已被占用、无权限或地址不属于本机(见系统错误)"),
    QV_WORDS(-5, "监听失败(见系统错误)"),
    QV_WORDS(QV_ERR_RUNNING, "服务已在运行"),
    QV_WORDS(QV_ERR_IN_CALLBACK, "不能在回调函数中启动或停止服务"),
    QV_WORDS(QV_ERR_THREAD, "库线程无法启动(见系统错误)"),
};

CodeText kSocketClose[] = {
    QV_WORDS(0, "服务已停止"),
    QV_WORDS(QV_ERR_IN_CALLBACK, "不能在回调函数中启动或停止服务"),
};

// Without an entry for 0, that code ends at the general success text; a code other than 0 and -1
// gets the fallback text.
CodeText kCamInfo[] = {
    QV_WORDS(-1, "名称列表为空,数量小于1,或前count个缓冲区中有空指针"),
};

CodeText kNullCallback[] = {
    QV_WORDS(-1, "回调函数指针为空,原有的回调函数保持不变"),
};

CodeText kCommunicateWay[] = {
    QV_WORDS(-1, "命名方式只能是1(按地址)或2(按设备ID),未改变"),
};

// 0, 1 and 2 are three different good outcomes here, so 0 needs its own words instead of the
// general success text.
CodeText kSaveLog[] = {
    QV_WORDS(0, "日志已关闭(enable为负数时未改变)"),
    QV_WORDS(1, "日志写入默认目录(程序目录/Log)"),
    QV_WORDS(2, "日志写入给定目录"),
    QV_WORDS(-1, "日志级别不在0到7之间,未改变"),
    QV_WORDS(-2, "日志发送者不在0到7之间,未改变"),
    QV_WORDS(-3, "日志目录为空、不存在或过长(或程序目录无法确定),目录未改变"),
};

CodeText kSaveImage[] = {
    QV_WORDS(0, "图片保存已关闭"),
    QV_WORDS(1, "图片保存到程序目录"),
    QV_WORDS(2, "图片保存到给定目录"),
    QV_WORDS(-1, "图片目录为空、不存在或过长,设置未改变"),
};

CodeText kCapture[] = {
    QV_WORDS(-4, "未注册车牌识别结果回调函数"),
};

CodeText kQueryStatus[] = {
    QV_WORDS(-4, "未注册设备信号和状态回调函数"),
};

CodeText kGetVersion[] = {
    QV_WORDS(0, "版本已取得"),
    QV_WORDS(-1, "摄像机名称格式错误,或版本缓冲区为空"),
    QV_WORDS(-2, "没有该名称的在线摄像机"),
};

// Replaces the common -1, since a null text argument is reported under the same code as a bad
// name; -2, -3 and QV_ERR_SEND are left to kCommand.
CodeText kLedRecord[] = {
    QV_WORDS(-1, "摄像机名称格式错误,或有文字参数为空"),
    QV_WORDS(QV_ERR_TEXT_TOO_LONG_P, "停车记录超过255字节"),
    QV_WORDS(QV_ERR_ENCODING, "文字不是有效的UTF-8,或含有GB2312/GBK无法表示的字符"),
};

CodeText kLedZ3[] = {
    QV_WORDS(-4, "模式1下的消息编号不在1到6之间"),
    QV_WORDS(-5, "显示模式不是1或2"),
    QV_WORDS(-6, "颜色不在0到2之间"),
};

CodeText kLedZF1[] = {
    QV_WORDS(-1, "摄像机名称格式错误,或内容为空指针"),
    QV_WORDS(-4, "内容不以';'结尾"),
    QV_WORDS(QV_ERR_TEXT_TOO_LONG_ZF1, "内容超过1019字节"),
    QV_WORDS(QV_ERR_ENCODING, "文字不是有效的UTF-8,或含有GB2312/GBK无法表示的字符"),
};

// Starts at -4 because -1 to -3 keep their common meaning and are found in kCommand.
CodeText kVoiceSetting[] = {
    QV_WORDS(-4, "语速不在1到10之间"),
    QV_WORDS(-5, "音调不在1到10之间"),
    QV_WORDS(-6, "音量不在0到10之间"),
    QV_WORDS(-7, "发音人只能是0(女声)或1(男声)"),
    QV_WORDS(-8, "播报来源只能是0或1"),
};

CodeText kBroadcast[] = {
    QV_WORDS(-4, "播报内容为空"),
    QV_WORDS(-5, "打断标志只能是0或1"),
    QV_WORDS(QV_ERR_TEXT_TOO_LONG_VOICE, "播报内容超过1017字节"),
    QV_WORDS(QV_ERR_ENCODING, "文字不是有效的UTF-8,或含有GB2312/GBK无法表示的字符"),
};

// Rewords 0, -1 and -2 of the common scheme. -3 and QV_ERR_SEND are absent here and still resolve
// through kCommand.
CodeText kImport[] = {
    QV_WORDS(0, "白名单头帧已发出"),
    QV_WORDS(-1, "参数为空、名称格式错误、文件不存在或路径过长"),
    QV_WORDS(-2, "没有该名称的在线摄像机,或该摄像机正在移除"),
    QV_WORDS(-4, "文件名既不含.csv也不含.txt"),
    QV_WORDS(-5, "TXT文件无法打开或读取、不是普通文件,或读取时被修改"),
    QV_WORDS(-6, "白名单为空或大于2097152字节"),
    QV_WORDS(QV_ERR_CSV_CONVERSION,
             "CSV文件无法转换,或TXT文件无法写入工作目录(原因见日志)"),
};

CodeText kQueryProgress[] = {
    QV_WORDS(-1, "摄像机名称格式错误,或指针为空"),
    QV_WORDS(-2, "没有该名称的在线摄像机"),
};

CodeText kJpegEnd[] = {
    QV_WORDS(-1, "缓冲区不以JPEG开始标记开头,或没有结束标记"),
};
CodeText kTailEnd[] = {
    QV_WORDS(-1, "指定位置之后没有尾部记录标记"),
};
CodeText kTailGet[] = {
    QV_WORDS(-1, "图片没有有效的尾部记录"),
};
CodeText kTailSet[] = {
    QV_WORDS(-1, "尾部记录无法写入(参数错误或缓冲区不够),缓冲区未改变"),
};
CodeText kTailInitial[] = {
    QV_WORDS(-1, "不支持的尾部记录版本(只有0.0、0.1、0.2)"),
};
// Here 0 is the failure value. The entry must stay: without it the lookup would fall through to
// the general success text for an unsupported version.
CodeText kTailLength[] = {
    QV_WORDS(0, "不支持的尾部记录版本(只有0.0、0.1、0.2)"),
};

// Paired with kConfig rather than kCommand, so -2 here is explained as no such camera or a badly
// formed name.
CodeText kImageCount[] = {
    QV_WORDS(-4, "图片数量不在0到10之间"),
};
CodeText kModifyIp[] = {
    QV_WORDS(-4, "新地址为空"),
    QV_WORDS(-5, "新地址不是有效的IPv4地址"),
};
CodeText kServerPort[] = {
    QV_WORDS(-4, "端口不在1024到65535之间"),
};
CodeText kZeroOrOne[] = {
    QV_WORDS(0, "值有效"),
    QV_WORDS(-1, "值只能是0或1"),
};

CodeText kCameraStats[] = {
    QV_WORDS(-1, "指针为空,或结构大小小于8"),
    QV_WORDS(-2, "没有该名称的摄像机"),
};
CodeText kEncodingSetting[] = {
    QV_WORDS(-1, "编码只能是0(GB2312)或1(UTF-8)"),
};
CodeText kTextConversion[] = {
    QV_WORDS(-1, "指针为空,或输出空间小于1"),
    QV_WORDS(-4, "输出空间不够"),
    QV_WORDS(QV_ERR_ENCODING, "输入不是有效的源编码,或目标编码无法表示"),
};
CodeText kConsole[] = {
    QV_WORDS(-1, "只能是0(关)或1(开)"),
};
CodeText kRetention[] = {
    QV_WORDS(-1, "天数小于0或大于36500,或大小小于0,设置未改变"),
};
CodeText kOutputStatus[] = {
    QV_WORDS(-1, "指针为空,或结构大小小于8"),
};
CodeText kAllowList[] = {
    QV_WORDS(-1, "列表中有既不是IPv4地址、网段也不是设备ID的项(见系统错误EINVAL),列表未改变"),
    QV_WORDS(-4, "列表项超过上限,列表未改变"),
};
CodeText kWorkDir[] = {
    QV_WORDS(-1, "目录为空,或过长"),
    QV_WORDS(-3, "目录不存在且无法创建,或不可写(见系统错误),设置未改变"),
};

CodeText kCsv2Txt[] = {
    QV_WORDS(-1, "不是CSV文件名,CSV文件无法读取,或TXT文件无法写入(见错误文本)"),
    QV_WORDS(-100, "有一行无法转换,或文件既不是GB2312/GBK也不是UTF-8(见错误文本)"),
};
CodeText kIsCsv[] = {
    QV_WORDS(-1, "非csv文件"),
};
CodeText kCsvLine[] = {
    QV_WORDS(-2, "年份错了"),
    QV_WORDS(-3, "月份错了"),
    QV_WORDS(-4, "日期错了"),
    QV_WORDS(-5, "小时错了"),
    QV_WORDS(-6, "分钟或秒错了"),
    QV_WORDS(-7, "指针错了,或分隔符不是标点"),
    QV_WORDS(-8, "结束时间 < 开始时间"),
    QV_WORDS(-9, "结束时间 = 开始时间"),
    QV_WORDS(-12, "日期错误或格式错误或日期不能为空"),
};
CodeText kCsvTime[] = {
    QV_WORDS(-1, "时间文本为空"),
    QV_WORDS(-2, "年份错了"),
    QV_WORDS(-3, "月份错了"),
    QV_WORDS(-4, "日期错了"),
    QV_WORDS(-5, "小时错了"),
    QV_WORDS(-6, "分钟或秒错了"),
};
CodeText kErrorInfo[] = {
    QV_WORDS(-11, "目标缓冲区为空"),
};

CodeText kPack[] = {
    QV_WORDS(-1, "参数错误:数据包或输出为空,或有长度但没有数据"),
    QV_WORDS(-2, "帧将超过2076字节"),
};
// Failures come with both signs: -1 for bad arguments or length, 3 to 5 for a frame whose number,
// length or checksum is wrong. A positive code is therefore not a success as such.
CodeText kUnPack[] = {
    QV_WORDS(-1, "参数错误,或帧长度不在15到2076字节之间"),
    QV_WORDS(3, "帧序号错误"),
    QV_WORDS(4, "帧长度错误"),
    QV_WORDS(5, "帧校验和错误"),
};
CodeText kMakePacket[] = {
    QV_WORDS(-1, "数据包为空,或有长度但没有数据"),
};
CodeText kCopyData[] = {
    QV_WORDS(-1, "参数错误,或结果超过帧的上限"),
};
// Complete on its own and not combined with kCommand, where -1 and -2 mean other things (a bad
// camera name, a camera that is not online).
CodeText kSend[] = {
    QV_WORDS(0, "帧已完整写入"),
    QV_WORDS(-1, "数据包或记录为空"),
    QV_WORDS(-2, "帧无法生成"),
    QV_WORDS(QV_ERR_SEND, "帧未能完整写入套接字,该摄像机的连接已断开"),
};
CodeText kDealCommand[] = {
    QV_WORDS(-1, "记录为空,或有字节数但没有数据"),
};
CodeText kCheckIp[] = {
    QV_WORDS(1, "是IPv4地址文本"),
    QV_WORDS(-1, "不是IPv4地址文本"),
};
CodeText kCheckId[] = {
    QV_WORDS(-1, "不是设备ID文本"),
};
CodeText kCreateName[] = {
    QV_WORDS(-1, "图片保存已关闭,或目录超过255字节"),
};
// 1 means that nothing was saved because the path is empty; plain success is 0 and takes the
// general text.
CodeText kSaveFile[] = {
    QV_WORDS(1, "路径为空,未保存"),
    QV_WORDS(-1, "图片或路径为空,或大小为负"),
    QV_WORDS(-3, "文件无法创建(或已存在)"),
    QV_WORDS(-4, "文件无法完整写入,不完整的文件已删除"),
};
CodeText kConvert[] = {
    QV_WORDS(-1, "转换失败:输入无效、空间不够或参数错误"),
};

// Expands to two initialisers, the pointer and the element count, such as kCommand and 5. The
// argument must be the array itself: with a pointer, sizeof would give a wrong count.
#define QV_OWN(list) list, static_cast<int>(sizeof list / sizeof list[0])
// A missing list: with a count of 0 the loops in Find and Fill never touch the null pointer.
#define QV_NONE nullptr, 0

// The rows are const, but the lists they point to are not, which lets MakeUtf8Forms fill them. A
// new list must be reachable from a row here, or its UTF-8 forms stay null. Names are matched
// exactly, including case, and the first matching row decides.
const FunctionTexts kFunctions[] = {
    {"SocketInit", QV_OWN(kServerStart), QV_NONE},
    {"qvparkSocketInitOn", QV_OWN(kServerStart), QV_NONE},
    {"SocketClose", QV_OWN(kSocketClose), QV_NONE},
    {"getQVCAMinfo", QV_OWN(kCamInfo), QV_NONE},
    {"InitQVRecvImageCallbackFun", QV_OWN(kNullCallback), QV_NONE},
    {"InitQVQueryWhiteListProgressCallbackFun", QV_OWN(kNullCallback), QV_NONE},
    {"InitQVQueryDeviceStateCallbackFun", QV_OWN(kNullCallback), QV_NONE},
    {"qvparkSetCommunicateWay", QV_OWN(kCommunicateWay), QV_NONE},
    {"qvparkEnableSaveLog", QV_OWN(kSaveLog), QV_NONE},
    {"qvparkEnableSaveImage", QV_OWN(kSaveImage), QV_NONE},
    {"CaptureImage", QV_OWN(kCapture), QV_OWN(kCommand)},
    {"qvparkReboot", QV_NONE, QV_OWN(kCommand)},
    {"qvparkGetVersion", QV_OWN(kGetVersion), QV_NONE},
    {"qvparkOpen", QV_NONE, QV_OWN(kCommand)},
    {"qvparkClose", QV_NONE, QV_OWN(kCommand)},
    {"qvparkCompelOpen", QV_NONE, QV_OWN(kCommand)},
    {"qvparkCompelClose", QV_NONE, QV_OWN(kCommand)},
    {"qvparkRevert", QV_NONE, QV_OWN(kCommand)},
    {"qvparkQueryStatus", QV_OWN(kQueryStatus), QV_OWN(kCommand)},
    {"qvparkLedShow_P", QV_OWN(kLedRecord), QV_OWN(kCommand)},
    {"qvparkLedShow", QV_OWN(kLedRecord), QV_OWN(kCommand)},
    {"qvparkLedShow_Z3", QV_OWN(kLedZ3), QV_OWN(kCommand)},
    {"qvparkLedShow_ZF1", QV_OWN(kLedZF1), QV_OWN(kCommand)},
    {"qvVoiceSetting", QV_OWN(kVoiceSetting), QV_OWN(kCommand)},
    {"qvBroadcastContent", QV_OWN(kBroadcast), QV_OWN(kCommand)},
    {"qvparkImportWhiteList", QV_OWN(kImport), QV_OWN(kCommand)},
    {"qvparkQueryWhiteListProgress", QV_OWN(kQueryProgress), QV_NONE},
    {"JPEGTailInfo_GetJPEGEndAddr", QV_OWN(kJpegEnd), QV_NONE},
    {"JPEGTailInfo_GetTailInfoEndAddr", QV_OWN(kTailEnd), QV_NONE},
    {"JPEGTailInfo_GetInfo", QV_OWN(kTailGet), QV_NONE},
    {"JPEGTailInfo_SetInfo", QV_OWN(kTailSet), QV_NONE},
    {"JPEGTailInfo_Initial", QV_OWN(kTailInitial), QV_NONE},
    {"JPEGTailInfo_VerLen", QV_OWN(kTailLength), QV_NONE},
    {"JPEGTailInfo_TotalLen", QV_OWN(kTailLength), QV_NONE},
    {"qvparkEnableCamera", QV_NONE, QV_OWN(kConfig)},
    {"qvparkUPloadImageCount", QV_OWN(kImageCount), QV_OWN(kConfig)},
    {"qvparkModifyCameraIP", QV_OWN(kModifyIp), QV_OWN(kConfig)},
    {"qvparkModifyServerIP", QV_OWN(kModifyIp), QV_OWN(kConfig)},
    {"qvparkModifyServerPort", QV_OWN(kServerPort), QV_OWN(kConfig)},
    {"qvparkStopCameraDiscern", QV_NONE, QV_OWN(kConfig)},
    {"qvparkQueryAuxiliayDevice", QV_NONE, QV_OWN(kConfig)},
    {"VideoCommand", QV_OWN(kZeroOrOne), QV_NONE},
    {"SaveH264Command", QV_OWN(kZeroOrOne), QV_NONE},
    {"qvparkGetCameraStats", QV_OWN(kCameraStats), QV_NONE},
    {"qvparkSetTextEncoding", QV_OWN(kEncodingSetting), QV_NONE},
    {"qvparkSetLogEncoding", QV_OWN(kEncodingSetting), QV_NONE},
    {"qvparkUtf8ToGb2312", QV_OWN(kTextConversion), QV_NONE},
    {"qvparkGb2312ToUtf8", QV_OWN(kTextConversion), QV_NONE},
    {"qvparkSetConsoleOutput", QV_OWN(kConsole), QV_NONE},
    {"qvparkSetConsoleDiagnostics", QV_OWN(kConsole), QV_NONE},
    {"qvparkSetRetention", QV_OWN(kRetention), QV_NONE},
    {"qvparkGetOutputStatus", QV_OWN(kOutputStatus), QV_NONE},
    {"qvparkSetCameraAllowList", QV_OWN(kAllowList), QV_NONE},
    {"qvparkSetWhiteListWorkDir", QV_OWN(kWorkDir), QV_NONE},
    {"Csv2Txt", QV_OWN(kCsv2Txt), QV_NONE},
    {"iscsvfield", QV_OWN(kIsCsv), QV_NONE},
    {"csvchr_conv", QV_OWN(kCsvLine), QV_NONE},
    {"csvtime_conv", QV_OWN(kCsvTime), QV_NONE},
    {"ErrorInfo", QV_OWN(kErrorInfo), QV_NONE},
    {"Pack", QV_OWN(kPack), QV_NONE},
    {"UnPack", QV_OWN(kUnPack), QV_NONE},
    {"MakePacketData", QV_OWN(kMakePacket), QV_NONE},
    {"CopySendData", QV_OWN(kCopyData), QV_NONE},
    {"CopyRecvData", QV_OWN(kCopyData), QV_NONE},
    {"SendPacketData", QV_OWN(kSend), QV_NONE},
    {"SendPacketData_EX", QV_OWN(kSend), QV_NONE},
    {"DealCommand", QV_OWN(kDealCommand), QV_NONE},
    {"CheckIPStr", QV_OWN(kCheckIp), QV_NONE},
    {"CheckIDStr", QV_OWN(kCheckId), QV_NONE},
    {"CreateImageName", QV_OWN(kCreateName), QV_NONE},
    {"SaveImageFile", QV_OWN(kSaveFile), QV_NONE},
    {"code_convert", QV_OWN(kConvert), QV_NONE},
    {"utf8Togb2312", QV_OWN(kConvert), QV_NONE},
    {"gb2312Toutf8", QV_OWN(kConvert), QV_NONE},
};

// Returns the first entry with the code, so a second entry with the same code in one list would
// never be seen.
const CodeText *Find(const CodeText *list, int count, int code)
{
    for (int i = 0; i < count; ++i)
        if (list[i].code == code)
            return &list[i];
    // Null tells the caller to try the next source of words.
    return nullptr;
}

// One flag covers all lists, so the first UTF-8 request converts every text, not just the one
// asked for.
std::once_flag g_utf8Once;

// The UTF-8 form of a GB2312 text (GBK holds every GB2312 character).
const char *Utf8Of(const char *gb)
{
    size_t n = strlen(gb);
    // Enough for the worst case: a two-byte GB2312 character takes at most three bytes in UTF-8
    // and ASCII stays at one. The 4 bytes of the general success text become 6, in a buffer of 13.
    size_t size = n * 3 + 1;
    char *out = static_cast<char *>(malloc(size));
    // iconv_open takes the target encoding first, then the source.
    iconv_t cd = iconv_open("UTF-8", "GBK");
    // Either step may have failed alone, so each resource is released only if it was obtained;
    // free accepts null.
    if (out == nullptr || cd == reinterpret_cast<iconv_t>(-1)) {
        free(out);
        if (cd != reinterpret_cast<iconv_t>(-1))
            iconv_close(cd);
        // Falling back to the GB2312 bytes keeps the result non-null, so the application still
        // gets a string, though not in UTF-8.
        return gb;
    }
    // iconv wants a pointer to non-const input, but it only moves the pointer and does not write
    // to the text.
    char *in = const_cast<char *>(gb);
    char *o = out;
    // One byte is held back from iconv for the terminating zero, which is written where o stops.
    size_t inLeft = n, outLeft = size - 1;
    size_t r = iconv(cd, &in, &inLeft, &o, &outLeft);
    iconv_close(cd);
    // iconv gives -1 for an invalid or cut-off sequence and for a full buffer; a partly converted
    // text is discarded, not handed out.
    if (r == static_cast<size_t>(-1)) {
        free(out);
        return gb;
    }
    *o = '\0';
    return out;   // kept for the library's life
}

// Lists appear in several rows, kCommand in many of them. The null test converts each entry once;
// without it, every further row would convert it again and leak the earlier string.
void Fill(CodeText *list, int count)
{
    for (int i = 0; i < count; ++i)
        if (list[i].utf8 == nullptr)
            list[i].utf8 = Utf8Of(list[i].gb);
}

void MakeUtf8Forms()
{
    // These two stand in no row of kFunctions, so the loop below would miss them.
    Fill(&kSuccess, 1);
    Fill(&kUnknown, 1);
    for (const FunctionTexts &f : kFunctions) {
        Fill(f.own, f.ownCount);
        Fill(f.shared, f.sharedCount);
    }
}

// The pointer returned stays valid after a later change of the text encoding, because both forms
// are kept. The caller must not free it.
const char *Form(const CodeText &t)
{
    if (!Text_ApiIsUtf8())
        return t.gb;
    // Concurrent first callers wait here until the fill is complete, so utf8 can be read
    // afterwards without a lock. Calls in GB2312 mode return before this and never pay for the
    // conversion.
    std::call_once(g_utf8Once, MakeUtf8Forms);
    return t.utf8;
}

}  // namespace

extern "C" const char *qvparkErrorText(const char *function, int code)
{
    // Checked first because strcmp must not be given a null pointer.
    if (function == nullptr)
        return Form(kUnknown);
    for (const FunctionTexts &f : kFunctions) {
        if (strcmp(f.name, function) != 0)
            continue;
        // For CaptureImage, -4 is found in its own list, while -2 is missed here and found in
        // kCommand by the second search.
        const CodeText *t = Find(f.own, f.ownCount, code);
        if (t == nullptr)
            t = Find(f.shared, f.sharedCount, code);
        // Tried only after both lists, so a function for which 0 has a special meaning, such as
        // JPEGTailInfo_VerLen, keeps its own words.
        if (t == nullptr && code == 0)
            t = &kSuccess;
        // The search ends at the matching name even when the code is not listed, so words of
        // another function are never used.
        return Form(t != nullptr ? *t : kUnknown);
    }
    // An unlisted name gets the fallback text even for code 0, since nothing is known about what 0
    // means there.
    return Form(kUnknown);
}
