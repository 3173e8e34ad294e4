// The entry points of libjjpeg8a.so (JJPEG_WORD_SAMPLES 0: samples are bytes,
// streams of up to 8 bits) and libjjpeg12a.so (JJPEG_WORD_SAMPLES 1: samples
// are 16-bit words, streams of any precision). Both pick the engine by the
// stream's frame header: libjpeg-turbo for 8-bit DCT, the IJG builds for
// 12-bit DCT and for lossless coding of 2 to 16 bits.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "backend.h"
#include "entropy_writer.h"
#include "codecs/jpeg_entries.h"
#include "jpeg_header.h"
#include "medwire/dib.h"
#include "platform/global_memory.h"

#ifndef JJPEG_WORD_SAMPLES
#error JJPEG_WORD_SAMPLES must be 0 or 1
#endif

// Exported C entry points for decoding and encoding JPEG streams. Decoding runs through Prepare,
// which reads the frame header and picks an engine by precision and coding process. The engine
// gets a DecodeTarget whose prepare callback takes the frame's width, height and components and
// decides where the rows go: IntoCallerBuffer uses the caller's memory, and IntoNewBlock allocates
// raw samples or a bottom-up bitmap. Encoding checks the request and routes it to lossless coding
// with selection value 1, the grey extended-DCT writer, the IJG 12-bit engine or libjpeg-turbo.
// Every Encode call reads the process-wide quality, smoothing and restart settings.
#define JJPEG_ENTRY extern "C" __attribute__((visibility("default")))

namespace jjpeg {
namespace {

// Bytes per decoded sample. For example, a 100-pixel RGB row takes 600 bytes in the word build and
// 300 in the byte build.
constexpr int kOutBytes = JJPEG_WORD_SAMPLES ? 2 : 1;
// Larger frames are refused: they would not fit the memory of the machines the
// toolkit serves, and corrupt headers must not make us try.
constexpr uint64_t kMaxSamples = uint64_t{1} << 28;
// Upper limit on the memory IntoNewBlock allocates for decoded pixels, checked before allocation.
constexpr uint64_t kMaxDecodedBytes = uint64_t{1} << 30;

// Quality used when Encode is given quality 0. All three settings are shared by every caller in
// the process, and they are atomic so the setters and encoders in different threads do not race.
std::atomic<int> g_quality{90};
std::atomic<int> g_smoothing{0};
std::atomic<int> g_restartRows{0};

using DecodeFn = bool (*)(ByteSource&, DecodeTarget&);

// Returns null to refuse a stream. The byte build refuses anything above 8 bits. Lossless streams
// go to ijg8 for 2 to 8 bits, ijg12 for 9 to 12 and ijg16 for 13 to 16, so 14 bits goes to ijg16.
// DCT streams are accepted only at exactly 8 or 12 bits, so a 10-bit DCT frame gets null.
DecodeFn EngineFor(const FrameHeader& header) {
    // Hierarchical coding is not supported; arithmetic coding is refused because
    // its decoders make up pixels silently when the data run short.
    if (header.Hierarchical() || header.Arithmetic() || header.components > 4 || header.Samples() > kMaxSamples)
        return nullptr;
    if (!JJPEG_WORD_SAMPLES && header.precision > 8) return nullptr;
    if (header.Lossless()) {
        if (header.precision <= 8) return ijg8::Decode;
        return header.precision <= 12 ? ijg12::Decode : ijg16::Decode;
    }
    if (header.precision == 8) return turbo8::Decode;
    if (header.precision == 12) return ijg12::Decode;
    return nullptr;
}

// Opens the source, reads and checks the header, and rewinds for decoding.
DecodeFn Prepare(ByteSource& bytes, const void* src, uint32_t n, int32_t fromFile, FrameHeader& header) {
    // Reading the header consumes bytes, so the source has to be rewound before the engine can
    // read the stream from its start.
    if (!bytes.Open(src, n, fromFile != 0) || !ReadFrameHeader(bytes, header)) return nullptr;
    DecodeFn engine = EngineFor(header);
    if (engine == nullptr || !PlausibleLength(header, bytes.Length()) || !bytes.Rewind()) return nullptr;
    return engine;
}

struct CallerBuffer {
    uint8_t* data;
    uint64_t capacity;
};

// Rows are packed top-down with no padding, at stride rowBytes. The arithmetic is 64-bit so large
// frames cannot wrap. A 512×512 grey frame in the word build needs 524288 bytes, and anything
// smaller than that is refused.
bool IntoCallerBuffer(DecodeTarget& target, int width, int height, int components) {
    auto* buffer = static_cast<CallerBuffer*>(target.context);
    const uint64_t rowBytes = static_cast<uint64_t>(width) * static_cast<uint64_t>(components) * kOutBytes;
    if (rowBytes * static_cast<uint64_t>(height) > buffer->capacity) return false;
    target.components = components;
    target.first = buffer->data;
    target.stride = static_cast<ptrdiff_t>(rowBytes);
    return true;
}

struct NewBlock {
    void* block = nullptr;
    bool dib = false;
    int width = 0, height = 0;
};

// Width and height are recorded before any check so that DecompressJpeg can report them. On
// success the caller owns the block. If this callback or the decode fails, DecompressJpeg frees
// it.
bool IntoNewBlock(DecodeTarget& target, int width, int height, int components) {
    auto* out = static_cast<NewBlock*>(target.context);
    target.components = components;
    out->width = width;
    out->height = height;
    if (out->dib) {
        if (components != 1 && components != 3) return false;
        const int bits = components * 8;
        const uint64_t rowBytes = DibRowBytes(width, bits);
        // A grey bitmap carries a 256-entry palette of 1024 bytes holding ramp i → (i,i,i). RGB
        // bitmaps have no palette.
        const uint64_t table = components == 1 ? 256 * sizeof(RGBQUAD) : 0;
        const uint64_t pixels = rowBytes * static_cast<uint64_t>(height);
        if (pixels > kMaxDecodedBytes) return false;
        out->block = platform::GlobalAlloc(sizeof(BITMAPINFOHEADER) + table + pixels, true);
        if (out->block == nullptr) return false;
        auto* header = static_cast<BITMAPINFOHEADER*>(out->block);
        header->biSize = sizeof(BITMAPINFOHEADER);
        header->biWidth = width;
        header->biHeight = height;
        header->biPlanes = 1;
        header->biBitCount = static_cast<uint16_t>(bits);
        header->biSizeImage = static_cast<uint32_t>(pixels);
        header->biClrUsed = components == 1 ? 256 : 0;
        auto* colors = reinterpret_cast<RGBQUAD*>(header + 1);
        for (int i = 0; i < (components == 1 ? 256 : 0); ++i)
            colors[i] = RGBQUAD{static_cast<uint8_t>(i), static_cast<uint8_t>(i), static_cast<uint8_t>(i), 0};
        uint8_t* bitsStart = reinterpret_cast<uint8_t*>(header + 1) + table;
        // Bitmaps store the bottom row first.
        target.first = bitsStart + static_cast<ptrdiff_t>(rowBytes) * (height - 1);
        // The first output row is placed at the last stored row and the stride is negative, so
        // rows written top to bottom fill the bitmap bottom-up. With bgr set, samples come out in
        // bitmap channel order.
        target.stride = -static_cast<ptrdiff_t>(rowBytes);
        target.bgr = true;
        return true;
    }
    // Without a bitmap the block holds packed top-down rows of kOutBytes-wide samples.
    const uint64_t rowBytes = static_cast<uint64_t>(width) * static_cast<uint64_t>(components) * kOutBytes;
    const uint64_t bytes = rowBytes * static_cast<uint64_t>(height);
    if (bytes > kMaxDecodedBytes) return false;
    out->block = platform::GlobalAlloc(bytes);
    if (out->block == nullptr) return false;
    target.first = static_cast<uint8_t*>(out->block);
    target.stride = static_cast<ptrdiff_t>(rowBytes);
    return true;
}

// Loops because write may accept only part of the data. It retries after EINTR and treats a
// zero-byte write as failure, so the loop cannot spin forever.
bool WriteAll(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        const ssize_t done = ::write(fd, data, size);
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) return false;
        data += done;
        size -= static_cast<size_t>(done);
    }
    return true;
}

// Frees the encoded bytes on every exit from the compress functions, including when bad_alloc is
// thrown.
struct StreamOwner {
    EncodedStream stream;
    ~StreamOwner() { std::free(stream.data); }
};

// Interleaves planar input and converts samples to the engine's type.
template <typename Out, typename In>
std::vector<Out> Interleave(const In* in, size_t pixels, int components, bool planar, int clampTo) {
    // Output index is p*components+c, and planar input index is c*pixels+p. With 2 RGB pixels,
    // planar [R0,R1,G0,G1,B0,B1] becomes [R0,G0,B0,R1,G1,B1]. Values above clampTo are cut to it,
    // so 5000 with a clamp of 4095 becomes 4095.
    std::vector<Out> out(pixels * static_cast<size_t>(components));
    for (size_t p = 0; p < pixels; ++p)
        for (int c = 0; c < components; ++c) {
            const In v = planar ? in[static_cast<size_t>(c) * pixels + p] : in[p * static_cast<size_t>(components) + c];
            out[p * static_cast<size_t>(components) + c] = static_cast<Out>(std::min<int>(v, clampTo));
        }
    return out;
}

bool Encode(const void* pixels, int32_t columns, int32_t rows, int32_t components, int32_t quality, int32_t flags,
            EncodedStream& out) {
    // The 65535 limits match the 16-bit size fields of the frame header. Quality 0 means the value
    // from SetJpegQuality.
    if (pixels == nullptr || columns < 1 || rows < 1 || columns > 65535 || rows > 65535 ||
        (components != 1 && components != 3) || quality < 0 || quality > 100)
        return false;
    EncodeRequest request;
    request.width = columns;
    request.height = rows;
    request.components = components;
    request.quality = quality != 0 ? quality : g_quality.load();
    request.smoothing = g_smoothing.load();
    request.restartRows = g_restartRows.load();
    request.samples = pixels;
    const bool lossless = (flags & kJpegLossless) != 0;
    // The planar flag is ignored for one component, where both layouts are the same.
    const bool planar = (flags & kJpegPlanar) != 0 && components > 1;
    const size_t count = static_cast<size_t>(columns) * static_cast<size_t>(rows);
#if JJPEG_WORD_SAMPLES
    const auto* words = static_cast<const uint16_t*>(pixels);
    if (lossless) {
        // Every bit kept: 12-bit precision when the values fit, else 16.
        request.precision = *std::max_element(words, words + count * static_cast<size_t>(components)) > 4095 ? 16 : 12;
        return EncodeLosslessSV1(request, planar, out);
    }
    // Lossy 12-bit coding holds 0..4095; larger values are clipped.
    request.precision = 12;
    // Grey images go to the dedicated writer only when smoothing and restart intervals are both
    // unset. Any other case goes to the IJG engine with samples clipped to 4095.
    if (components == 1 && request.smoothing == 0 && request.restartRows == 0)
        return EncodeExtendedGrey(request, out);
    std::vector<int16_t> samples = Interleave<int16_t>(words, count, components, planar, 4095);
    request.samples = samples.data();
    return ijg12::Encode(request, out);
#else
    request.precision = 8;
    if (lossless) return EncodeLosslessSV1(request, planar, out);
    std::vector<uint8_t> samples;
    // Interleaved bytes are passed through unchanged and only planar input is copied. The vector
    // stays alive until turbo8::Encode returns because request.samples points into it.
    if (planar) samples = Interleave<uint8_t>(static_cast<const uint8_t*>(pixels), count, components, true, 255);
    if (planar) request.samples = samples.data();
    return turbo8::Encode(request, out);
#endif
}

}  // namespace
}  // namespace jjpeg

using namespace jjpeg;

JJPEG_ENTRY int32_t GetJpegInfo(const void* src, uint32_t n, void* info, int32_t fromFile) {
    // Only the header is read, with no engine check, so this also describes streams that decoding
    // would refuse. The caller's info must hold a whole JpegStreamInfo.
    if (info == nullptr) return 0;
    ByteSource bytes;
    FrameHeader header;
    if (!bytes.Open(src, n, fromFile != 0) || !ReadFrameHeader(bytes, header)) return 0;
    JpegStreamInfo out{};
    out.marker = header.marker;
    out.predictor = header.predictor;
    out.pointTransform = header.pointTransform;
    out.width = header.width;
    out.height = header.height;
    out.components = header.components;
    out.bits = header.precision;
    std::memcpy(info, &out, sizeof out);
    return 1;
}

JJPEG_ENTRY int32_t DecompressJpegBuf(const void* src, uint32_t n, void* dst, int32_t dctMethod, int32_t fromFile,
                                      uint32_t dstBytes) {
    // dctMethod, from 0 to 2, is passed unchanged to the engine.
    if (dst == nullptr || dctMethod < 0 || dctMethod > 2) return 0;
    ByteSource bytes;
    FrameHeader header;
    DecodeFn engine = Prepare(bytes, src, n, fromFile, header);
    if (engine == nullptr) return 0;
    // IntoCallerBuffer checks dstBytes against the decoded size and fails the decode if it is too
    // small.
    CallerBuffer buffer{static_cast<uint8_t*>(dst), dstBytes};
    DecodeTarget target;
    target.bytesPerSample = kOutBytes;
    target.dctMethod = dctMethod;
    target.prepare = IntoCallerBuffer;
    target.context = &buffer;
    return engine(bytes, target) ? 1 : 0;
}

JJPEG_ENTRY void* DecompressJpeg(const void* src, uint32_t n, int32_t scaleDenom, int32_t dib, int32_t* size,
                                 int32_t dctMethod, int32_t fromFile) {
    // A non-positive denominator means no scaling. Any other value must be 1, 2, 4 or 8.
    if (scaleDenom <= 0) scaleDenom = 1;
    if (scaleDenom != 1 && scaleDenom != 2 && scaleDenom != 4 && scaleDenom != 8) return nullptr;
    if (dib != 0 && JJPEG_WORD_SAMPLES) return nullptr;  // bitmaps hold bytes
    if (dctMethod < 0 || dctMethod > 2) return nullptr;
    ByteSource bytes;
    FrameHeader header;
    DecodeFn engine = Prepare(bytes, src, n, fromFile, header);
    if (engine == nullptr) return nullptr;
    NewBlock out;
    out.dib = dib != 0;
    DecodeTarget target;
    target.bytesPerSample = kOutBytes;
    target.dctMethod = dctMethod;
    target.scaleDenom = scaleDenom;
    target.prepare = IntoNewBlock;
    target.context = &out;
    // A failed decode releases whatever IntoNewBlock allocated before the failure.
    if (!engine(bytes, target)) {
        platform::GlobalFree(out.block);
        return nullptr;
    }
    // size receives two ints, width then height, as the engine gave them to the prepare callback.
    if (size != nullptr) {
        size[0] = out.width;
        size[1] = out.height;
    }
    return out.block;
}

// Writes to a descriptor that is already open and leaves it open. Allocation failures during
// encoding return 0.
JJPEG_ENTRY int32_t CompressBufJpeg1(int fd, const void* pixels, int32_t columns, int32_t rows, int32_t components,
                                     int32_t quality, int32_t flags) {
    if (fd < 0) return 0;
    try {
        StreamOwner owner;
        if (!Encode(pixels, columns, rows, components, quality, flags, owner.stream)) return 0;
        return WriteAll(fd, owner.stream.data, owner.stream.size) ? 1 : 0;
    } catch (const std::bad_alloc&) {
        return 0;
    }
}

JJPEG_ENTRY int32_t CompressBufJpeg(const char* file, const void* pixels, int32_t columns, int32_t rows,
                                    int32_t components, int32_t quality, int32_t flags) {
    if (file == nullptr || file[0] == '\0') return 0;
    try {
        // Encoded first, so that a refused image leaves no file behind.
        StreamOwner owner;
        if (!Encode(pixels, columns, rows, components, quality, flags, owner.stream)) return 0;
        // O_APPEND adds the stream after any bytes already in the file. A close failure also makes
        // the call return 0.
        const int fd = ::open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd < 0) return 0;
        const bool written = WriteAll(fd, owner.stream.data, owner.stream.size);
        return (::close(fd) == 0 && written) ? 1 : 0;
    } catch (const std::bad_alloc&) {
        return 0;
    }
}

JJPEG_ENTRY int32_t SetJpegQuality(int32_t quality) {
    // 0 cannot be stored here, because in Encode 0 means "use this setting".
    if (quality < 1 || quality > 100) return 0;
    g_quality = quality;
    return 1;
}

JJPEG_ENTRY int32_t SetJpegFactor(int32_t smoothing, int32_t restartRows) {
    // Both values apply only to encodes that start after this call.
    if (smoothing < 0 || smoothing > 100 || restartRows < 0 || restartRows > 65535) return 0;
    g_smoothing = smoothing;
    g_restartRows = restartRows;
    return 1;
}

#if !JJPEG_WORD_SAMPLES
// Converts an uncompressed 8- or 24-bit bitmap to top-down RGB or grey samples, then writes them
// with CompressBufJpeg as a lossy, interleaved image.
JJPEG_ENTRY int32_t CompressDibJpeg(const char* file, const void* bits, const BITMAPINFO* info, int32_t quality,
                                    int32_t greyAsOne) {
    if (file == nullptr || file[0] == '\0' || info == nullptr) return 0;
    const BITMAPINFOHEADER& header = info->bmiHeader;
    const int32_t width = header.biWidth;
    const int32_t height = header.biHeight < 0 ? -header.biHeight : header.biHeight;
    if (header.biSize < sizeof(BITMAPINFOHEADER) || header.biCompression != 0 || width < 1 || width > 65535 ||
        height < 1 || height > 65535 || (header.biBitCount != 8 && header.biBitCount != 24))
        return 0;
    const size_t tableEntries = DibColorCount(header);
    // An 8-bit bitmap can index at most 256 palette entries, so a larger stated table is refused.
    if (header.biBitCount == 8 && tableEntries > 256) return 0;
    const auto* table = reinterpret_cast<const RGBQUAD*>(reinterpret_cast<const uint8_t*>(info) + header.biSize);
    const auto* pixels = static_cast<const uint8_t*>(bits);
    // With no separate bits pointer, the pixels are taken to follow the colour table in the same
    // block.
    if (pixels == nullptr) pixels = reinterpret_cast<const uint8_t*>(table + tableEntries);
    try {
        // The palette is zero-filled, so indices past the bitmap's table read as black.
        RGBQUAD palette[256] = {};
        bool grey = true;
        for (size_t i = 0; i < tableEntries && header.biBitCount == 8; ++i) {
            palette[i] = table[i];
            grey = grey && table[i].rgbRed == table[i].rgbGreen && table[i].rgbGreen == table[i].rgbBlue;
        }
        // One component is used only when every palette entry has equal red, green and blue and
        // the caller asked for grey. Otherwise palette colours are expanded to RGB.
        const int components = (header.biBitCount == 8 && grey && greyAsOne != 0) ? 1 : 3;
        const size_t rowBytes = DibRowBytes(width, header.biBitCount);
        std::vector<uint8_t> samples(static_cast<size_t>(width) * static_cast<size_t>(height) *
                                     static_cast<size_t>(components));
        uint8_t* out = samples.data();
        for (int32_t y = 0; y < height; ++y) {
            // Bottom-up unless the height is negative.
            const int32_t stored = header.biHeight < 0 ? y : height - 1 - y;
            const uint8_t* row = pixels + static_cast<size_t>(stored) * rowBytes;
            for (int32_t x = 0; x < width; ++x) {
                // 24-bit rows hold blue, green, red, which are reversed to the RGB order the
                // encoder takes.
                if (header.biBitCount == 24) {
                    *out++ = row[3 * x + 2];
                    *out++ = row[3 * x + 1];
                    *out++ = row[3 * x];
                } else if (components == 1) {
                    *out++ = palette[row[x]].rgbRed;
                } else {
                    const RGBQUAD& c = palette[row[x]];
                    *out++ = c.rgbRed;
                    *out++ = c.rgbGreen;
                    *out++ = c.rgbBlue;
                }
            }
        }
        // Flags 0 selects lossy interleaved coding. Quality 0 falls back to the SetJpegQuality
        // value.
        return CompressBufJpeg(file, samples.data(), width, height, components, quality, 0);
    } catch (const std::bad_alloc&) {
        return 0;
    }
}
#endif
