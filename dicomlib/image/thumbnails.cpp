// Frame pictures cached per frame, thumbnails and icons, the reduction of
// 24-bit pictures to 256 colours, and the built-in bitmap scaler.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <unordered_map>
#include <vector>

#include "image/image_internal.h"
#include "image/outside_libraries.h"
#include "image/picture_headers.h"
#include "medwire/helpers.h"
#include "medwire/image.h"
#include "medwire/zoom.h"
#include "platform/global_memory.h"

using namespace medwire;

namespace {

// Below this much memory still to commit (KiB) no new picture is built.
constexpr uint32_t kPictureMemoryFloor = 16384;

// A copy of a whole block (bitmaps handed out while the cache keeps its own).
void* CopyBlock(void* block) {
    // The size the platform reports for the block is copied whole, so header, colour table and
    // pixels travel together; a block reported as size 0 yields nullptr rather than an empty
    // allocation.
    const size_t size = platform::GlobalSize(block);
    void* copy = size != 0 ? platform::GlobalAlloc(size, false) : nullptr;
    if (copy != nullptr) std::memcpy(copy, block, size);
    return copy;
}

// One pixel of a 1-, 4-, 8- or 24-bit row: an index, or the three bytes as one value.
uint32_t PixelAt(const uint8_t* row, int x, int bits) {
    // 1-bit pixels are packed most significant bit first and 4-bit pixels high nibble first, so
    // 4-bit x = 3 reads the low nibble of row[1]; any other depth is read as three bytes with the
    // first in the low byte, the order PutPixel writes back.
    switch (bits) {
        case 1: return (row[x >> 3] >> (7 - (x & 7))) & 1u;
        case 4: return (row[x >> 1] >> ((x & 1) != 0 ? 0 : 4)) & 0xFu;
        case 8: return row[x];
        default: return row[3 * x] | (row[3 * x + 1] << 8) | (static_cast<uint32_t>(row[3 * x + 2]) << 16);
    }
}

// Rows of a fresh bitmap start zeroed, so sub-byte pixels are ORed in.
void PutPixel(uint8_t* row, int x, int bits, uint32_t v) {
    // Sub-byte depths OR into the existing byte and never clear bits, so the row must be zeroed
    // first, as SquareUp and ZoomImage0 do with memset before writing.
    switch (bits) {
        case 1: row[x >> 3] = static_cast<uint8_t>(row[x >> 3] | (v << (7 - (x & 7)))); break;
        case 4: row[x >> 1] = static_cast<uint8_t>(row[x >> 1] | (v << ((x & 1) != 0 ? 0 : 4))); break;
        case 8: row[x] = static_cast<uint8_t>(v); break;
        default:
            row[3 * x] = static_cast<uint8_t>(v);
            row[3 * x + 1] = static_cast<uint8_t>(v >> 8);
            row[3 * x + 2] = static_cast<uint8_t>(v >> 16);
    }
}

// A 24-bit pixel (stored blue, green, red) as a colour with red in the low byte.
uint32_t ColourAt(const uint8_t* row, int x) {
    // Unlike PixelAt this reverses the bytes: stored 0x0A, 0x14, 0x1E give 0x0A141E, with red 0x1E
    // in the low byte as Luma and the palette build expect.
    const uint8_t* p = row + 3 * static_cast<size_t>(x);
    return p[2] | (p[1] << 8) | (static_cast<uint32_t>(p[0]) << 16);
}

// Brightness weight of a colour (red in the low byte).
int Luma(uint32_t c) { return 299 * static_cast<int>(c & 0xFF) + 587 * static_cast<int>((c >> 8) & 0xFF) + 114 * static_cast<int>(c >> 16); }

// The one-byte mask is repeated into all three channels, so 0x0A141E under mask 0xFC becomes
// 0x08141C.
uint32_t MaskColour(uint32_t c, uint32_t mask) { return c & (mask | (mask << 8) | (mask << 16)); }

// One distinct masked colour and the number of pixels counted for it.
struct CensusEntry {
    uint32_t count;
    uint32_t colour;  // red low byte, then green, then blue
};

// Upper bound on distinct colours held at once; reaching it makes Census::Count coarsen the mask.
constexpr size_t kCensusSize = 8192;

// The colours of a 24-bit bitmap, channels ANDed with the mask; the mask
// drops a bit (up to three times in all) whenever the table runs full.
struct Census {
    // Entries stay in first-seen order, and where maps each masked colour to its position in
    // entries, so the two containers must always change together.
    std::vector<CensusEntry> entries;
    std::unordered_map<uint32_t, uint32_t> where;  // colour -> entry
    // Full precision at first; each reduction shifts the mask left one bit, 0xFF to 0xFE to 0xFC
    // to 0xF8.
    uint32_t mask = 0xFF;
    int reductions = 0;

    // Rebuilds both containers under the next mask, summing counts of colours that now coincide,
    // so the number of colours falls while the pixel total is kept.
    void Reduce() {
        ++reductions;
        mask = (mask << 1) & 0xFF;
        std::unordered_map<uint32_t, uint32_t> merged;
        std::vector<CensusEntry> kept;
        for (const CensusEntry& e : entries) {
            const uint32_t c = MaskColour(e.colour, mask);
            auto [it, fresh] = merged.try_emplace(c, static_cast<uint32_t>(kept.size()));
            if (fresh) kept.push_back({e.count, c});
            else kept[it->second].count += e.count;
        }
        entries.swap(kept);
        where.swap(merged);
    }

    // Finds the masked colour, adds it while fewer than 8192 entries exist, and otherwise coarsens
    // and retries; after the third reduction a full table drops the pixel, so counts can fall
    // short of the pixel total.
    void Count(uint32_t colour) {
        for (;;) {
            const uint32_t c = MaskColour(colour, mask);
            if (auto it = where.find(c); it != where.end()) {
                ++entries[it->second].count;
                return;
            }
            if (entries.size() < kCensusSize) {
                where.emplace(c, static_cast<uint32_t>(entries.size()));
                entries.push_back({1, c});
                return;
            }
            if (reductions >= 3) return;  // no room left: not counted
            Reduce();
        }
    }

    // Visits each stored row once, biWidth pixels per row, taking biHeight as a positive row
    // count.
    void Take(const DibView& v) {
        for (int32_t y = 0; y < v.header->biHeight; ++y) {
            const uint8_t* row = v.bits + static_cast<size_t>(y) * v.stride;
            for (int32_t x = 0; x < v.header->biWidth; ++x) Count(ColourAt(row, x));
        }
    }
};

// How many of the ranked colours make the palette; 0: reduce once more.
size_t PaletteSize(const Census& census) {
    // With at most 256 colours, or once three reductions are spent, the palette is every colour up
    // to 256.
    const size_t n = census.entries.size();
    if (census.reductions >= 3 || n <= 256) return std::min<size_t>(n, 256);
    // Otherwise entries 1 to 255 are summed as ranked and all later ones as rest; 256 is accepted
    // only if rest is under a tenth of the total, e.g. ranked 950 and rest 40 gives 400 < 990, so
    // 256.
    uint64_t ranked = 0, rest = 0;
    for (size_t i = 1; i < n; ++i) (i < 256 ? ranked : rest) += census.entries[i].count;
    return 10 * rest < ranked + rest ? 256 : 0;
}

// Squared distance over the three channel bytes; the first of equally near entries wins and an
// exact match ends the scan. The palette never exceeds 256 entries, so the index fits a byte.
uint8_t NearestIndex(uint32_t colour, const std::vector<CensusEntry>& palette) {
    size_t best = 0;
    long bestDistance = -1;
    for (size_t i = 0; i < palette.size(); ++i) {
        const uint32_t p = palette[i].colour;
        long d = 0;
        for (int shift = 0; shift < 24; shift += 8) {
            const long delta = static_cast<long>((colour >> shift) & 0xFF) - static_cast<long>((p >> shift) & 0xFF);
            d += delta * delta;
        }
        if (bestDistance < 0 || d < bestDistance) {
            bestDistance = d;
            best = i;
            if (d == 0) break;
        }
    }
    return static_cast<uint8_t>(best);
}

// The colour-table index that shows darkest (the first of equals; 0 ends the search).
uint8_t DarkestIndex(const DibView& v) {
    // Same 299/587/114 weighting as Luma; a pure black entry scores 0 and stops the scan since
    // nothing can be darker.
    size_t best = 0;
    int lowest = -1;
    for (size_t i = 0; i < v.colourCount; ++i) {
        const RGBQUAD& c = v.colours[i];
        const int value = 114 * c.rgbBlue + 587 * c.rgbGreen + 299 * c.rgbRed;
        if (lowest < 0 || value < lowest) {
            lowest = value;
            best = i;
        }
        if (value == 0) break;
    }
    return static_cast<uint8_t>(best);
}

// A square bitmap of side max(width, height) with the picture centred on the background.
void* SquareUp(const DibView& v) {
    // The side is the larger dimension; 100 wide and 60 high give side 100, below 20 and before 0,
    // so stored rows 20 to 79 carry the picture.
    const int width = v.header->biWidth, height = v.header->biHeight, bits = v.header->biBitCount;
    const int side = std::max(width, height);
    // Only indexed depths carry a colour table, copied unchanged so each index keeps its colour.
    const int colours = bits <= 8 ? static_cast<int>(v.colourCount) : 0;
    void* square = CreateDib(side, side, bits, colours);
    DibView s = ViewDib(square);
    if (s.header == nullptr) {
        if (square != nullptr) platform::GlobalFree(square);
        return nullptr;
    }
    if (bits <= 8) std::memcpy(s.colours, v.colours, v.colourCount * sizeof(RGBQUAD));
    // Indexed padding uses the darkest table entry; 24-bit padding is zero, which shows black.
    const uint8_t background = bits <= 8 ? DarkestIndex(v) : 0;
    // Zeroing is required here because PutPixel ORs sub-byte pixels into place.
    std::memset(s.bits, 0, s.stride * static_cast<size_t>(side));
    const int below = (side - height) / 2, before = (side - width) / 2;
    for (int y = 0; y < side; ++y) {
        uint8_t* row = s.bits + static_cast<size_t>(y) * s.stride;
        const bool picture = y >= below && y < below + height;
        for (int x = 0; x < side; ++x) {
            const bool inside = picture && x >= before && x < before + width;
            const uint32_t value = inside ? PixelAt(v.bits + static_cast<size_t>(y - below) * v.stride, x - before, bits)
                                          : background;
            PutPixel(row, x, bits, value);
        }
    }
    return square;
}

}  // namespace

// ---- The built-in scaler ----

void* ZoomImage0(void* dib, int32_t width, int32_t height) {
    // Nearest-neighbour scaling: each target pixel copies one source pixel with no blending, so
    // the colour table carries over unchanged.
    if (width < 1 || height < 1) return nullptr;
    DibView v = ViewDib(dib);
    if (v.header == nullptr) return nullptr;
    const int bits = v.header->biBitCount;
    const int32_t sourceWidth = v.header->biWidth, sourceHeight = v.header->biHeight;
    // Writes the source's real pixel byte count into the source header itself; the target's copy
    // of the field is reset to 0 below.
    v.header->biSizeImage = static_cast<uint32_t>(v.stride * static_cast<size_t>(sourceHeight));
    void* target = CreateDib(width, height, bits, static_cast<int>(v.colourCount));
    DibView t = ViewDib(target);
    if (t.header == nullptr) {
        if (target != nullptr) platform::GlobalFree(target);
        return nullptr;
    }
    // The target inherits every source header field, resolution and colour counts included, and
    // only its size fields are then replaced.
    const BITMAPINFOHEADER header = *v.header;
    *t.header = header;
    t.header->biWidth = width;
    t.header->biHeight = height;
    t.header->biSizeImage = 0;
    t.header->biClrUsed = header.biClrUsed;
    if (v.colourCount != 0) std::memcpy(t.colours, v.colours, v.colourCount * sizeof(RGBQUAD));
    std::memset(t.bits, 0, t.stride * static_cast<size_t>(height));
    // Source column for each target column, computed once; the 64-bit product avoids overflow, and
    // scaling 512 to 128 maps x = 3 to column 12.
    std::vector<int32_t> columns(static_cast<size_t>(width));
    for (int32_t x = 0; x < width; ++x)
        columns[static_cast<size_t>(x)] = static_cast<int32_t>(int64_t{x} * sourceWidth / width);
    // Rows are counted from the top, as the picture is seen; they are stored bottom first.
    for (int32_t y = 0; y < height; ++y) {
        // Rows are mapped in top-down terms and converted to bottom-up storage on both sides, so
        // the top source row lands on the top target row.
        const auto sy = static_cast<int32_t>(int64_t{y} * sourceHeight / height);
        const uint8_t* in = v.bits + static_cast<size_t>(sourceHeight - 1 - sy) * v.stride;
        uint8_t* out = t.bits + static_cast<size_t>(height - 1 - y) * t.stride;
        for (int32_t x = 0; x < width; ++x) PutPixel(out, x, bits, PixelAt(in, columns[static_cast<size_t>(x)], bits));
    }
    return target;
}

// An installed zoomDib scaler takes precedence; the built-in nearest-neighbour scaler runs only
// when none is set.
void* ZoomImage(void* dib, int32_t width, int32_t height) {
    if (const ZoomDibEntry entry = Zoom().zoomDib; entry != nullptr) return entry(dib, width, height);
    return ZoomImage0(dib, width, height);
}

// ---- Reduction to 256 colours ----

bool CovtRGBToPal(void*& bitmap) {
    // On success the 24-bit block is freed and bitmap is replaced by a new 8-bit one; on a false
    // return bitmap is untouched. Depths of 8 or below pass as true and any other depth fails.
    DibView v = ViewDib(bitmap);
    if (v.header == nullptr) return false;
    if (v.header->biBitCount <= 8) return true;
    if (v.header->biBitCount != 24) return false;
    Census census;
    census.Take(v);
    size_t size = PaletteSize(census);
    // Each pass raises reductions by one, and from three reductions on PaletteSize returns the
    // plain colour count capped at 256.
    while (size == 0) {
        // Too many pixels in rare colours: a coarser census gives a fairer palette.
        const uint32_t mask = (census.mask << 1) & 0xFF;
        const int reductions = census.reductions + 1;
        census = Census{};
        census.mask = mask;
        census.reductions = reductions;
        census.Take(v);
        size = PaletteSize(census);
    }
    // Most frequent colours first and brighter first among equal counts, so the palette keeps the
    // colours that cover most pixels.
    std::sort(census.entries.begin(), census.entries.end(), [](const CensusEntry& a, const CensusEntry& b) {
        if (a.count != b.count) return a.count > b.count;
        return Luma(a.colour) > Luma(b.colour);
    });
    const std::vector<CensusEntry> palette(census.entries.begin(), census.entries.begin() + static_cast<ptrdiff_t>(size));
    const int32_t width = v.header->biWidth, height = v.header->biHeight;
    // At least one table entry is requested even when the palette is empty.
    void* indexed = CreateDib(width, height, 8, static_cast<int>(std::max<size_t>(size, 1)));
    DibView out = ViewDib(indexed);
    if (out.header == nullptr) {
        if (indexed != nullptr) platform::GlobalFree(indexed);
        return false;
    }
    out.header->biXPelsPerMeter = v.header->biXPelsPerMeter;
    out.header->biYPelsPerMeter = v.header->biYPelsPerMeter;
    // biClrUsed records the true palette length, so table entries past it are not counted as
    // colours.
    out.header->biClrUsed = static_cast<uint32_t>(size);
    out.header->biClrImportant = 0;
    for (size_t i = 0; i < palette.size(); ++i) {
        const uint32_t c = palette[i].colour;
        // RGBQUAD order is blue, green, red, reserved, so the census colour with red low is
        // unpacked from its high byte first.
        out.colours[i] = RGBQUAD{static_cast<uint8_t>(c >> 16), static_cast<uint8_t>(c >> 8), static_cast<uint8_t>(c), 0};
    }
    // Each distinct masked colour is matched against the palette once and reused, sparing a full
    // palette scan per pixel.
    std::unordered_map<uint32_t, uint8_t> chosen;
    for (int32_t y = 0; y < height; ++y) {
        const uint8_t* in = v.bits + static_cast<size_t>(y) * v.stride;
        uint8_t* row = out.bits + static_cast<size_t>(y) * out.stride;
        // Clears the row's padding bytes past the last pixel.
        std::memset(row, 0, out.stride);
        for (int32_t x = 0; x < width; ++x) {
            // Pixels are masked as the census was, so colours kept in the palette map to
            // themselves at distance zero.
            const uint32_t c = MaskColour(ColourAt(in, x), census.mask);
            auto it = chosen.find(c);
            if (it == chosen.end()) it = chosen.emplace(c, NearestIndex(c, palette)).first;
            row[x] = it->second;
        }
    }
    platform::GlobalFree(bitmap);
    bitmap = indexed;
    return true;
}

// ---- Frame pictures ----

void* ImageInfo::SetPicture(unsigned frame, void* bitmap) {
    // Hands back the frame's previous bitmap for the caller to free, or nullptr when the frame is
    // out of range or the same bitmap is set again, so a cached block is not freed while still in
    // use.
    if (Frames == nullptr || frame >= static_cast<unsigned>(FrameCount)) return nullptr;
    void* previous = Frames[frame].picture;
    if (previous == bitmap) return nullptr;
    Frames[frame].picture = bitmap;
    return previous;
}

void* ImageInfo::GetPicture(unsigned frame, float zoom, bool create) {
    // No picture is made for CompressKind 4 or when the zoomed size is under one pixel; the
    // negated comparisons also reject a NaN zoom.
    if (Frames == nullptr || frame >= static_cast<unsigned>(FrameCount) || CompressKind == 4) return nullptr;
    if (!(Columns * static_cast<double>(zoom) >= 1) || !(Rows * static_cast<double>(zoom) >= 1)) return nullptr;
    CPicInfo& record = Frames[frame];
    // The unzoomed picture is built once per frame and cached in the frame record; later calls
    // only rescale it.
    if (record.picture == nullptr) {
        // Without create, or with 16384 KiB or less still to commit, an uncached frame yields
        // nullptr.
        if (!create || GetAvailMemory() <= kPictureMemoryFloor) return nullptr;
        void* picture = nullptr;
        if (SourceKind == kSourcePicture && RotatedData == nullptr) {
            uint8_t type = 0;
            // A picture source file is read only for frame 0 and never for AVI; a stored Palette
            // then replaces the colour table of an indexed result.
            if (frame == 0 && PictureType != kPictureAVI) picture = ReadPictureFile(FileName.c_str(), &type);
            if (picture != nullptr && Palette != nullptr) {
                DibView v = ViewDib(picture);
                if (v.header != nullptr && v.header->biBitCount <= 8)
                    std::memcpy(v.colours, Palette, std::min<size_t>(v.colourCount, 256) * sizeof(RGBQUAD));
            }
        } else {
            // A frame with no recorded data size has nothing to decode, except picture sources,
            // which reach this branch when RotatedData is set.
            if (record.size == 0 && SourceKind != kSourcePicture) return nullptr;
            std::vector<char> data;
            try {
                data.resize(GetFrameDataSize());
            } catch (const std::bad_alloc&) {
                ErrorCode = kImageNoMemory;
                return nullptr;
            }
            // The whole frame is fetched with kGetDataMaskBits and turned into a bitmap by
            // CreatePicture.
            if (!GetData(data.data(), static_cast<unsigned short>(frame), kGetDataMaskBits)) return nullptr;
            picture = CreatePicture(data.data(), Columns, Rows, static_cast<int>(frame));
        }
        if (picture == nullptr) return nullptr;
        record.picture = picture;
        // The brightness adjustment is applied once to the cached picture, so every zoom of this
        // frame shares it.
        AdjustBright(picture);
    }
    // The +0.01 absorbs float error, so 512 × 0.25 that comes out as 127.99 still gives 128.
    const auto width = static_cast<int32_t>(Columns * static_cast<double>(zoom) + 0.01);
    // At full width the cached block itself is returned and stays owned by the frame; any other
    // width yields a new bitmap from ZoomImage for the caller to free.
    if (width == Columns) return record.picture;
    // Height includes the pixel aspect ratio, so non-square pixels come out in their true
    // proportion.
    const auto height = static_cast<int32_t>(Rows * static_cast<double>(zoom) * AspectX / AspectY + 0.01);
    return ZoomImage(record.picture, width, height);
}

// ---- Thumbnails ----

void* ImageInfo::GetThumbnails(bool big) {
    // The 128-pixel thumbnail exists only for XA; every other request, big or not, gets the
    // 64-pixel icon. Each is built once, kept in its member, and handed out as that member block
    // itself.
    if (big && Modality == "XA") {
        if (BigThumbnail == nullptr) BigThumbnail = CreateThumbnail(128);
        return BigThumbnail;
    }
    if (IconImage == nullptr) IconImage = CreateThumbnail(64);
    return IconImage;
}

void* ImageInfo::CreateThumbnail(int size) {
    if (Columns == 0 || Rows == 0 || size < 1 || AspectX < 1 || AspectY < 1) return nullptr;
    // RepresentativeFrame is 1-based and used only when in range; otherwise the middle frame is
    // taken, so 5 frames give index 2.
    const int32_t frame = RepresentativeFrame >= 1 && RepresentativeFrame <= FrameCount ? RepresentativeFrame - 1
                                                                                        : FrameCount / 2;
    const auto height = static_cast<int64_t>(static_cast<double>(Rows) * AspectX / AspectY + 0.1);
    // The larger of width and aspect-corrected height is scaled to size: 512 columns by 256 rows
    // at aspect 1 give zoom 0.125, a 64 by 32 picture that SquareUp pads to 64 by 64.
    const float zoom = static_cast<float>(size) / static_cast<float>(std::max<int64_t>(Columns, height));
    void* picture = GetPicture(static_cast<unsigned>(frame), zoom, true);
    // The cached picture stays the frame's: picture sources read their pixels from it.
    if (picture != nullptr && picture == Frames[frame].picture) picture = CopyBlock(picture);
    // At zoom 1 GetPicture returns the cached block, copied above, so the reduction, which frees
    // its input on success, never touches the frame's own picture.
    if (picture == nullptr || !CovtRGBToPal(picture)) {
        if (picture != nullptr) platform::GlobalFree(picture);
        return nullptr;
    }
    DibView v = ViewDib(picture);
    if (v.header == nullptr) {
        platform::GlobalFree(picture);
        return nullptr;
    }
    // A zero biClrUsed at 8 bits stands for a full table, so the count 256 is written into the
    // header explicitly.
    if (v.header->biBitCount == 8 && v.header->biClrUsed == 0) v.header->biClrUsed = 256;
    // Depths below 8 and pictures already square are returned as they are; the rest are padded to
    // a square.
    if (v.header->biBitCount < 8 || v.header->biWidth == v.header->biHeight) return picture;
    void* square = SquareUp(v);
    platform::GlobalFree(picture);
    return square;
}

// ---- Icon Image Sequence items ----

void* GetIconImage(DICOMObject* item) {
    // Builds a 64-pixel icon from an icon item's pixel data and returns a copy owned by the
    // caller, separate from the block kept in the local ImageInfo.
    if (item == nullptr) return nullptr;
    VR* pixels = item->GetVR(0x7FE0, 0x0010);
    if (pixels == nullptr) return nullptr;
    // The value itself, or the first fragment of a frame list (in memory, or
    // left in the file when it is large).
    const uint8_t* bytes = pixels->data;
    uint32_t length = pixels->length;
    if (bytes == nullptr)
        if (DICOMObject* list = FrameList(item))
            for (VR* f : list->elements)
                if (f->group == 0xFFFE && f->element == 0xE000) {
                    bytes = f->data;
                    length = f->length;
                    break;
                }
    // Zero length covers both an empty value and a frame list with no fragment.
    if (length == 0) return nullptr;
    ImageInfo icon(static_cast<DICOMObject*>(nullptr), nullptr);
    icon.InitImgInfo(item);
    const size_t size = static_cast<size_t>(icon.Columns) * icon.Rows;
    // Only 8-bit single-sample square icons of 64 or 128 pixels holding at least Columns × Rows
    // bytes pass, so the copy below stays inside the value.
    if (icon.SamplesPerPixel != 1 || icon.BitsAllocated != 8 || icon.Columns != icon.Rows ||
        (icon.Rows != 64 && icon.Rows != 128) || size > length)
        return nullptr;
    std::vector<char> frame(size);
    if (bytes != nullptr) std::memcpy(frame.data(), bytes, size);
    else if (!icon.GetData(frame.data(), 0, 0)) return nullptr;
    // Frame records must exist before SetPicture can store the picture.
    if (icon.Frames == nullptr && !icon.AllocateFrames(1)) return nullptr;
    void* picture = icon.CreatePicture(frame.data(), icon.Columns, icon.Rows, 0);
    if (picture == nullptr) return nullptr;
    // Any picture already set for frame 0 is freed; the new one is what GetThumbnails scales from.
    if (void* previous = icon.SetPicture(0, picture)) platform::GlobalFree(previous);
    void* thumbnail = icon.GetThumbnails(false);
    return thumbnail != nullptr ? CopyBlock(thumbnail) : nullptr;
}

DICOMObject* CreateThumbObject(BITMAPINFOHEADER* bitmap) {
    // Turns an 8-bit bitmap of at most 128 by 128 into a DICOM item holding image pixel
    // attributes, as MONOCHROME2 or PALETTE COLOR.
    DibView v = ViewDib(bitmap);
    if (v.header == nullptr || v.header->biBitCount != 8 || v.header->biWidth > 128 || v.header->biHeight > 128)
        return nullptr;
    const int32_t width = v.header->biWidth, height = v.header->biHeight;
    const size_t colours = std::min<size_t>(v.colourCount, 256);
    bool colour = false, recoded = false;
    // colour is set by any entry whose three channels differ; recoded by any entry whose red is
    // not its own index, meaning a grey table that is not the identity ramp.
    for (size_t i = 0; i < colours; ++i) {
        const RGBQUAD& c = v.colours[i];
        colour = colour || c.rgbBlue != c.rgbGreen || c.rgbGreen != c.rgbRed;
        recoded = recoded || c.rgbRed != i;
    }
    // A grey table that is not the identity is folded into the pixels in place, each index
    // replaced by its grey level so MONOCHROME2 needs no table; indices past the table become 0.
    // The caller's bitmap is changed.
    if (!colour && recoded)
        for (int32_t y = 0; y < height; ++y) {
            uint8_t* row = v.bits + static_cast<size_t>(y) * v.stride;
            for (int32_t x = 0; x < width; ++x) row[x] = row[x] < colours ? v.colours[row[x]].rgbRed : 0;
        }
    // unique_ptr deletes the item on every nullptr return after this point.
    std::unique_ptr<DICOMObject> item(new (std::nothrow) DICOMObject());
    if (item == nullptr) return nullptr;
    // Values keep even lengths, as every encoding wants them.
    auto add = [&item](uint16_t group, uint16_t element, const void* value, size_t size) {
        // The value is copied and an odd size padded with one zero byte, so a 3-byte value is
        // stored as 4.
        std::vector<uint8_t> even(static_cast<const uint8_t*>(value), static_cast<const uint8_t*>(value) + size);
        if (even.size() % 2 != 0) even.push_back(0);
        VR* vr = new (std::nothrow) VR(group, element, static_cast<uint32_t>(even.size()), even.data());
        return vr != nullptr && vr->data != nullptr && item->Push(vr);
    };
    bool ok = true;
    // Writes one little-endian 16-bit value in group 0x0028; add runs before the && so each
    // element is still attempted after a failure, and ok records it.
    auto us = [&add, &ok](uint16_t element, uint16_t value) {
        const uint8_t bytes[2] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
        ok = add(0x0028, element, bytes, 2) && ok;
    };
    if (colour) {
        const uint16_t count = static_cast<uint16_t>(colours);
        // Lookup table descriptor: entry count as 16 bits, first mapped value 0, then 8 bits per
        // entry; a full 256-entry table gives count bytes 0x00, 0x01.
        const uint8_t descriptor[6] = {static_cast<uint8_t>(count), static_cast<uint8_t>(count >> 8), 0, 0, 8, 0};
        for (uint16_t e : {uint16_t{0x1101}, uint16_t{0x1102}, uint16_t{0x1103}}) ok = add(0x0028, e, descriptor, 6) && ok;
        std::vector<uint8_t> red(colours), green(colours), blue(colours);
        for (size_t i = 0; i < colours; ++i) {
            red[i] = v.colours[i].rgbRed;
            green[i] = v.colours[i].rgbGreen;
            blue[i] = v.colours[i].rgbBlue;
        }
        // Once one add in this chain fails, && skips the remaining ones.
        ok = add(0x0028, 0x1201, red.data(), colours) && add(0x0028, 0x1202, green.data(), colours) &&
             add(0x0028, 0x1203, blue.data(), colours) && add(0x0028, 0x0004, "PALETTE COLOR ", 14) && ok;
    } else {
        ok = add(0x0028, 0x0004, "MONOCHROME2 ", 12) && ok;
    }
    // Samples per pixel 1, rows, columns, bits allocated 8, bits stored 8, high bit 7 and unsigned
    // pixel representation: the standard attributes for one 8-bit sample.
    us(0x0002, 1);
    us(0x0010, static_cast<uint16_t>(height));
    us(0x0011, static_cast<uint16_t>(width));
    us(0x0100, 8);
    us(0x0101, 8);
    us(0x0102, 7);
    us(0x0103, 0);
    // Rows are written top first, reversing the bitmap's bottom-up storage and dropping stride
    // padding; the total rounds up to even, so 5 by 5 gives 26 bytes ending in one zero.
    std::vector<uint8_t> pixels((static_cast<size_t>(width) * static_cast<size_t>(height) + 1) & ~size_t{1});
    for (int32_t y = 0; y < height; ++y)
        std::memcpy(pixels.data() + static_cast<size_t>(y) * width,
                    v.bits + static_cast<size_t>(height - 1 - y) * v.stride, static_cast<size_t>(width));
    ok = add(0x7FE0, 0x0010, pixels.data(), pixels.size()) && ok;
    // The item goes to the caller only when every element was added.
    return ok ? item.release() : nullptr;
}
