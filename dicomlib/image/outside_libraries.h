// The outside libraries medwire loads by name: the two JPEG codec libraries
// and the optional zoom library, with the entries looked up in them.
#pragma once

#include "codecs/jpeg_entries.h"
#include "codecs/zoom_entries.h"
#include "platform/module.h"

namespace medwire {

struct JpegCodecLibrary {
    const char* name;  // as loaded: lib<name>.so
    platform::LoadedLibrary library{};
    GetJpegInfoEntry getInfo = nullptr;
    DecompressJpegEntry decompress = nullptr;
    CompressDibJpegEntry compressDib = nullptr;  // 8-bit library only
    CompressBufJpegEntry compressBuf = nullptr;
    CompressBufJpeg1Entry compressBuf1 = nullptr;
    DecompressJpegBufEntry decompressBuf = nullptr;
};

struct ZoomLibrary {
    const char* name;
    platform::LoadedLibrary library{};
    ZoomBufEntry zoomBuf = nullptr;
    ZoomDibEntry zoomDib = nullptr;
    ZoomDib0Entry zoomDib0 = nullptr;
};

JpegCodecLibrary& JpegCodec8();
JpegCodecLibrary& JpegCodec12();
ZoomLibrary& Zoom();

// Start-up: the zoom library when present (its absence is no error), then the
// two codec libraries; a codec library that does not load is reported through
// ShowMessage and the call returns false. Both run when medwire is loaded.
void LoadZoomLibrary();
bool LoadJpegLibraries();
// Close-down, in this order.
void FreeZoomLibrary();
void FreeJpegLibraries();

}  // namespace medwire
