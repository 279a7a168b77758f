// Uploaded white lists: checked with the library's conversion (row count,
// first error), encodings told apart, and the directory kept bounded.
#include "commands.h"
#include "gw_testkit.h"
#include "util.h"

#include <gtest/gtest.h>

#include <dirent.h>

using namespace gwtest;

namespace {

// Counts names of the form wl-*.csv; a directory that cannot be opened counts as 0. The size test
// must come before compare: for the bare name "wl-", 3 - 4 would wrap and compare would throw.
size_t CountUploads(const std::string &dir)
{
    size_t n = 0;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            std::string name = e->d_name;
            n += name.rfind("wl-", 0) == 0 && name.size() > 4 && name.compare(name.size() - 4, 4, ".csv") == 0;
        }
        closedir(d);
    }
    return n;
}

TEST(Uploads, RowsEncodingErrorsAndABoundedDirectory)
{
    std::string dir = TempDir("uploads");
    // QV_SOURCE_DIR must be set. Both uploads come from this one file, so their row counts and
    // stored bytes can be compared.
    std::string gb = ReadAll(std::string(getenv("QV_SOURCE_DIR")) + "/examples/whitelist.csv"), utf8;
    ASSERT_TRUE(qvgw::GbToUtf8(gb, &utf8));
    auto fromGb = qvgw::StoreWhiteList(dir, gb);
    auto fromUtf8 = qvgw::StoreWhiteList(dir, utf8);
    EXPECT_EQ(fromGb["encoding"], "gb2312");
    EXPECT_EQ(fromUtf8["encoding"], "utf-8");
    EXPECT_TRUE(fromGb["error"].is_null()) << fromGb.dump();
    EXPECT_TRUE(fromUtf8["error"].is_null()) << fromUtf8.dump();
    EXPECT_GT(fromGb["rows"].get<int>(), 10);
    EXPECT_EQ(fromGb["rows"], fromUtf8["rows"]);
    EXPECT_EQ(ReadAll(dir + "/" + fromGb["upload"].get<std::string>() + ".csv"),
              ReadAll(dir + "/" + fromUtf8["upload"].get<std::string>() + ".csv"))
        << "a UTF-8 list goes to the library as the same GB2312 bytes";

    auto bad = qvgw::StoreWhiteList(dir, "a,b\n\"never closed\n");
    EXPECT_TRUE(bad["upload"].is_null());
    ASSERT_TRUE(bad["error"].is_string());
    EXPECT_FALSE(bad["error"].get<std::string>().empty());
    // GBK has no code for U+1F600, so valid UTF-8 is still refused and gets no upload name.
    auto emoji = qvgw::StoreWhiteList(dir, u8"id,plate\n1,\U0001F600\n");
    EXPECT_TRUE(emoji["upload"].is_null());

    // With the two accepted above, 42 lists are stored, well past the bound. The lower limit
    // catches pruning that removes too much, or quick uploads overwriting each other under one
    // name.
    for (int i = 0; i < 40; ++i) qvgw::StoreWhiteList(dir, gb);
    EXPECT_LE(CountUploads(dir), 33u);   // 32 kept before each new one
    EXPECT_GE(CountUploads(dir), 32u);
}

}  // namespace
