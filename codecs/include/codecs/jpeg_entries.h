// The entry points of the JPEG codec libraries (libjjpeg8a.so for up to 8 bits,
// libjjpeg12a.so for 9 to 16 bits) as medwire looks them up by name.
// This header is the whole contract; nothing else of the libraries is visible.
//
// A source (src, n) is memory and its length, or a file name and a byte offset
// into the file, as `fromFile` says. Every entry returns 0 (or null) on failure,
// corrupt or truncated data included.
#pragma once

#include <stdint.h>

struct BITMAPINFO;

// What GetJpegInfo fills: 32-bit values at fixed byte offsets.
struct JpegStreamInfo {
    int32_t marker;          //  0: the frame marker, 0xC0 to 0xCF (0xC3 lossless, ...)
    int32_t predictor;       //  4: lossless predictor of the first scan (0 for DCT)
    int32_t pointTransform;  //  8: lossless point transform of the first scan
    int32_t reserved;        // 12
    int32_t width;           // 16
    int32_t height;          // 20
    int32_t components;      // 24
    int32_t bits;            // 28: sample precision
};

// Compression flags (bit 0 is the caller's and is not passed on).
enum : int32_t { kJpegLossless = 2, kJpegPlanar = 4 };

extern "C" {
// Reads the stream's header into `info` (a JpegStreamInfo, at least 32 bytes).
typedef int32_t (*GetJpegInfoEntry)(const void* src, uint32_t n, void* info, int32_t fromFile);

// Decodes the whole image into dst: width × height pixels, samples interleaved,
// one byte each (8-bit library) or one 16-bit word each (12-bit library);
// colour streams come out as RGB. Fails, writing nothing, when the image
// needs more than dstBytes. dctMethod (DCT streams): 0 accurate integer,
// 1 floating point, 2 fast integer with plain upsampling.
typedef int32_t (*DecompressJpegBufEntry)(const void* src, uint32_t n, void* dst, int32_t dctMethod,
                                          int32_t fromFile, uint32_t dstBytes);

// Decodes into a new movable memory block (platform::GlobalAlloc) that the
// caller frees. scaleDenom 1, 2, 4 or 8 shrinks DCT images while decoding.
// dib != 0 (8-bit library only): a packed bitmap (8-bit grey or 24-bit);
// otherwise the samples as DecompressJpegBuf lays them out, and `size`, when
// not null, receives the width and the height.
typedef void* (*DecompressJpegEntry)(const void* src, uint32_t n, int32_t scaleDenom, int32_t dib,
                                     int32_t* size, int32_t dctMethod, int32_t fromFile);

// Encodes columns × rows pixels of `components` samples (1 or 3; bytes for the
// 8-bit library, 16-bit words for the 12-bit one; interleaved, or planes with
// kJpegPlanar) and appends the stream to the named file (created when missing).
// quality 0 uses SetJpegQuality's value. Lossy: baseline (8-bit) or extended
// 12-bit, colour as YCbCr without subsampling. kJpegLossless: lossless,
// first-order prediction (selection value 1), colour as RGB; the 12-bit
// library chooses precision 12, or 16 when a sample exceeds 4095.
typedef int32_t (*CompressBufJpegEntry)(const char* file, const void* pixels, int32_t columns, int32_t rows,
                                        int32_t components, int32_t quality, int32_t flags);
// The same, written at the current position of an open file descriptor.
typedef int32_t (*CompressBufJpeg1Entry)(int fd, const void* pixels, int32_t columns, int32_t rows,
                                         int32_t components, int32_t quality, int32_t flags);

// Encodes a packed bitmap (8-bit with colour table, or 24-bit) as baseline JPEG
// appended to the named file. Null bits: the pixels follow the colour table.
// greyAsOne != 0 writes an 8-bit bitmap with a grey table as one component.
typedef int32_t (*CompressDibJpegEntry)(const char* file, const void* bits, const BITMAPINFO* info,
                                        int32_t quality, int32_t greyAsOne);

// Default quality of lossy compression, 1 to 100.
typedef int32_t (*SetJpegQualityEntry)(int32_t quality);
// Input smoothing (0 to 100) and restart interval in MCU rows (0 to 65535).
typedef int32_t (*SetJpegFactorEntry)(int32_t smoothing, int32_t restartRows);
}
