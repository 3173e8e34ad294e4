// Intensity filters: small convolution kernels over 8-bit grey pictures,
// after the grey-scale mapping and before overlays and shutters.
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "image/image_internal.h"
#include "medwire/image.h"

using namespace medwire;

// For the shared constant kernels SharedRows allocates only the pointer array and the rows point
// into the tables below. So rows are deleted only when owned, and the pointer array is always
// deleted.
TIntensityFilter::~TIntensityFilter() {
    if (kernel != nullptr && ownsKernel)
        for (int32_t i = 0; i < height; ++i) delete[] kernel[i];
    delete[] kernel;
}

// Takes sizes and rows as given without checks; Convolve later refuses even or non-positive sizes
// and a null kernel.
void TIntensityFilter::SetFilterData(int32_t w, int32_t h, float f, int32_t** rows, bool owns) {
    width = w;
    height = h;
    factor = f;
    kernel = rows;
    ownsKernel = owns;
}

namespace {

// Weights sum to 0 and are used with factor 1, so a flat area maps to 0 and only edges keep a
// value.
const int32_t kLaplace3[3][3] = {{-1, -1, -1}, {-1, 8, -1}, {-1, -1, -1}};
const int32_t kLaplace5[5][5] = {
    {-1, -3, -4, -3, -1}, {-3, 0, 6, 0, -3}, {-4, 6, 20, 6, -4}, {-3, 0, 6, 0, -3}, {-1, -3, -4, -3, -1}};
// Weights sum to 16, so case 3's factor 0.0625 gives unit gain and a flat area keeps its value.
const int32_t kSmooth3[3][3] = {{1, 2, 1}, {2, 4, 2}, {1, 2, 1}};
// Weights sum to 571 (30 + 128 + 255 + 128 + 30); case 4's factor 0.0017513130 is 1/571.
const int32_t kSmooth5[5][5] = {
    {2, 7, 12, 7, 2}, {7, 31, 52, 31, 7}, {12, 52, 127, 52, 12}, {7, 31, 52, 31, 7}, {2, 7, 12, 7, 2}};
// 16 − 8 = 8 times factor 0.125 here, and 78 − 4·17 = 10 times 0.1 below, both give a total gain
// of 1.
const int32_t kSharpen[3][3] = {{-1, -1, -1}, {-1, 16, -1}, {-1, -1, -1}};
const int32_t kSharpen2[3][3] = {{0, -17, 0}, {-17, 78, -17}, {0, -17, 0}};

// Row pointers into a shared constant kernel (the filter never writes them).
template <size_t N>
int32_t** SharedRows(const int32_t (&k)[N][N]) {
    auto** rows = new (std::nothrow) int32_t*[N];
    if (rows == nullptr) return nullptr;
    for (size_t i = 0; i < N; ++i) rows[i] = const_cast<int32_t*>(k[i]);
    return rows;
}

}  // namespace

// Returns nullptr only when the filter itself cannot be allocated; an unknown id or a failed
// kernel allocation yields a filter with id 0, which the caller still owns.
TIntensityFilter* GetIntensityFilter(IntersityFilterID id) {
    auto* f = new (std::nothrow) TIntensityFilter;
    if (f == nullptr) return nullptr;
    f->id = id;
    switch (id) {
        case 1: f->name = "3x3 Laplacian highpass filter"; f->SetFilterData(3, 3, 1, SharedRows(kLaplace3), false); break;
        case 2: f->name = "5x5 Laplacian highpass filter"; f->SetFilterData(5, 5, 1, SharedRows(kLaplace5), false); break;
        case 3: f->name = "3x3 Laplacian highpass filter"; f->SetFilterData(3, 3, 0.0625f, SharedRows(kSmooth3), false); break;
        case 4: f->name = "5x5 Laplacian highpass filter"; f->SetFilterData(5, 5, 0.0017513130f, SharedRows(kSmooth5), false); break;
        case 5: f->name = "3x3 Sharpening filter"; f->SetFilterData(3, 3, 0.125f, SharedRows(kSharpen), false); break;
        case 6: f->name = "3x3 Sharpening 2 filter"; f->SetFilterData(3, 3, 0.1f, SharedRows(kSharpen2), false); break;
        default:
            // Ids 7 to 25 build a cross whose weights always sum to 1000: c = (id − 7)·500 + 1000,
            // and e = (1000 − c)/4 is exact because 500 divides by 4. Id 7 gives c 1000 and e 0,
            // an identity; id 8 gives c 1500 and e −125, and the factor 0.001 restores unit gain.
            if (id >= 7 && id <= 25) {
                const int32_t c = (id - 7) * 500 + 1000;
                const int32_t e = (1000 - c) / 4;
                // The rows start as null and the array is handed to the filter before they are
                // allocated. A failed row can then be cleaned up by delete f, since deleting a
                // null row does nothing.
                auto** rows = new (std::nothrow) int32_t*[3]();
                if (rows == nullptr) break;
                f->SetFilterData(3, 3, 0.001f, rows, true);
                for (int i = 0; i < 3; ++i) rows[i] = new (std::nothrow) int32_t[3];
                if (rows[0] == nullptr || rows[1] == nullptr || rows[2] == nullptr) {
                    delete f;
                    return nullptr;
                }
                const int32_t values[3][3] = {{0, e, 0}, {e, c, e}, {0, e, 0}};
                for (int i = 0; i < 3; ++i) std::memcpy(rows[i], values[i], sizeof values[i]);
                f->name = "3x3 Sharpening (Variable)";
            } else {
                f->id = 0;
            }
    }
    // Catches a SharedRows failure in cases 1 to 6, which leaves id set.
    if (f->id != 0 && f->kernel == nullptr) f->id = 0;
    return f;
}

// Taps outside the picture are skipped, which acts as zero padding: at a corner the 3×3 Laplacian
// over a flat 100 sees 4 taps, 800 − 300 = 500, clamped to hi. Odd sizes give a centre tap. in and
// out must differ, because each output reads neighbours a shared buffer would already have
// overwritten.
bool medwire::Convolve(const uint8_t* const* in, uint8_t* const* out, int width, int height, int lo, int hi,
              const TIntensityFilter& filter) {
    const int w = filter.width, h = filter.height;
    if (w < 1 || h < 1 || w % 2 == 0 || h % 2 == 0 || filter.kernel == nullptr || in == nullptr || out == nullptr ||
        in == out)
        return false;
    const int rx = w / 2, ry = h / 2;
    // A factor of exactly 1 keeps the integer sum. Any other factor is applied in double and
    // truncated toward zero: a sum of −15 with 0.1 gives −1 before clamping.
    const bool integer = filter.factor == 1;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            int64_t s = 0;
            for (int dy = -ry; dy <= ry; ++dy) {
                const int yy = y + dy;
                if (yy < 0 || yy >= height) continue;
                // Row ry + dy maps dy = −ry to kernel row 0, so the kernel is applied as stored,
                // not flipped.
                const int32_t* k = filter.kernel[ry + dy];
                for (int dx = -rx; dx <= rx; ++dx) {
                    const int xx = x + dx;
                    if (xx < 0 || xx >= width) continue;
                    s += static_cast<int64_t>(in[yy][xx]) * k[rx + dx];
                }
            }
            int64_t v = integer ? s : static_cast<int64_t>(std::trunc(static_cast<double>(s) * filter.factor));
            v = v < lo ? lo : v > hi ? hi : v;
            out[y][x] = static_cast<uint8_t>(v);
        }
    }
    return true;
}

// Only grey images take a filter; the image then owns it and deletes the one it replaces. Passing
// the current filter again returns early, so it is not deleted while still held.
void ImageInfo::SetFilter(TIntensityFilter* filter) {
    if (PhotoKind != kPhotoMonochrome1 && PhotoKind != kPhotoMonochrome2) return;
    if (filter == Filter) return;
    const bool first = Filter == nullptr;
    delete Filter;
    Filter = filter;
    // With no earlier filter the decoded frame pictures are still unfiltered and are filtered in
    // place. Otherwise they already carry the old filter's result, which cannot be undone, so
    // DropPictures discards them.
    if (first && Frames != nullptr) {
        for (int32_t i = 0; i < FrameCount; ++i)
            if (Frames[i].picture != nullptr) FilterDib(Frames[i].picture);
        return;
    }
    DropPictures();
}

bool ImageInfo::FilterDib(void* bitmap) {
    if (PhotoKind != kPhotoMonochrome1 && PhotoKind != kPhotoMonochrome2) return false;
    if (Filter == nullptr || Filter->kernel == nullptr) return false;
    DibView v = ViewDib(bitmap);
    if (v.header == nullptr || v.header->biBitCount != 8) return false;
    if (v.header->biClrUsed == 0) {
        // A picture that says 0 colours uses 256: its pixels follow 256 entries.
        v.header->biClrUsed = 256;
        // The view is taken again because the pixel bits start after the colour table, which now
        // counts 256 entries.
        v = ViewDib(bitmap);
        if (v.header == nullptr) return false;
    }
    const int width = v.header->biWidth, height = v.header->biHeight;
    std::vector<uint8_t> output;
    std::vector<const uint8_t*> inRows;
    std::vector<uint8_t*> outRows;
    try {
        output.resize(static_cast<size_t>(width) * height);
        inRows.resize(static_cast<size_t>(height));
        outRows.resize(static_cast<size_t>(height));
    } catch (const std::bad_alloc&) {
        return false;
    }
    for (int y = 0; y < height; ++y) {
        // Stored rows run bottom up, so top row y is read from stored row height − 1 − y, stride
        // bytes apart; the output buffer is packed at width bytes per row.
        inRows[static_cast<size_t>(y)] = v.bits + static_cast<size_t>(height - 1 - y) * v.stride;
        outRows[static_cast<size_t>(y)] = output.data() + static_cast<size_t>(y) * width;
    }
    // A separate output is needed because Convolve refuses in == out; on failure the picture is
    // left unchanged.
    if (!Convolve(inRows.data(), outRows.data(), width, height, 0, 255, *Filter)) return false;
    // Only width bytes per row are written back, so padding up to the stride keeps its bytes.
    for (int y = 0; y < height; ++y)
        std::memcpy(v.bits + static_cast<size_t>(height - 1 - y) * v.stride, outRows[static_cast<size_t>(y)],
                    static_cast<size_t>(width));
    return true;
}
