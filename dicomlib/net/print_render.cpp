// One image box as the image item of its N-SET: the frame's region mapped to
// 8- or 12-bit grey (through the image's window, or its value range when it
// has none) or to 8-bit colour planes, annotations burnt in, turned for a
// turned film.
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
bool IsRgbLike(uint8_t kind) { return kind == kPhotoRGB || kind == kPhotoYBRFull || kind == kPhotoYBRPartial; }

int OutputDepth(const PrintStruct& job, const ImageInfo& image) {
    if (job.color) return 8;
    if (job.param.bitDepth == 8 || job.param.bitDepth == 12) return job.param.bitDepth;
    return image.BitsStored > 8 ? 12 : 8;
}

// The stored value of a raw sample as the image means it (signed or not).
int32_t StoredValue(const ImageInfo& image, uint32_t raw) {
    if (image.PixelRepresentation == 0 || image.BitsAllocated <= 8) return static_cast<int32_t>(raw);
    return static_cast<int16_t>(raw);
}

double ModalityValue(const ImageInfo& image, int32_t stored) {
    return image.ModalityLut.mode == 2 ? stored * static_cast<double>(image.ModalityLut.slope) + image.ModalityLut.intercept : stored;
}

// The linear window of the image's own attributes; the frame's value range
// when it has none.
void WindowOf(const ImageInfo& image, const GreyPlane& plane, double& center, double& width) {
    if (image.WindowWidth > 0) {
        center = image.WindowCenter;
        width = image.WindowWidth;
        return;
    }
    double low = 0, high = 0;
    bool first = true;
    for (uint32_t raw : plane.samples) {
        const double v = ModalityValue(image, StoredValue(image, raw));
        if (first || v < low) low = v;
        if (first || v > high) high = v;
        first = false;
    }
    center = (low + high + 1) / 2;
    width = std::max(1.0, high - low + 1);
}

// Maps every sample through a table over all raw values of the image.
void MapGrey(const ImageInfo& image, GreyPlane& plane, int depth) {
    double center = 0, width = 1;
    WindowOf(image, plane, center, width);
    const uint32_t top = (1u << depth) - 1;
    const size_t entries = image.BitsAllocated <= 8 ? 256 : 65536;
    std::vector<uint16_t> table(entries);
    for (size_t raw = 0; raw < entries; ++raw) {
        const double x = ModalityValue(image, StoredValue(image, static_cast<uint32_t>(raw)));
        double y;
        if (width <= 1) y = x <= center - 0.5 ? 0 : top;
        else y = ((x - (center - 0.5)) / (width - 1) + 0.5) * top;
        table[raw] = static_cast<uint16_t>(std::clamp(std::lround(y), 0L, static_cast<long>(top)));
    }
    for (uint32_t& s : plane.samples) s = table[s & (entries - 1)];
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
    if (!IsGrey(kind) && !(IsRgbLike(kind) && image.SamplesPerPixel == 3)) return false;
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
        GreyPlane plane{std::move(planes[0])};
        MapGrey(image, plane, out.depth);
        if (image.Reversed != invertNow)
            for (uint32_t& s : plane.samples) s ^= top;
        if (job.color && kind == kPhotoMonochrome1)
            for (uint32_t& s : plane.samples) s ^= 0xFF;
        out.planes.assign(job.color ? 3 : 1, plane.samples);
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
