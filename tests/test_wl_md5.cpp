// MD5File: the RFC 1321 test suite and the system's md5sum on files whose
// sizes sit at the padding and block boundaries.
#include "qvpark_internal.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <random>
#include <string>

namespace {

// Puts chosen bytes in a file, has MD5File hash it by path, and compares the 16-byte result as
// lowercase hex with a digest from another source. The expected text is either a fixed table entry
// or the output of the system tool for that file. The fixture gives a test its own directory and
// removes it afterwards, so files from one test can't reach another.
std::string HexDigest(const unsigned char d[16])
{
    // 32 hex digits and a terminator: the last pass, i = 15, writes offsets 30 and 31 and puts the
    // null at 32.
    char text[33];
    for (int i = 0; i < 16; i++)
        snprintf(text + 2 * i, 3, "%02x", d[i]);
    return text;
}

void WriteBytes(const std::string &path, const std::string &bytes)
{
    // The ASSERT macros leave by a plain return, so a helper that uses them has to return void.
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    fclose(f);
}

class Md5Test : public ::testing::Test {
protected:
    void SetUp() override { dir = MakeTempDir("wl_md5"); }
    void TearDown() override { system(("rm -rf '" + dir + "'").c_str()); }
    std::string dir;
};

TEST_F(Md5Test, Rfc1321Suite)
{
    const struct {
        const char *message;
        const char *digest;
    } suite[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"1234567890123456789012345678901234567890123456789012345678901234567"
         "8901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    std::string path = dir + "/m.bin";
    for (const auto &c : suite) {
        WriteBytes(path, c.message);
        unsigned char d[16];
        ASSERT_EQ(MD5File(&path[0], d), 0);
        EXPECT_EQ(HexDigest(d), c.digest) << "'" << c.message << "'";
    }
}

TEST_F(Md5Test, AgreesWithMd5sumAtBoundaries)
{
    // The fixed seed gives the same bytes on every run, so a mismatch can be reproduced.
    std::mt19937 rng(151);
    // Padding adds at least one byte and an 8-byte length: 55 + 9 fills one 64-byte block, while
    // 56 spills into a second. 119 and 120 repeat this one block later.
    const size_t sizes[] = {55, 56, 57, 63, 64, 65, 119, 120, 1023,
                            1024, 1025, 2048, 100000, 2097152};
    for (size_t n : sizes) {
        std::string bytes(n, '\0');
        for (char &c : bytes)
            c = static_cast<char>(rng());
        std::string path = dir + "/r" + std::to_string(n) + ".bin";
        WriteBytes(path, bytes);
        unsigned char d[16];
        ASSERT_EQ(MD5File(&path[0], d), 0);
        std::string expected = SystemMd5(path);
        ASSERT_EQ(expected.size(), 32u) << "md5sum not available";
        EXPECT_EQ(HexDigest(d), expected) << n << " bytes";
    }
}

TEST_F(Md5Test, MissingFileLeavesDigest)
{
    std::string path = dir + "/none.bin";
    unsigned char d[16];
    // A known fill shows whether the failed call wrote even one byte of the digest.
    memset(d, 0xAB, sizeof(d));
    EXPECT_EQ(MD5File(&path[0], d), -1);
    for (unsigned char b : d)
        EXPECT_EQ(b, 0xAB);
    EXPECT_EQ(MD5File(nullptr, d), -1);
}

}  // namespace
