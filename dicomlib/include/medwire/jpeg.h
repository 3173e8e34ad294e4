// JPEG coding through the two codec libraries (libjjpeg8a.so for 8-bit
// streams, libjjpeg12a.so for 9 to 16 bits), loaded when medwire is loaded.
//
// A source (src, n) is memory and its length, or a file name and a byte offset
// into the file, as the last argument (fromFile) says.
#pragma once

#include <cstdint>

#include "medwire/dib.h"
#include "medwire/export.h"

// The header of a JPEG stream as GetJpgInfo fills it.
struct jpeg_info {
    int32_t marker;          // frame marker 0xC0..0xCF (0xC3 lossless)
    int32_t predictor;       // lossless predictor of the first scan
    int32_t pointTransform;  // lossless point transform of the first scan
    int32_t reserved;
    int32_t width;       // byte 16
    int32_t height;      // byte 20
    int32_t components;  // byte 24
    int32_t bits;        // byte 28: sample precision
};

// Flags of CompressJpg: bit 1 lossless, bit 2 planar input (bit 0 is ignored).
enum : int { kJpgLossless = 2, kJpgPlanar = 4 };

// Reads the stream's header (the 8-bit library is asked first).
MW_API bool GetJpgInfo(const void* src, uint32_t n, jpeg_info* info, bool fromFile);

// Decodes a stream into dst: width × height pixels, samples interleaved (colour
// as RGB), one byte each for 8-bit streams or one 16-bit word each above 8.
// bits 8 or 12 chooses the library, any other value lets the stream's precision
// choose. x: 0 accurate integer DCT, 1 floating point, 2 fast integer.
// dstBytes is the size of dst: an image that does not fit fails
// without writing anything.
MW_API bool DecompressJpgBuf(const void* src, uint32_t n, void* dst, int bits, int x, bool fromFile,
                             uint32_t dstBytes);

// Decodes a stream into a new movable memory block of samples laid out as
// DecompressJpgBuf's; null on failure. The caller frees it.
MW_API void* DecompressJpg(const void* src, uint32_t n, int bits, int x, bool fromFile);

// Decodes a JPEG file into a new packed bitmap (8-bit grey or 24-bit colour);
// streams above 8 bits are shifted down to their top 8 significant bits.
// a: shrink factor 1, 2, 4 or 8 while decoding; b: the DCT method as for x above.
MW_API void* DecompressJpgDib(const char* file, int a, int b);

// Encodes columns × rows pixels and appends the JPEG stream to the file (by
// name, created when missing; or at the current position of an open file
// descriptor). bits 8: 8-bit samples, baseline or lossless; otherwise 16-bit
// words, extended 12-bit or lossless. q 0 uses the quality of SetJpegQuality.
MW_API bool CompressJpg(const char* fileName, const void* pixels, int columns, int rows, int components, int bits,
                        int q, int flags);
MW_API bool CompressJpg(int fd, const void* pixels, int columns, int rows, int components, int bits, int q,
                        int flags);

// Encodes a packed bitmap (8-bit with colour table, or 24-bit) as baseline JPEG
// appended to the file. Null bits: the pixels follow the colour table.
// a: quality (0 for SetJpegQuality's); b: non-zero writes grey 8-bit bitmaps
// as one component.
MW_API bool CompressDibJpg(const char* file, const void* bits, const BITMAPINFO* info, int a, int b);

// Default quality of lossy coding (1 to 100), in both libraries.
MW_API bool SetJpegQuality(int q);
// Input smoothing (0 to 100) and restart interval in MCU rows, in both libraries.
MW_API bool SetJpegFactor(int a, int b);
