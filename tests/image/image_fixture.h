// Small image files built byte by byte: native or encapsulated pixel data
// behind the attributes the image object reads.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "codec_fixture.h"
#include "medwire/dib.h"
#include "medwire/image.h"

inline constexpr char kExplicitLE[] = "1.2.840.10008.1.2.1";
inline constexpr char kBigEndianTS[] = "1.2.840.10008.1.2.2";
inline constexpr char kRleTS[] = "1.2.840.10008.1.2.5";
inline constexpr char kBaselineTS[] = "1.2.840.10008.1.2.4.50";
inline constexpr char kExtendedTS[] = "1.2.840.10008.1.2.4.51";
inline constexpr char kLosslessTS[] = "1.2.840.10008.1.2.4.70";

struct ImageSpec {
    uint16_t rows = 2, columns = 2, samples = 1, bits = 8, stored = 0, high = 0, signedPixels = 0, planar = 0;
    int frames = 1;
    std::string photometric = "MONOCHROME2";
    std::string imageType = "ORIGINAL\\PRIMARY";
    bool bigEndian = false;
    std::string sopInstance = "1.2.3.4.5.6";
    std::string sopClass = "1.2.840.10008.5.1.4.1.1.7";
    // Further text elements in group 0008..0028 (kept in tag order by the caller).
    std::vector<std::pair<uint32_t, std::string>> extra;
};

inline std::string Even(std::string s) {
    if (s.size() % 2) s.push_back(' ');
    return s;
}

// The data set up to the pixel data element.
inline Enc ImageHeader(const ImageSpec& s) {
    Enc d;
    d.big = s.bigEndian;
    auto us = [&](uint16_t v) {
        return s.bigEndian ? std::string{static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)} : US(v);
    };
    std::vector<std::pair<uint32_t, std::string>> texts = s.extra;
    texts.push_back({0x00080008, s.imageType});
    texts.push_back({0x00080016, s.sopClass});
    texts.push_back({0x00080018, s.sopInstance});
    std::sort(texts.begin(), texts.end(), [](auto& a, auto& b) { return a.first < b.first; });
    for (auto& [tag, value] : texts) {
        if (tag >= 0x00280002) break;
        const uint16_t g = static_cast<uint16_t>(tag >> 16), e = static_cast<uint16_t>(tag);
        d.ex(g, e, g == 0x0008 && (e == 0x0016 || e == 0x0018) ? "UI" : "LO", Even(value));
    }
    d.ex(0x0028, 0x0002, "US", us(s.samples)).ex(0x0028, 0x0004, "CS", Even(s.photometric));
    if (s.samples > 1) d.ex(0x0028, 0x0006, "US", us(s.planar));
    if (s.frames > 1) d.ex(0x0028, 0x0008, "IS", Even(std::to_string(s.frames)));
    d.ex(0x0028, 0x0010, "US", us(s.rows)).ex(0x0028, 0x0011, "US", us(s.columns));
    for (auto& [tag, value] : texts)
        if (tag > 0x00280011 && tag < 0x00280100)
            d.ex(static_cast<uint16_t>(tag >> 16), static_cast<uint16_t>(tag), "DS", Even(value));
    const uint16_t stored = s.stored != 0 ? s.stored : s.bits;
    const uint16_t high = s.high != 0 ? s.high : static_cast<uint16_t>(stored - 1);
    d.ex(0x0028, 0x0100, "US", us(s.bits)).ex(0x0028, 0x0101, "US", us(stored)).ex(0x0028, 0x0102, "US", us(high));
    d.ex(0x0028, 0x0103, "US", us(s.signedPixels));
    for (auto& [tag, value] : texts)
        if (tag > 0x00280103)
            d.ex(static_cast<uint16_t>(tag >> 16), static_cast<uint16_t>(tag), "DS", Even(value));
    return d;
}

// A Part 10 file with native pixel data (`vr` OW or OB); `between` holds
// elements that sort after group 0028 and before the pixel data.
inline std::vector<uint8_t> NativeImage(const ImageSpec& s, const std::vector<uint8_t>& pixels,
                                        const char* vr = "OW", const std::vector<uint8_t>& between = {}) {
    Enc d = ImageHeader(s);
    d.raw(between);
    std::vector<uint8_t> value = pixels;
    if (value.size() % 2) value.push_back(0);
    d.exLong(0x7FE0, 0x0010, vr, static_cast<uint32_t>(value.size())).raw(value);
    return Part10(s.bigEndian ? kBigEndianTS : kExplicitLE, d.b);
}

// A Part 10 file with encapsulated pixel data: `frames` lists each frame's
// fragments; `table` writes the basic offset table.
inline std::vector<uint8_t> EncapsulatedImage(const ImageSpec& s, const char* uid,
                                              const std::vector<std::vector<std::vector<uint8_t>>>& frames,
                                              bool table) {
    Enc d = ImageHeader(s);
    d.exLong(0x7FE0, 0x0010, "OB", 0xFFFFFFFF);
    Enc items;
    std::vector<uint32_t> offsets;
    for (const auto& fragments : frames) {
        offsets.push_back(static_cast<uint32_t>(items.b.size()));
        for (std::vector<uint8_t> f : fragments) {
            if (f.size() % 2) f.push_back(0);
            items.item(static_cast<uint32_t>(f.size())).raw(f);
        }
    }
    d.item(table ? static_cast<uint32_t>(4 * offsets.size()) : 0);
    if (table)
        for (uint32_t o : offsets) d.u32(o);
    d.raw(items.b).seqEnd();
    return Part10(uid, d.b);
}

inline std::vector<uint8_t> Ramp(size_t n, int step = 1) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * static_cast<size_t>(step));
    return v;
}

// All frames of an image, one after another.
inline std::vector<uint8_t> AllFrames(ImageInfo& image, unsigned flags = 0) {
    std::vector<uint8_t> out;
    std::vector<uint8_t> frame(image.GetFrameDataSize());
    for (int i = 0; i < image.FrameCount; ++i) {
        if (!image.GetData(frame.data(), static_cast<unsigned short>(i), flags)) return {};
        out.insert(out.end(), frame.begin(), frame.end());
    }
    return out;
}

// A bitmap block freed when the test ends.
struct Picture {
    void* block = nullptr;
    explicit Picture(void* b) : block(b) {}
    Picture(const Picture&) = delete;
    Picture& operator=(const Picture&) = delete;
    ~Picture() {
        if (block != nullptr) GlobalFree(block);
    }
    BITMAPINFOHEADER* header() const { return static_cast<BITMAPINFOHEADER*>(GlobalLock(block)); }
    RGBQUAD* colours() const { return reinterpret_cast<RGBQUAD*>(header() + 1); }
    // Pixel (x, y) with y counted from the top, 8-bit pictures.
    uint8_t at(int x, int y) const {
        const BITMAPINFOHEADER* h = header();
        const auto* bits = reinterpret_cast<const uint8_t*>(colours() + DibColorCount(*h));
        return bits[static_cast<size_t>(h->biHeight - 1 - y) * DibRowBytes(h->biWidth, h->biBitCount) + x];
    }
    // The grey level (red channel) shown at (x, y) of an 8-bit picture.
    uint8_t grey(int x, int y) const { return colours()[at(x, y)].rgbRed; }
};
