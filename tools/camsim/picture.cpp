// Pictures, plate headers and J transfers of the simulated camera.
#include "picture.h"

#include "testjpeg.h"

#include <string.h>

#include <algorithm>

namespace camsim {

namespace {

// Builds the bytes of a plate result and sends them as one J transfer. BuildPicture pads a JPEG to
// a wanted size and puts the record from TailRecord behind it, while LongHeader and ShortHeader
// make the payload of packet 0. SendPicture sends that header, waits for its answer, then sends
// the pieces and repeats the ones the server lists as missing until an empty answer comes or the
// plan ends. Pieces are cut from the picture at each send, so every step of one transfer needs the
// same picture, count and time stamp.
void PutBe32(std::vector<uint8_t> &out, uint32_t v)
{
    out.push_back(static_cast<uint8_t>(v >> 24));
    out.push_back(static_cast<uint8_t>(v >> 16));
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

// Takes exactly width bytes whatever the text length, so the fields behind it keep their offsets.
// Longer text is cut, and text of full width has no zero behind it.
void PutPadded(std::vector<uint8_t> &out, const std::string &text, size_t width)
{
    for (size_t i = 0; i < width; ++i)
        out.push_back(i < text.size() ? static_cast<uint8_t>(text[i]) : 0);
}

// Comment segment (FF FE, 16-bit length, data) of total bytes, 4 to 65537.
void PutComment(std::vector<uint8_t> &out, size_t total, uint32_t &seed)
{
    // A total of 65537 gives 65535, the most the 16-bit field holds; a total of 4 gives 2 and no
    // data bytes.
    size_t len = total - 2;   // the length field counts itself
    out.push_back(0xFF);
    out.push_back(0xFE);
    out.push_back(static_cast<uint8_t>(len >> 8));
    out.push_back(static_cast<uint8_t>(len));
    for (size_t i = 0; i < len - 2; ++i) {
        // The seed belongs to the caller, so the next segment continues the sequence instead of
        // repeating it.
        seed = seed * 1103515245u + 12345u;
        out.push_back(static_cast<uint8_t>((seed >> 16) % 0xFF));   // never 0xFF
    }
}

}  // namespace

size_t TailBlockLength(const TailValues &v)
{
    // A set blockLength wins even for minor 0 to 2, which allows records whose length does not fit
    // their version.
    if (v.blockLength > 0)
        return static_cast<size_t>(v.blockLength);
    static const size_t lengths[3] = {40, 51, 61};
    return v.minor >= 0 && v.minor <= 2 ? lengths[v.minor] : 61;
}

std::vector<uint8_t> TailRecord(const TailValues &v)
{
    size_t length = TailBlockLength(v);
    // All fields are appended first: 20 + 4 + 16 make 40 bytes, 11 more make 51, and 4 + 4 + 2
    // make 61. Each shorter version is therefore a prefix of the longer one.
    std::vector<uint8_t> block;
    block.insert(block.end(), v.rawBlock, v.rawBlock + 20);
    PutBe32(block, v.leadValue);
    for (uint32_t c : v.coord)
        PutBe32(block, c);
    block.insert(block.end(), v.extBlock, v.extBlock + 11);
    PutBe32(block, v.extValue1);
    PutBe32(block, v.extValue2);
    block.push_back(v.extByte1);
    block.push_back(v.extByte2);
    block.resize(length, 0);   // cut to the version, or zero-filled beyond 61

    std::vector<uint8_t> out = block;
    // The length counts the block alone. With the version byte and the mark, 4 + 1 + 7 = 12 bytes
    // follow the block, the 12 that MinPictureSize adds.
    PutBe32(out, static_cast<uint32_t>(length));
    // Major 1 and minor 2 give 0x12; only the low four bits of each are kept.
    out.push_back(static_cast<uint8_t>((v.major & 0x0F) << 4 | (v.minor & 0x0F)));
    const char mark[] = "QVIMAGE";
    out.insert(out.end(), mark, mark + 7);
    return out;
}

size_t MinPictureSize(const TailValues *tail, const std::vector<uint8_t> *jpeg)
{
    return (jpeg != nullptr ? jpeg->size() : kTestJpegSize) +
           (tail != nullptr ? TailBlockLength(*tail) + 12 : 0);
}

std::vector<uint8_t> BuildPicture(size_t size, const TailValues *tail,
                                  const std::vector<uint8_t> *jpeg)
{
    const uint8_t *image = jpeg != nullptr ? jpeg->data() : kTestJpeg;
    size_t imageSize = jpeg != nullptr ? jpeg->size() : kTestJpegSize;
    std::vector<uint8_t> record;
    if (tail != nullptr)
        record = TailRecord(*tail);
    size_t base = imageSize + record.size();
    // A size below the minimum gives no padding, so the picture then comes out larger than asked.
    size_t padding = size > base ? size - base : 0;

    std::vector<uint8_t> out;
    out.reserve(base + padding);
    out.insert(out.end(), image, image + 2);   // SOI
    // Seeding from the size makes the padding repeatable: the same size gives the same bytes.
    uint32_t seed = static_cast<uint32_t>(size);
    size_t left = padding;
    while (left >= 4) {
        size_t seg = std::min<size_t>(left, 65537);
        // With 65539 bytes left, a full segment would leave 2, so it shrinks to 65533 and leaves
        // 6. Bytes therefore remain after the loop only when the whole padding was 1 to 3.
        if (left - seg > 0 && left - seg < 4)
            seg -= 4;   // leave a remainder that still makes a segment
        PutComment(out, seg, seed);
        left -= seg;
    }
    out.insert(out.end(), image + 2, image + imageSize);
    // Up to 3 bytes that make no segment lie between the JPEG and the record.
    out.insert(out.end(), left, 0x00);
    out.insert(out.end(), record.begin(), record.end());
    return out;
}

// Offsets: text at 1, color at 29, plate at 30, confidence at 45 (high byte first), extraByte at
// 47, reserved at 48, size at 61.
std::vector<uint8_t> LongHeader(const PlateHeader &h)
{
    std::vector<uint8_t> out;
    out.push_back(h.firstByte);
    PutPadded(out, h.headerText, 28);
    out.push_back(h.color);
    PutPadded(out, h.plate, 15);
    out.push_back(static_cast<uint8_t>(h.confidence >> 8));
    out.push_back(static_cast<uint8_t>(h.confidence));
    out.push_back(h.extraByte);
    out.insert(out.end(), h.reserved, h.reserved + 13);
    PutBe32(out, h.imageSize);
    return out;   // 65 bytes
}

std::vector<uint8_t> ShortHeader(uint32_t imageSize,
                                 const std::vector<uint8_t> &raw16, size_t length)
{
    std::vector<uint8_t> out;
    out.push_back(0);
    for (size_t i = 0; i < 16; ++i)
        out.push_back(i < raw16.size() ? raw16[i] : 0);
    PutBe32(out, imageSize);
    // A length below 21 cuts into the size field, which gives a truncated header.
    out.resize(length, 0);
    return out;
}

uint16_t PacketCountFor(size_t imageSize)
{
    if (imageSize == 0)
        return 1;
    // 1024 bytes give 2 packets and 1025 give 3: the started pieces plus the header.
    return static_cast<uint16_t>((imageSize - 1) / kPieceSize + 2);
}

std::vector<uint8_t> PiecePayload(const std::vector<uint8_t> &picture,
                                  uint16_t count, uint16_t index)
{
    if (index == 0 || index >= count)
        return {};
    size_t offset = static_cast<size_t>(index - 1) * kPieceSize;
    if (offset >= picture.size())
        return {};
    // The last piece takes all that is left, even beyond 1024 bytes. A 3000-byte picture sent with
    // count 3 has pieces of 1024 and 1976 bytes.
    size_t len = index + 1 == count ? picture.size() - offset
                                    : std::min(kPieceSize, picture.size() - offset);
    return std::vector<uint8_t>(picture.begin() + offset,
                                picture.begin() + offset + len);
}

std::optional<std::vector<uint16_t>> ParseMissingList(
    const std::vector<uint8_t> &payload)
{
    // An empty payload passes and gives an empty list, so SendPicture tests for the empty answer
    // first.
    if (payload.size() % 3 != 0)
        return std::nullopt;
    std::vector<uint16_t> out;
    for (size_t i = 0; i < payload.size(); i += 3) {
        if (payload[i + 2] != 0x01)
            return std::nullopt;
        // The entry 01 02 01 names piece 258.
        out.push_back(static_cast<uint16_t>(payload[i] << 8 | payload[i + 1]));
    }
    return out;
}

bool SendHeader(Camera &camera, uint32_t timeStamp, uint16_t count,
                const std::vector<uint8_t> &header)
{
    return camera.Send(kJ, header, timeStamp, count, 0);
}

bool SendPiece(Camera &camera, uint32_t timeStamp, uint16_t count,
               uint16_t index, const std::vector<uint8_t> &picture)
{
    return camera.Send(kJ, PiecePayload(picture, count, index), timeStamp,
                       count, index);
}

std::optional<Frame> WaitAnswer(Camera &camera, uint32_t timeStamp,
                                uint16_t index, int timeoutMs)
{
    return camera.WaitFor(
        [timeStamp, index](const Frame &f) {
            // Answers to other pieces and transfers are J frames too, so command, time stamp and
            // index must all match.
            return f.command == kJ && f.timeStamp == timeStamp &&
                   f.packetIndex == index;
        },
        timeoutMs);
}

TransferResult SendPicture(Camera &camera, uint32_t timeStamp,
                           const std::vector<uint8_t> &header,
                           const std::vector<uint8_t> &picture,
                           const TransferPlan &plan)
{
    TransferResult result;
    // Taken before the first send, so that collect skips frames from earlier transfers.
    const size_t before = camera.Received().size();
    const uint16_t count =
        plan.packetCount != 0 ? plan.packetCount : PacketCountFor(picture.size());
    auto collect = [&] {
        std::vector<Frame> all = camera.Received();
        for (size_t i = before; i < all.size(); ++i)
            if (all[i].command == kJ)
                result.replies.push_back(all[i]);
    };

    if (!SendHeader(camera, timeStamp, count, header))
        return result;
    auto headerAnswer = WaitAnswer(camera, timeStamp, 0, plan.timeoutMs);
    if (!headerAnswer) {
        collect();
        return result;
    }
    result.headerReply = headerAnswer->payload;
    // A count of 1 is a header alone; there is no last piece to wait on.
    if (count < 2) {
        collect();
        return result;
    }
    const uint16_t last = static_cast<uint16_t>(count - 1);

    std::vector<uint16_t> toSend;
    // With count 4 these are pieces 1 and 2; piece 3 is the last and goes out separately.
    for (uint16_t i = 1; i < last; ++i)
        toSend.push_back(i);
    for (int round = 0; round < plan.maxRounds; ++round) {
        const std::set<uint16_t> none;
        // Rounds beyond the plan's list lose nothing.
        const std::set<uint16_t> &lost =
            static_cast<size_t>(round) < plan.lost.size() ? plan.lost[round] : none;
        for (uint16_t i : toSend)
            if (lost.count(i) == 0 && !SendPiece(camera, timeStamp, count, i, picture))
                break;
        // Sent in every round, re-sends included, because the wait below is for the answer to this
        // index.
        if (!SendPiece(camera, timeStamp, count, last, picture))
            break;
        auto answer = WaitAnswer(camera, timeStamp, last, plan.timeoutMs);
        if (!answer)
            break;
        result.lastReplies.push_back(answer->payload);
        if (answer->payload.empty()) {
            result.completed = true;
            break;
        }
        auto missing = ParseMissingList(answer->payload);
        // Ends with completed still false, but the answer is already in lastReplies.
        if (!missing || !plan.answerMissing)
            break;
        toSend = *missing;
    }
    collect();
    return result;
}

}  // namespace camsim
