// CSV files as spreadsheets save them: UTF-8 with or without its mark
// converts like its GB2312 twin, a file in neither encoding is refused with
// a text that says so, blank rows and rows of commas are skipped, and every
// refusal of qvparkImportWhiteList and Csv2Txt is logged with its code and
// cause.  Imports go to a simulated camera over real TCP.
#include "testutil.h"
#include "whitelist.h"
#include "wl_support.h"

#include <gtest/gtest.h>

#include <iconv.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

using camsim::Camera;
using camsim::WhiteListReceiver;

namespace {

// The test's own conversion (the system's iconv), so that the UTF-8 twin of
// a GB2312 file does not come from the library.
std::string Iconv(const std::string &in, const char *from, const char *to)
{
    iconv_t cd = iconv_open(to, from);
    EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1));
    std::string out(in.size() * 4 + 16, '\0');
    char *ip = const_cast<char *>(in.data());
    size_t il = in.size();
    char *op = &out[0];
    size_t ol = out.size();
    EXPECT_NE(iconv(cd, &ip, &il, &op, &ol), static_cast<size_t>(-1));
    iconv_close(cd);
    out.resize(out.size() - ol);
    return out;
}

std::string Fixture(const char *name)
{
    const char *src = getenv("QV_SOURCE_DIR");
    std::string file = __FILE__;
    std::string base = src != nullptr ? std::string(src) + "/tests/"
                                      : file.substr(0, file.rfind('/') + 1);
    return ReadFile(base + "fixtures/whitelist/" + name);
}

void WriteBytes(const std::string &path, const std::string &bytes)
{
    ASSERT_TRUE(WriteWholeFile(path, bytes)) << path;
}

class CsvInput : public WhiteListServerTest {
protected:
    // Csv2Txt of bytes written to name: {result, error text, TXT file}.
    std::vector<std::string> Convert(const std::string &name, const std::string &bytes)
    {
        std::string csv = dir + "/" + name + ".csv", txt = dir + "/" + name + ".txt";
        WriteBytes(csv, bytes);
        char err[100] = {0};
        int r = Csv2Txt(csv.c_str(), txt.c_str(), err);
        return {std::to_string(r), err, ReadFile(txt)};
    }
};

// The fixture in GB2312, and as UTF-8 with and without its mark: one TXT
// file, byte for byte, from Csv2Txt and through an import.
TEST_F(CsvInput, Utf8ConvertsLikeItsGb2312Twin)
{
    const std::string gb = Fixture("cn_titles.csv");
    const std::string expected = Fixture("cn_titles.expected.txt");
    ASSERT_FALSE(gb.empty());
    ASSERT_FALSE(expected.empty());
    const std::string utf8 = Iconv(gb, "GB2312", "UTF-8");
    ASSERT_NE(utf8, gb);
    const struct {
        const char *name;
        std::string bytes;
    } forms[] = {{"gb", gb}, {"utf8", utf8}, {"bom", "\xEF\xBB\xBF" + utf8}};
    Camera &cam = Online("127.0.0.2");
    for (const auto &f : forms) {
        SCOPED_TRACE(f.name);
        std::vector<std::string> r = Convert(f.name, f.bytes);
        EXPECT_EQ("0", r[0]) << r[1];
        EXPECT_EQ(expected, r[2]);

        std::string csv = dir + "/" + f.name + "_import.csv";
        WriteBytes(csv, f.bytes);
        ASSERT_EQ(0, Import("127.0.0.2", csv));
        WhiteListReceiver rx(cam);
        ASSERT_TRUE(rx.Run());
        EXPECT_TRUE(rx.Complete());
        EXPECT_EQ(expected, std::string(rx.Data().begin(), rx.Data().end()));
        ASSERT_TRUE(WaitUntil([&] { return Query("127.0.0.2")[2] == QV_WL_DONE; }));
    }
}

// Every GB2312 character whose two bytes are valid UTF-8 as well (lead
// C2-DF, trail A1-BF: 鲁, 豫, 使, 学 ...), found with the system's converter.
std::vector<std::string> Gb2312ThatIsUtf8()
{
    std::vector<std::string> out;
    iconv_t cd = iconv_open("UTF-8", "GB2312");
    EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1));
    for (int lead = 0xA1; lead <= 0xF7; lead++) {
        for (int trail = 0xA1; trail <= 0xFE; trail++) {
            bool utf8 = lead >= 0xC2 && lead <= 0xDF && trail <= 0xBF;
            if (!utf8)
                continue;
            char in[2] = {static_cast<char>(lead), static_cast<char>(trail)};
            char buf[8];
            char *ip = in, *op = buf;
            size_t il = 2, ol = sizeof buf;
            if (iconv(cd, &ip, &il, &op, &ol) != static_cast<size_t>(-1))
                out.push_back(std::string(in, 2));
        }
    }
    iconv_close(cd);
    return out;
}

const std::string kPlateHead = "userId,userName,carPlate,begin,end,changeTime\n";
const std::string kPlateTimes = ",2020-01-05 08:30,2021-01-05 08:30,2020-01-05 08:30\n";
const std::string kPlateTxtHead = "userId|userName|carPlate||||begin|end|changeTime||\n";
const std::string kPlateTxtTimes =
    "||||2020-01-05 08:30:00|2021-01-05 08:30:00|2020-01-05 08:30:00|\n";

// A GB2312 list whose only Chinese characters happen to be valid UTF-8 is
// GB2312: each such character alone as the plate's province (ASCII name),
// and all of them in one list imported to a camera.
TEST_F(CsvInput, Gb2312ThatIsValidUtf8StaysGb2312)
{
    const std::vector<std::string> chars = Gb2312ThatIsUtf8();
    ASSERT_GT(chars.size(), 900u);
    std::string all = kPlateHead, allTxt = kPlateTxtHead;
    int bad = 0;
    for (size_t i = 0; i < chars.size(); i++) {
        const std::string &c = chars[i];
        std::string id = std::to_string(i + 1);
        std::string row = id + ",Li," + c + "A12345" + kPlateTimes;
        std::string txtRow = id + "|Li|" + c + "A12345" + kPlateTxtTimes;
        all += row;
        allTxt += txtRow;
        std::vector<std::string> r = Convert("one", kPlateHead + row);
        if (r[0] != "0" || r[2] != kPlateTxtHead + txtRow) {
            ADD_FAILURE() << "GB2312 " << std::hex
                          << (static_cast<unsigned char>(c[0]) << 8 |
                              static_cast<unsigned char>(c[1]))
                          << ": " << r[0] << " " << r[1];
            if (++bad > 5)
                break;
        }
    }
    // The same characters also as a name, next to another such one.
    std::string pair = chars.front() + chars.back();
    std::vector<std::string> r =
        Convert("name", kPlateHead + "1," + pair + "," + pair + "1" + kPlateTimes);
    EXPECT_EQ("0", r[0]) << r[1];
    EXPECT_EQ(kPlateTxtHead + "1|" + pair + "|" + pair + "1" + kPlateTxtTimes, r[2]);

    Camera &cam = Online("127.0.0.6");
    std::string csv = File("all.csv", all);
    ASSERT_EQ(0, Import("127.0.0.6", csv));
    WhiteListReceiver rx(cam);
    ASSERT_TRUE(rx.Run());
    EXPECT_TRUE(rx.Complete());
    EXPECT_EQ(allTxt, std::string(rx.Data().begin(), rx.Data().end()));
}

// Real UTF-8 lists, without their mark: plates of every province, names
// with the middle dot and fullwidth brackets, English and Chinese titles;
// each converts like its GB2312/GBK twin (made by the system's converter).
TEST_F(CsvInput, Utf8ListsWithoutMarkAreUtf8)
{
    const std::string provinces =
        u8"京津沪渝冀豫云辽黑湘皖鲁新苏浙赣鄂桂甘晋蒙陕吉闽贵粤青藏川宁琼";
    std::string gbProvinces = Iconv(provinces, "UTF-8", "GBK");
    ASSERT_EQ(62u, gbProvinces.size());
    std::string english = kPlateHead, chinese =
        u8"用户ID,用户名,车牌号码,开始时间,结束时间,变更时间\n";
    std::string body;
    for (size_t i = 0; i < gbProvinces.size(); i += 2) {
        std::string p = Iconv(gbProvinces.substr(i, 2), "GBK", "UTF-8");
        body += std::to_string(i / 2 + 1) + "," +
                (i % 4 == 0 ? std::string(u8"阿依·买买提（二）") : std::string("Zhang")) +
                "," + p + "B" + std::to_string(10000 + i) + kPlateTimes;
    }
    const struct {
        const char *what;
        std::string utf8;
    } lists[] = {
        {"English titles", english + body},
        {"Chinese titles", chinese + body},
        {"one plate only", english + "1,Wang," + u8"鲁" + "A12345" + kPlateTimes},
    };
    Camera &cam = Online("127.0.0.7");
    int n = 0;
    for (const auto &l : lists) {
        SCOPED_TRACE(l.what);
        std::string gb = Iconv(l.utf8, "UTF-8", "GBK");
        std::vector<std::string> twin = Convert("gb" + std::to_string(n), gb);
        ASSERT_EQ("0", twin[0]) << twin[1];
        std::vector<std::string> r = Convert("u8" + std::to_string(n), l.utf8);
        EXPECT_EQ("0", r[0]) << r[1];
        EXPECT_EQ(twin[2], r[2]);
        std::string csv = File("imp" + std::to_string(n++) + ".csv", l.utf8);
        ASSERT_EQ(0, Import("127.0.0.7", csv));
        WhiteListReceiver rx(cam);
        ASSERT_TRUE(rx.Run());
        EXPECT_EQ(twin[2], std::string(rx.Data().begin(), rx.Data().end()));
        ASSERT_TRUE(WaitUntil([&] { return Query("127.0.0.7")[2] == QV_WL_DONE; }));
    }
}

// Neither GB2312/GBK nor UTF-8, and UTF-8 that GBK cannot hold: refused,
// with the row, by Csv2Txt and by the import, and logged.
TEST_F(CsvInput, OtherEncodingsAreRefused)
{
    const std::string head = "userId,userName,begin,end,changeTime\n";
    const std::string times = ",2020-01-05 08:30,2021-01-05 08:30,2020-01-05 08:30\n";
    const struct {
        const char *what;
        std::string bytes;
        std::string err;
    } cases[] = {
        {"Latin-1 bytes", head + "1,caf\xE9" + times + "2,\xFF" + times,
         "csv 文件第2行 既不是GB2312/GBK也不是UTF-8编码\n"},
        {"a mark, then bytes that are no UTF-8", "\xEF\xBB\xBF" + head + "1,\xD5\xC5" + times,
         "csv 文件第2行 不是UTF-8编码\n"},
        {"UTF-8 beyond GBK", head + "1,a" + times + "2," + u8"😀" + times,
         "csv 文件第3行 含有GB2312/GBK无法表示的字符\n"},
        // The converter drops tag characters without an error: a row of
        // them would vanish from the list.
        {"a Unicode tag character",
         head + "1," + u8"张" + times + "2,b" + times + "\xF3\xA0\x81\xBC" + times,
         "csv 文件第4行 含有GB2312/GBK无法表示的字符\n"},
    };
    Camera &cam = Online("127.0.0.3");
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string name = "e" + std::to_string(n++);
        std::vector<std::string> r = Convert(name, c.bytes);
        EXPECT_EQ("-100", r[0]);
        EXPECT_EQ(c.err, r[1]);
        EXPECT_EQ("", r[2]) << "nothing converted";
        std::string csv = dir + "/" + name + ".csv";
        EXPECT_EQ(1, LogCount("Csv2Txt(" + csv + ") 返回值 -100：" + c.err));
        EXPECT_EQ(QV_ERR_CSV_CONVERSION, Import("127.0.0.3", csv));
        EXPECT_EQ(1, LogCount("127.0.0.3调用qvparkImportWhiteList 返回值 -7：CSV文件转换失败," + c.err));
        EXPECT_NE(0, access((dir + "/" + name + ".txt").c_str(), F_OK));
    }
    EXPECT_TRUE(cam.NothingFor([](const camsim::Frame &f) { return f.command == camsim::k151; },
                               200));
}

// A trailing empty line and rows of commas, as spreadsheets leave them,
// are skipped; a bad row keeps its own number after them.
TEST_F(CsvInput, BlankRowsAreSkipped)
{
    Camera &cam = Online("127.0.0.4");
    const std::string head = "userId,begin,end,changeTime\r\n";
    const std::string good = "1,2020-01-05 08:30,2021-01-05 08:30,2020-01-05 08:30\r\n";
    const std::string out = "userId||||||begin|end|changeTime||\n"
                            "1||||||2020-01-05 08:30:00|2021-01-05 08:30:00|"
                            "2020-01-05 08:30:00|\n";
    std::string csv = dir + "/blank.csv";
    WriteBytes(csv, head + ",,,\r\n" + good + ",,,\r\n\r\n");
    ASSERT_EQ(0, Import("127.0.0.4", csv));
    WhiteListReceiver rx(cam);
    ASSERT_TRUE(rx.Run());
    EXPECT_EQ(out, std::string(rx.Data().begin(), rx.Data().end()));

    std::vector<std::string> r =
        Convert("row", head + ",,\r\n\r\n" + "2,2020-01-05 08:30,2021-13-05 08:30,x\r\n");
    EXPECT_EQ("-100", r[0]);
    EXPECT_EQ("第4行第C列 月份错了\n", r[1]);
}

// Every refusal of the import, with its code and cause, at level 2.
TEST_F(CsvInput, EveryRefusalIsLogged)
{
    Online("127.0.0.5");
    std::string upper = dir + "/LIST.CSV";
    WriteBytes(upper, "userId\n");
    std::string dots;
    for (int i = 0; i < 520; i++)
        dots += "./";
    std::string good = dir + "/ok.txt";
    WriteBytes(good, "abc");
    std::string longPath = dir + "/" + dots + "ok.txt";
    std::string longTxt = dir + "/" + dots.substr(0, 200) + "ok.txt";
    std::string empty = dir + "/empty.txt";
    WriteBytes(empty, "");
    ASSERT_EQ(0, mkdir((dir + "/folder.txt").c_str(), 0755));
    const struct {
        std::string target, path;
        int code;
        std::string line;   // what the log line holds after the code
    } cases[] = {
        {"127.0.0.5", upper, -4, "：文件名既不含.csv也不含.txt\n"},
        {"127.0.0.5", longPath, -1, "：文件路径超过1023字节\n"},
        {"127.0.0.5", longTxt, -1, "：TXT文件路径超过199字节\n"},
        {"127.0.0.5", dir + "/missing.txt", -1, "：文件不存在("},
        {"127.0.0.256", good, -1, "：设备名称格式错误\n"},
        {"127.0.0.5", empty, -6, "：白名单文件为空或大于2097152字节\n"},
        {"127.0.0.5", dir + "/folder.txt", -5, "：白名单文件不是普通文件\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path.substr(0, 80));
        EXPECT_EQ(c.code, Import(c.target, c.path));
        EXPECT_EQ(1, LogCount("[ERROR](Server): " + c.target + "调用qvparkImportWhiteList 返回值 " +
                              std::to_string(c.code) + c.line));
    }
    EXPECT_EQ(-1, qvparkImportWhiteList(nullptr, good.c_str()));
    EXPECT_EQ(1, LogCount("(null)调用qvparkImportWhiteList 返回值 -1：参数为空\n"));

    // Csv2Txt's own refusals.
    char err[100] = {0};
    std::string txt = dir + "/x.txt";
    EXPECT_EQ(-1, Csv2Txt(upper.c_str(), txt.c_str(), err));
    EXPECT_EQ(1, LogCount("Csv2Txt(" + upper + ") 返回值 -1：非csv文件\n"));
    std::string missing = dir + "/missing.csv";
    EXPECT_EQ(-1, Csv2Txt(missing.c_str(), txt.c_str(), err));
    EXPECT_EQ(1, LogCount("Csv2Txt(" + missing + ") 返回值 -1：csv 文件打开错误\n"));
    std::string csv = dir + "/ok.csv";
    WriteBytes(csv, "userId\n");
    EXPECT_EQ(-1, Csv2Txt(csv.c_str(), (dir + "/no/such/dir.txt").c_str(), err));
    EXPECT_EQ(1, LogCount("Csv2Txt(" + csv + ") 返回值 -1：txt 文件打开错误\n"));
}

}  // namespace
