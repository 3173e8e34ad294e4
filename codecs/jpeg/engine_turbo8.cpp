// libjpeg-turbo: SIMD-accelerated 8-bit DCT coding.
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "backend.h"

namespace jjpeg::turbo8 {
#include <jpeglib.h>
#include <jerror.h>
#define JJPEG_LOSSLESS 0
#include "engine.inc"
}  // namespace jjpeg::turbo8
