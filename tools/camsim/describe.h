// describe.h -- what a simulated camera makes of a frame the library sent
// it, as one readable line ("gate open", "LED: plate 京A12345", "voice: ...").
// Texts carried on the wire (GB2312) are shown as UTF-8.
#ifndef CAMSIM_DESCRIBE_H
#define CAMSIM_DESCRIBE_H

#include "camsim.h"

#include <stdint.h>

#include <string>
#include <vector>

namespace camsim {

// One line, without line end, for a frame received from the library.
std::string Describe(const Frame &frame);

// GB2312 bytes as UTF-8; bytes that do not convert are shown as "\xNN".
std::string Gb2312ToUtf8(const std::vector<uint8_t> &bytes);

}  // namespace camsim

#endif  // CAMSIM_DESCRIBE_H
