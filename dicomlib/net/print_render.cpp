// One image box as the image item of its N-SET: the frame's region mapped to
// 8- or 12-bit grey or to 8-bit colour planes through the display pipeline's
// own tables (so that a film shows what the screen shows), the image's
// overlays and shutter, then the box's annotations, turned for a turned film.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "net/dimse.h"
#include "net/print_job.h"
#include "net/print_render.h"

namespace medwire {

namespace {

bool IsGrey(uint8_t kind) { return kind == kPhotoMonochrome1 || kind == kPhotoMonochrome2; }
bool IsPalette(uint8_t kind) { return kind == kPhotoPalette || kind == kPhotoPalette16; }
bool IsRgbLike(uint8_t kind) { return kind == kPhotoRGB || kind == kPhotoYBRFull || kind == kPhotoYBRPartial; }

int OutputDepth(const PrintStruct& job, ImageInfo& image) {
    if (job.color) return 8;
    if (job.param.bitDepth == 8 || job.param.bitDepth == 12) return job.param.bitDepth;
    const int bits = IsGrey(image.PhotoKind) ? image.GetPrevBufBit(12) : image.BitsStored;
    return bits > 8 ? 12 : 8;
}

// Stored values to `depth` bits through the value table the display builds
// (modality LUT or rescale, VOI LUT or window, presentation LUT).
bool MapThroughDisplay(ImageInfo& image, int frame, int depth, std::vector<uint32_t>& samples) {
    const int bits = std::max(8, std::min<int>(image.BitsStored, depth));
    const size_t entries = image.BitsAllocated <= 8 ? 256 : 65536;
    std::vector<uint16_t> table(entries);
    if (!image.SetPrevBuf(table.data(), static_cast<short>(bits), frame)) return false;
    const uint32_t top = (1u << depth) - 1;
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
        const uint32_t pen = o->value != -1 ? (static_cast<uint32_t>(o->value) >> (16 - depth)) & top
                                            : image.PhotoKind == kPhotoMonochrome1 ? 0 : top;
        const int64_t x0 = std::max<int64_t>(o->originX, unit.left), x1 = std::min<int64_t>(int64_t{o->originX} + o->columns, unit.right);
        const int64_t y0 = std::max<int64_t>(o->originY, unit.top), y1 = std::min<int64_t>(int64_t{o->originY} + o->rows, unit.bottom);
        for (int64_t y = y0; y < y1; ++y)
            for (int64_t x = x0; x < x1; ++x) {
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
    uint32_t pen = image.Shutter.value != -1 ? (static_cast<uint32_t>(image.Shutter.value) >> (16 - depth)) & top
                                             : image.PhotoKind == kPhotoMonochrome2 ? 0 : top;
    if (image.Reversed) pen ^= top;
    const int64_t width = unit.right - unit.left;
    for (int64_t y = unit.top; y < unit.bottom && y < image.Rows; ++y) {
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
    if (image.PalettePending) image.InitPalette();
    const uint32_t n = image.BitsStored > 8 ? 65536 : 256;
    const uint16_t* tables[3] = {image.PaletteData[2], image.PaletteData[1], image.PaletteData[0]};  // R, G, B
    uint64_t all = 0;
    for (const uint16_t* t : tables)
        if (t != nullptr)
            for (uint32_t i = 0; i < n; ++i) all |= t[i];
    int shift = 0;
    while ((all >> shift) > (1u << depth) - 1) ++shift;
    if (!color && shift == 0 && all != 0)
        while (((all << -shift) >> (depth - 1)) == 0) --shift;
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
        const uint64_t y = 1224 * entry(0, indices[i]) + 2404 * entry(1, indices[i]) + 466 * entry(2, indices[i]);
        out[0][i] = std::min<uint32_t>(static_cast<uint32_t>(y >> (shift + 12)), top);
    }
}

}  // namespace

bool ReadRegion(ImageInfo& image, int frame, const PrintUnit& unit, std::vector<std::vector<uint32_t>>& planes) {
    const unsigned size = image.GetFrameDataSize();
    if (size == 0 || frame < 0 || frame >= image.FrameCount || frame > 0xFFFF) return false;
    std::vector<uint8_t> raw(size);
    if (!image.GetData(raw.data(), static_cast<unsigned short>(frame), kGetDataMaskBits)) return false;
    const int samples = image.SamplesPerPixel;
    const size_t bytes = image.BitsAllocated > 8 ? 2 : 1;
    const size_t columns = image.Columns, rows = image.Rows;
    if (samples < 1 || static_cast<size_t>(size) < columns * rows * samples * bytes) return false;
    const bool planar = samples > 1 && image.GetPlaneConfig() == 1;
    const size_t width = static_cast<size_t>(unit.right - unit.left), height = static_cast<size_t>(unit.bottom - unit.top);
    planes.assign(static_cast<size_t>(samples), std::vector<uint32_t>(width * height));
    for (int s = 0; s < samples; ++s)
        for (size_t y = 0; y < height; ++y)
            for (size_t x = 0; x < width; ++x) {
                const size_t column = x + static_cast<size_t>(unit.left), row = y + static_cast<size_t>(unit.top);
                const size_t index = planar ? (static_cast<size_t>(s) * rows + row) * columns + column
                                            : (row * columns + column) * static_cast<size_t>(samples) + static_cast<size_t>(s);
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
    if (!IsGrey(kind) && !IsPalette(kind) && !(IsRgbLike(kind) && image.SamplesPerPixel == 3)) return false;
    std::vector<std::vector<uint32_t>> planes;
    if (!ReadRegion(image, unit.frame, unit, planes)) return false;
    out.width = unit.right - unit.left;
    out.height = unit.bottom - unit.top;
    out.depth = OutputDepth(job, image);
    out.color = job.color;
    const int boxesPerFilm = std::max(1, job.BoxesPerFilm());
    const bool invertNow = kind == kPhotoMonochrome1 && job.lutFilms.count(box / boxesPerFilm) != 0;
    out.monochrome1 = kind == kPhotoMonochrome1 && !invertNow && !job.color;
    out.invertNow = invertNow;
    const uint32_t top = (1u << out.depth) - 1;
    if (IsGrey(kind)) {
        std::vector<uint32_t> plane = std::move(planes[0]);
        if (!MapThroughDisplay(image, unit.frame, out.depth, plane)) return false;
        BurnOverlays(image, unit, out.depth, plane);
        BurnShutter(image, unit, out.depth, plane);
        if (image.Reversed != invertNow)
            for (uint32_t& s : plane) s ^= top;
        // Colour has no MONOCHROME1: such an image is inverted once, by
        // invertNow or here.
        if (job.color && kind == kPhotoMonochrome1 && !invertNow)
            for (uint32_t& s : plane) s ^= 0xFF;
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
                const uint32_t y = (306 * planes[0][i] + 601 * planes[1][i] + 116 * planes[2][i]) >> 10;
                grey[i] = out.depth == 12 ? y << 4 : y;
            }
            out.planes.assign(1, std::move(grey));
        }
    }
    BurnAnnotations(job, unit, out);
    if (job.turned) TurnClockwise(out);
    return true;
}

void TurnClockwise(ComposedBox& box) {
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
    long a = static_cast<long>(1000.0 * image.AspectX / std::max(1, image.AspectY)), b = 1000;
    for (bool reduced = true; reduced && a > 1 && b > 1;) {
        reduced = false;
        for (long d : {2L, 3L, 5L})
            if (a % d == 0 && b % d == 0) {
                a /= d, b /= d, reduced = true;
                break;
            }
    }
    if (image.QuarterTurn != turned) std::swap(a, b);
    return std::to_string(a) + "\\" + std::to_string(b);
}

std::unique_ptr<DICOMObject> ItemOf(const ComposedBox& box, const std::string& aspect) {
    auto item = std::make_unique<DICOMObject>();
    const uint16_t samples = box.color ? 3 : 1;
    SetUS(*item, 0x0028, 0x0002, samples);
    SetText(*item, 0x0028, 0x0004, box.color ? "RGB" : box.monochrome1 ? "MONOCHROME1" : "MONOCHROME2", ' ');
    if (box.color) SetUS(*item, 0x0028, 0x0006, 1);
    SetUS(*item, 0x0028, 0x0010, static_cast<uint16_t>(box.height));
    SetUS(*item, 0x0028, 0x0011, static_cast<uint16_t>(box.width));
    SetText(*item, 0x0028, 0x0034, aspect.c_str(), ' ');
    const bool wide = box.depth > 8;
    SetUS(*item, 0x0028, 0x0100, wide ? 16 : 8);
    SetUS(*item, 0x0028, 0x0101, static_cast<uint16_t>(box.depth));
    SetUS(*item, 0x0028, 0x0102, static_cast<uint16_t>(box.depth - 1));
    SetUS(*item, 0x0028, 0x0103, 0);
    const size_t count = static_cast<size_t>(box.width) * static_cast<size_t>(box.height);
    size_t length = count * samples * (wide ? 2 : 1);
    length += length & 1;
    std::unique_ptr<uint8_t[]> pixels(new uint8_t[length]());
    size_t at = 0;
    for (const auto& plane : box.planes)
        for (size_t i = 0; i < count; ++i) {
            pixels[at++] = static_cast<uint8_t>(plane[i]);
            if (wide) pixels[at++] = static_cast<uint8_t>(plane[i] >> 8);
        }
    item->Push(new VR(0x7FE0, 0x0010, static_cast<uint32_t>(length), pixels.release(), true));
    return item;
}

std::unique_ptr<DICOMObject> RenderBox(PrintStruct& job, int box) {
    try {
        ComposedBox composed;
        if (!ComposeBox(job, box, composed)) return nullptr;
        return ItemOf(composed, AspectRatioText(*job.boxes[static_cast<size_t>(box)].image, job.turned));
    } catch (const std::exception&) {
        return nullptr;
    }
}

}  // namespace medwire
