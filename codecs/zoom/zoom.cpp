// libLentaro1.so: scales packed bitmaps and the pixel buffers of merge printing.
#include <cstring>

#include "codecs/zoom_entries.h"
#include "medwire/dib.h"
#include "platform/global_memory.h"
#include "resample.h"

// Exported C-linkage symbols with default visibility.
#define ZOOM_ENTRY extern "C" __attribute__((visibility("default")))

namespace lentaro {
namespace {

// kMaxSide bounds each side; kMaxBytes caps a result's pixel bytes at 1 GiB.
constexpr int kMaxSide = 65535;
constexpr uint64_t kMaxBytes = uint64_t{1} << 30;

// A packed bitmap checked against the size of its memory block.
struct Bitmap {
    const BITMAPINFOHEADER* header = nullptr;
    size_t tableBytes = 0;
    const uint8_t* bits = nullptr;
    size_t rowBytes = 0;
    int width = 0, height = 0, bitCount = 0;
};

bool ReadBitmap(const void* block, Bitmap& bitmap) {
    const size_t size = platform::GlobalSize(const_cast<void*>(block));
    // Only 8- and 24-bit uncompressed bitmaps with positive (bottom-up) heights and a header no
    // larger than the block are accepted.
    if (block == nullptr || size < sizeof(BITMAPINFOHEADER)) return false;
    const auto* header = static_cast<const BITMAPINFOHEADER*>(block);
    if (header->biSize < sizeof(BITMAPINFOHEADER) || header->biSize > size || header->biCompression != 0 ||
        header->biWidth < 1 || header->biWidth > kMaxSide || header->biHeight < 1 || header->biHeight > kMaxSide ||
        (header->biBitCount != 8 && header->biBitCount != 24))
        return false;
    const size_t colors = DibColorCount(*header);
    if (colors > 256) return false;
    bitmap.header = header;
    bitmap.tableBytes = colors * sizeof(RGBQUAD);
    bitmap.width = header->biWidth;
    bitmap.height = header->biHeight;
    bitmap.bitCount = header->biBitCount;
    bitmap.rowBytes = DibRowBytes(bitmap.width, bitmap.bitCount);
    // The pixel bits follow the header and the colour table.
    const size_t before = header->biSize + bitmap.tableBytes;
    // Dividing the remaining bytes by rowBytes checks that all rows fit without multiplying
    // rowBytes by the height.
    if (before > size || (size - before) / bitmap.rowBytes < static_cast<size_t>(bitmap.height)) return false;
    bitmap.bits = static_cast<const uint8_t*>(block) + before;
    return true;
}

// Averaging colour indices is only right when the table is a straight grey ramp.
bool LinearGreyTable(const Bitmap& bitmap) {
    const size_t count = bitmap.tableBytes / sizeof(RGBQUAD);
    const auto* table = reinterpret_cast<const RGBQUAD*>(reinterpret_cast<const uint8_t*>(bitmap.header) +
                                                         bitmap.header->biSize);
    // With fewer than two table entries, the result rests on the count alone and on biClrUsed.
    if (count < 2) return count == 1 || bitmap.header->biClrUsed == 0;
    // Each entry must be grey and lie within ±1 of table[0] + step·i; with a table starting 0, 17,
    // step is 17, so entry 2 may be 33 to 35.
    const int step = table[1].rgbRed - table[0].rgbRed;
    for (size_t i = 0; i < count; ++i) {
        const RGBQUAD& c = table[i];
        if (c.rgbRed != c.rgbGreen || c.rgbGreen != c.rgbBlue) return false;
        const int expected = table[0].rgbRed + step * static_cast<int>(i);
        if (c.rgbRed < expected - 1 || c.rgbRed > expected + 1) return false;
    }
    return true;
}

void* ZoomRegion(const void* block, int left, int top, int width, int height, int targetWidth, int targetHeight) {
    Bitmap source;
    if (!ReadBitmap(block, source)) return nullptr;
    // The region must lie inside the source; left > width − regionWidth tests this without forming
    // left + regionWidth.
    if (left < 0 || top < 0 || width < 1 || height < 1 || left > source.width - width ||
        top > source.height - height || targetWidth < 1 || targetHeight < 1 || targetWidth > kMaxSide ||
        targetHeight > kMaxSide)
        return nullptr;
    const size_t rowBytes = DibRowBytes(targetWidth, source.bitCount);
    const uint64_t pixels = static_cast<uint64_t>(rowBytes) * static_cast<uint64_t>(targetHeight);
    if (pixels > kMaxBytes) return nullptr;
    const size_t before = source.header->biSize + source.tableBytes;
    void* result = platform::GlobalAlloc(before + pixels, true);
    if (result == nullptr) return nullptr;
    // Copying the header and colour table keeps the source's format and palette; only the size
    // fields change below.
    std::memcpy(result, source.header, before);
    auto* header = static_cast<BITMAPINFOHEADER*>(result);
    header->biWidth = targetWidth;
    header->biHeight = targetHeight;
    header->biSizeImage = static_cast<uint32_t>(pixels);
    uint8_t* bits = static_cast<uint8_t*>(result) + before;

    // 8 bits per pixel give one channel and 24 give three.
    const int channels = source.bitCount / 8;
    // Rows are stored bottom first: the region's top row is stored row (height - 1 - top).
    Grid<const uint8_t> from{source.bits + (source.height - 1 - top) * source.rowBytes +
                                 static_cast<size_t>(left) * static_cast<size_t>(channels),
                             channels, -static_cast<ptrdiff_t>(source.rowBytes), width, height};
    // The target grid also starts at its last stored row with a negative stride, so grid row 0 is
    // the top of the image.
    Grid<uint8_t> to{bits + (targetHeight - 1) * rowBytes, channels, -static_cast<ptrdiff_t>(rowBytes), targetWidth,
                     targetHeight};
    // Palette indices outside a linear grey ramp cannot be averaged, so nearest neighbour picks
    // one.
    if (channels == 1 && !LinearGreyTable(source)) {
        // Indices into a colour table: nearest pixel keeps them meaningful.
        for (int y = 0; y < targetHeight; ++y)
            for (int x = 0; x < targetWidth; ++x) {
                // For a region width of 10 and a target width of 4, x = 0 gives 5/4 = 1 and x = 3
                // gives 35/4 = 8. sx stays below the region width, and int64 keeps 65535 × 65535
                // from overflowing.
                const int sx = static_cast<int>((static_cast<int64_t>(x) * width + width / 2) / targetWidth);
                const int sy = static_cast<int>((static_cast<int64_t>(y) * height + height / 2) / targetHeight);
                to.first[y * to.rowStride + x] = from.first[sy * from.rowStride + sx];
            }
        return result;
    }
    // Resample fails only when memory runs out; the new block is then freed.
    if (!Resample(from, to, channels)) {
        platform::GlobalFree(result);
        return nullptr;
    }
    return result;
}

}  // namespace
}  // namespace lentaro

using namespace lentaro;

ZOOM_ENTRY void* MMXZoomDib(void* dib, int32_t width, int32_t height) {
    Bitmap source;
    if (!ReadBitmap(dib, source)) return nullptr;
    // Zooms the whole bitmap; ZoomRegion parses the header again.
    return ZoomRegion(dib, 0, 0, source.width, source.height, width, height);
}

ZOOM_ENTRY void* MMXZoomDib0(void* dib, int32_t left, int32_t top, int32_t width, int32_t height,
                             int32_t targetWidth, int32_t targetHeight) {
    return ZoomRegion(dib, left, top, width, height, targetWidth, targetHeight);
}

// Scales planar buffers without row padding: color selects three consecutive planes and eightBit
// selects 8-bit or 16-bit samples.
ZOOM_ENTRY void* MMXZoomBuf(const void* pixels, int32_t width, int32_t height, int32_t targetWidth,
                            int32_t targetHeight, int32_t color, int32_t eightBit) {
    if (pixels == nullptr || width < 1 || height < 1 || targetWidth < 1 || targetHeight < 1 || width > kMaxSide ||
        height > kMaxSide || targetWidth > kMaxSide || targetHeight > kMaxSide)
        return nullptr;
    const int planes = color != 0 ? 3 : 1;
    const size_t sampleBytes = eightBit != 0 ? 1 : 2;
    const size_t sourcePlane = static_cast<size_t>(width) * static_cast<size_t>(height);
    const size_t targetPlane = static_cast<size_t>(targetWidth) * static_cast<size_t>(targetHeight);
    // The 1 GiB cap also applies here.
    if (targetPlane * planes * sampleBytes > kMaxBytes) return nullptr;
    void* result = platform::GlobalAlloc(targetPlane * planes * sampleBytes);
    if (result == nullptr) return nullptr;
    bool ok = true;
    // Stops at the first plane that fails; the block is then freed below.
    for (int p = 0; p < planes && ok; ++p) {
        if (eightBit != 0) {
            // The plane offset p * sourcePlane counts samples, not bytes.
            Grid<const uint8_t> from{static_cast<const uint8_t*>(pixels) + p * sourcePlane, 1, width, width, height};
            Grid<uint8_t> to{static_cast<uint8_t*>(result) + p * targetPlane, 1, targetWidth, targetWidth,
                             targetHeight};
            ok = Resample(from, to, 1);
        } else {
            Grid<const uint16_t> from{static_cast<const uint16_t*>(pixels) + p * sourcePlane, 1, width, width, height};
            Grid<uint16_t> to{static_cast<uint16_t*>(result) + p * targetPlane, 1, targetWidth, targetWidth,
                              targetHeight};
            ok = Resample(from, to, 1);
        }
    }
    if (!ok) {
        platform::GlobalFree(result);
        return nullptr;
    }
    return result;
}
