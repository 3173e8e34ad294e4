// Internals of the image object shared by its construction, the frame
// decoder and the re-encoders. The coders here work on bytes in memory so that
// the production path and the fuzz targets are one and the same code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "data/byte_order.h"
#include "medwire/dataset.h"
#include "medwire/dib.h"
#include "medwire/image.h"
#include "medwire/stream.h"
#include "platform/file.h"

namespace medwire {

// Little-endian words in byte buffers (the data room's byte-order helpers).
inline uint16_t Le16(const uint8_t* p) { return Load16(p); }
inline uint32_t Le32(const uint8_t* p) { return Load32(p); }
inline void PutLe32(uint8_t* p, uint32_t v) { StoreLittle32(p, v); }
using platform::WriteAll;

// A decimal from a file as a whole number, truncated and held to +-2^30 (a
// window or preset beyond that means nothing, and the cast would be undefined).
inline long ClampedLong(double v) {
    if (!(v > -1073741824.0)) return v != v ? 0 : -1073741824L;
    if (v > 1073741824.0) return 1073741824L;
    return static_cast<long>(v);
}

// Text of a value (up to its first NUL), with or without surrounding blanks.
std::string ValueText(const VR* vr);
std::string TrimmedText(const VR* vr);
// A binary 16-bit value; false when the element has fewer than 2 bytes.
bool ValueU16(const VR* vr, uint16_t* out);
// The frame list item of the data set's pixel data, or null.
DICOMObject* FrameList(DICOMObject* dataset);
// Time stamp and size of a file; false when it cannot be found.
bool FileStamp(const std::string& name, uint32_t* time, uint32_t* size);
// The data set as a Part 10 stream in `uid` (frames included), or null.
MemStream* SerializeDataSet(DICOMObject* dataset, const char* uid);

// RLE Lossless frames (header of 16 little-endian words, PackBits segments).
enum class RleStatus { kOk, kBadHeader, kShortSegment };
struct RleFrameLayout {
    uint32_t segments = 0;
};
// Decodes the frame of `size` bytes into `out` (`outSize` bytes, filled with
// zero where segments run short). `bytesPerSample` 1 or 2. Never reads past
// `size` bytes or writes past `outSize`.
RleStatus DecodeRleFrame(const uint8_t* frame, size_t size, uint8_t* out, size_t outSize, unsigned samples,
                         unsigned bytesPerSample, RleFrameLayout* layout);
// Appends the PackBits code of `count` bytes taken every `stride` bytes.
void EncodeRleRow(const uint8_t* first, size_t count, size_t stride, std::vector<uint8_t>& out);
// A whole frame: header and even-length segments, one per byte of each sample
// (high bytes first), rows never crossed by a run.
bool EncodeRleFrame(const uint8_t* data, unsigned columns, unsigned rows, unsigned bytesPerSample, unsigned samples,
                    bool planar, std::vector<uint8_t>& out);

// Joins the fragments of one encapsulated frame. `data` holds the frame
// record's `size` bytes from the first fragment's value on (later fragments
// with their item headers); `firstLength` is the length in the first
// fragment's item header. One fragment: its bytes as they are. False when the
// item headers do not add up to exactly `size` bytes.
bool JoinFragments(const uint8_t* data, size_t size, uint32_t firstLength, std::vector<uint8_t>& out);

// Lossy colour streams say by a JFIF or Adobe marker whether their components
// are YCbCr or RGB; without one the decoder assumes YCbCr. For a stream the
// data set calls RGB, inserts an Adobe marker that says RGB. False when the
// stream already says or is not a JPEG stream.
bool MarkStreamAsRGB(std::vector<uint8_t>& stream);

// Segmented lookup table data (discrete, linear and indirect segments of
// 16-bit words) decoded into out[start...], at most `limit` entries and never
// past `outSize` or 65536. `words`: discrete values are words, else bytes.
// Returns the entries written, or -1 for an unknown opcode, a value the data
// do not hold or an indirect segment that names no earlier segment.
int32_t DecodeSegmentedLut(const uint8_t* data, size_t length, bool words, uint16_t* out, uint32_t outSize,
                           uint32_t start, uint32_t limit);

// A packed bitmap checked against its block: header, colour table and rows
// all inside. header is null when the block is no such bitmap.
struct DibView {
    BITMAPINFOHEADER* header;
    RGBQUAD* colours;
    size_t colourCount;
    uint8_t* bits;   // bottom row first
    size_t stride;
};
DibView ViewDib(void* bitmap);

// The window presets file: `text` is its content; `value` gives the text of
// a tag's value in the data set (empty when absent). True with a width above 5.
struct PresetAnswer {
    int center = 0, width = 0;
    bool invert = false;
};
bool EvaluatePresets(const std::string& text, DICOMObject* dataset, PresetAnswer& answer);


// Convolution of 8-bit rows (top row first): out = clamp(sum × factor, lo,
// hi); neighbours outside the picture are left out. False when the kernel is
// missing or not odd-sized, or input and output are the same rows.
bool Convolve(const uint8_t* const* in, uint8_t* const* out, int width, int height, int lo, int hi,
              const TIntensityFilter& filter);

}  // namespace medwire
