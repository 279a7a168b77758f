// CSV white list to TXT white-list file: byte-exact output for the title
// and field forms, every error code with its row and column, and the
// conversion's state between lines, files and threads.
#include "qvpark_internal.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace {

// Runs CSV texts through Csv2Txt and compares the return code, the error text and the TXT file
// byte for byte. CsvTest gives each test a temporary directory and a fixed time zone, and its
// Convert writes the CSV, calls the converter and hands back the three results. Further tests call
// the line converter and the file-name check directly, or run conversions one after another and in
// parallel to show that column positions and times do not leak between them. The constants here
// are the full header and one valid row, each with its expected output.
const char kHeader[] =
    "userId,userName,carPlate,phoneNumber,userAddress,carType,begin,end,"
    "changeTime,cardID\n";
// Each title is followed by '|', the last one too, so a header line has ten of them. A data line
// has separators only between its ten fields, which makes nine.
const char kHeaderOut[] =
    "userId|userName|carPlate|phoneNumber|userAddress|carType|begin|end|"
    "changeTime|cardID|\n";
const char kGood[] =
    "1,n,p,ph,a,t,2020-01-05 08:30,2021-01-05 08:30,2020-01-05 08:30,c\n";
const char kGoodOut[] =
    "1|n|p|ph|a|t|2020-01-05 08:30:00|2021-01-05 08:30:00|"
    "2020-01-05 08:30:00|c\n";
// The expected form of the input times, with ":00" added for the missing seconds.
const char kT1[] = "2020-01-05 08:30:00";
const char kT2[] = "2021-01-05 08:30:00";

// A failed ASSERT leaves only this helper: the test is marked as failed, but its caller goes on.
void WriteBytes(const std::string &path, const std::string &bytes)
{
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    fclose(f);
}

struct Result {
    int code;
    std::string err;
    std::string txt;
};

class CsvTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The limits tested below are counted in seconds since 1970, so they hold only in UTC: in
        // another zone "1970-01-01 00:00" would not be worth 0. tzset makes the C library take up
        // the new value.
        setenv("TZ", "UTC0", 1);
        tzset();
        dir = MakeTempDir("wl_csv");
    }
    void TearDown() override { system(("rm -rf '" + dir + "'").c_str()); }

    // The TXT file is read whatever the code, because a failed conversion leaves the lines before
    // the fault. A second call with the same name overwrites both files.
    Result Convert(const std::string &csv, const std::string &name = "l")
    {
        std::string csvPath = dir + "/" + name + ".csv";
        std::string txtPath = dir + "/" + name + ".txt";
        WriteBytes(csvPath, csv);
        char err[100];
        memset(err, 0, sizeof(err));
        Result r;
        r.code = Csv2Txt(csvPath.c_str(), txtPath.c_str(), err);
        r.err = err;
        r.txt = ReadFile(txtPath);
        return r;
    }

    std::string dir;
};

struct GoodCase {
    const char *what;
    std::string csv;
    std::string txt;
};

TEST_F(CsvTest, ConvertsByteExact)
{
    // Begin, end and change time as they stand side by side in an output row, whatever their order
    // in the CSV.
    const std::string T = std::string(kT1) + "|" + kT2 + "|" + kT1;
    // Output places are fixed and titles come out in English, whatever the input order or
    // language. As '|' separates the output, one inside a field becomes ';', so p|q turns into
    // p;q. A quote inside an unquoted field stays as it is. Times are brought to one form but not
    // checked against the calendar: 2020/02/31 24:60 is accepted and written as 2020-02-31
    // 24:60:00, while hour 25 or minute 61 is an error.
    const GoodCase cases[] = {
        {"English titles in another order, an unknown column left out",
         "cardID,end,memo,begin,userName,changeTime,carType,userAddress,"
         "phoneNumber,carPlate,userId\n"
         "c,2021-01-05 08:30,m,2020-01-05 08:30,n,2020-01-05 08:30,t,a,ph,p,1\n",
         std::string(kHeaderOut) + "1|n|p|ph|a|t|" + T + "|c\n"},
        {"Chinese titles",
         "用户ID,用户名,车牌号码,手机号,房号,车辆类别,开始时间,结束时间,变更时间,卡号\n"
         "1,张三,粤B12345,ph,a,t,2020-01-05 08:30,2021-01-05 08:30,2020-01-05 08:30,c\n",
         std::string(kHeaderOut) + "1|张三|粤B12345|ph|a|t|" + T + "|c\n"},
        {"both titles: the rightmost wins",
         "userId,用户名,用户ID,begin,end,changeTime,userName\n"
         "u1,n1,u2,2020-01-05 08:30,2021-01-05 08:30,2020-01-05 08:30,n2\n",
         "userId|userName|||||begin|end|changeTime||\n"
         "u2|n2|||||" + T + "|\n"},
        {"missing columns leave empty places",
         "userId,begin,end,changeTime\n"
         "7,2020-01-05 08:30,2021-01-05 08:30,2020-01-05 08:30\n",
         "userId||||||begin|end|changeTime||\n7||||||" + T + "|\n"},
        {"without a user-ID title the first column is the user ID",
         "carPlate,begin,end,changeTime\n"
         "P1,2020-01-05 08:30,2021-01-05 08:30,2020-01-05 08:30\n",
         "carPlate||carPlate||||begin|end|changeTime||\n"
         "P1||P1||||" + T + "|\n"},
        {"quoted fields: comma, doubled quote, pipe",
         std::string(kHeader) +
             "1,\"a,b\"\"c|d\",p|q,x\"y,\"\",t,2020-01-05 08:30,"
             "2021-01-05 08:30,2020-01-05 08:30,\"c\"\n",
         std::string(kHeaderOut) + "1|a,b\"c;d|p;q|x\"y||t|" + T + "|c\n"},
        {"CR LF and a last line without a line end",
         "userId,begin,end,changeTime\r\n"
         "1,2020-01-05 08:30,2021-01-05 08:30,2020-01-05 08:30\r\n"
         "2,2020-01-05 08:30,2021-01-05 08:30,2020-01-05 08:30",
         "userId||||||begin|end|changeTime||\n1||||||" + T + "|\n2||||||" + T +
             "|\n"},
        {"a trailing comma adds no field",
         "userId,begin,end,changeTime,\n"
         "1,2020-01-05 08:30,2021-01-05 08:30,2020-01-05 08:30,\n",
         "userId||||||begin|end|changeTime||\n1||||||" + T + "|\n"},
        {"times are normalised",
         "userId,begin,end,changeTime\n"
         "1,2020/1/5 8:30,2021-1/5 8:30:7,2020/02/31 24:60\n",
         "userId||||||begin|end|changeTime||\n"
         "1||||||2020-01-05 08:30:00|2021-01-05 08:30:07|"
         "2020-02-31 24:60:00|\n"},
        {"rows empty or of separators only are skipped, the header after them too",
         "\n,,,\r\nuserId,begin,end,changeTime\n\n"
         "1,2020-01-05 08:30,2021-01-05 08:30,2020-01-05 08:30\n"
         ",,,\n , ,\t\n\r\n",
         "userId||||||begin|end|changeTime||\n1||||||" + T + "|\n"},
        {"only the header line", std::string(kHeader), kHeaderOut},
        {"an empty file", "", ""},
    };
    int n = 0;
    for (const GoodCase &c : cases) {
        Result r = Convert(c.csv, "g" + std::to_string(n++));
        // EXPECT rather than ASSERT, so one failing case does not hide those after it.
        EXPECT_EQ(r.code, 0) << c.what << ": " << r.err;
        EXPECT_EQ(r.txt, c.txt) << c.what;
    }
}

TEST_F(CsvTest, FieldsAreCutAt49BytesOnCharacterBoundaries)
{
    std::string sixty(60, 'x');
    std::string cn24;                        // 24 two-byte characters
    for (int i = 0; i < 24; i++)
        cn24 += "车";
    // The cut tested here needs two bytes per character. In UTF-8 the same literal would be 72
    // bytes long and the boundary would fall elsewhere, so the test stops at once.
    ASSERT_EQ(cn24.size(), 48u);
    // The three fields are 60, 49 and 50 bytes long: far over the limit, exactly on it and one
    // byte over.
    std::string csv = std::string("userId,userName,carPlate,begin,end,changeTime\n") +
                      sixty + ",a" + cn24 + ",ab" + cn24 +
                      ",2020-01-05 08:30,2021-01-05 08:30,2020-01-05 08:30\n";
    Result r = Convert(csv);
    ASSERT_EQ(r.code, 0) << r.err;
    // 49 bytes; 'a' + 24 characters is exactly 49; "ab" + 24 characters
    // would split the last character at byte 49, so it loses it.
    std::string expected = "userId|userName|carPlate||||begin|end|changeTime||\n" +
                           std::string(49, 'x') + "|a" + cn24 + "|ab" +
                           cn24.substr(0, 46) + "||||" + kT1 + "|" + kT2 + "|" +
                           kT1 + "|\n";
    // The third field keeps "ab" and 23 characters, 48 bytes in all, since the 49th byte would be
    // half a character.
    EXPECT_EQ(r.txt, expected);
}

TEST_F(CsvTest, ChineseFixtureFile)
{
    const char *src = getenv("QV_SOURCE_DIR");
    std::string file = __FILE__;
    // Without the variable, the directory is taken from the path of this source. If that path has
    // no slash, rfind gives npos, adding 1 wraps to 0, and the base is empty, that is, the working
    // directory.
    std::string base = src != nullptr
                           ? std::string(src) + "/tests/"
                           : file.substr(0, file.rfind('/') + 1);
    base += "fixtures/whitelist/";
    std::string txtPath = dir + "/cn.txt";
    char err[100] = {0};
    ASSERT_EQ(Csv2Txt((base + "cn_titles.csv").c_str(), txtPath.c_str(), err), 0)
        << err;
    std::string expected = ReadFile(base + "cn_titles.expected.txt");
    // Without this check an unreadable fixture could match an empty output.
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(ReadFile(txtPath), expected);
}

struct BadCase {
    const char *what;
    std::string line;   // the third line (row 3), after the header and kGood
    const char *err;
};

// The column letter is 'A' plus the position in the CSV line, counted from 0. Csv2Txt returns -100
// for each of these faults, so only the text tells them apart.
TEST_F(CsvTest, EveryLineErrorWithRowAndColumn)
{
    // Six fields, so the text added next starts in column G.
    const std::string pre = "1,n,p,ph,a,t,";
    // The row without its LF has 10 fields, and 27 more make 37. The last has position 36, and 'A'
    // + 36 is 'e'.
    std::string fields37(kGood, strlen(kGood) - 1);   // 10 fields
    for (int i = 0; i < 27; i++)
        fields37 += ",x";
    // A short row fails at G because its begin is empty. A begin worth 0 seconds counts as no time
    // at all. The latest time in the 2038 case is 2^31 - 1 seconds, so one second more is refused.
    // The two comparisons of begin and end concern a pair of fields and name no column.
    const BadCase cases[] = {
        {"begin of the wrong form", pre + "2020-01-05,2021-01-05 08:30,2020-01-05 08:30,c\n",
         "第3行第G列 日期错误或格式错误或日期不能为空\n"},
        {"year 1969", pre + "1969-12-31 23:59,2021-01-05 08:30,2020-01-05 08:30,c\n",
         "第3行第G列 年份错了\n"},
        {"month 13", pre + "2020-01-05 08:30,2021-13-05 08:30,2020-01-05 08:30,c\n",
         "第3行第H列 月份错了\n"},
        {"day 0", pre + "2020-01-05 08:30,2021-01-0 08:30,2020-01-05 08:30,c\n",
         "第3行第H列 日期错了\n"},
        {"hour 25", pre + "2020-01-05 08:30,2021-01-05 08:30,2020-01-05 25:30,c\n",
         "第3行第I列 小时错了\n"},
        {"minute 61", pre + "2020-01-05 08:30,2021-01-05 08:30,2020-01-05 08:61,c\n",
         "第3行第I列 分钟错了\n"},
        {"second 61", pre + "2020-01-05 08:30:61,2021-01-05 08:30,2020-01-05 08:30,c\n",
         "第3行第G列 分钟错了\n"},
        {"end before begin", pre + "2021-01-05 08:30,2020-01-05 08:30,2020-01-05 08:30,c\n",
         "第3行 结束时间 < 开始时间\n"},
        {"end equal to begin", pre + "2020-01-05 08:30,2020-01-05 08:30,2020-01-05 08:30,c\n",
         "第3行 结束时间 = 开始时间\n"},
        {"fewer fields than the header", "1,n,p\n",
         "第3行第G列 日期错误或格式错误或日期不能为空\n"},
        {"begin worth 0 seconds", pre + "1970-01-01 00:00,2021-01-05 08:30,2020-01-05 08:30,c\n",
         "第3行第G列 日期错误或格式错误或日期不能为空\n"},
        {"end past 2038-01-19 03:14:07 UTC",
         pre + "2020-01-05 08:30,2038-01-19 03:14:08,2020-01-05 08:30,c\n",
         "第3行第H列 日期错误或格式错误或日期不能为空\n"},
        // Malformed lines are refused with code -12 and the row; the column
        // is the field where the fault was found.
        {"37 fields", fields37 + "\n",
         "第3行第e列 日期错误或格式错误或日期不能为空\n"},
        {"opening quote without a closing one", "1,\"n,p,ph\n",
         "第3行第B列 日期错误或格式错误或日期不能为空\n"},
        {"closing quote followed by text", "1,\"n\"x,p\n",
         "第3行第B列 日期错误或格式错误或日期不能为空\n"},
        {"line of 1100 bytes", "1," + std::string(1100, 'y') + "\n",
         "第3行第A列 日期错误或格式错误或日期不能为空\n"},
    };
    int n = 0;
    for (const BadCase &c : cases) {
        // The valid row after the bad one must not appear in the output: the conversion stops at
        // the first fault.
        Result r = Convert(std::string(kHeader) + kGood + c.line + kGood,
                           "b" + std::to_string(n++));
        EXPECT_EQ(r.code, -100) << c.what;
        EXPECT_EQ(r.err, c.err) << c.what;
        EXPECT_EQ(r.txt, std::string(kHeaderOut) + kGoodOut)
            << c.what << ": the lines before the bad one stay";
    }
}

TEST_F(CsvTest, LineOfExactly1023BytesFits)
{
    // 1022 bytes and the LF: the longest line the buffer takes.
    std::string head = "userId,userName,begin,end,changeTime\n";
    std::string times = ",2020-01-05 08:30,2021-01-05 08:30,2020-01-05 08:30";
    // "1," takes 2 bytes and the three times take 51, which leaves 969 for the name. That field is
    // cut to 49 bytes, but the line limit applies to the raw line.
    std::string pad(1022 - 2 - times.size(), 'z');
    std::string line = "1," + pad + times;
    ASSERT_EQ(line.size(), 1022u);
    Result r = Convert(head + line + "\n");
    EXPECT_EQ(r.code, 0) << r.err;
    Result r2 = Convert(head + "1,z" + pad + times + "\n");   // 1023 + LF
    EXPECT_EQ(r2.code, -100);
    // A line that is too long is refused before its fields count, hence column A; the row is 2
    // because the header is row 1.
    EXPECT_EQ(r2.err, "第2行第A列 日期错误或格式错误或日期不能为空\n");
}

TEST_F(CsvTest, HeaderWithoutChangeTimeFailsTheFirstDataLine)
{
    Result r = Convert("userId,begin,end\n1,2020-01-05 08:30,2021-01-05 08:30\n");
    EXPECT_EQ(r.code, -100);
    // the change column is absent: position 36, shown as 'A' + 36
    EXPECT_EQ(r.err, "第2行第e列 日期错误或格式错误或日期不能为空\n");
    // The header is written before the lack of a change column is noticed, with that place left
    // empty.
    EXPECT_EQ(r.txt, "userId||||||begin|end|||\n");
}

TEST_F(CsvTest, FileErrors)
{
    char err[100] = {0};
    std::string csv = dir + "/x.csv";
    std::string txt = dir + "/x.txt";
    // The ending is compared with case, and before the TXT file is opened.
    EXPECT_EQ(Csv2Txt((dir + "/x.CSV").c_str(), txt.c_str(), err), -1);
    EXPECT_STREQ(err, "非csv文件\n");
    EXPECT_NE(access(txt.c_str(), F_OK), 0) << "TXT file not touched";

    // The CSV is not written until further down, so this call fails on opening it, yet the TXT
    // file has been created by then.
    EXPECT_EQ(Csv2Txt(csv.c_str(), txt.c_str(), err), -1);   // no CSV file
    EXPECT_STREQ(err, "csv 文件打开错误\n");
    EXPECT_EQ(access(txt.c_str(), F_OK), 0) << "TXT file left empty";
    EXPECT_EQ(ReadFile(txt), "");

    // With a readable CSV in place, only the TXT path can make the next call fail.
    WriteBytes(csv, kHeader);
    EXPECT_EQ(Csv2Txt(csv.c_str(), (dir + "/no/such/dir.txt").c_str(), err), -1);
    EXPECT_STREQ(err, "txt 文件打开错误\n");

    // ".csv" anywhere in the path is enough; it need not come last. The result is 0 for a match
    // and -1 otherwise.
    EXPECT_EQ(iscsvfield("a/list.csv.bak", err), 0);
    EXPECT_EQ(iscsvfield("a/list.txt", err), -1);
    EXPECT_EQ(iscsvfield(nullptr, err), -1);
}

TEST_F(CsvTest, LineConverterArguments)
{
    char err[100] = {0};
    char out[1024] = {0};
    char line[] = "userId";
    // The fifth argument is the line's index from 0, and the error text shows it plus 1: 4 becomes
    // row 5.
    EXPECT_EQ(csvchr_conv(nullptr, out, ',', '|', 4, err), -7);
    EXPECT_STREQ(err, "第5行 指针错了\n");
    // A letter or a space as separator is refused with the same code and text as a null pointer.
    EXPECT_EQ(csvchr_conv(line, out, 'a', '|', 0, err), -7);
    EXPECT_STREQ(err, "第1行 指针错了\n");
    EXPECT_EQ(csvchr_conv(line, out, ',', ' ', 0, err), -7);
    // the split is always at ',' and the join always with '|'
    char header[] = "userId;x,begin";
    // Index 0 marks the header. ';' passes the check but splits nothing, so "userId;x" stays one
    // unknown title and fills the user-ID place as the first column.
    EXPECT_EQ(csvchr_conv(header, out, ';', '#', 0, err), 0);
    EXPECT_STREQ(out, "userId;x||||||begin||||\n");
    std::string tooLong(1024, 'w');
    // The line converter gives its own code here; through Csv2Txt the same fault comes back as
    // -100.
    EXPECT_EQ(csvchr_conv(&tooLong[0], out, ',', '|', 2, err), -12);
    EXPECT_STREQ(err, "第3行第A列 日期错误或格式错误或日期不能为空\n");
}

TEST_F(CsvTest, NothingCarriesOverBetweenConversions)
{
    // A file with every column, then one whose header lacks the phone
    // column: the old position must not count.
    ASSERT_EQ(Convert(std::string(kHeader) + kGood, "a").code, 0);
    // The title "phone" is unknown, so its 9 is left out. The first file had phoneNumber at
    // position 3, where this one has changeTime: a kept position would put a time in the phone
    // place.
    Result r = Convert("userId,begin,end,changeTime,phone\n"
                       "1,2020-01-05 08:30,2021-01-05 08:30,2020-01-05 08:30,9\n",
                       "b");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.txt, "userId||||||begin|end|changeTime||\n1||||||" +
                         std::string(kT1) + "|" + kT2 + "|" + kT1 + "|\n");

    // A line that fails after its begin and end were read, then a file
    // without begin and end columns: stale times must not make it pass.
    Result bad = Convert(std::string(kHeader) +
                             "1,n,p,ph,a,t,2020-01-05 08:30,2021-01-05 08:30,"
                             "2020-01-05 08:61,c\n",
                         "c");
    // The bad minute is in the change time, the last of the three times, so valid begin and end
    // times have been read before the line fails.
    ASSERT_EQ(bad.code, -100);
    Result r2 = Convert("userId,changeTime\n1,2020-01-05 08:30\n", "d");
    EXPECT_EQ(r2.code, -100);
    // The missing begin column is reported at position 36, shown as 'e', just like a missing
    // change column.
    EXPECT_EQ(r2.err, "第2行第e列 日期错误或格式错误或日期不能为空\n");
}

TEST_F(CsvTest, SameFileTwiceGivesTheSameBytes)
{
    std::string csv = std::string(kHeader) + kGood + kGood;
    Result a = Convert(csv, "s1");
    Result b = Convert(csv, "s2");
    ASSERT_EQ(a.code, 0);
    EXPECT_EQ(a.txt, b.txt);
    // Two equal outputs could both be wrong, so the content is checked as well.
    EXPECT_EQ(a.txt, std::string(kHeaderOut) + kGoodOut + kGoodOut);
}

TEST_F(CsvTest, ThreadsConvertingAtOnce)
{
    // Different layouts per thread: shared column positions or field slots
    // would show up as wrong output.
    struct Job {
        std::string csv, txt;
    };
    std::vector<Job> jobs;
    // Even threads use the full header, odd ones a reversed layout of five columns: userId is at
    // position 0 in one and at 4 in the other, so a position taken from another thread puts a time
    // or a plate in the wrong place.
    for (int t = 0; t < 4; t++) {
        std::string csv, txt;
        if (t % 2 == 0) {
            csv = kHeader;
            txt = kHeaderOut;
        } else {
            csv = "changeTime,end,begin,carPlate,userId\n";
            txt = "userId||carPlate||||begin|end|changeTime||\n";
        }
        for (int i = 0; i < 200; i++) {
            // The thread number in the ID makes a row that strays into another thread's output
            // visible.
            std::string id = std::to_string(t) + "-" + std::to_string(i);
            if (t % 2 == 0) {
                csv += id + ",n,p,ph,a,t,2020-01-05 08:30,2021-01-05 08:30,2020-01-05 08:30,c\n";
                txt += id + "|n|p|ph|a|t|" + kT1 + "|" + kT2 + "|" + kT1 + "|c\n";
            } else {
                csv += "2020-01-05 08:30,2021-01-05 08:30,2020-01-05 08:30,P" + id + "," + id + "\n";
                txt += id + "||P" + id + "||||" + kT1 + "|" + kT2 + "|" + kT1 + "|\n";
            }
        }
        jobs.push_back({csv, txt});
        // The CSV files are complete before the first thread starts; from then on they are only
        // read.
        WriteBytes(dir + "/t" + std::to_string(t) + ".csv", csv);
    }
    // Sized before the threads start and never resized. Each thread changes only its own element,
    // so no lock is needed.
    std::vector<int> failures(4, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        // t is copied because the loop variable changes while the thread runs. The rest is taken
        // by reference and must outlive the joins below.
        threads.emplace_back([&, t] {
            std::string csvPath = dir + "/t" + std::to_string(t) + ".csv";
            std::string txtPath = dir + "/t" + std::to_string(t) + ".txt";
            // Each round rewrites the thread's own TXT file and compares it whole; repeating it
            // gives the conversions more chances to overlap.
            for (int round = 0; round < 20; round++) {
                char err[100] = {0};
                if (Csv2Txt(csvPath.c_str(), txtPath.c_str(), err) != 0 ||
                    ReadFile(txtPath) != jobs[t].txt)
                    failures[t]++;
            }
        });
    }
    // The failure counts may be read only after the joins.
    for (std::thread &th : threads)
        th.join();
    for (int t = 0; t < 4; t++)
        EXPECT_EQ(failures[t], 0) << "thread " << t;
}

}  // namespace
