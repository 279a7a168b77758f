// testjpeg.h -- a real, small JPEG picture (16 x 16 pixels, plain blue) for
// the simulated camera's plate pictures.  Made with ImageMagick:
//   convert -size 16x16 xc:blue -quality 75 -strip x.jpg
#ifndef CAMSIM_TESTJPEG_H
#define CAMSIM_TESTJPEG_H

#include <stddef.h>
#include <stdint.h>

namespace camsim {

extern const uint8_t kTestJpeg[];
extern const size_t kTestJpegSize;

}  // namespace camsim

#endif  // CAMSIM_TESTJPEG_H
