// The IJG library built for 12-bit samples, with lossless coding.
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "backend.h"

namespace jjpeg::ijg12 {
// The library was built with lossless support, which adds a method to the
// memory manager; declare it so that our view of the structures matches.
#define NEED_DARRAY
extern "C" {
#include "gdcmjpeg/12/jpeglib.h"
#include "gdcmjpeg/12/jerror.h"
}
#define JJPEG_LOSSLESS 1
#include "engine.inc"
}  // namespace jjpeg::ijg12
