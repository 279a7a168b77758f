// whitelist.h -- the camera's side of a white-list transfer (code 151).
//
// A WhiteListReceiver takes the library's header frame (size and MD5 digest)
// and data frames from a camsim::Camera, answers each frame with a chosen
// status pair (0,0 unless set), reassembles the file and checks its size and
// digest against the header.  The digest is computed here with an MD5 of the
// simulator's own, so that the check does not lean on the library.
//
// Used step by step (NextFrame, Ack) when a test looks at the library
// between frames, or with Run for a whole transfer.
#ifndef CAMSIM_WHITELIST_H
#define CAMSIM_WHITELIST_H

#include "camsim.h"

#include <stdint.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace camsim {

// RFC 1321 digest of bytes (the simulator's own implementation).
std::vector<uint8_t> Md5(const std::vector<uint8_t> &bytes);
std::string Md5Hex(const std::vector<uint8_t> &bytes);

class WhiteListReceiver {
public:
    explicit WhiteListReceiver(Camera &camera) : camera_(camera) {}

    // Status pair answered to the frame of this index (default 0, 0).
    void SetStatus(uint16_t index, uint16_t status, uint8_t subStatus);

    // Waits for the next code-151 frame and takes it in: the header (index
    // 0) gives size, digest and count; a data frame appends its bytes.
    // Anything that breaks the transfer's rules is noted in Problems().
    std::optional<Frame> NextFrame(int timeoutMs = 3000);

    // Answers frame with the status pair chosen for its index (or the given
    // pair): a code-151 frame with the same count and index, payload
    // status (2 bytes, big-endian) and sub-status (1 byte).
    bool Ack(const Frame &frame);
    bool Ack(const Frame &frame, uint16_t status, uint8_t subStatus);

    // A camera F frame (empty payload).
    bool SendF();

    // Takes frames and answers each until the last frame has been answered,
    // or a pair other than 0,0 has been answered.  True when that happened
    // within timeoutMs.
    bool Run(int timeoutMs = 10000);

    bool HaveHeader() const { return haveHeader_; }
    uint32_t HeaderSize() const { return headerSize_; }
    const std::vector<uint8_t> &HeaderDigest() const { return headerDigest_; }
    uint16_t PacketCount() const { return packetCount_; }
    const std::vector<uint8_t> &Data() const { return data_; }
    // Data bytes of each data frame, in arrival order.
    const std::vector<size_t> &FrameSizes() const { return frameSizes_; }
    // Every frame taken, header included.
    const std::vector<Frame> &Frames() const { return frames_; }
    // All data frames are in, and size and digest agree with the header.
    bool Complete() const;
    const std::vector<std::string> &Problems() const { return problems_; }

private:
    std::pair<uint16_t, uint8_t> StatusFor(uint16_t index) const;

    Camera &camera_;
    std::map<uint16_t, std::pair<uint16_t, uint8_t>> statuses_;
    bool haveHeader_ = false;
    uint32_t headerSize_ = 0;
    std::vector<uint8_t> headerDigest_;
    uint16_t packetCount_ = 0;
    uint16_t nextIndex_ = 0;
    std::vector<uint8_t> data_;
    std::vector<size_t> frameSizes_;
    std::vector<Frame> frames_;
    std::vector<std::string> problems_;
};

}  // namespace camsim

#endif  // CAMSIM_WHITELIST_H
