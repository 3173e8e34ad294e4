// The JPEG wrappers: each picks the codec library by sample precision and
// calls its entry; a missing entry makes the wrapper fail.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "image/image_internal.h"
#include "image/jpeg_codec.h"
#include "image/outside_libraries.h"
#include "medwire/jpeg.h"
#include "platform/global_memory.h"

// getInfo entries receive a jpeg_info; the build stops if its field offsets or its size drift from
// JpegStreamInfo.
static_assert(offsetof(jpeg_info, width) == 16 && offsetof(jpeg_info, height) == 20 &&
              offsetof(jpeg_info, components) == 24 && offsetof(jpeg_info, bits) == 28);
static_assert(sizeof(jpeg_info) == sizeof(JpegStreamInfo));

namespace medwire {

namespace {

// 8 bits or fewer go to the 8-bit library; every other precision, 16 included, goes to the 12-bit
// one.
JpegCodecLibrary& CodecFor(int bits) { return bits <= 8 ? JpegCodec8() : JpegCodec12(); }

// Turns 16-bit samples (1 or 3 per pixel) into an 8-bit grey or 24-bit packed
// bitmap, keeping the top 8 significant bits of the largest sample.
void* WordsToBitmap(const uint16_t* samples, int width, int height, int components) {
    // Returns nullptr for any component count but 1 or 3, and when the bitmap cannot be created.
    if (components != 1 && components != 3) return nullptr;
    const size_t count = static_cast<size_t>(width) * static_cast<size_t>(height) * static_cast<size_t>(components);
    uint16_t largest = 0;
    for (size_t i = 0; i < count; ++i)
        if (samples[i] > largest) largest = samples[i];
    // length is the bit length of the largest sample and shift keeps its top 8 bits. Largest 4095
    // gives length 12 and shift 4, so 4095 maps to 255; largest 200 gives shift 0, as do all-zero
    // samples.
    int length = 0;
    while (length < 16 && (largest >> length) != 0) ++length;
    const int shift = length > 8 ? length - 8 : 0;
    const int bitCount = components * 8;
    const size_t rowBytes = DibRowBytes(width, bitCount);
    const size_t table = components == 1 ? 256 * sizeof(RGBQUAD) : 0;
    void* block = CreateDib(width, height, bitCount, components == 1 ? 256 : 0);
    if (block == nullptr) return nullptr;
    auto* header = static_cast<BITMAPINFOHEADER*>(platform::GlobalLock(block));
    // Zeroes every pixel row including its padding. The rows start after the 256-entry grey table
    // for one component, or right after the header for three.
    std::memset(reinterpret_cast<uint8_t*>(header + 1) + table, 0, rowBytes * static_cast<size_t>(height));
    auto* colors = reinterpret_cast<RGBQUAD*>(header + 1);
    // One component gets an identity ramp, so byte i shows as grey i.
    for (int i = 0; i < (components == 1 ? 256 : 0); ++i)
        colors[i] = RGBQUAD{static_cast<uint8_t>(i), static_cast<uint8_t>(i), static_cast<uint8_t>(i), 0};
    uint8_t* bits = reinterpret_cast<uint8_t*>(header + 1) + table;
    for (int y = 0; y < height; ++y) {
        const uint16_t* in = samples + static_cast<size_t>(y) * static_cast<size_t>(width) * components;
        uint8_t* out = bits + static_cast<size_t>(height - 1 - y) * rowBytes;  // bottom row first
        for (int x = 0; x < width; ++x) {
            if (components == 1) {
                out[x] = static_cast<uint8_t>(in[x] >> shift);
            } else {
                // Samples arrive as R, G, B and are written in reverse, as packed bitmap pixels
                // store blue first.
                out[3 * x] = static_cast<uint8_t>(in[3 * x + 2] >> shift);
                out[3 * x + 1] = static_cast<uint8_t>(in[3 * x + 1] >> shift);
                out[3 * x + 2] = static_cast<uint8_t>(in[3 * x] >> shift);
            }
        }
    }
    return block;
}

}  // namespace

// mkstemp creates the file and fills in the XXXXXX part of the name. Its descriptor is closed at
// once because the codec opens the file by name itself.
bool AppendThroughTempFile(CompressBufJpegEntry compress, int fd, const void* pixels, int columns, int rows,
                           int components, int q, int flags) {
    std::error_code error;
    std::string name = (std::filesystem::temp_directory_path(error) / "JpgXXXXXX").string();
    if (error) return false;
    const int temp = ::mkstemp(name.data());
    if (temp < 0) return false;
    ::close(temp);
    // From here on the temporary file is unlinked before returning, whether compression, reading
    // or writing failed.
    bool ok = compress(name.c_str(), pixels, columns, rows, components, q, flags) != 0;
    if (ok) {
        const int in = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
        ok = in >= 0;
        char piece[8192];
        // Reads to end of file: an interrupted read is retried, a read error makes the result
        // false, and each piece must be fully written to fd before the next.
        while (ok) {
            const ssize_t got = ::read(in, piece, sizeof piece);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                ok = got == 0;
                break;
            }
            ok = WriteAll(fd, piece, static_cast<size_t>(got));
        }
        if (in >= 0) ::close(in);
    }
    ::unlink(name.c_str());
    return ok;
}

}  // namespace medwire

using namespace medwire;

// Asks the 8-bit library first, then the 12-bit one, and returns at the first that recognises the
// stream. With fromFile set, src is a file name, as DecompressJpgDib passes with n 0.
bool GetJpgInfo(const void* src, uint32_t n, jpeg_info* info, bool fromFile) {
    if (info == nullptr) return false;
    for (JpegCodecLibrary* codec : {&JpegCodec8(), &JpegCodec12()})
        if (codec->getInfo != nullptr && codec->getInfo(src, n, info, fromFile ? 1 : 0) != 0) return true;
    return false;
}

bool DecompressJpgBuf(const void* src, uint32_t n, void* dst, int bits, int x, bool fromFile, uint32_t dstBytes) {
    // Only 8 and 12 are used as given; any other value, such as 0 or 16, is replaced by the
    // precision read from the stream, and an unreadable stream fails the call.
    int precision = bits;
    if (bits != 8 && bits != 12) {
        jpeg_info info{};
        if (!GetJpgInfo(src, n, &info, fromFile)) return false;
        precision = info.bits;
    }
    const DecompressJpegBufEntry entry = CodecFor(precision).decompressBuf;
    return entry != nullptr && entry(src, n, dst, x, fromFile ? 1 : 0, dstBytes) != 0;
}

void* DecompressJpg(const void* src, uint32_t n, int bits, int x, bool fromFile) {
    const DecompressJpegEntry entry = CodecFor(bits).decompress;
    return entry != nullptr ? entry(src, n, 1, 0, nullptr, x, fromFile ? 1 : 0) : nullptr;
}

void* DecompressJpgDib(const char* file, int a, int b) {
    jpeg_info info{};
    if (file == nullptr || !GetJpgInfo(file, 0, &info, true)) return nullptr;
    // Up to 8 bits the 8-bit library returns the bitmap itself. Deeper streams come back from the
    // 12-bit library as 16-bit samples, which are reduced to 8 bits per sample below.
    if (info.bits <= 8) {
        const DecompressJpegEntry entry = JpegCodec8().decompress;
        return entry != nullptr ? entry(file, 0, a, 1, nullptr, b, 1) : nullptr;
    }
    const DecompressJpegEntry entry = JpegCodec12().decompress;
    if (entry == nullptr) return nullptr;
    int32_t size[2] = {0, 0};
    void* samples = entry(file, 0, a, 0, size, b, 1);
    if (samples == nullptr) return nullptr;
    // The block holds width × height × components words; take the count from its size.
    const size_t words = platform::GlobalSize(samples) / 2;
    const size_t pixels = static_cast<size_t>(size[0]) * static_cast<size_t>(size[1]);
    // A 640×480 stream holds 307200 words for grey or 921600 for colour, giving 1 or 3 components.
    // A word count that is no exact multiple of the pixel count yields no bitmap.
    const int components = pixels == 0 ? 0 : static_cast<int>(words / pixels);
    void* bitmap = nullptr;
    if (pixels != 0 && words == pixels * static_cast<size_t>(components))
        bitmap = WordsToBitmap(static_cast<const uint16_t*>(platform::GlobalLock(samples)), size[0], size[1],
                               components);
    // The sample block is freed whether or not a bitmap was made.
    platform::GlobalFree(samples);
    return bitmap;
}

bool CompressJpg(const char* fileName, const void* pixels, int columns, int rows, int components, int bits, int q,
                 int flags) {
    const CompressBufJpegEntry entry = CodecFor(bits).compressBuf;
    // Bit 0 of flags is cleared before it reaches the codec, here and in the descriptor overload.
    return entry != nullptr && entry(fileName, pixels, columns, rows, components, q, flags & ~1) != 0;
}

bool CompressJpg(int fd, const void* pixels, int columns, int rows, int components, int bits, int q, int flags) {
    const JpegCodecLibrary& codec = CodecFor(bits);
    // A library with the descriptor entry writes straight to fd; otherwise its by-name entry is
    // used through a temporary file.
    if (codec.compressBuf1 != nullptr)
        return codec.compressBuf1(fd, pixels, columns, rows, components, q, flags & ~1) != 0;
    return codec.compressBuf != nullptr &&
           AppendThroughTempFile(codec.compressBuf, fd, pixels, columns, rows, components, q, flags & ~1);
}

// Always the 8-bit library, whatever the bitmap's depth.
bool CompressDibJpg(const char* file, const void* bits, const BITMAPINFO* info, int a, int b) {
    const CompressDibJpegEntry entry = JpegCodec8().compressDib;
    return entry != nullptr && entry(file, bits, info, a, b) != 0;
}

bool SetJpegQuality(int q) {
    // Looked up at each call, the 12-bit library first.
    const auto in12 = reinterpret_cast<SetJpegQualityEntry>(JpegCodec12().library.Symbol("SetJpegQuality"));
    const auto in8 = reinterpret_cast<SetJpegQualityEntry>(JpegCodec8().library.Symbol("SetJpegQuality"));
    // Both libraries are called even when the 12-bit one fails, so each gets the setting; the
    // result is true only if both have the entry and accept it.
    const bool ok12 = in12 != nullptr && in12(q) != 0;
    const bool ok8 = in8 != nullptr && in8(q) != 0;
    return ok12 && ok8;
}

bool SetJpegFactor(int a, int b) {
    const auto in12 = reinterpret_cast<SetJpegFactorEntry>(JpegCodec12().library.Symbol("SetJpegFactor"));
    const auto in8 = reinterpret_cast<SetJpegFactorEntry>(JpegCodec8().library.Symbol("SetJpegFactor"));
    // Same rule as SetJpegQuality: both are set, and success needs both.
    const bool ok12 = in12 != nullptr && in12(a, b) != 0;
    const bool ok8 = in8 != nullptr && in8(a, b) != 0;
    return ok12 && ok8;
}
