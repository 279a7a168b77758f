// Plate transfers that a camera gets wrong or sends to harm: refused
// headers, pieces out of range, long missing lists, full plate texts, names
// that would lead out of the picture directory, and a camera that leaves in
// the middle of a picture.  After each, the next good picture of that camera
// and of another one is delivered.  Literals are GB2312 (u8"" for UTF-8).
#include "plate_support.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <malloc.h>
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#endif
#include <string.h>

#include <filesystem>

namespace fs = std::filesystem;
using camsim::PlateHeader;
using camsim::TransferPlan;
using camsim::TransferResult;
using Bytes = std::vector<uint8_t>;

namespace {

PlateHeader Header(uint32_t size, const std::string &plate = "GOOD1")
{
    PlateHeader h;
    h.headerText = "bounds";
    h.color = 3;
    h.plate = plate;
    h.confidence = 90;
    h.imageSize = size;
    return h;
}

// J frames the camera got for the transfer with this time stamp.
std::vector<camsim::Frame> AnswersFor(const camsim::Camera &cam, uint32_t stamp)
{
    std::vector<camsim::Frame> out;
    for (const auto &f : cam.Received())
        if (f.command == camsim::kJ && f.timeStamp == stamp)
            out.push_back(f);
    return out;
}

class PlateBoundsTest : public PlateTest {
protected:
    // A complete good picture from cam; true when it reached the callback
    // byte for byte as call number n.
    void ExpectGoodPicture(camsim::Camera &cam, uint32_t stamp, size_t n,
                           const std::string &name)
    {
        const camsim::TailValues tail;
        const Bytes picture = camsim::BuildPicture(2222, &tail);
        TransferResult r = camsim::SendPicture(
            cam, stamp, camsim::LongHeader(Header(2222)), picture);
        EXPECT_TRUE(r.completed);
        ASSERT_TRUE(PlateRecorder::WaitCalls(n));
        auto calls = PlateRecorder::Calls();
        ASSERT_EQ(n, calls.size());
        EXPECT_EQ(name, calls.back().camera);
        EXPECT_EQ(picture, calls.back().image);
        EXPECT_EQ("GOOD1", calls.back().plate);
    }
};

TEST_F(PlateBoundsTest, RefusedHeadersAreAnsweredAndTheirPiecesDropped)
{
    struct Case {
        const char *what;
        Bytes header;
        uint16_t count;
        std::vector<std::pair<uint16_t, size_t>> pieces;   // index, length
    };
    auto longHeader = [](uint32_t size) { return camsim::LongHeader(Header(size, "BAD")); };
    const std::vector<std::pair<uint16_t, size_t>> three = {{1, 1024}, {2, 1024}, {3, 952}};
    const Case cases[] = {
        {"size 0", longHeader(0), 2, {{1, 100}}},
        {"size 0, short header", camsim::ShortHeader(0), 2, {{1, 100}}},
        {"one byte above the largest picture", longHeader(QV_IMAGE_MAX + 1), 1025,
         {{1, 1024}, {1023, 1024}, {1024, 1}}},
        {"size FFFFFFFF", longHeader(0xFFFFFFFFu), 2, {{1, 1024}}},
        {"count larger than the size needs", longHeader(3000), 10,
         {{1, 1024}, {2, 1024}, {3, 952}, {9, 1000}}},
        {"count smaller than the size needs", longHeader(3000), 3, {{1, 1024}, {2, 1024}}},
        {"short header of 20 bytes", camsim::ShortHeader(3000, {}, 20), 4, three},
        {"empty header", Bytes{}, 4, three},
        {"long header of 64 bytes", [&] { Bytes h = longHeader(3000); h.pop_back(); return h; }(),
         4, three},
    };
    auto cam = Online("127.0.0.20");
    auto other = Online("127.0.0.21");
    ASSERT_TRUE(cam && other);
    uint32_t stamp = 1000;
    size_t calls = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const uint32_t bad = ++stamp;
        ASSERT_TRUE(camsim::SendHeader(*cam, bad, c.count, c.header));
        auto answer = camsim::WaitAnswer(*cam, bad, 0);
        ASSERT_TRUE(answer);
        EXPECT_EQ(Bytes{0x00}, answer->payload);
        for (const auto &p : c.pieces)
            ASSERT_TRUE(cam->Send(camsim::kJ, Bytes(p.second, 0x5A), bad, c.count, p.first));
        // The next good picture is delivered, and nothing came before it.
        ExpectGoodPicture(*cam, ++stamp, ++calls, "127.0.0.20");
        EXPECT_EQ(1u, AnswersFor(*cam, bad).size());
    }
    ExpectGoodPicture(*other, 1, ++calls, "127.0.0.21");
}

TEST_F(PlateBoundsTest, PiecesOutOfRangeAreDropped)
{
    auto cam = Online("127.0.0.22");
    ASSERT_TRUE(cam);
    const camsim::TailValues tail;
    const Bytes picture = camsim::BuildPicture(3000, &tail);
    const uint32_t ts = 7;
    ASSERT_TRUE(camsim::SendHeader(*cam, ts, 4, camsim::LongHeader(Header(3000))));
    ASSERT_TRUE(camsim::WaitAnswer(*cam, ts, 0));
    struct Junk { const char *what; uint16_t count, index; size_t length; };
    const Junk junk[] = {
        {"index 1024", 1100, 1024, 1024},
        {"index 1050", 1100, 1050, 1024},
        {"index 65534", 65535, 65534, 10},
        {"last piece reaching beyond the size", 4, 3, 1500},
        {"middle piece reaching beyond the size", 4, 2, 2000},
        {"count of another size", 5, 2, 1024},
        {"count of another size, as its last piece", 2, 1, 1024},
    };
    for (const Junk &j : junk)
        ASSERT_TRUE(cam->Send(camsim::kJ, Bytes(j.length, 0xEE), ts, j.count, j.index))
            << j.what;
    for (uint16_t i = 1; i <= 3; ++i)
        ASSERT_TRUE(camsim::SendPiece(*cam, ts, 4, i, picture));
    auto done = camsim::WaitAnswer(*cam, ts, 3);
    ASSERT_TRUE(done);
    EXPECT_TRUE(done->payload.empty());
    ASSERT_TRUE(PlateRecorder::WaitCalls(1));
    EXPECT_EQ(picture, PlateRecorder::Calls()[0].image);
    // Only the header and the real last piece were answered.
    EXPECT_EQ(2u, AnswersFor(*cam, ts).size());
    ExpectGoodPicture(*cam, 8, 2, "127.0.0.22");
}

TEST_F(PlateBoundsTest, LargestPictureWithLongMissingLists)
{
    auto cam = Online("127.0.0.23");
    ASSERT_TRUE(cam);
    const camsim::TailValues tail;
    const Bytes picture = camsim::BuildPicture(QV_IMAGE_MAX, &tail);
    ASSERT_EQ(1024, camsim::PacketCountFor(picture.size()));
    TransferPlan plan;
    std::set<uint16_t> all;
    for (uint16_t i = 1; i <= 1022; ++i)
        all.insert(i);
    plan.lost = {all};
    TransferResult r = camsim::SendPicture(
        *cam, 9, camsim::LongHeader(Header(QV_IMAGE_MAX)), picture, plan);
    ASSERT_TRUE(r.completed);
    // 1022 missing pieces, asked for 341 at a time, in order.
    ASSERT_EQ(4u, r.lastReplies.size());
    EXPECT_EQ(1023u, r.lastReplies[0].size());
    const size_t sizes[] = {341, 341, 340};
    uint16_t next = 1;
    for (size_t k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        auto list = camsim::ParseMissingList(r.lastReplies[k]);
        ASSERT_TRUE(list);
        ASSERT_EQ(sizes[k], list->size());
        for (uint16_t idx : *list)
            EXPECT_EQ(next++, idx);
    }
    EXPECT_TRUE(r.lastReplies[3].empty());
    ASSERT_TRUE(PlateRecorder::WaitCalls(1));
    auto calls = PlateRecorder::Calls();
    EXPECT_EQ(QV_IMAGE_MAX, calls[0].imageSize);
    EXPECT_EQ(picture, calls[0].image);
}

TEST_F(PlateBoundsTest, FifteenBytePlateIsTerminated)
{
    EnableSaving();
    auto cam = Online("127.0.0.24");
    ASSERT_TRUE(cam);
    const std::string plate = "京A1234567890XY";   // 15 bytes, no room for a terminator
    ASSERT_EQ(15u, plate.size());
    PlateHeader h = Header(1500, plate);
    h.confidence = 0x7F7F;   // five digits in the file name
    const Bytes picture = camsim::BuildPicture(1500, nullptr);
    ASSERT_TRUE(camsim::SendPicture(*cam, 3, camsim::LongHeader(h), picture).completed);
    ASSERT_TRUE(PlateRecorder::WaitCalls(1));
    auto c = PlateRecorder::Calls()[0];
    EXPECT_EQ(plate, c.plate);
    EXPECT_EQ(15u, c.plateRoom);
    EXPECT_NE(std::string::npos, c.path.find(u8"_32639(蓝京A1234567890XY).jpg")) << c.path;
    auto lines = WaitLogLines("车牌:", 1);
    ASSERT_EQ(1u, lines.size());
    EXPECT_NE(std::string::npos, lines[0].find("车牌:" + plate + ",颜色:蓝,可信度:32639,"));
}

TEST_F(PlateBoundsTest, NamesFromTheCameraStayInsideTheirDirectory)
{
    ASSERT_EQ(0, qvparkSetCommunicateWay(QV_NAME_BY_ID));
    EnableSaving();
    struct Case { const char *ip, *id, *plate, *component; };
    const Case cases[] = {
        {"127.0.0.25", "../../x", "../../y", "_._.._x"},
        {"127.0.0.26", "..", "/etc/z", "_."},
        {"127.0.0.27", "a/b\x01", "..", "a_b_"},
    };
    std::vector<std::unique_ptr<camsim::Camera>> cams;
    size_t n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.id);
        cams.push_back(Online(c.ip, c.id));
        ASSERT_TRUE(cams.back());
        const Bytes picture = camsim::BuildPicture(1300, nullptr);
        ASSERT_TRUE(camsim::SendPicture(*cams.back(), 11,
                                        camsim::LongHeader(Header(1300, c.plate)),
                                        picture).completed);
        ASSERT_TRUE(PlateRecorder::WaitCalls(++n));
        auto call = PlateRecorder::Calls().back();
        EXPECT_EQ(c.id, call.camera);
        fs::path rel = fs::path(call.path).lexically_relative(saveRoot);
        ASSERT_EQ(5, std::distance(rel.begin(), rel.end())) << call.path;
        EXPECT_EQ(c.component, std::next(rel.begin(), 2)->string());
        EXPECT_EQ(std::string(picture.begin(), picture.end()), ReadFile(call.path));
        // The next good picture of this camera.
        ExpectGoodPicture(*cams.back(), 12, ++n, c.id);
    }
    // Every file lies in an hour directory five levels below the root.
    size_t files = 0;
    for (const auto &e : fs::recursive_directory_iterator(saveRoot)) {
        fs::path rel = e.path().lexically_relative(saveRoot);
        if (e.is_regular_file()) {
            ++files;
            EXPECT_EQ(5, std::distance(rel.begin(), rel.end())) << rel;
        }
        EXPECT_NE("..", rel.begin()->string());
    }
    EXPECT_GE(files, 3u);
    auto good = Online("127.0.0.28", "GOODCAM");
    ASSERT_TRUE(good);
    ExpectGoodPicture(*good, 1, ++n, "GOODCAM");
}

// Bytes the allocator has handed out in mmapped blocks, where a picture of
// QV_IMAGE_MAX bytes goes; under a sanitizer, all bytes in use.
size_t MappedBytes()
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().hblkhd;
#endif
}

TEST_F(PlateBoundsTest, LeavingCameraReleasesUnfinishedPicture)
{
    // Fixed threshold: freed blocks do not move it, so the picture is always
    // mapped and its release shows.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    const size_t before = MappedBytes();
    {
        auto cam = Online("127.0.0.29");
        ASSERT_TRUE(cam);
        ASSERT_TRUE(camsim::SendHeader(*cam, 5, 1024,
                                       camsim::LongHeader(Header(QV_IMAGE_MAX))));
        ASSERT_TRUE(camsim::WaitAnswer(*cam, 5, 0));
        // The buffer is allocated right after the answer.
        EXPECT_TRUE(WaitUntil([&] { return MappedBytes() >= before + QV_IMAGE_MAX; }));
        cam->Close();
        ASSERT_TRUE(WaitOffline("127.0.0.29"));
        ASSERT_TRUE(WaitUntil([&] { return CameraCount() == 0; }));
    }
    EXPECT_LT(MappedBytes(), before + QV_IMAGE_MAX);
    EXPECT_TRUE(PlateRecorder::Calls().empty());   // not delivered
    auto again = Online("127.0.0.29");
    ASSERT_TRUE(again);
    ExpectGoodPicture(*again, 6, 1, "127.0.0.29");
}

}  // namespace
