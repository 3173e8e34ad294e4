// One image box as the image item of its N-SET: the frame's region mapped to
// 8- or 12-bit grey or to 8-bit colour planes through the display pipeline's
// own tables (so that a film shows what the screen shows), the image's
// overlays and shutter, then the box's annotations, turned for a turned film.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "image/outside_libraries.h"
#include "net/dimse.h"
#include "platform/global_memory.h"
#include "net/print_job.h"
#include "net/print_render.h"

namespace medwire {

namespace {

bool IsGrey(uint8_t kind) { return kind == kPhotoMonochrome1 || kind == kPhotoMonochrome2; }
bool IsPalette(uint8_t kind) { return kind == kPhotoPalette || kind == kPhotoPalette16; }
// ComposeBox takes YBR kinds with three samples and weights them as R, G and B.
bool IsRgbLike(uint8_t kind) { return kind == kPhotoRGB || kind == kPhotoYBRFull || kind == kPhotoYBRPartial; }

// The depth of a box's samples: the merge film's depth while a merged film is open, 8 for colour
// jobs, the job's 8 or 12 when set, else 12 for images with more than 8 bits and 8 for the rest.
int OutputDepth(const PrintStruct& job, ImageInfo& image) {
    if (job.merge && job.mergeFilm.active) return job.mergeFilm.depth;
    if (job.color) return 8;
    if (job.param.bitDepth == 8 || job.param.bitDepth == 12) return job.param.bitDepth;
    const int bits = IsGrey(image.PhotoKind) ? image.GetPrevBufBit(12) : image.BitsStored;
    return bits > 8 ? 12 : 8;
}

// Stored values to `depth` bits through the value table the display builds
// (modality LUT or rescale, VOI LUT or window, presentation LUT).
bool MapThroughDisplay(ImageInfo& image, int frame, int depth, std::vector<uint32_t>& samples) {
    // The table is asked for `bits` bits: at least 8, at most the smaller of the stored bits and
    // the output depth. Its values are then moved up to `depth`, so with 10 stored bits and depth
    // 12 they shift by 2.
    const int bits = std::max(8, std::min<int>(image.BitsStored, depth));
    // One entry per possible stored value: 256 for 8-bit allocation, 65536 otherwise.
    const size_t entries = image.BitsAllocated <= 8 ? 256 : 65536;
    std::vector<uint16_t> table(entries);
    if (!image.SetPrevBuf(table.data(), static_cast<short>(bits), frame)) return false;
    const uint32_t top = (1u << depth) - 1;
    // Masking keeps each sample inside the table, and the result is capped at the largest value of
    // `depth` bits.
    for (uint32_t& s : samples) s = std::min<uint32_t>(uint32_t{table[s & (entries - 1)]} << (depth - bits), top);
    return true;
}

// The image's overlays, when it shows them, over the region: set bits take the
// overlay's own value, else the value the display draws them in.
void BurnOverlays(ImageInfo& image, const PrintUnit& unit, int depth, std::vector<uint32_t>& plane) {
    if (!image.ShowOverlay) return;
    const uint32_t top = (1u << depth) - 1;
    const int64_t width = unit.right - unit.left;
    for (const COverlay* o : image.Overlays) {
        if (o->data == nullptr || o->columns == 0 || o->rows == 0) continue;
        // An overlay's own value is a 16-bit level scaled down to `depth`. Without one (value -1),
        // MONOCHROME1 images take 0 and all others the top value.
        const uint32_t pen = o->value != -1 ? (static_cast<uint32_t>(o->value) >> (16 - depth)) & top
                                            : image.PhotoKind == kPhotoMonochrome1 ? 0 : top;
        // Only the part of the overlay inside the region is visited; the ends are formed in 64
        // bits, so origin plus size cannot overflow.
        const int64_t x0 = std::max<int64_t>(o->originX, unit.left), x1 = std::min<int64_t>(int64_t{o->originX} + o->columns, unit.right);
        const int64_t y0 = std::max<int64_t>(o->originY, unit.top), y1 = std::min<int64_t>(int64_t{o->originY} + o->rows, unit.bottom);
        for (int64_t y = y0; y < y1; ++y)
            for (int64_t x = x0; x < x1; ++x) {
                // Overlay bits are packed row by row from the overlay's origin, lowest bit first
                // in each byte. In a 512-column overlay the pixel (3, 1) is bit 515, bit 3 of byte
                // 64. Bits beyond dataSize are skipped.
                const uint64_t bit = static_cast<uint64_t>((y - o->originY) * o->columns + (x - o->originX));
                if ((bit >> 3) < o->dataSize && ((o->data[bit >> 3] >> (bit & 7)) & 1) != 0)
                    plane[static_cast<size_t>((y - unit.top) * width + (x - unit.left))] = pen;
            }
    }
}

// The display shutter over the region, in the value the display paints it
// (black on the screen, whatever the window maps the stored values to).
void BurnShutter(ImageInfo& image, const PrintUnit& unit, int depth, std::vector<uint32_t>& plane) {
    if (!image.IsShuttered() || image.ShutterPoints == nullptr) return;
    const uint32_t top = (1u << depth) - 1;
    // The pen follows the overlays' rule: its own value scaled down, else 0 for MONOCHROME2 and
    // the top value otherwise.
    uint32_t pen = image.Shutter.value != -1 ? (static_cast<uint32_t>(image.Shutter.value) >> (16 - depth)) & top
                                             : image.PhotoKind == kPhotoMonochrome2 ? 0 : top;
    // For a reversed image the pen is flipped here, since ComposeBox flips the whole plane
    // afterwards when Reversed differs from invertNow.
    if (image.Reversed) pen ^= top;
    const int64_t width = unit.right - unit.left;
    for (int64_t y = unit.top; y < unit.bottom && y < image.Rows; ++y) {
        // ShutterPoints has one entry per image row, holding x spans as start and end pairs with
        // the end exclusive. Spans are clipped to the region, and rows stop at the image's last
        // row.
        const CPoints& masked = image.ShutterPoints[y];
        for (int i = 0; i + 1 < masked.count; i += 2) {
            const int64_t a = std::max<int64_t>(masked.data[i], unit.left), e = std::min<int64_t>(masked.data[i + 1], unit.right);
            for (int64_t x = a; x < e; ++x) plane[static_cast<size_t>((y - unit.top) * width + (x - unit.left))] = pen;
        }
    }
}

// Palette colour through the image's palette tables: three planes for colour,
// their luminance for grey, scaled to the output depth.
void MapPalette(ImageInfo& image, bool color, int depth, const std::vector<uint32_t>& indices,
                std::vector<std::vector<uint32_t>>& out) {
    // The palette tables are built on first use.
    if (image.PalettePending) image.InitPalette();
    const uint32_t n = image.BitsStored > 8 ? 65536 : 256;
    const uint16_t* tables[3] = {image.PaletteData[2], image.PaletteData[1], image.PaletteData[0]};  // R, G, B
    // `all` gathers every bit any table entry uses, so `shift` below is the least right shift that
    // brings the largest entry within `depth` bits; 16-bit entries at depth 8 give 8.
    uint64_t all = 0;
    for (const uint16_t* t : tables)
        if (t != nullptr)
            for (uint32_t i = 0; i < n; ++i) all |= t[i];
    int shift = 0;
    while ((all >> shift) > (1u << depth) - 1) ++shift;
    // For grey, entries narrower than the depth get a negative shift that lifts their top bit to
    // bit depth-1, so 8-bit entries at depth 12 give -4.
    if (!color && shift == 0 && all != 0)
        while (((all << -shift) >> (depth - 1)) == 0) --shift;
    // A missing table contributes 0, and an index past a table's end takes its last entry.
    auto entry = [&](int c, uint32_t index) -> uint64_t { return tables[c] != nullptr ? tables[c][std::min(index, n - 1)] : 0; };
    if (color) {
        out.assign(3, std::vector<uint32_t>(indices.size()));
        for (int c = 0; c < 3; ++c)
            for (size_t i = 0; i < indices.size(); ++i) out[static_cast<size_t>(c)][i] = static_cast<uint32_t>(entry(c, indices[i]) >> shift);
        return;
    }
    const uint32_t top = (1u << depth) - 1;
    out.assign(1, std::vector<uint32_t>(indices.size()));
    for (size_t i = 0; i < indices.size(); ++i) {
        // Luminance weights are out of 4096 (1224 + 2404 + 466 = 4094), so shifting by 12 + shift
        // both removes the weights and applies the scale. With 8-bit entries at depth 12 the shift
        // is 8, and grey comes out about 16 times the entry.
        const uint64_t y = 1224 * entry(0, indices[i]) + 2404 * entry(1, indices[i]) + 466 * entry(2, indices[i]);
        out[0][i] = std::min<uint32_t>(static_cast<uint32_t>(y >> (shift + 12)), top);
    }
}

}  // namespace

bool ReadRegion(ImageInfo& image, int frame, const PrintUnit& unit, std::vector<std::vector<uint32_t>>& planes) {
    // The whole frame is read and the region is cut from it.
    const unsigned size = image.GetFrameDataSize();
    // Frames above 65535 are refused because GetData takes a 16-bit frame number.
    if (size == 0 || frame < 0 || frame >= image.FrameCount || frame > 0xFFFF) return false;
    std::vector<uint8_t> raw(size);
    if (!image.GetData(raw.data(), static_cast<unsigned short>(frame), kGetDataMaskBits)) return false;
    const int samples = image.SamplesPerPixel;
    const size_t bytes = image.BitsAllocated > 8 ? 2 : 1;
    const size_t columns = image.Columns, rows = image.Rows;
    // The buffer must hold every sample of the frame, so the indexing below stays inside it.
    if (samples < 1 || static_cast<size_t>(size) < columns * rows * samples * bytes) return false;
    // With Planar Configuration 1 each sample forms a plane of its own; otherwise a pixel's
    // samples lie together.
    const bool planar = samples > 1 && image.GetPlaneConfig() == 1;
    const size_t width = static_cast<size_t>(unit.right - unit.left), height = static_cast<size_t>(unit.bottom - unit.top);
    // One plane per sample, each holding the region row by row.
    planes.assign(static_cast<size_t>(samples), std::vector<uint32_t>(width * height));
    for (int s = 0; s < samples; ++s)
        for (size_t y = 0; y < height; ++y)
            for (size_t x = 0; x < width; ++x) {
                const size_t column = x + static_cast<size_t>(unit.left), row = y + static_cast<size_t>(unit.top);
                const size_t index = planar ? (static_cast<size_t>(s) * rows + row) * columns + column
                                            : (row * columns + column) * static_cast<size_t>(samples) + static_cast<size_t>(s);
                // Two-byte samples are read little-endian.
                planes[static_cast<size_t>(s)][y * width + x] =
                    bytes == 2 ? uint32_t(raw[index * 2]) | (uint32_t(raw[index * 2 + 1]) << 8) : raw[index];
            }
    return true;
}

bool ComposeBox(PrintStruct& job, int box, ComposedBox& out) {
    if (!job.HasImage(box)) return false;
    const PrintUnit& unit = job.boxes[static_cast<size_t>(box)];
    ImageInfo& image = *unit.image;
    const uint8_t kind = image.PhotoKind;
    // Grey, palette and three-sample RGB-like images are rendered; any other kind gives no item.
    if (!IsGrey(kind) && !IsPalette(kind) && !(IsRgbLike(kind) && image.SamplesPerPixel == 3)) return false;
    std::vector<std::vector<uint32_t>> planes;
    if (!ReadRegion(image, unit.frame, unit, planes)) return false;
    out.width = unit.right - unit.left;
    out.height = unit.bottom - unit.top;
    out.depth = OutputDepth(job, image);
    out.color = job.color;
    const int boxesPerFilm = std::max(1, job.BoxesPerFilm());
    // Films listed by SetPrintLut invert their MONOCHROME1 images here. A box's film is its index
    // divided by the boxes per film, so with 4 per film box 5 is on film 1.
    const bool invertNow = kind == kPhotoMonochrome1 && job.lutFilms.count(box / boxesPerFilm) != 0;
    // The item is declared MONOCHROME1 only for a grey job's MONOCHROME1 image not inverted here;
    // otherwise it is MONOCHROME2 or RGB.
    out.monochrome1 = kind == kPhotoMonochrome1 && !invertNow && !job.color;
    out.invertNow = invertNow;
    const uint32_t top = (1u << out.depth) - 1;
    if (IsGrey(kind)) {
        std::vector<uint32_t> plane = std::move(planes[0]);
        if (!MapThroughDisplay(image, unit.frame, out.depth, plane)) return false;
        BurnOverlays(image, unit, out.depth, plane);
        BurnShutter(image, unit, out.depth, plane);
        // One flip covers both a reversed display and an inversion for the film, and the two
        // together cancel.
        if (image.Reversed != invertNow)
            for (uint32_t& s : plane) s ^= top;
        // Colour has no MONOCHROME1: such an image is inverted once, by
        // invertNow or here.
        if (job.color && kind == kPhotoMonochrome1 && !invertNow)
            for (uint32_t& s : plane) s ^= 0xFF;
        // A colour job repeats the grey plane as all three colour planes.
        out.planes.assign(job.color ? 3 : 1, plane);
    } else if (IsPalette(kind)) {
        MapPalette(image, job.color, out.depth, planes[0], out.planes);
    } else {
        // RGB samples to 8 bits, or their luminance to the grey depth.
        const int shift = std::max(0, image.BitsStored - 8) + std::max(0, image.HighBit + 1 - image.BitsStored);
        for (auto& p : planes)
            for (uint32_t& s : p) s = (s >> shift) & 0xFF;
        if (job.color) {
            out.planes = std::move(planes);
        } else {
            std::vector<uint32_t> grey(planes[0].size());
            for (size_t i = 0; i < grey.size(); ++i) {
                // Luminance weights are out of 1024 (306 + 601 + 116 = 1023), which gives 8 bits;
                // these move up 4 bits for a 12-bit job.
                const uint32_t y = (306 * planes[0][i] + 601 * planes[1][i] + 116 * planes[2][i]) >> 10;
                grey[i] = out.depth == 12 ? y << 4 : y;
            }
            out.planes.assign(1, std::move(grey));
        }
    }
    // Annotations are drawn before the turn, so they turn with the picture.
    BurnAnnotations(job, unit, out);
    if (job.turned) TurnClockwise(out);
    return true;
}

void TurnClockwise(ComposedBox& box) {
    // Each plane is turned on its own, and width and height swap once afterwards.
    const size_t w = static_cast<size_t>(box.width), h = static_cast<size_t>(box.height);
    for (auto& plane : box.planes) {
        std::vector<uint32_t> turned(plane.size());
        // The bottom-left pixel comes to the top-left corner.
        for (size_t y = 0; y < h; ++y)
            for (size_t x = 0; x < w; ++x) turned[x * h + (h - 1 - y)] = plane[y * w + x];
        plane = std::move(turned);
    }
    std::swap(box.width, box.height);
}

std::string AspectRatioText(const ImageInfo& image, bool turned) {
    // AspectX over AspectY as parts per thousand, truncated, with an AspectY below 1 counted as 1.
    long a = static_cast<long>(1000.0 * image.AspectX / std::max(1, image.AspectY)), b = 1000;
    // Common factors 2, 3 and 5 are removed until none is left. Equal aspects give 1000\1000 and
    // then 1\1, while 4 to 3 gives 1333\1000, which has none.
    for (bool reduced = true; reduced && a > 1 && b > 1;) {
        reduced = false;
        for (long d : {2L, 3L, 5L})
            if (a % d == 0 && b % d == 0) {
                a /= d, b /= d, reduced = true;
                break;
            }
    }
    // The numbers swap when exactly one of the image's quarter turn and the film's turn applies.
    if (image.QuarterTurn != turned) std::swap(a, b);
    return std::to_string(a) + "\\" + std::to_string(b);
}

namespace {

// An image item's attributes and room for its pixels (planes one after the
// other, rows from the top, bytes or little-endian words).
std::unique_ptr<DICOMObject> ItemHeader(const ComposedBox& box, const std::string& aspect, size_t& length) {
    auto item = std::make_unique<DICOMObject>();
    const uint16_t samples = box.color ? 3 : 1;
    // These group 0028 attributes are Samples per Pixel, Photometric Interpretation, Planar
    // Configuration (1, as ItemOf writes planes one after another), Rows, Columns and Pixel Aspect
    // Ratio.
    SetUS(*item, 0x0028, 0x0002, samples);
    SetText(*item, 0x0028, 0x0004, box.color ? "RGB" : box.monochrome1 ? "MONOCHROME1" : "MONOCHROME2", ' ');
    if (box.color) SetUS(*item, 0x0028, 0x0006, 1);
    SetUS(*item, 0x0028, 0x0010, static_cast<uint16_t>(box.height));
    SetUS(*item, 0x0028, 0x0011, static_cast<uint16_t>(box.width));
    SetText(*item, 0x0028, 0x0034, aspect.c_str(), ' ');
    const bool wide = box.depth > 8;
    // Bits Allocated is 16 for 12-bit depth and 8 otherwise. Bits Stored is the depth, High Bit is
    // one less, and Pixel Representation 0 marks unsigned samples.
    SetUS(*item, 0x0028, 0x0100, wide ? 16 : 8);
    SetUS(*item, 0x0028, 0x0101, static_cast<uint16_t>(box.depth));
    SetUS(*item, 0x0028, 0x0102, static_cast<uint16_t>(box.depth - 1));
    SetUS(*item, 0x0028, 0x0103, 0);
    length = static_cast<size_t>(box.width) * static_cast<size_t>(box.height) * samples * (wide ? 2 : 1);
    // DICOM values have even length, so an odd pixel count gets one byte of padding.
    length += length & 1;
    return item;
}

}  // namespace

std::unique_ptr<DICOMObject> ItemOf(const ComposedBox& box, const std::string& aspect) {
    size_t length = 0;
    auto item = ItemHeader(box, aspect, length);
    // The buffer is zero-filled, so any padding byte is 0.
    std::unique_ptr<uint8_t[]> pixels(new uint8_t[length]());
    const size_t count = static_cast<size_t>(box.width) * static_cast<size_t>(box.height);
    const bool wide = box.depth > 8;
    size_t at = 0;
    for (const auto& plane : box.planes)
        for (size_t i = 0; i < count; ++i) {
            // Samples are written low byte first, plane after plane, in the layout ItemHeader
            // declared.
            pixels[at++] = static_cast<uint8_t>(plane[i]);
            if (wide) pixels[at++] = static_cast<uint8_t>(plane[i] >> 8);
        }
    // The buffer is released into the element, so it is no longer freed here; the last argument is
    // true here, but false for the canvas in MergedItem.
    item->Push(new VR(0x7FE0, 0x0010, static_cast<uint32_t>(length), pixels.release(), true));
    return item;
}

std::unique_ptr<DICOMObject> RenderBox(PrintStruct& job, int box) {
    try {
        ComposedBox composed;
        if (!ComposeBox(job, box, composed)) return nullptr;
        // Exceptions from reading or composing give null, like a box that cannot be rendered.
        return ItemOf(composed, AspectRatioText(*job.boxes[static_cast<size_t>(box)].image, job.turned));
    } catch (const std::exception&) {
        return nullptr;
    }
}

}  // namespace medwire

// ---- Merge printing ----

namespace medwire {

namespace {

// How much wider and higher than its pixels an image prints: its pixel
// aspect applies to the height, or to the width of a quarter-turned image.
void AspectFactors(const ImageInfo& image, double& ax, double& ay) {
    // An AspectY below 1 counts as 1.
    const double aspect = static_cast<double>(image.AspectX) / std::max(1, image.AspectY);
    ax = image.QuarterTurn ? aspect : 1;
    ay = image.QuarterTurn ? 1 : aspect;
}

// Resampling with the zoom library's buffer routine when it is there, by our
// own bilinear scaler otherwise (or when the library fails).
void ZoomPlanes(ComposedBox& box, int width, int height) {
    const size_t from = static_cast<size_t>(box.width) * static_cast<size_t>(box.height);
    const size_t to = static_cast<size_t>(width) * static_cast<size_t>(height);
    const bool eightBit = box.depth <= 8;
    std::vector<std::vector<uint32_t>> scaled(box.planes.size(), std::vector<uint32_t>(to));
    bool done = false;
    // The packed input puts the planes one after another, low byte first for wide samples. The
    // routine is told whether there are three planes and whether samples are bytes.
    if (ZoomBufEntry zoom = Zoom().zoomBuf; zoom != nullptr) {
        std::vector<uint8_t> packed(from * box.planes.size() * (eightBit ? 1 : 2));
        size_t at = 0;
        for (const auto& plane : box.planes)
            for (uint32_t v : plane) {
                packed[at++] = static_cast<uint8_t>(v);
                if (!eightBit) packed[at++] = static_cast<uint8_t>(v >> 8);
            }
        // A null result from the library falls back to the bilinear scaler below.
        if (void* result = zoom(packed.data(), box.width, box.height, width, height, box.planes.size() == 3 ? 1 : 0, eightBit ? 1 : 0)) {
            // The result is read back in the same layout it was given, and its block is freed
            // afterwards.
            const auto* bytes = static_cast<const uint8_t*>(platform::GlobalLock(result));
            at = 0;
            for (auto& plane : scaled)
                for (uint32_t& v : plane) {
                    v = bytes[at++];
                    if (!eightBit) v |= uint32_t{bytes[at++]} << 8;
                }
            platform::GlobalFree(result);
            done = true;
        }
    }
    for (size_t p = 0; !done && p < box.planes.size(); ++p)
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                // Output pixel centres map back onto the source, clamped to its edges. Halving a
                // width of 4, output column 0 samples at 0.5, halfway between source columns 0 and
                // 1.
                const double sx = std::clamp((x + 0.5) * box.width / width - 0.5, 0.0, box.width - 1.0);
                const double sy = std::clamp((y + 0.5) * box.height / height - 0.5, 0.0, box.height - 1.0);
                const int x0 = static_cast<int>(sx), y0 = static_cast<int>(sy);
                const int x1 = std::min(x0 + 1, box.width - 1), y1 = std::min(y0 + 1, box.height - 1);
                const double fx = sx - x0, fy = sy - y0;
                auto at = [&](int px, int py) { return double(box.planes[p][static_cast<size_t>(py) * static_cast<size_t>(box.width) + static_cast<size_t>(px)]); };
                // The weighted mean of the four neighbours, rounded to the nearest integer.
                const double v = (at(x0, y0) * (1 - fx) + at(x1, y0) * fx) * (1 - fy) + (at(x0, y1) * (1 - fx) + at(x1, y1) * fx) * fy;
                scaled[p][static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)] = static_cast<uint32_t>(std::lround(v));
            }
    box.planes = std::move(scaled);
    box.width = width, box.height = height;
}

}  // namespace

bool StartMergeFilm(PrintStruct& job, int first) {
    // The film record is reset first, so a failure leaves it inactive and MergeBox refuses its
    // boxes.
    MergeFilm& film = job.mergeFilm;
    film = MergeFilm();
    if (job.canvas == nullptr || job.canvas->Bytes() == nullptr) return false;
    const int perFilm = std::max(1, job.BoxesPerFilm());
    double width = 0, height = 0;
    int depth = 8;
    bool any = false;
    // A film without images looks on into the next film's boxes.
    for (int i = first; i < static_cast<int>(job.boxes.size()) && (i < first + perFilm || !any); ++i) {
        if (!job.HasImage(i)) continue;
        any = true;
        const PrintUnit& unit = job.boxes[static_cast<size_t>(i)];
        ImageInfo& image = *unit.image;
        double ax = 1, ay = 1;
        AspectFactors(image, ax, ay);
        // A cell is as wide and as high as the largest aspect-corrected region among the film's
        // images, and the depth is the largest any of them uses.
        width = std::max(width, std::trunc((unit.right - unit.left) * ax));
        height = std::max(height, std::trunc((unit.bottom - unit.top) * ay));
        depth = std::max(depth, IsGrey(image.PhotoKind) ? image.GetPrevBufBit(12) : static_cast<int>(image.BitsStored));
    }
    if (width < 1 || height < 1) return false;
    film.color = job.color;
    // The film's depth follows OutputDepth's rules: 8 for colour, the job's 8 or 12 when set, else
    // 12 if any image exceeds 8 bits.
    film.depth = job.color ? 8 : job.param.bitDepth == 8 || job.param.bitDepth == 12 ? job.param.bitDepth : depth > 8 ? 12 : 8;
    // A margin of one pixel per 64, at most 8: a 512-pixel cell grows to 520 and a 300-pixel one
    // to 304.
    width += std::min(8.0, std::floor(width / 64));
    height += std::min(8.0, std::floor(height / 64));
    // With a 1 by 1 cell, Bytes gives the whole grid's bytes per cell pixel, so `need` is the
    // picture's size in bytes.
    film.cellWidth = 1, film.cellHeight = 1;
    const double need = width * height * static_cast<double>(film.Bytes(job.mergeColumns, job.mergeRows));
    const double limit = std::ldexp(job.mergeMaxMB, 20), preferred = std::ldexp(job.mergePreferredMB, 20);
    // A picture above the maximum shrinks by the square root of the ratio. One below the preferred
    // size grows by at most 2.5, and only when the gain is at least 1.25. Cells of 520 by 520 in a
    // 2 by 2 grid of 8-bit grey need 1,081,600 bytes; a preferred 4 MB scales them by about 1.969
    // to 1024 by 1024, exactly 4 MiB.
    if (need > limit) {
        const double s = std::sqrt(limit / need);
        width = std::trunc(width * s), height = std::trunc(height * s);
    } else if (preferred > need) {
        const double s = std::min(std::sqrt(preferred / need), 2.5);
        if (s >= 1.25) width = std::round(width * s), height = std::round(height * s);
    }
    // Rows and Columns of the item are 16-bit numbers.
    width = std::min(width, std::floor(65535.0 / job.mergeColumns));
    height = std::min(height, std::floor(65535.0 / job.mergeRows));
    film.cellWidth = static_cast<int>(width), film.cellHeight = static_cast<int>(height);
    const size_t bytes = film.Bytes(job.mergeColumns, job.mergeRows);
    // The picture must fit the 64 MiB canvas; otherwise the film is printed box by box.
    if (film.cellWidth < 1 || film.cellHeight < 1 || bytes > MergeCanvas::kBytes) return false;
    // Only this picture's bytes are cleared, so the canvas pages beyond it are never touched; 0 is
    // black in the picture.
    std::memset(job.canvas->Bytes(), 0, bytes);
    film.active = true;
    return true;
}

bool MergeBox(PrintStruct& job, int box) {
    try {
        ComposedBox composed;
        // ComposeBox returns samples at the film's depth, since OutputDepth returns that depth
        // while the film is active, so they fit the canvas's sample size.
        if (!job.mergeFilm.active || !ComposeBox(job, box, composed)) return false;
        const MergeFilm& film = job.mergeFilm;
        // The picture is MONOCHROME2 throughout.
        if (composed.monochrome1)
            for (auto& plane : composed.planes)
                for (uint32_t& s : plane) s ^= (1u << composed.depth) - 1;
        double ax = 1, ay = 1;
        AspectFactors(*job.boxes[static_cast<size_t>(box)].image, ax, ay);
        // The scale that fits the aspect-corrected box into 64/65 of its cell; the added 0.1 keeps
        // a product just under a whole number from losing a pixel. In a 1024 by 1024 cell, a 512
        // by 256 box scales by about 1.969 to 1008 by 504.
        const double f = std::min(64.0 * film.cellWidth / (65.0 * composed.width * ax), 64.0 * film.cellHeight / (65.0 * composed.height * ay));
        const int width = std::clamp(static_cast<int>(composed.width * ax * f + 0.1), 1, film.cellWidth);
        const int height = std::clamp(static_cast<int>(composed.height * ay * f + 0.1), 1, film.cellHeight);
        // The box is resampled only when its size changes.
        if (width != composed.width || height != composed.height) ZoomPlanes(composed, width, height);
        // The box's place in the grid, row by row: k % columns gives its column and k / columns
        // its row.
        const int k = box % std::max(1, job.BoxesPerFilm());
        const size_t totalWidth = static_cast<size_t>(film.cellWidth) * static_cast<size_t>(job.mergeColumns);
        const size_t plane = totalWidth * static_cast<size_t>(film.cellHeight) * static_cast<size_t>(job.mergeRows);
        // The box is centred in its cell, so the 1008 by 504 box above sits 8 pixels from the
        // cell's left and 260 from its top.
        const size_t left = static_cast<size_t>((k % job.mergeColumns) * film.cellWidth + (film.cellWidth - width) / 2);
        const size_t top = static_cast<size_t>((k / job.mergeColumns) * film.cellHeight + (film.cellHeight - height) / 2);
        const size_t sample = film.depth > 8 ? 2 : 1;
        uint8_t* canvas = job.canvas->Bytes();
        for (size_t p = 0; p < composed.planes.size(); ++p)
            for (size_t y = 0; y < static_cast<size_t>(height); ++y)
                for (size_t x = 0; x < static_cast<size_t>(width); ++x) {
                    const uint32_t v = composed.planes[p][y * static_cast<size_t>(width) + x];
                    // Colour planes lie one after another in the canvas, each a whole picture, and
                    // wide samples are little-endian.
                    uint8_t* at = canvas + (p * plane + (top + y) * totalWidth + left + x) * sample;
                    at[0] = static_cast<uint8_t>(v);
                    if (sample == 2) at[1] = static_cast<uint8_t>(v >> 8);
                }
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

std::unique_ptr<DICOMObject> MergedItem(PrintStruct& job) {
    try {
        const MergeFilm& film = job.mergeFilm;
        ComposedBox header;
        // The merged picture spans the whole grid of cells.
        header.width = film.cellWidth * job.mergeColumns;
        header.height = film.cellHeight * job.mergeRows;
        header.depth = film.depth;
        header.color = film.color;
        size_t length = 0;
        // The aspect is 1\1 because MergeBox has already applied each image's aspect by
        // resampling.
        auto item = ItemHeader(header, "1\\1", length);
        // The item refers to the canvas, which outlives the request; an odd
        // length takes in the cleared byte after the picture.
        if (length > film.Bytes(job.mergeColumns, job.mergeRows)) job.canvas->Bytes()[length - 1] = 0;
        item->Push(new VR(0x7FE0, 0x0010, static_cast<uint32_t>(length), job.canvas->Bytes(), false));
        return item;
    } catch (const std::exception&) {
        return nullptr;
    }
}

}  // namespace medwire
