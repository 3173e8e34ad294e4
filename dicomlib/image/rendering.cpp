// Palettes and frame rendering: the palette-colour tables of the data set, the
// 256-colour palette of 8-bit pictures with its inversion, brightness and
// contrast, and one frame in stored form turned into a packed bitmap.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "image/image_internal.h"
#include "medwire/image.h"
#include "platform/global_memory.h"

using namespace medwire;

namespace medwire {

// Decodes a segmented lookup table into out, starting at index start and writing at most limit
// entries, with the end also capped by outSize and by 65536. It returns the number of entries
// written, or -1 when the input is malformed. Each segment begins with two little-endian 16-bit
// words: an opcode and a length.
int32_t DecodeSegmentedLut(const uint8_t* data, size_t length, bool words, uint16_t* out, uint32_t outSize,
                           uint32_t start, uint32_t limit) {
    if (data == nullptr || out == nullptr || start > outSize) return -1;
    struct Segment {
        size_t offset;
        uint32_t from, to;  // output entries it produced
    };
    std::vector<Segment> segments;
    // The end index is worked out in 64 bits so that start + limit cannot wrap. For example,
    // outSize 256, start 10 and limit 300 give end = min(256, 310) = 256.
    const uint32_t end = std::min<uint64_t>(outSize, uint64_t{start} + limit) > 65536
                             ? 65536
                             : static_cast<uint32_t>(std::min<uint64_t>(outSize, uint64_t{start} + limit));
    uint32_t u = start;
    size_t p = 0;
    // last seeds a linear segment that comes first. It is the entry just before start when start >
    // 0, and 0 otherwise.
    uint16_t last = start < outSize && start > 0 ? out[start - 1] : 0;
    auto word = [&](size_t at) { return Le16(data + at); };
    // Trailing data shorter than a 4-byte header is ignored, and decoding stops as soon as the
    // output range is full.
    while (p + 4 <= length && u < end) {
        const uint16_t opcode = word(p);
        uint32_t n = word(p + 2);
        // n is clipped to the room left in the output, but p still advances past the segment's
        // full declared length, so later headers stay aligned.
        n = std::min(n, end - u);
        const size_t at = p;
        // Opcode 0 is a discrete segment: count values follow the header, each 2 bytes when words
        // is true and 1 byte otherwise.
        if (opcode == 0) {
            const size_t size = words ? 2 : 1;
            const size_t count = word(p + 2);
            // The whole segment must fit in the remaining bytes before any of its values are read,
            // even the ones that will not be written.
            if (count * size > length - p - 4) return -1;  // values the data do not hold
            for (uint32_t i = 0; i < n; ++i) {
                last = words ? word(p + 4 + 2 * i) : data[p + 4 + i];
                out[u + i] = last;
            }
            segments.push_back({at, u, u + n});
            u += n;
            p += 4 + count * size;
        } else if (opcode == 1) {
            // Opcode 1 is a linear segment. It is 6 bytes long: the header plus one target value.
            if (length - p < 6) return -1;
            // In byte mode, only the low byte of the target word is used.
            const uint16_t y1 = words ? word(p + 4) : static_cast<uint16_t>(word(p + 4) & 0xFF);
            const uint16_t y0 = last;
            const int32_t total = word(p + 2);
            // The step is an integer division that truncates toward zero. For example, last 0, y1
            // 100 and total 3 give step 33, so the entries written are 33, 66, 99 and the segment
            // stops short of y1.
            const int32_t step = total == 0 ? 0 : (static_cast<int32_t>(y1) - y0) / total;
            uint16_t running = y0;
            for (uint32_t i = 0; i < n; ++i) {
                running = static_cast<uint16_t>(running + step);
                out[u + i] = running;
            }
            // last follows the final value written so that the next linear segment ramps from it.
            if (n > 0) last = out[u + n - 1];
            segments.push_back({at, u, u + n});
            u += n;
            p += 6;
        } else if (opcode == 2) {
            // Opcode 2 is an indirect segment. It holds a 32-bit byte offset split over two words,
            // low word first, and wanted, the number of recorded segments to replay.
            if (length - p < 8) return -1;
            const size_t offset = word(p + 4) | (static_cast<size_t>(word(p + 6)) << 16);
            const uint32_t wanted = word(p + 2);
            size_t first = 0;
            while (first < segments.size() && segments[first].offset != offset) ++first;
            if (first == segments.size() || segments.size() - first < wanted) return -1;
            const uint32_t from = segments[first].from;
            // Recorded segments sit back to back in out, so [from, to) spans the first through the
            // wanted-th of them. A wanted of 0 copies nothing.
            const uint32_t to = wanted == 0 ? from : segments[first + wanted - 1].to;
            const uint32_t copy = std::min(to - from, end - u);
            // The source lies wholly before u: copy forwards.
            for (uint32_t i = 0; i < copy; ++i) out[u + i] = out[from + i];
            if (copy > 0) last = out[u + copy - 1];
            u += copy;
            p += 8;
        } else {
            return -1;
        }
    }
    // The count is measured from start, not from index 0.
    return static_cast<int32_t>(u - start);
}

}  // namespace medwire

// Allocates one global block laid out as a bitmap header, a colour table and pixel rows, and
// returns the block handle. It accepts only 1, 4, 8 or 24 bits per pixel.
void* CreateDib(int width, int height, int bits, int colours) {
    if (width < 1 || height < 1) return nullptr;
    if (bits != 1 && bits != 4 && bits != 8 && bits != 24) return nullptr;
    if (bits <= 8) {
        // A colour count outside 1..2^bits becomes the full 2^bits. A 24-bit picture gets no
        // colour table.
        if (colours <= 0 || colours > (1 << bits)) colours = 1 << bits;
    } else {
        colours = 0;
    }
    const size_t stride = DibRowBytes(width, bits);
    const uint64_t image = static_cast<uint64_t>(stride) * static_cast<uint64_t>(height);
    if (image > 0x7FFFFFFF) return nullptr;
    const size_t total = sizeof(BITMAPINFOHEADER) + static_cast<size_t>(colours) * sizeof(RGBQUAD) + image;
    void* block = platform::GlobalAlloc(total, false);
    if (block == nullptr) return nullptr;
    auto* bytes = static_cast<uint8_t*>(platform::GlobalLock(block));
    // Only the header and colour table are zeroed; the pixel rows are left for the renderer to
    // fill. The zeroing also leaves biCompression at 0, which ViewDib requires.
    std::memset(bytes, 0, sizeof(BITMAPINFOHEADER) + static_cast<size_t>(colours) * sizeof(RGBQUAD));
    auto* h = reinterpret_cast<BITMAPINFOHEADER*>(bytes);
    h->biSize = sizeof(BITMAPINFOHEADER);
    h->biWidth = width;
    h->biHeight = height;
    h->biPlanes = 1;
    h->biBitCount = static_cast<uint16_t>(bits);
    h->biSizeImage = static_cast<uint32_t>(image);
    h->biClrUsed = static_cast<uint32_t>(colours);
    return block;
}

namespace medwire {

// Locks a bitmap block and returns pointers to its header, colour table and rows. It checks the
// header size, positive dimensions, no compression, the bit count, and that the block holds the
// table plus every row. Any failure returns an empty view whose header is null, which callers
// test.
DibView ViewDib(void* bitmap) {
    DibView v{};
    if (bitmap == nullptr || !platform::IsGlobalBlock(bitmap)) return v;
    const size_t size = platform::GlobalSize(bitmap);
    auto* bytes = static_cast<uint8_t*>(platform::GlobalLock(bitmap));
    if (size < sizeof(BITMAPINFOHEADER)) return v;
    auto* h = reinterpret_cast<BITMAPINFOHEADER*>(bytes);
    if (h->biSize != sizeof(BITMAPINFOHEADER) || h->biWidth < 1 || h->biHeight < 1 || h->biCompression != 0) return v;
    if (h->biBitCount != 1 && h->biBitCount != 4 && h->biBitCount != 8 && h->biBitCount != 24) return v;
    const size_t colours = DibColorCount(*h);
    const size_t stride = DibRowBytes(h->biWidth, h->biBitCount);
    const size_t table = sizeof(BITMAPINFOHEADER) + colours * sizeof(RGBQUAD);
    // Dividing the space left by the stride compares whole rows against the height without risking
    // a multiplication overflow.
    if (table > size || (size - table) / stride < static_cast<size_t>(h->biHeight)) return v;
    v.header = h;
    v.colours = reinterpret_cast<RGBQUAD*>(bytes + sizeof(BITMAPINFOHEADER));
    v.colourCount = colours;
    v.bits = bytes + table;
    v.stride = stride;
    return v;
}

}  // namespace medwire

// ---- Palette tables ----

void ImageInfo::FreePalettes() {
    // Every table pointer is set to null after it is freed, so calling this again frees nothing
    // twice.
    for (uint16_t*& table : PaletteData) {
        delete[] table;
        table = nullptr;
    }
    for (uint16_t*& table : savedTables_) {
        delete[] table;
        table = nullptr;
    }
    delete[] Palette;
    Palette = nullptr;
    delete[] static_cast<RGBQUAD*>(SavedPalette);
    SavedPalette = nullptr;
}

// Fills one channel's table from raw palette bytes, placing them at descr.first. The table has
// 65536 entries when more than 8 bits are stored and 256 otherwise.
bool ImageInfo::SetPalData(unsigned char* data, long length, int channel, bool segmented) {
    if (data == nullptr || length <= 0 || channel < 0 || channel > 2) return false;
    auto& descr = PaletteDescr[channel];
    // A described count of 0 is treated as 65536 entries.
    if (descr.count == 0) descr.count = 65536;
    delete[] PaletteData[channel];
    const uint32_t n = BitsStored > 8 ? 65536 : 256;
    PaletteData[channel] = new (std::nothrow) uint16_t[n]();
    uint16_t* table = PaletteData[channel];
    if (table == nullptr) {
        ErrorCode = kImageNoMemory;
        return false;
    }
    if (BitsStored > 8) PhotoKind = kPhotoPalette16;
    // Both values are clamped to the table. For example, n 256, first 250 and count 4096 give
    // count 6.
    const uint32_t first = std::min<uint32_t>(descr.first, n - 1);
    const uint32_t count = std::min<uint32_t>(descr.count, n - first);
    const auto bytes = static_cast<size_t>(length);
    uint32_t written = 0;
    if (!segmented) {
        // The entry width is inferred from the data length. If 2 bytes per entry fit, the entries
        // are 16-bit; if there is exactly 1 byte per entry, they are 8-bit; otherwise the
        // described width is kept.
        if (uint64_t{count} * 2 <= bytes) descr.bits = 16;
        else if (count == bytes) descr.bits = 8;
        if (descr.bits <= 8) {
            written = static_cast<uint32_t>(std::min<size_t>(count, bytes));
            for (uint32_t i = 0; i < written; ++i) table[first + i] = data[i];
        } else {
            written = static_cast<uint32_t>(std::min<size_t>(count, bytes / 2));
            for (uint32_t i = 0; i < written; ++i) table[first + i] = Le16(data + 2 * size_t{i});
        }
    } else {
        // For segmented data, the described width picks byte or word values. A decode error
        // discards the new table entirely.
        const int32_t got = DecodeSegmentedLut(data, bytes, descr.bits == 16, table, n, first, count);
        if (got < 0) {
            delete[] PaletteData[channel];
            PaletteData[channel] = nullptr;
            return false;
        }
        written = static_cast<uint32_t>(got);
    }
    // When nothing is written, the table stays all zeros, from its value-initialised allocation.
    if (written == 0) return true;
    // The gaps are padded with the nearest written value. For example, first 10 and written 5 set
    // entries 0..9 to table[10] and entries 15..n-1 to table[14].
    std::fill(table, table + first, table[first]);
    std::fill(table + first + written, table + n, table[first + written - 1]);
    return true;
}

// Scales wide palette tables down to 8 bits. It clears PalettePending even when it returns early,
// and it leaves the tables untouched if any channel is described as 8-bit.
void ImageInfo::InitPalette() {
    if (PhotoKind != kPhotoPalette && PhotoKind != kPhotoPalette16) return;
    PalettePending = false;
    for (const auto& d : PaletteDescr)
        if (d.bits == 8) return;
    const uint32_t n = BitsStored > 8 ? 65536 : 256;
    // all ORs every entry together, and s is the smallest shift that brings that OR below 256.
    // Entries up to 0xFFFF give s = 8, and entries up to 0x0FFF give s = 4.
    unsigned all = 0;
    for (uint16_t* table : PaletteData)
        if (table != nullptr)
            for (uint32_t i = 0; i < n; ++i) all |= table[i];
    int s = 0;
    while ((all >> s) >= 256) ++s;
    // One shared shift keeps the three channels in proportion to each other.
    if (s == 0) return;
    // The whole table: entries filled beyond the described ones are copies of described ones.
    for (uint16_t* table : PaletteData)
        if (table != nullptr)
            for (uint32_t i = 0; i < n; ++i) table[i] = static_cast<uint16_t>(table[i] >> s);
}

// Builds a new 256-entry palette that the caller then owns. Monochrome2 ramps from black at 0,
// Monochrome1 ramps the other way, and the palette kind reads the channel tables, with a missing
// channel giving 0.
RGBQUAD* ImageInfo::CreateDefaultPal() {
    if (SourceKind == kSourcePicture) return nullptr;
    if (PhotoKind != kPhotoMonochrome1 && PhotoKind != kPhotoMonochrome2 && PhotoKind != kPhotoPalette) return nullptr;
    if (PhotoKind == kPhotoPalette && PalettePending) InitPalette();
    auto* p = new (std::nothrow) RGBQUAD[256];
    if (p == nullptr) return nullptr;
    for (int i = 0; i < 256; ++i) {
        uint8_t b, g, r;
        if (PhotoKind == kPhotoMonochrome2) {
            b = g = r = static_cast<uint8_t>(i);
        } else if (PhotoKind == kPhotoMonochrome1) {
            b = g = r = static_cast<uint8_t>(255 - i);
        } else {
            // Channel 0 fills blue and channel 2 fills red. The cast keeps only the low byte of
            // each entry.
            b = PaletteData[0] != nullptr ? static_cast<uint8_t>(PaletteData[0][i]) : 0;
            g = PaletteData[1] != nullptr ? static_cast<uint8_t>(PaletteData[1][i]) : 0;
            r = PaletteData[2] != nullptr ? static_cast<uint8_t>(PaletteData[2][i]) : 0;
        }
        p[i] = RGBQUAD{b, g, r, 0};
    }
    return p;
}

// Builds the palette on first use and caches it in Palette. It returns null when no default
// palette applies.
RGBQUAD* ImageInfo::GetCurPalete() {
    if (Palette == nullptr) Palette = CreateDefaultPal();
    return Palette;
}

namespace {

// Copies a 256-entry palette into a picture's colour table (as many entries as it has).
void PushPalette(void* picture, const RGBQUAD* palette) {
    // Only pictures of 8 bits or fewer have a colour table. At most min(its size, 256) entries are
    // copied.
    DibView v = ViewDib(picture);
    if (v.header == nullptr || v.header->biBitCount > 8 || palette == nullptr) return;
    std::memcpy(v.colours, palette, std::min<size_t>(v.colourCount, 256) * sizeof(RGBQUAD));
}

// Each component x becomes 255 - x, and the reserved byte is left alone. Inverting twice restores
// the original, which lets SetReverse toggle both ways.
void Invert(RGBQUAD* p) {
    for (int i = 0; i < 256; ++i) {
        p[i].rgbBlue = static_cast<uint8_t>(~p[i].rgbBlue);
        p[i].rgbGreen = static_cast<uint8_t>(~p[i].rgbGreen);
        p[i].rgbRed = static_cast<uint8_t>(~p[i].rgbRed);
    }
}

}  // namespace

// Returning early when the state is unchanged keeps Palette from being inverted twice for one
// setting.
void ImageInfo::SetReverse(bool on) {
    if (on == Reversed) return;
    if (PhotoKind != kPhotoMonochrome1 && PhotoKind != kPhotoMonochrome2 && PhotoKind != kPhotoPalette) return;
    if (GetCurPalete() == nullptr) return;
    Invert(Palette);
    Reversed = on;
    if (Frames == nullptr) return;
    // When shown, the shutter is reapplied to each picture after its colour table is replaced.
    const bool shutter = ShowShutter && HasShutter();
    for (int32_t i = 0; i < FrameCount; ++i) {
        if (Frames[i].picture == nullptr) continue;
        PushPalette(Frames[i].picture, Palette);
        if (shutter) SetShutterDib(Frames[i].picture);
    }
}

// Replaces the 256-entry palette and pushes it into every existing picture. The first call keeps a
// copy of the current palette, or of table if there is none yet, for ResetPalette.
bool ImageInfo::SetPalette(RGBQUAD* table) {
    if (table == nullptr || PhotoKind == kPhotoPalette16 || PhotoKind == kPhotoRGB) return false;
    if (SavedPalette == nullptr) {
        auto* saved = new (std::nothrow) RGBQUAD[256];
        if (saved == nullptr) return false;
        std::memcpy(saved, Palette != nullptr ? Palette : table, 256 * sizeof(RGBQUAD));
        // The saved copy is un-inverted, so it always holds the non-reversed palette.
        if (Reversed) Invert(saved);
        SavedPalette = saved;
    }
    if (Palette == nullptr) {
        Palette = new (std::nothrow) RGBQUAD[256]();
        if (Palette == nullptr) return false;
    }
    // Passing Palette itself only re-pushes it into the pictures. Otherwise SetReverse(false)
    // clears Reversed before the new table is copied in as given.
    if (table != Palette) {
        SetReverse(false);
        std::memmove(Palette, table, 256 * sizeof(RGBQUAD));
    }
    if (Frames != nullptr)
        for (int32_t i = 0; i < FrameCount; ++i)
            if (Frames[i].picture != nullptr) PushPalette(Frames[i].picture, Palette);
    return true;
}

// Replaces the three wide channel tables with 2^BitsAllocated entries each, saving the originals
// on the first call. Cached pictures are dropped so they re-render, and InitPalette rescales the
// new tables.
bool ImageInfo::SetPalette(unsigned short** tables) {
    if (PhotoKind != kPhotoPalette16 || tables == nullptr) return false;
    for (int c = 0; c < 3; ++c)
        if (tables[c] == nullptr || tables[c] == PaletteData[c]) return false;
    // BitsAllocated 16 gives 65536 entries, and 8 gives 256.
    const size_t n = size_t{1} << BitsAllocated;
    const bool first = savedTables_[0] == nullptr;
    for (int c = 0; c < 3; ++c) {
        if (first) {
            savedTables_[c] = new (std::nothrow) uint16_t[n];
            if (savedTables_[c] == nullptr) return false;
            const uint16_t* from = PaletteData[c] != nullptr ? PaletteData[c] : tables[c];
            std::memcpy(savedTables_[c], from, n * 2);
        }
        // New tables get 65536 entries, so any n up to 16 bits fits.
        if (PaletteData[c] == nullptr) PaletteData[c] = new (std::nothrow) uint16_t[65536]();
        if (PaletteData[c] == nullptr) return false;
        std::memmove(PaletteData[c], tables[c], n * 2);
    }
    DropPictures();
    InitPalette();
    return true;
}

void ImageInfo::ResetPalette() {
    if (PhotoKind == kPhotoPalette16) {
        if (savedTables_[0] == nullptr) return;
        // Copies, since SetPalette refuses the object's own tables and keeps the saved ones.
        const size_t n = size_t{1} << BitsAllocated;
        std::vector<uint16_t> copy[3];
        unsigned short* tables[3];
        for (int c = 0; c < 3; ++c) {
            copy[c].assign(savedTables_[c], savedTables_[c] + n);
            tables[c] = copy[c].data();
        }
        SetPalette(tables);
        return;
    }
    if (SavedPalette == nullptr) return;
    if (PhotoKind == kPhotoMonochrome1 || PhotoKind == kPhotoMonochrome2 || PhotoKind == kPhotoPalette)
        SetPalette(static_cast<RGBQUAD*>(SavedPalette));
}

unsigned short* ImageInfo::GetPalette(int channel) { return channel >= 0 && channel <= 2 ? PaletteData[channel] : nullptr; }

ImageInfo::PalDescr ImageInfo::GetPalDescr(int channel) {
    if (channel < 0 || channel > 2) return {0, 0, 0};
    return {PaletteDescr[channel].count, PaletteDescr[channel].first, PaletteDescr[channel].bits};
}

// Maps each level i to clamp(i + (i - 128) * Contrast / 100 + Brightness, 0, 255). For example,
// Contrast 50, Brightness 10 and i 200 give 36 + 200 + 10 = 246.
bool ImageInfo::AdjustBright(void* bitmap) {
    if (Brightness == 0 && Contrast == 0) return true;
    DibView v = ViewDib(bitmap);
    if (v.header == nullptr) return false;
    uint8_t map[256];
    for (int i = 0; i < 256; ++i) map[i] = static_cast<uint8_t>(std::clamp(((i - 128) * Contrast) / 100 + i + Brightness, 0, 255));
    if (v.header->biBitCount <= 8) {
        // Indexed pictures are changed only through their colour table. biClrUsed limits how many
        // table entries are touched.
        const size_t n = std::min<size_t>(v.header->biClrUsed, v.colourCount);
        for (size_t i = 0; i < n; ++i) {
            v.colours[i].rgbBlue = map[v.colours[i].rgbBlue];
            v.colours[i].rgbGreen = map[v.colours[i].rgbGreen];
            v.colours[i].rgbRed = map[v.colours[i].rgbRed];
        }
        return true;
    }
    if (v.header->biBitCount != 24) return false;
    // Only width * 3 bytes per row are mapped, so the padding bytes at the end of each row stay
    // unchanged.
    const size_t rowBytes = static_cast<size_t>(v.header->biWidth) * 3;
    for (int32_t y = 0; y < v.header->biHeight; ++y) {
        uint8_t* row = v.bits + static_cast<size_t>(y) * v.stride;
        for (size_t i = 0; i < rowBytes; ++i) row[i] = map[row[i]];
    }
    return true;
}

// ---- Frame pictures ----

void ImageInfo::DelPicture(unsigned frame) {
    // Frames out of range are ignored. The block is freed and the slot set to null so the picture
    // can be rebuilt later.
    if (Frames == nullptr || frame >= static_cast<unsigned>(FrameCount)) return;
    if (Frames[frame].picture != nullptr) platform::GlobalFree(Frames[frame].picture);
    Frames[frame].picture = nullptr;
}

void ImageInfo::DropPictures() {
    if (Frames == nullptr) return;
    for (int32_t i = 0; i < FrameCount; ++i) DelPicture(static_cast<unsigned>(i));
}

// Maps each stored sample through the frame's value table to an 8-bit palette index. Rows are
// written bottom-up because a bitmap with positive height stores its last row first: with height
// 4, input row 0 lands in output row 3.
bool ImageInfo::RenderGrey(const uint8_t* data, uint8_t* bits, int width, int height, int frame) {
    const uint16_t* table = GetValTable(frame);
    if (table == nullptr) return false;
    const size_t stride = DibRowBytes(width, 8);
    for (int r = 0; r < height; ++r) {
        uint8_t* out = bits + static_cast<size_t>(height - 1 - r) * stride;
        if (BitsAllocated == 8) {
            // Input rows are packed with no padding, width bytes each or 2 * width bytes for
            // 16-bit samples.
            const uint8_t* in = data + static_cast<size_t>(r) * width;
            for (int x = 0; x < width; ++x) out[x] = static_cast<uint8_t>(table[in[x]]);
        } else {
            const uint8_t* in = data + static_cast<size_t>(r) * width * 2;
            for (int x = 0; x < width; ++x) out[x] = static_cast<uint8_t>(table[Le16(in + 2 * x)]);
        }
    }
    return true;
}

// Writes 24-bit pixels in blue, green, red byte order. Palette16 images look each sample up in the
// channel tables; other kinds take three samples per pixel.
bool ImageInfo::RenderColour(const uint8_t* data, uint8_t* bits, int width, int height) {
    const size_t stride = DibRowBytes(width, 24);
    const size_t pixels = static_cast<size_t>(width) * height;
    if (PhotoKind == kPhotoPalette16) {
        // An all-zero table of 65536 entries stands in for a missing channel, so any 16-bit value
        // can index it.
        static const uint16_t kNone[65536] = {};
        const uint16_t* b = PaletteData[0] != nullptr ? PaletteData[0] : kNone;
        const uint16_t* g = PaletteData[1] != nullptr ? PaletteData[1] : kNone;
        const uint16_t* red = PaletteData[2] != nullptr ? PaletteData[2] : kNone;
        for (int r = 0; r < height; ++r) {
            uint8_t* out = bits + static_cast<size_t>(height - 1 - r) * stride;
            for (int x = 0; x < width; ++x) {
                const size_t i = static_cast<size_t>(r) * width + x;
                const unsigned v = BitsAllocated == 16 ? Le16(data + 2 * i) : data[i];
                out[3 * x] = static_cast<uint8_t>(b[v]);
                out[3 * x + 1] = static_cast<uint8_t>(g[v]);
                out[3 * x + 2] = static_cast<uint8_t>(red[v]);
            }
        }
        return true;
    }
    if (SamplesPerPixel != 3) return false;
    // s shifts the largest pixel value below 256. For example, a largest value of 4095 gives s =
    // 4.
    int s = 0;
    if (BitsAllocated == 16)
        while (s < 16 && (GetLargePixel() >> s) >= 256) ++s;
    // Planar configuration 1 stores three whole planes, red then green then blue; otherwise each
    // pixel's R, G and B sit together. For width 2 and height 1 in planar form, pixel 1's samples
    // are at 1, 3 and 5.
    const bool planar = GetPlaneConfig() == 1;
    auto sample = [&](size_t index) -> uint8_t {
        const unsigned v = BitsAllocated == 16 ? Le16(data + 2 * index) : data[index];
        return static_cast<uint8_t>(v >> s);
    };
    for (int r = 0; r < height; ++r) {
        uint8_t* out = bits + static_cast<size_t>(height - 1 - r) * stride;
        for (int x = 0; x < width; ++x) {
            const size_t p = static_cast<size_t>(r) * width + x;
            const size_t ri = planar ? p : 3 * p, gi = planar ? pixels + p : 3 * p + 1,
                         bi = planar ? 2 * pixels + p : 3 * p + 2;
            out[3 * x] = sample(bi);
            out[3 * x + 1] = sample(gi);
            out[3 * x + 2] = sample(ri);
        }
    }
    return true;
}

// Renders one frame into a new bitmap block that the caller owns, and returns null on failure.
// Grey and 8-bit palette kinds get an 8-bit indexed picture, and colour kinds get a 24-bit one.
void* ImageInfo::CreatePicture(char* data, int width, int height, int frame) {
    if (data == nullptr || width < 1 || height < 1) return nullptr;
    if (BitsAllocated != 8 && BitsAllocated != 16) return nullptr;
    // The frame buffer holds one frame of this image: never index beyond it.
    const uint64_t needed = static_cast<uint64_t>(width) * static_cast<uint64_t>(height) *
                            (BitsAllocated / 8) * std::max<uint16_t>(1, SamplesPerPixel);
    // For example, a 512 by 512 frame with 16-bit single samples needs 524288 bytes.
    if (needed > GetFrameDataSize()) return nullptr;
    // Pending palette scaling and image statistics are prepared before rendering so that the
    // tables and largest pixel value are ready.
    if (PalettePending) InitPalette();
    if (StatsPending) InitImage(data);
    const auto* in = reinterpret_cast<const uint8_t*>(data);
    void* picture = nullptr;
    if (PhotoKind == kPhotoMonochrome1 || PhotoKind == kPhotoMonochrome2 || PhotoKind == kPhotoPalette) {
        picture = CreateDib(width, height, 8, 256);
        DibView v = ViewDib(picture);
        if (v.header == nullptr) return nullptr;
        // The palette is copied in now; later changes reach the picture through PushPalette.
        if (GetCurPalete() != nullptr) std::memcpy(v.colours, Palette, 256 * sizeof(RGBQUAD));
        if (!RenderGrey(in, v.bits, width, height, frame)) {
            platform::GlobalFree(picture);
            return nullptr;
        }
    } else if (PhotoKind == kPhotoPalette16 || PhotoKind == kPhotoRGB || PhotoKind == kPhotoHSV ||
               PhotoKind == kPhotoYBRFull) {
        picture = CreateDib(width, height, 24, 0);
        DibView v = ViewDib(picture);
        if (v.header == nullptr) return nullptr;
        if (!RenderColour(in, v.bits, width, height)) {
            platform::GlobalFree(picture);
            return nullptr;
        }
    } else {
        return nullptr;
    }
    if (PhotoKind == kPhotoMonochrome1 || PhotoKind == kPhotoMonochrome2) FilterDib(picture);
    // Overlays are drawn only when the picture has the image's full Rows by Columns size.
    if (ShowOverlay && width == Columns && height == Rows) DrawOverlays(picture);
    if (ShowShutter) SetShutterDib(picture);
    return picture;
}
