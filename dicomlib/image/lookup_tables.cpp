// Window/level and lookup tables: the modality stage (LUT or rescale), the VOI
// stage (LUT or linear window), the presentation LUT, folded into one cached
// value table per (window, LUT) pair; the automatic window from statistics.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "image/image_internal.h"
#include "medwire/image.h"

using namespace medwire;

// ---- CLutData ----

CLutData::CLutData(const CLutData& other) { *this = other; }

// Fields are copied first, then SetData deep-copies the data; mode is copied last because SetData
// resets it.
CLutData& CLutData::operator=(const CLutData& other) {
    // Needed because SetData deletes this table's data before copying, so self-assignment would
    // copy from freed memory.
    if (this == &other) return *this;
    entries = other.entries;
    first = other.first;
    bits = other.bits;
    intercept = other.intercept;
    slope = other.slope;
    itemIndex = other.itemIndex;
    std::memcpy(explanation, other.explanation, sizeof explanation);
    kind = other.kind;
    frames = other.frames;
    SetData(other.data, other.data != nullptr ? other.dataSize : 0);
    mode = other.mode;
    return *this;
}

CLutData::~CLutData() { delete[] data; }

// Old data are freed first, so bytes must not point into them. A null source leaves mode 0 and no
// data. A zero size still allocates one byte, so data is non-null while HeldEntries is 0. mode 1
// marks a successful copy; a failed allocation leaves mode 0.
void CLutData::SetData(const void* bytes, uint32_t size) {
    delete[] data;
    data = nullptr;
    dataSize = 0;
    mode = 0;
    if (bytes == nullptr) return;
    data = new (std::nothrow) uint8_t[size == 0 ? 1 : size];
    if (data == nullptr) return;
    if (size != 0) std::memcpy(data, bytes, size);
    dataSize = size;
    mode = 1;
}

// Two bytes per entry above 8 bits, one otherwise; a trailing odd byte is not counted, so 1025
// bytes at 12 bits hold 512 entries.
uint32_t CLutData::HeldEntries() const {
    if (data == nullptr) return 0;
    return bits > 8 ? dataSize / 2 : dataSize;
}

// Words are little-endian; there is no bounds check, and callers in this file keep i below
// HeldEntries.
unsigned CLutData::Entry(uint32_t i) const { return bits > 8 ? Le16(data + 2 * size_t{i}) : data[i]; }

namespace {

// Smallest b from `from` to 16 with 2^b above `largest`.
uint16_t BitsFor(unsigned largest, unsigned from) {
    // Largest 1000 from 8: 256 and 512 are not above 1000, 1024 is, so 10; the result never
    // exceeds 16.
    unsigned b = from;
    while (b < 16 && (1u << b) <= largest) ++b;
    return static_cast<uint16_t>(b);
}

// A frame list (one-based numbers) that is empty or names the frame.
bool AppliesTo(const std::vector<int>& frames, int frame) {
    // frame is zero-based while the list is one-based, so frame 0 matches an entry 1.
    return frames.empty() || std::find(frames.begin(), frames.end(), frame + 1) != frames.end();
}

// Outside every 16-bit value, signed or unsigned, so no real extreme equals them. As starting
// extremes, StatValue's min and max replace them with the first sample.
constexpr int32_t kUnsetSmallest = 65536;
constexpr int32_t kUnsetLargest = -65536;

}  // namespace

// The descriptor (0028,3002) must be three 16-bit values: entry count (0 meaning 65536), first
// mapped value, and bits from 8 to 16. The data (0028,3006) must be non-empty. table.kind must be
// set before the call, since only 'M' tables keep a signed first value.
bool ImageInfo::InitLutData(DICOMObject* item, CLutData& table) {
    if (item == nullptr) return false;
    VR* descriptor = item->GetVR(0x0028, 0x3002);
    if (descriptor == nullptr || descriptor->data == nullptr || descriptor->length != 6) return false;
    const uint8_t* d = descriptor->data;
    const uint32_t described = Le16(d) == 0 ? 65536 : Le16(d);
    const uint16_t firstRaw = Le16(d + 2);
    uint16_t bits = Le16(d + 4);
    if (bits < 8 || bits > 16) return false;
    VR* values = item->GetVR(0x0028, 0x3006);
    if (values == nullptr || values->data == nullptr || values->length == 0) return false;
    const uint32_t held = bits > 8 ? values->length / 2 : values->length;
    // The usable count is the smaller of the claim and the data held: a claim of 4096 with 2048
    // bytes at 12 bits gives 1024.
    const uint32_t n = std::min(described, held);
    if (n == 0) return false;  // a table whose data hold no entry maps nothing
    // For signed pixels a modality table's first value is read as signed, so 0xFC18 becomes −1000.
    table.first = PixelRepresentation == 1 && table.kind == 'M' ? static_cast<int16_t>(firstRaw) : firstRaw;
    std::memset(table.explanation, 0, sizeof table.explanation);
    const std::string explanation = ValueText(item->GetVR(0x0028, 0x3003));
    std::strncpy(table.explanation, explanation.empty() ? "LUT" : explanation.c_str(), sizeof table.explanation - 1);
    table.SetData(values->data, values->length);
    if (table.data == nullptr) return false;
    // entries is 16-bit, so 65536 is kept as 0, the descriptor's own convention.
    table.entries = static_cast<uint16_t>(n == 65536 ? 0 : n);
    // 8-bit tables are often written as words: keep words that need more
    // than 8 bits, otherwise pack their low bytes.
    if (bits == 8 && table.dataSize >= 2 * n) {
        unsigned largest = 0;
        for (uint32_t i = 0; i < n; ++i) largest = std::max<unsigned>(largest, Le16(table.data + 2 * size_t{i}));
        if (largest >= 256) {
            bits = BitsFor(largest, 8);
        } else {
            for (uint32_t i = 0; i < n; ++i) table.data[i] = table.data[2 * size_t{i}];
            table.dataSize = n;
        }
    }
    table.bits = bits;
    // A 16-bit descriptor over 12 stored bits whose largest entry is 4095 becomes 12 bits; the
    // depth never falls below BitsStored.
    if (bits > 8 && bits > BitsStored) {
        unsigned largest = 0;
        for (uint32_t i = 0; i < n; ++i) largest = std::max(largest, table.Entry(i));
        table.bits = BitsFor(largest, BitsStored);
    }
    table.mode = 1;
    return true;
}

// A LUT is taken to output BitsStored-deep values. A rescale maps the stored extreme: 4095 with
// slope 1 and intercept −1024 gives 3071.
int ImageInfo::GetLargePixel() {
    switch (ModalityLut.mode) {
        case 1: return (1 << BitsStored) - 1;
        case 2: return static_cast<int>(ClampedLong(LargestPixel * static_cast<double>(ModalityLut.slope) + ModalityLut.intercept));
        default: return LargestPixel;
    }
}

int ImageInfo::GetSmallPixel() {
    switch (ModalityLut.mode) {
        case 1: return 0;
        case 2: return static_cast<int>(ClampedLong(SmallestPixel * static_cast<double>(ModalityLut.slope) + ModalityLut.intercept));
        default: return SmallestPixel;
    }
}

// The sample is masked to HighBit + 1 bits and, for signed data wider than 8 bits, sign-extended:
// HighBit 11 and 0xF00 give −256.
int ImageInfo::GetRealValue(int stored) {
    int v;
    const unsigned top = HighBit + 1u;
    const unsigned mask = top >= 32 ? ~0u : (1u << top) - 1;
    if (BitsAllocated > 8 && PixelRepresentation == 1 && (stored & (1 << HighBit)) != 0)
        v = static_cast<int>(static_cast<unsigned>(stored) | ~mask);
    else
        v = static_cast<int>(static_cast<unsigned>(stored) & mask);
    if (ModalityLut.mode == 2) return static_cast<int>(ClampedLong(v * static_cast<double>(ModalityLut.slope) + ModalityLut.intercept));
    if (ModalityLut.mode != 1 || ModalityLut.HeldEntries() == 0) return v;
    // Through a modality LUT the index is the value minus first, 0 below first and at most the
    // last usable entry. The usable count is limited by the descriptor, by the codes from first
    // that fit BitsAllocated, and by the entries held.
    int64_t n = ModalityLut.entries == 0 ? 65536 : ModalityLut.entries;
    n = std::min<int64_t>(n, (int64_t{1} << BitsAllocated) - ModalityLut.first);
    n = std::min<int64_t>(n, ModalityLut.HeldEntries());
    if (n < 1) n = 1;
    const int64_t index = v <= ModalityLut.first ? 0 : std::min<int64_t>(v - ModalityLut.first, n - 1);
    return static_cast<int>(ModalityLut.Entry(static_cast<uint32_t>(index)));
}

void ImageInfo::BufSetLUT(unsigned char*, unsigned long, bool) {}

void ImageInfo::DropValueTables() { ValueTables.Clear(); }

// The width is stored for any image, but only grey images drop the selected LUT and cached value
// tables so the new window takes effect; SetWinCenter follows the same rule.
void ImageInfo::SetWinWidth(long width) {
    WindowWidth = static_cast<int32_t>(width);
    if (PhotoKind != kPhotoMonochrome1 && PhotoKind != kPhotoMonochrome2) return;
    SelectedLut = -1;
    DropValueTables();
    SelectedVoiLut.SetData(nullptr, 0);
}

void ImageInfo::SetWinCenter(long center) {
    WindowCenter = static_cast<int32_t>(center);
    if (PhotoKind != kPhotoMonochrome1 && PhotoKind != kPhotoMonochrome2) return;
    SelectedLut = -1;
    DropValueTables();
    SelectedVoiLut.SetData(nullptr, 0);
}

// Accepted only when the table's depth equals BitsStored; the table is copied, so the caller keeps
// its own.
void ImageInfo::SetLutData(CLutData& table) {
    if (PhotoKind != kPhotoMonochrome1 && PhotoKind != kPhotoMonochrome2) return;
    if (table.bits != BitsStored) return;
    SelectedVoiLut = table;
    SelectedLut = -1;
    DropValueTables();
}

// Returns whether anything changed. For grey images, an index below the VOI LUT count selects that
// LUT. Higher indexes select window presets, index luts taking the first value of the
// backslash-separated lists. The all-ones index clears the LUT. Colour images accept only 0, which
// resets brightness and contrast.
bool ImageInfo::SelLevelLut(unsigned index) {
    if (PhotoKind != kPhotoMonochrome1 && PhotoKind != kPhotoMonochrome2) {
        if (index != 0) return false;
        const bool changed = Brightness != 0 || Contrast != 0;
        Brightness = Contrast = 0;
        return changed;
    }
    const unsigned luts = static_cast<unsigned>(VoiLuts.Count());
    const unsigned none = static_cast<unsigned>(-1);
    if (index < luts) {
        if (static_cast<int32_t>(index) == SelectedLut) return false;
        SelectedVoiLut = *VoiLuts.Get(static_cast<int>(index));
        SelectedLut = static_cast<int32_t>(index);
    } else if (index != none) {
        SelectedVoiLut.SetData(nullptr, 0);
        long center = 0, width = 0;
        bool found = false;
        if (!WidthList.empty() && !CenterList.empty()) {
            // Widths "400\80", centers "40\35" and index luts + 1 skip one separator in each list,
            // reading width 80 and center 35; an index past the last value finds no separator and
            // fails.
            const unsigned at = index - luts;
            size_t w = 0, c = 0;
            for (unsigned i = 0; i < at && w != std::string::npos && c != std::string::npos; ++i) {
                w = WidthList.find('\\', w);
                c = CenterList.find('\\', c);
                if (w != std::string::npos) ++w;
                if (c != std::string::npos) ++c;
            }
            if (w != std::string::npos && c != std::string::npos) {
                width = ClampedLong(std::atof(WidthList.c_str() + w));
                center = ClampedLong(std::atof(CenterList.c_str() + c));
                found = true;
            }
        } else if (index == luts) {
            center = ClampedLong(std::floor((GetSmallPixel() + static_cast<double>(GetLargePixel())) * 0.5));
            width = ClampedLong((static_cast<double>(center) - GetSmallPixel()) * 2 + 1);
            found = true;
        }
        // A width outside 6 to 131072 is refused and leaves no LUT selected.
        if (!found || width < 6 || width > 131072) {
            SelectedLut = -1;
            return false;
        }
        // Leaving a LUT always counts as a change; otherwise an unchanged window returns false
        // without dropping anything.
        if (SelectedLut != -1) SelectedLut = -1;
        else if (width == WindowWidth && center == WindowCenter) return false;
        SetWinCenter(center);
        SetWinWidth(width);
    } else {
        if (SelectedLut != -1) {
            SelectedVoiLut.SetData(nullptr, 0);
            SelectedLut = -1;
        } else if (SelectedVoiLut.data != nullptr) {
            SelectedVoiLut.SetData(nullptr, 0);
        } else {
            return false;
        }
    }
    // Every change discards the built pictures and value tables, so later requests use the new
    // selection.
    DropPictures();
    DropValueTables();
    return true;
}

// ---- Statistics and the automatic window ----

void ImageInfo::StatValue(const char* data, long bytes, int32_t* histogram, int shift) {
    // Extremes are widened, never reset here. The histogram needs 513 bins, and every bin is
    // clamped into 0 to 512.
    if (data == nullptr || histogram == nullptr || bytes < 1) return;
    const auto* p = reinterpret_cast<const uint8_t*>(data);
    auto note = [&](int32_t v, long bin, bool counted) {
        LargestPixel = std::max(LargestPixel, v);
        SmallestPixel = std::min(SmallestPixel, v);
        if (counted) ++histogram[std::clamp<long>(bin, 0, 512)];
    };
    const int s = std::clamp(shift, 0, 31);
    if (BitsAllocated == 8) {
        // Bytes are binned as p >> shift; zero bytes still reach the extremes but are not binned.
        for (long i = 0; i < bytes; ++i) note(p[i], p[i] >> s, p[i] != 0);
        return;
    }
    const uint32_t mask = (1u << (HighBit + 1)) - 1;
    const long words = bytes / 2;
    if (PixelRepresentation != 1) {
        for (long i = 0; i < words; ++i) {
            const int32_t v = static_cast<int32_t>(Le16(p + 2 * i) & mask);
            note(v, v >> s, v != 0);
        }
        return;
    }
    // Signed words are sign-extended from HighBit and offset by 256: with shift 7, −1000 >> 7 is
    // −8, bin 248. The most negative value, −32768 at HighBit 15, is not binned.
    const int32_t padding = -(1 << HighBit);
    for (long i = 0; i < words; ++i) {
        const uint32_t w = Le16(p + 2 * i);
        const int32_t v = (w & (1u << HighBit)) != 0 ? static_cast<int32_t>(w | ~mask) : static_cast<int32_t>(w & mask);
        note(v, 256 + (v >> s), v != padding);
    }
}

// Each run of bins holding at least 0.3 % of the pixels (at least one) becomes a band. Its value
// range gives a center and width, and the results are joined with backslashes.
void ImageInfo::GetWinLevel(int32_t* histogram, long pixels, long binWidth, std::string& centers,
                            std::string& widths) {
    centers.clear();
    widths.clear();
    if (histogram == nullptr || pixels < 1 || binWidth < 1) return;
    const long threshold = std::max<long>(static_cast<long>(pixels * 0.003), 1);
    histogram[512] = 0;  // every run ends
    const bool sign = PixelRepresentation == 1;
    const long minWidth = BitsAllocated == 16 ? 64 : 32;
    long longest = 0;
    int bin = 0;
    while (bin <= 512) {
        if (histogram[bin] < threshold) {
            ++bin;
            continue;
        }
        const int start = bin;
        while (histogram[bin] >= threshold) ++bin;
        const int end = bin;
        const long base = sign ? 256 : 0;
        // Unsigned, binWidth 16, run over bins 10 to 19 (end 20): low 160, high 319, center
        // floor(239.5) = 239, width (239 − 160)·2 + 1 = 159.
        const long low = (start - base) * binWidth;
        const long high = (end - base) * binWidth - 1;
        long center = static_cast<long>(std::floor((low + high) * 0.5));
        long width = (center - low) * 2 + 1;
        // The band must lie inside the stored range: compared before the
        // rescale, so that a negative intercept does not drop every band.
        const long storedCenter = center;
        if (ModalityLut.mode == 2) {
            // Under a rescale, presets are given in modality values.
            width = ClampedLong(width * static_cast<double>(ModalityLut.slope));
            center = ClampedLong(center * static_cast<double>(ModalityLut.slope) + ModalityLut.intercept);
        }
        // Bands centred within 2 of the stored extremes, or narrower than 64 (16-bit) or 32
        // values, are dropped and do not count toward the longest.
        if (storedCenter < SmallestPixel + 2 || storedCenter > LargestPixel - 2 || width < minWidth) continue;
        const long length = end - start;
        char c[32], w[32];
        // A later band at least as long as the longest so far goes to the front, a shorter one to
        // the end. The first value is therefore always a longest band, the later one on ties.
        if (centers.empty()) {
            std::snprintf(c, sizeof c, "%ld", center);
            std::snprintf(w, sizeof w, "%ld", width);
            centers = c;
            widths = w;
        } else if (length >= longest) {
            std::snprintf(c, sizeof c, "%ld\\", center);
            std::snprintf(w, sizeof w, "%ld\\", width);
            centers.insert(0, c);
            widths.insert(0, w);
        } else {
            std::snprintf(c, sizeof c, "\\%ld", center);
            std::snprintf(w, sizeof w, "\\%ld", width);
            centers += c;
            widths += w;
        }
        longest = std::max(longest, length);
    }
}

// The first, longest band becomes the current window; atol stops at the first backslash, and empty
// lists give 0.
void ImageInfo::GetWinLevel(int32_t* histogram, long pixels, long binWidth) {
    GetWinLevel(histogram, pixels, binWidth, CenterList, WidthList);
    WindowWidth = static_cast<int32_t>(std::atol(WidthList.c_str()));
    WindowCenter = static_cast<int32_t>(std::atol(CenterList.c_str()));
}

namespace {

// HighBit 15 gives 7, so 65536 values fill 512 bins; HighBit 11 gives the minimum 4, 4096 values
// in 256 bins.
int StatisticsShift(const ImageInfo& image) {
    const int s = image.HighBit - 8;
    return std::max(s, image.BitsStored <= 8 ? 3 : 4);
}

}  // namespace

// The region lies in a frame whose rows are Columns samples wide. It must be inside the image,
// non-empty and at least 25 pixels. StatValue also widens the image's extremes. Returns the
// longest band, and false when its width is below 6.
bool ImageInfo::GetWinLevel(void* data, TRect rect, long& center, long& width) {
    if (data == nullptr || rect.left < 0 || rect.top < 0 || rect.right > Columns || rect.bottom > Rows) return false;
    if (rect.right <= rect.left || rect.bottom <= rect.top) return false;
    if (static_cast<int64_t>(rect.right - rect.left) * (rect.bottom - rect.top) < 25) return false;
    const int shift = StatisticsShift(*this);
    std::vector<int32_t> histogram(513, 0);
    const size_t sample = BitsAllocated > 8 ? 2 : 1;
    const auto* bytes = static_cast<const char*>(data);
    for (int32_t y = rect.top; y < rect.bottom; ++y)
        StatValue(bytes + (static_cast<size_t>(y) * Columns + static_cast<size_t>(rect.left)) * sample,
                  static_cast<long>((rect.right - rect.left) * sample), histogram.data(), shift);
    std::string centers, widths;
    GetWinLevel(histogram.data(), static_cast<long>(rect.right - rect.left) * (rect.bottom - rect.top), 1L << shift,
                centers, widths);
    if (centers.empty() || widths.empty()) return false;
    center = std::atol(centers.c_str());
    width = std::atol(widths.c_str());
    return width >= 6;
}

// Returns how many frames were read, at most all frames and at most 8 when compressed. data, if
// given, stands for frame 0; others come through GetData.
int ImageInfo::SampleStatistics(const char* data, int32_t* histogram, int shift) {
    const int32_t framesToSample = CompressKind == 0 ? FrameCount : std::min(FrameCount, 8);
    const size_t b = static_cast<size_t>(Columns) * Rows * std::max(1, BitsAllocated / 8);
    if (b == 0) return false;
    // Frames of 512×512 two-byte samples are 524288 bytes, so 4194304 / 524288 = 8 frames; a frame
    // over 4 MiB still gives 1.
    int32_t k = static_cast<int32_t>(std::max<size_t>(4194304 / b, 1));
    k = std::min(k, std::max(framesToSample, 1));
    std::vector<char> buffer;
    if (k >= 2 || data == nullptr) {
        buffer.resize(std::max<size_t>(GetFrameDataSize(), b));
    }
    int taken = 0;
    for (int32_t i = 0; i < k; ++i) {
        const char* sample;
        if (i == 0 && data != nullptr) {
            sample = data;
        } else {
            // With 100 frames and k 8 the frames read are 0, 12, 25, 37, 50, 62, 75, 87. Sampling
            // stops at the first frame GetData cannot deliver.
            const auto frame = static_cast<unsigned short>(static_cast<int64_t>(i) * FrameCount / k);
            if (!GetData(buffer.data(), frame, kGetDataMaskBits)) break;
            sample = buffer.data();
        }
        StatValue(sample, static_cast<long>(b), histogram, shift);
        ++taken;
    }
    return taken;
}

// Runs once while pending. It settles the rescale, selects the first VOI LUT, validates or
// measures the extremes, then clips the window to them.
void ImageInfo::InitImage(const char* data) {
    if (!StatsPending) return;
    StatsPending = false;
    SelectedLut = -1;
    if (ModalityLut.mode == 2) {
        // A slope below 0.001 or above 1000 in magnitude becomes 0. A rescale within 0.001 of
        // slope 1 and intercept 0 is dropped as identity.
        if (std::fabs(ModalityLut.slope) < 0.001f || std::fabs(ModalityLut.slope) > 1000) ModalityLut.slope = 0;
        if (std::fabs(ModalityLut.slope - 1) < 0.001f && std::fabs(ModalityLut.intercept) < 0.001f) ModalityLut.mode = 0;
    }
    if (!VoiLuts.Empty()) SelLevelLut(0);
    const bool sign = PixelRepresentation == 1;
    // hi is exclusive: signed HighBit 11 gives −2048 and 2048, unsigned gives 0 and 4096. Extremes
    // outside this or out of order become the sentinels.
    int32_t lo = sign ? -(1 << HighBit) : 0;
    int32_t hi = sign ? (1 << HighBit) : (1 << (HighBit + 1));
    if (LargestPixel <= SmallestPixel || SmallestPixel < lo || SmallestPixel > hi - 1) SmallestPixel = kUnsetSmallest;
    if (LargestPixel < 0 || LargestPixel >= hi || LargestPixel <= SmallestPixel || LargestPixel < lo)
        LargestPixel = kUnsetLargest;
    // A DICOM image with its own window wider than 4 needs no measurement, so unknown extremes
    // take the full range.
    if (WindowWidth > 4 && SourceKind == kSourceDicom) {
        if (SmallestPixel == kUnsetSmallest) SmallestPixel = lo;
        if (LargestPixel == kUnsetLargest) LargestPixel = hi - 1;
    }
    const bool unset = SmallestPixel == kUnsetSmallest || LargestPixel == kUnsetLargest;
    if (unset || (SourceKind == kSourceDicom && WindowWidth < 5)) {
        const bool grey = PhotoKind == kPhotoMonochrome1 || PhotoKind == kPhotoMonochrome2;
        if (grey && ((Flags & 2) != 0 || BitsStored > 8)) {
            // Known extremes narrow the range, and remaining sentinels are replaced by StatValue's
            // samples.
            if (SmallestPixel != kUnsetSmallest) lo = SmallestPixel;
            if (LargestPixel != kUnsetLargest) hi = LargestPixel + 1;
            const int shift = StatisticsShift(*this);
            std::vector<int32_t> histogram(513, 0);
            const int samples = SampleStatistics(data, histogram.data(), shift);
            // With no samples, or 8 stored bits or fewer, the full range is used. When fewer than
            // half the frames were sampled, the extremes are multiplied by 4 and clamped.
            if (samples == 0 || BitsStored <= 8) {
                SmallestPixel = lo;
                LargestPixel = hi - 1;
            } else if (2 * samples < FrameCount) {
                SmallestPixel = std::clamp(SmallestPixel * 4, lo, hi - 1);
                LargestPixel = std::clamp(LargestPixel * 4, lo, hi - 1);
            }
            // Extremes 100 and 150 with lo 0: 100 − (255 − 50)/2 = −2, raised to 0, and largest
            // 255.
            if (LargestPixel - SmallestPixel < 255) {
                SmallestPixel = std::max(lo, SmallestPixel - (255 - (LargestPixel - SmallestPixel)) / 2);
                LargestPixel = SmallestPixel + 255;
            }
            if ((Flags & 2) != 0 && samples > 0)
                GetWinLevel(histogram.data(), static_cast<long>(Columns) * Rows * samples, 1L << shift);
        } else {
            SmallestPixel = lo;
            LargestPixel = hi - 1;
        }
    }
    // A center within 2 of an extreme moves 2 inside it and the width shrinks by the same
    // distance. Extremes 0 to 4095, center −50 and width 400 become center 2 and width 348. A
    // negative width becomes 0.
    if (WindowWidth != 0) {
        if (WindowCenter < GetSmallPixel() + 2) {
            WindowWidth = static_cast<int32_t>(ClampedLong(static_cast<double>(WindowWidth) - (GetSmallPixel() + 2.0 - WindowCenter)));
            WindowCenter = GetSmallPixel() + 2;
        } else if (WindowCenter > GetLargePixel() - 2) {
            WindowWidth = static_cast<int32_t>(ClampedLong(static_cast<double>(WindowWidth) - (WindowCenter - (GetLargePixel() - 2.0))));
            WindowCenter = GetLargePixel() - 2;
        }
        if (WindowWidth < 0) WindowWidth = 0;
    }
    // No usable window falls back to the full range of modality values.
    if (WindowWidth == 0) {
        WindowCenter = static_cast<int32_t>(ClampedLong(std::floor((GetSmallPixel() + static_cast<double>(GetLargePixel())) * 0.5)));
        WindowWidth = static_cast<int32_t>(ClampedLong((static_cast<double>(WindowCenter) - GetSmallPixel()) * 2 + 1));
    }
}

// ---- Value tables ----

namespace {

// Stored value of a raw sample: shifted down, masked, sign-extended.
struct StoredValue {
    unsigned shift;
    uint32_t mask;
    unsigned bitsStored;
    unsigned highBit;
    bool sign;
    // The sign bit is tested on the raw sample and bits from bitsStored up are set: BitsStored 12,
    // HighBit 11, signed 0xFFF gives −1. Unsigned values are masked to bitsStored bits.
    int32_t operator()(uint32_t u) const {
        const uint32_t v = u >> shift;
        if (sign && (u & (1u << highBit)) != 0) return static_cast<int32_t>(v | (~0u << bitsStored));
        return static_cast<int32_t>(v & mask);
    }
};

// BitsStored 12 at HighBit 15 gives shift 4; a negative difference gives 0.
StoredValue StoredOf(const ImageInfo& image, bool sign) {
    const int shift = image.HighBit + 1 - image.BitsStored;
    return {static_cast<unsigned>(std::max(shift, 0)),
            image.BitsStored >= 32 ? ~0u : (1u << image.BitsStored) - 1, image.BitsStored, image.HighBit, sign};
}

}  // namespace

// Fills one entry per raw code (256 or 65536), so a pixel needs one lookup. Values at or below low
// give 0, values from low + width give maxOut, the rest scale linearly. Center 40, width 400 and
// maxOut 255 give low −160, and 40 maps to 200·255/400 = 127.
bool ImageInfo::SetWLPrevBuf(unsigned short* table, short, unsigned maxOut, unsigned short* modality, bool sign,
                             WLParam* window) {
    if (table == nullptr) return false;
    const uint32_t n = BitsAllocated == 8 ? 256 : 65536;
    int64_t low = WindowCenter - WindowWidth / 2;
    int64_t w = WindowWidth;
    // A preset with both texts and a positive parsed width replaces the current window; 0.1 is
    // added to each parsed value before ClampedLong.
    if (window != nullptr && !window->center.empty() && !window->width.empty()) {
        const int64_t width = ClampedLong(std::atof(window->width.c_str()) + 0.1);
        if (width > 0) {
            w = width;
            low = ClampedLong(std::atof(window->center.c_str()) + 0.1) - w / 2;
        }
    }
    maxOut = std::min(maxOut, 65535u);
    const StoredValue stored = StoredOf(*this, sign);
    for (uint32_t u = 0; u < n; ++u) {
        // Modality entries are read as signed 16-bit when sign is set; without a modality table
        // the raw code's stored value is used.
        const int64_t v = modality != nullptr ? (sign ? static_cast<int16_t>(modality[u]) : modality[u]) : stored(u);
        const int64_t d = v - low;
        // 64-bit product: a wide window times a deep output overflows 32 bits.
        table[u] = static_cast<uint16_t>(d < 1 ? 0 : d >= w ? maxOut : static_cast<uint64_t>(d) * maxOut / static_cast<uint64_t>(w));
    }
    return true;
}

// A LUT with no entries fills the table with 0.
bool ImageInfo::SetLutPrevBuf(CLutData& lut, unsigned short* table, short bits, unsigned short* modality, bool sign) {
    if (table == nullptr) return false;
    const uint32_t n = BitsAllocated == 8 ? 256 : 65536;
    const uint32_t held = lut.HeldEntries();
    if (held == 0) {
        std::fill(table, table + n, 0);
        return true;
    }
    const int64_t described = lut.entries == 0 ? 65536 : lut.entries;
    // count is limited by the described entries, by the codes from first to n, and by the entries
    // held.
    int64_t count = std::min<int64_t>(described, static_cast<int64_t>(n) - lut.first);
    count = std::clamp<int64_t>(count, 1, held);  // never an entry the data do not hold
    // A presentation LUT spans the VOI output range; modality and VOI LUTs
    // map stored (or modality) values one to one from their first value on,
    // whatever the depth of their entries.
    double step = 1;
    // BitsStored 12 and 256 entries give step 16, so value 4095 reads entry 255.
    if (lut.kind == 'P') step = std::ldexp(1.0, BitsStored) / static_cast<double>(described);
    // 16-bit entries into 8 bits lose 8 low bits; 8-bit entries into 12 bits gain 4 zero bits.
    const int scale = lut.bits - bits;
    const StoredValue stored = StoredOf(*this, sign);
    for (uint32_t u = 0; u < n; ++u) {
        const int64_t v = modality != nullptr ? (sign ? static_cast<int16_t>(modality[u]) : modality[u]) : stored(u);
        int64_t index = v <= lut.first ? 0 : static_cast<int64_t>(std::trunc((v - lut.first) / step + 0.0001));
        index = std::min(index, count - 1);
        const unsigned e = lut.Entry(static_cast<uint32_t>(index));
        table[u] = static_cast<uint16_t>(scale >= 0 ? e >> scale : e << -scale);
    }
    return true;
}

// The first applicable VOI LUT wins over the first applicable window preset; with neither, the
// selected VOI LUT is used.
void ImageInfo::ChooseVoi(int frame, WLParam*& window, CLutData*& lut) {
    window = nullptr;
    lut = &SelectedVoiLut;
    for (WLParam* p : WindowParams)
        if (AppliesTo(p->frames, frame)) {
            window = p;
            lut = nullptr;
            break;
        }
    for (CLutData* l : VoiLuts)
        if (AppliesTo(l->frames, frame)) {
            lut = l;
            window = nullptr;
            break;
        }
    // Without per-frame VOI the table is the selected VOI LUT when it holds data, otherwise none.
    // A LUT not in mode 1 or without data is never returned.
    if (!PerFrameVoi) lut = SelectedVoiLut.data != nullptr && SelectedVoiLut.mode == 1 ? &SelectedVoiLut : nullptr;
    if (lut != nullptr && (lut->mode != 1 || lut->data == nullptr)) lut = nullptr;
}

// The pipeline runs raw code, modality stage, VOI LUT or window, then presentation LUT if present;
// bits below 8 become 8.
bool ImageInfo::SetPrevBuf(unsigned short* table, short bits, int frame) {
    if (table == nullptr || bits < 1 || bits > 16 || BitsAllocated < 8 || BitsAllocated > 16 ||
        BitsAllocated <= HighBit)
        return false;
    if (StatsPending) InitImage(nullptr);
    if (bits < 8) bits = 8;
    const uint32_t n = BitsAllocated == 8 ? 256 : 65536;
    bool sign = PixelRepresentation == 1;
    std::unique_ptr<uint16_t[]> modality;
    if (ModalityLut.mode != 0) {
        modality.reset(new (std::nothrow) uint16_t[n]);
        if (modality == nullptr) return false;
        // A modality LUT outputs at BitsStored depth; a rescale is computed per code and stored in
        // 16 bits.
        if (ModalityLut.mode == 1) {
            SetLutPrevBuf(ModalityLut, modality.get(), static_cast<short>(BitsStored), nullptr, sign);
        } else {
            const StoredValue stored = StoredOf(*this, sign);
            for (uint32_t u = 0; u < n; ++u)
                modality[u] = static_cast<uint16_t>(
                    ClampedLong(stored(u) * static_cast<double>(ModalityLut.slope) + ModalityLut.intercept));
            // Under a negative intercept the words are read back as signed: −1000 is kept as
            // 0xFC18 and read as −1000.
            sign = sign || ModalityLut.intercept < 0;
        }
    }
    WLParam* window = nullptr;
    CLutData* lut = nullptr;
    ChooseVoi(frame, window, lut);
    const bool presentation = PresentationLut.data != nullptr && PresentationLut.mode == 1;
    if (!presentation) PresentationLut.mode = 0;
    const bool windowed = window != nullptr && !window->center.empty() && !window->width.empty();
    std::unique_ptr<uint16_t[]> between;
    // With a presentation LUT the VOI output is held in a second table, at BitsStored depth for a
    // LUT or from 0 to WindowWidth for a window.
    if (presentation && (windowed || lut != nullptr)) {
        between.reset(new (std::nothrow) uint16_t[n]);
        if (between == nullptr) return false;
    }
    uint16_t* voiOut = between != nullptr ? between.get() : table;
    const uint16_t* presentationIn = modality.get();
    if (lut != nullptr) {
        SetLutPrevBuf(*lut, voiOut, presentation ? static_cast<short>(BitsStored) : bits, modality.get(), sign);
        presentationIn = voiOut;
    } else if (!presentation || windowed) {
        const unsigned maxOut = presentation ? static_cast<unsigned>(std::max(WindowWidth, 0)) : (1u << bits) - 1;
        SetWLPrevBuf(voiOut, bits, maxOut, modality.get(), sign, window);
        presentationIn = voiOut;
    }
    if (presentation)
        SetLutPrevBuf(PresentationLut, table, bits, const_cast<uint16_t*>(presentationIn), false);
    return true;
}

// Tables are cached per chosen preset and LUT pair, so frames sharing a choice share one 8-bit
// table. DropValueTables empties the cache on every window or LUT change. Returns nullptr when no
// table can be built.
unsigned short* ImageInfo::GetValTable(int frame) {
    if (StatsPending) InitImage(nullptr);
    WLParam* window = nullptr;
    CLutData* lut = nullptr;
    ChooseVoi(frame, window, lut);
    for (ValTable* t : ValueTables)
        if (t->window == window && t->lut == lut) return t->table;
    auto entry = std::make_unique<ValTable>();
    const uint32_t n = BitsAllocated == 8 ? 256 : 65536;
    entry->table = new (std::nothrow) uint16_t[n];
    if (entry->table == nullptr || !SetPrevBuf(entry->table, 8, frame)) return nullptr;
    entry->window = window;
    entry->lut = lut;
    ValTable* kept = entry.release();
    ValueTables.Add(kept);
    return kept->table;
}

// The window clipped to the pixel extremes sets the bit count, never below 8. Extremes 0 to 4095
// with center 2047 and width 4095 give a span of 4094, so b falls from 16 to 12, the first depth
// whose top bit 4094 reaches.
int ImageInfo::GetPrevBufBit(int bits) {
    if (BitsAllocated == 8) return 8;
    int b = bits >= 8 && bits <= 16 ? bits : 16;
    if (StatsPending) InitImage(nullptr);
    const int r = std::min(GetLargePixel(), WindowCenter + WindowWidth / 2) -
                  std::max(GetSmallPixel(), WindowCenter - WindowWidth / 2);
    const int full = static_cast<uint16_t>((1u << b) - 1);
    if (r >= full || b == 8) return b;
    const int value = std::max(r, 255);
    while (b > 8 && (value >> (b - 1)) == 0) --b;
    return std::max(b, 8);
}
