// Image sources other than DICOM data sets: BMP and JPEG pictures, the
// private SCA raw format, and sound clips kept in private elements.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "image/image_internal.h"
#include "image/picture_headers.h"
#include "medwire/front.h"
#include "medwire/image.h"
#include "medwire/jpeg.h"
#include "platform/file.h"
#include "platform/global_memory.h"

namespace medwire {

namespace {

// The most bytes ReadPictureFile asks platform::ReadWholeFile to read for a BMP, which is parsed
// whole in memory.
constexpr uint64_t kMaxPictureFile = 512ull * 1024 * 1024;

}  // namespace

// The output block is a 40-byte BITMAPINFOHEADER, then the colour table, then the pixel rows. Only
// the first 40 bytes of a longer DIB header are kept, and biSize is set to 40 to match.
void* PackedBitmapFromBmp(const uint8_t* file, size_t size) {
    if (file == nullptr || size < 14 + 40 || file[0] != 'B' || file[1] != 'M') return nullptr;
    const uint8_t* dib = file + 14;
    const size_t rest = size - 14;
    BITMAPINFOHEADER h{};
    const uint32_t headerSize = Le32(dib);
    // A header size of at least 40 that lies within the buffer also keeps the 40-byte memcpy below
    // inside the file.
    if (headerSize < 40 || headerSize > rest) return nullptr;
    std::memcpy(&h, dib, sizeof h);
    h.biSize = 40;
    const int bits = h.biBitCount;
    // Width and height are capped at 65535 because LoadPicture narrows them to uint16_t. A
    // negative (top-down) height is refused.
    if (h.biWidth <= 0 || h.biHeight <= 0 || h.biWidth > 65535 || h.biHeight > 65535 || h.biPlanes != 1 ||
        h.biCompression != 0 || (bits != 1 && bits != 4 && bits != 8 && bits != 24 && bits != 32))
        return nullptr;
    // Indexed depths take biClrUsed, or 2^bits when it is 0; deeper pixels have no table. For
    // example, 8 bits with biClrUsed 0 gives 256 entries (1024 bytes), while biClrUsed 300 on 8
    // bits is refused on the next line.
    const size_t colours = bits <= 8 ? (h.biClrUsed != 0 ? h.biClrUsed : (size_t{1} << bits)) : 0;
    if (colours > (size_t{1} << (bits <= 8 ? bits : 0)) && bits <= 8) return nullptr;
    const size_t rowBytes = DibRowBytes(h.biWidth, bits);
    const size_t image = rowBytes * static_cast<size_t>(h.biHeight);
    const size_t table = colours * sizeof(RGBQUAD);
    if (static_cast<size_t>(headerSize) + table > rest) return nullptr;
    // Pixels start at the file's own offset when it names one inside the file.
    size_t pixelsAt = 14 + headerSize + table;
    const uint32_t named = Le32(file + 10);
    // The offset at byte 10 is taken only when it lies at or beyond the end of the table and
    // inside the file. Otherwise the pixels follow the table, e.g. at 14+40+1024 = 1078 for an
    // 8-bit file with 256 colours.
    if (named >= 14 + headerSize + table && named < size) pixelsAt = named;
    // pixelsAt never exceeds size here, since the table check bounds 14+headerSize+table by size,
    // so the subtraction cannot wrap.
    if (image > size - pixelsAt) return nullptr;
    // These two fields are rewritten so that later readers of the block, such as CopyPicture, find
    // the exact table count and pixel size.
    h.biSizeImage = static_cast<uint32_t>(image);
    h.biClrUsed = static_cast<uint32_t>(colours);
    // The caller owns the block and releases it with platform::GlobalFree, as LoadPicture does on
    // failure.
    void* block = platform::GlobalAlloc(sizeof h + table + image, false);
    if (block == nullptr) return nullptr;
    auto* out = static_cast<uint8_t*>(block);
    std::memcpy(out, &h, sizeof h);
    std::memcpy(out + sizeof h, dib + headerSize, table);
    std::memcpy(out + sizeof h + table, file + pixelsAt, image);
    return block;
}

bool ParseScaHeader(const uint8_t* file, size_t size, ScaHeader* header) {
    // Comparing 4 bytes checks the terminating NUL of "SCA" as well. The fields after this check
    // are little-endian 16-bit values at fixed offsets.
    if (file == nullptr || size < kScaHeaderEnd || std::memcmp(file, "SCA", 4) != 0) return false;
    ScaHeader h;
    h.columns = Le16(file + 12);
    h.rows = Le16(file + 16);
    h.samples = Le16(file + 20);
    h.bits = Le16(file + 22);
    h.planar = Le16(file + 40);
    h.type = static_cast<int16_t>(Le16(file + 42));
    h.inverse = Le16(file + 52) != 0;
    // This value is read as signed, so a count with its top bit set is negative and is refused.
    const int16_t entries = static_cast<int16_t>(Le16(file + 54));
    if (h.bits < 1 || h.bits > 16 || h.samples < 1 || h.samples > 4 || h.columns == 0 || h.rows == 0) return false;
    if (h.type == 3) {
        if (h.bits != 8 || entries < 0 || entries > 256) return false;
        h.paletteEntries = static_cast<uint16_t>(entries);
        // The palette must lie within `size`: 256 entries need 1024 bytes after byte 56, so at
        // least 1080 bytes.
        if (size - kScaHeaderEnd < static_cast<size_t>(entries) * 4) return false;
    } else if (h.type != 1 && h.type != 2) {
        return false;
    }
    // For example, grey and RGB data start at 56, and a 256-entry palette moves the pixels to
    // 1080.
    h.dataOffset = static_cast<uint32_t>(kScaHeaderEnd + h.paletteEntries * 4u);
    *header = h;
    return true;
}

}  // namespace medwire

using namespace medwire;

// At most 56+1024 bytes are read, enough for the header and the largest palette. The result is
// false only when the file cannot be read or lacks the magic. Once the magic matches, the source
// is SCA even if the header is refused, and then no frame is allocated.
bool ImageInfo::LoadSca(const char* fileName) {
    uint8_t head[kScaHeaderEnd + 1024];
    const int fd = ::open(fileName, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const ssize_t got = ::read(fd, head, sizeof head);
    struct stat st {};
    const bool stated = ::fstat(fd, &st) == 0;
    ::close(fd);
    if (got < 4 || !stated || std::memcmp(head, "SCA", 4) != 0) return false;
    SourceKind = kSourceSca;
    ScaHeader h;
    if (!ParseScaHeader(head, static_cast<size_t>(got), &h)) return true;  // abandoned: no image
    Columns = h.columns;
    Rows = h.rows;
    SamplesPerPixel = h.samples;
    BitsStored = h.bits;
    // Allocation is rounded up to whole bytes: 12 stored bits give 16 allocated bits and a high
    // bit of 11.
    BitsAllocated = allocatedBits_ = static_cast<uint16_t>((h.bits + 7) / 8 * 8);
    HighBit = static_cast<uint16_t>(h.bits - 1);
    PlanarConfig = h.planar;
    PhotoKind = h.type == 2 ? kPhotoRGB : h.type == 3 ? kPhotoPalette : h.inverse ? kPhotoMonochrome1 : kPhotoMonochrome2;
    if (h.type == 3) {
        // Room is always made for 256 zeroed entries, so a shorter palette leaves the remaining
        // entries black.
        Palette = new RGBQUAD[256]();
        std::memcpy(Palette, head + kScaHeaderEnd, h.paletteEntries * 4u);
    }
    if (!AllocateFrames(1)) return true;
    // The frame records the whole file size and the offset where the pixels start.
    Frames[0].size = static_cast<uint32_t>(st.st_size);
    Frames[0].offset = static_cast<int32_t>(h.dataOffset);
    return true;
}

namespace medwire {

void* ReadPictureFile(const char* fileName, uint8_t* type) {
    *type = 0;
    uint8_t magic[4] = {};
    const int fd = ::open(fileName, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    const ssize_t got = ::read(fd, magic, sizeof magic);
    ::close(fd);
    // Two bytes identify either kind: "BM" for BMP, FF D8 for JPEG.
    if (got < 2) return nullptr;
    void* bitmap = nullptr;
    if (magic[0] == 'B' && magic[1] == 'M') {
        const std::optional<std::string> file = platform::ReadWholeFile(fileName, kMaxPictureFile);
        if (file) bitmap = PackedBitmapFromBmp(reinterpret_cast<const uint8_t*>(file->data()), file->size());
        *type = kPictureBMP;
    } else if (magic[0] == 0xFF && magic[1] == 0xD8) {
        bitmap = DecompressJpgDib(fileName, 1, 1);
        *type = kPictureJPEG;
    }
    // This keeps `type` nonzero only when a bitmap is returned.
    if (bitmap == nullptr) *type = 0;
    return bitmap;
}

}  // namespace medwire

// The frame holds the packed bitmap itself, with size and offset 0. The bitmap stays with the
// frame once AllocateFrames succeeds and is freed here otherwise.
void ImageInfo::LoadPicture(const char* fileName) {
    void* bitmap = ReadPictureFile(fileName, &PictureType);
    if (bitmap == nullptr) return;
    if (!AllocateFrames(1)) {
        platform::GlobalFree(bitmap);
        return;
    }
    const auto* h = static_cast<const BITMAPINFOHEADER*>(bitmap);
    Frames[0].size = 0;
    Frames[0].offset = 0;
    Frames[0].picture = bitmap;
    Columns = static_cast<uint16_t>(h->biWidth);
    Rows = static_cast<uint16_t>(h->biHeight);
    const bool indexed = h->biBitCount <= 8;
    SamplesPerPixel = indexed ? 1 : 3;
    PhotoKind = indexed ? kPhotoPalette : kPhotoRGB;
    // Only 8-bit pictures copy their table, and never more than 256 entries.
    if (h->biBitCount == 8) {
        Palette = new RGBQUAD[256]();
        std::memcpy(Palette, h + 1, std::min<size_t>(DibColorCount(*h), 256) * sizeof(RGBQUAD));
    }
    SourceKind = kSourcePicture;
}

// Only frame 0 at 8 or 24 bits is copied, and only when its header still matches Columns and Rows.
// The block size is checked before any row is read.
bool ImageInfo::CopyPicture(uint8_t* out, unsigned frame) {
    if (frame != 0 || Frames[0].picture == nullptr) return false;
    const auto* h = static_cast<const BITMAPINFOHEADER*>(Frames[0].picture);
    if ((h->biBitCount != 8 && h->biBitCount != 24) || h->biWidth != Columns || h->biHeight != Rows) return false;
    const size_t colours = h->biBitCount == 8 ? (h->biClrUsed == 0 ? 256 : h->biClrUsed) : 0;
    const size_t rowBytes = DibRowBytes(h->biWidth, h->biBitCount);
    const size_t table = std::min<size_t>(colours, 256) * sizeof(RGBQUAD);
    if (platform::GlobalSize(Frames[0].picture) < sizeof *h + table + rowBytes * Rows) return false;
    const uint8_t* rows = reinterpret_cast<const uint8_t*>(h + 1) + table;
    for (unsigned y = 0; y < Rows; ++y) {
        // DIB rows are stored bottom-up: with 4 rows, output row 0 reads stored row 3.
        const uint8_t* in = rows + static_cast<size_t>(Rows - 1 - y) * rowBytes;
        if (h->biBitCount == 8) {
            // Output rows are packed with no padding; only Columns bytes of each stored row are
            // taken.
            std::memcpy(out + static_cast<size_t>(y) * Columns, in, Columns);
            continue;
        }
        uint8_t* o = out + static_cast<size_t>(y) * Columns * 3;
        for (unsigned x = 0; x < Columns; ++x) {
            // Stored BGR triples become RGB.
            o[3 * x] = in[3 * x + 2];
            o[3 * x + 1] = in[3 * x + 1];
            o[3 * x + 2] = in[3 * x];
        }
    }
    return true;
}

// The clip is written once; nothing happens when WaveFile is already set. O_EXCL and O_NOFOLLOW
// make the open fail rather than reuse a name or follow a link. On EEXIST it waits 50 ms for a new
// tick, up to 10 tries, and any other error ends the attempt.
void ImageInfo::WriteSoundClip(const VR* vr) {
    if (vr == nullptr || vr->data == nullptr || vr->length == 0 || !WaveFile.empty()) return;
    for (int attempt = 0; attempt < 10; ++attempt) {
        const auto ticks = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count();
        char name[4200];
        std::snprintf(name, sizeof name, "%s/%08lx.wav", GetTempPathA(), static_cast<unsigned long>(ticks));
        const int fd = ::open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            if (errno != EEXIST) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        size_t done = 0;
        // Partial writes continue from where they stopped, and EINTR retries.
        while (done < vr->length) {
            const ssize_t w = ::write(fd, vr->data + done, vr->length - done);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) break;
            done += static_cast<size_t>(w);
        }
        ::close(fd);
        // Only a completely written file is recorded; a short one is removed.
        if (done == vr->length) WaveFile = name;
        else ::unlink(name);
        return;
    }
}
