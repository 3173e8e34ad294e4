// Internals of the JPEG wrappers.
#pragma once

#include "codecs/jpeg_entries.h"

namespace medwire {

// For a codec library without "CompressBufJpeg1": compresses into a temporary
// file (prefix "Jpg") by name and appends it to `fd` in 8192-byte pieces.
bool AppendThroughTempFile(CompressBufJpegEntry compress, int fd, const void* pixels, int columns, int rows,
                           int components, int q, int flags);

}  // namespace medwire
