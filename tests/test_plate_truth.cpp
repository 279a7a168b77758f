// A plate result is delivered once, its path names a file that holds
// exactly its picture, or the path is empty and the log says why: a re-sent
// last piece, two results with one name, a save cut short by a file-size
// limit (a full disk), a picture directory that cannot be made.
#include "plate_support.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using camsim::PlateHeader;
using Bytes = std::vector<uint8_t>;

namespace {

PlateHeader Header(uint32_t size)
{
    PlateHeader h;
    h.plate = "粤B12345";
    h.color = 3;
    h.confidence = 91;
    h.imageSize = size;
    return h;
}

std::string AsText(const Bytes &b) { return std::string(b.begin(), b.end()); }

size_t FilesBelow(const std::string &dir)
{
    size_t n = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec))
        n += it->is_regular_file() ? 1 : 0;
    return n;
}

bool IsJ(const camsim::Frame &f) { return f.command == camsim::kJ; }

class PlateTruth : public PlateTest {};

// The last piece of a delivered picture again: answered (the missing pieces
// of a transfer that is not open, or nothing), never a second result.
TEST_F(PlateTruth, ResentLastPieceDeliversNothing)
{
    auto cam = Online("127.0.0.2");
    ASSERT_TRUE(cam);
    const struct {
        size_t size;
        Bytes reply;
    } cases[] = {{500, {}}, {3000, {0, 1, 1, 0, 2, 1}}};
    uint32_t stamp = 100;
    size_t calls = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        const Bytes picture = camsim::BuildPicture(c.size, nullptr);
        ASSERT_TRUE(camsim::SendPicture(*cam, stamp, camsim::LongHeader(Header(c.size)),
                                        picture)
                        .completed);
        ASSERT_TRUE(PlateRecorder::WaitCalls(++calls));
        const uint16_t count = camsim::PacketCountFor(c.size);
        cam->ClearReceived();
        ASSERT_TRUE(cam->Send(camsim::kJ, camsim::PiecePayload(picture, count, count - 1),
                              stamp, count, count - 1));
        auto reply = cam->WaitForCommand(camsim::kJ);
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(c.reply, reply->payload);
        EXPECT_TRUE(cam->NothingFor(IsJ, 200));
        EXPECT_EQ(calls, PlateRecorder::Calls().size());
        ++stamp;
    }
}

// Two results of one camera in one second with the same plate: two files,
// the first with the usual name, the next with "_2", "_3" before ".jpg".
TEST_F(PlateTruth, OneNameTwoFiles)
{
    EnableSaving();
    auto cam = Online("127.0.0.3");
    ASSERT_TRUE(cam);
    std::vector<Bytes> pictures;
    for (size_t size : {1500, 2600, 700})
        pictures.push_back(camsim::BuildPicture(size, nullptr));
    // Three headers in one second; a second boundary in between is retried.
    for (int attempt = 0; attempt < 5; ++attempt) {
        PlateRecorder::Clear();
        for (size_t i = 0; i < pictures.size(); ++i)
            ASSERT_TRUE(camsim::SendPicture(*cam, 200 + 10 * attempt + i,
                                            camsim::LongHeader(Header(pictures[i].size())),
                                            pictures[i])
                            .completed);
        ASSERT_TRUE(PlateRecorder::WaitCalls(3));
        auto calls = PlateRecorder::Calls();
        for (size_t i = 0; i < calls.size(); ++i)
            EXPECT_EQ(AsText(pictures[i]), ReadFile(calls[i].path)) << calls[i].path;
        const std::string first = calls[0].path;
        ASSERT_GT(first.size(), 4u);
        const std::string stem = first.substr(0, first.size() - 4);
        if (calls[2].path.compare(0, stem.size(), stem) != 0)
            continue;   // not in one second
        EXPECT_EQ(".jpg", first.substr(first.size() - 4));
        EXPECT_NE(std::string::npos, first.find(u8"_091(蓝粤B12345).jpg")) << first;
        EXPECT_EQ(stem + "_2.jpg", calls[1].path);
        EXPECT_EQ(stem + "_3.jpg", calls[2].path);
        return;
    }
    FAIL() << "no three headers within one second";
}

// A file-size limit below the picture stands in for a full disk: the result
// still comes with its bytes, the path is empty, no partial file is left, and
// the log names the path and the cause.
TEST_F(PlateTruth, SaveCutShort)
{
    EnableSaving();
    auto cam = Online("127.0.0.4");
    ASSERT_TRUE(cam);
    // Only errors are logged meanwhile, so the log file stays below the limit.
    g_iLogLevel.store(QV_LOG_ERROR);
    struct stat st;
    off_t logSize = stat(TodayLogPath(logDir).c_str(), &st) == 0 ? st.st_size : 0;
    const size_t size = static_cast<size_t>(logSize) + 300 * 1024;
    const Bytes picture = camsim::BuildPicture(size, nullptr);

    bool completed, called;
    {
        FileSizeLimit limit(static_cast<unsigned long long>(logSize) + 64 * 1024);
        ASSERT_TRUE(limit.Active());
        completed =
            camsim::SendPicture(*cam, 300, camsim::LongHeader(Header(size)), picture).completed;
        called = PlateRecorder::WaitCalls(1);
    }
    g_iLogLevel.store(6);

    ASSERT_TRUE(completed);
    ASSERT_TRUE(called);
    auto calls = PlateRecorder::Calls();
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ(picture, calls[0].image);
    EXPECT_EQ("", calls[0].path);
    EXPECT_EQ(0u, FilesBelow(saveRoot + "CaptureImage"));
    std::vector<std::string> lines =
        LogLinesContaining(logDir, "127.0.0.4图片保存失败[路径:" + saveRoot + "CaptureImage/");
    ASSERT_EQ(1u, lines.size());
    EXPECT_NE(std::string::npos, lines[0].find(std::string(u8"_091(蓝粤B12345).jpg") +
                                                ",原因:图片写入不完整("))
        << lines[0];
    EXPECT_NE(std::string::npos, lines[0].find("[ERROR](Server)")) << lines[0];
}

// A regular file where the picture tree should start: no directory, no
// file, an empty path and a log line; the next picture with the tree
// possible is saved again.
TEST_F(PlateTruth, DirectoryCannotBeMade)
{
    EnableSaving();
    auto cam = Online("127.0.0.5");
    ASSERT_TRUE(cam);
    std::string blocker = saveRoot + "CaptureImage";
    FILE *f = fopen(blocker.c_str(), "w");
    ASSERT_NE(nullptr, f);
    fclose(f);
    const Bytes picture = camsim::BuildPicture(2000, nullptr);
    ASSERT_TRUE(camsim::SendPicture(*cam, 400, camsim::LongHeader(Header(2000)), picture)
                    .completed);
    ASSERT_TRUE(PlateRecorder::WaitCalls(1));
    EXPECT_EQ(picture, PlateRecorder::Calls()[0].image);
    EXPECT_EQ("", PlateRecorder::Calls()[0].path);
    std::vector<std::string> lines =
        LogLinesContaining(logDir, "127.0.0.5图片保存失败[路径:" + blocker + "/");
    ASSERT_EQ(1u, lines.size());
    EXPECT_NE(std::string::npos, lines[0].find(",原因:图片目录无法创建(")) << lines[0];

    ASSERT_EQ(0, remove(blocker.c_str()));
    ASSERT_TRUE(camsim::SendPicture(*cam, 401, camsim::LongHeader(Header(2000)), picture)
                    .completed);
    ASSERT_TRUE(PlateRecorder::WaitCalls(2));
    std::string path = PlateRecorder::Calls()[1].path;
    EXPECT_EQ(0u, path.find(blocker + "/")) << path;
    EXPECT_EQ(AsText(picture), ReadFile(path));
}

}  // namespace
