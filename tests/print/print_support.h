// What the print tests share: small test images written by us, the events of a
// print job, and running a job to its end.
#pragma once

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "library_guard.h"
#include "medwire/medwire.h"
#include "net/dimse.h"

namespace printtest {

// A secondary capture image of `columns` x `rows` with the given samples
// (one per pixel for grey, three interleaved for RGB).
struct TestImage {
    // The defaults describe a 4 x 4 grey image with 8 bits stored. WriteImage copies `pixels` as
    // it is, once per frame, and does not check its size, so it should hold columns x rows x
    // samples values.
    uint16_t columns = 4, rows = 4, bitsStored = 8, samples = 1;
    const char* photometric = "MONOCHROME2";
    std::vector<uint16_t> pixels;
    std::string window;  // "center\width" or empty
    std::string spacing;  // Pixel Spacing or empty
    std::string aspect;   // Pixel Aspect Ratio or empty
    // Above 1, WriteImage adds a Number of Frames text and writes the pixel values once per frame,
    // each frame shifted by its index.
    int frames = 1;
    // A non-empty vector becomes a palette lookup table with one entry per element. 65536 entries
    // are written with a descriptor count of 0, because the count word has only 16 bits.
    std::vector<uint16_t> red, green, blue;  // palette entries (16 bits) from index 0
    struct Element {
        uint16_t group, element;
        std::vector<uint8_t> value;
    };
    // Each element is written verbatim into the data set after the palettes and before the pixel
    // data, in the order it was added.
    std::vector<Element> extra;  // overlays, shutters, ...
    // Pads an odd-length text with one space so the value length stays even, e.g. "G" becomes "G
    // ".
    void Text(uint16_t group, uint16_t element, const std::string& text) {
        std::vector<uint8_t> value(text.begin(), text.end());
        if (value.size() & 1) value.push_back(' ');
        extra.push_back({group, element, value});
    }
    // Stores each word low byte first, so {0x0102} becomes the bytes 02 01.
    void Words(uint16_t group, uint16_t element, std::vector<uint16_t> words) {
        std::vector<uint8_t> value;
        for (uint16_t w : words) value.push_back(static_cast<uint8_t>(w)), value.push_back(static_cast<uint8_t>(w >> 8));
        extra.push_back({group, element, value});
    }
};

// Builds the data set one element at a time and saves it with the transfer syntax UID also written
// at (0002,0010). Returns `path` on success and an empty string when SaveData fails.
inline std::string WriteImage(const std::string& path, const TestImage& image) {
    DICOMObject set;
    using medwire::SetText;
    using medwire::SetUID;
    using medwire::SetUS;
    SetUID(set, 0x0002, 0x0010, "1.2.840.10008.1.2.1");
    SetUID(set, 0x0008, 0x0016, "1.2.840.10008.5.1.4.1.1.7");
    SetUID(set, 0x0008, 0x0018, "1.2.826.0.1.3680043.99.5.1");
    SetUS(set, 0x0028, 0x0002, image.samples);
    SetText(set, 0x0028, 0x0004, image.photometric, ' ');
    // Planar configuration 0 keeps the three samples of each pixel interleaved, which is how
    // `pixels` holds them.
    if (image.samples == 3) SetUS(set, 0x0028, 0x0006, 0);
    if (image.frames > 1) SetText(set, 0x0028, 0x0008, std::to_string(image.frames).c_str(), ' ');
    SetUS(set, 0x0028, 0x0010, image.rows);
    SetUS(set, 0x0028, 0x0011, image.columns);
    if (!image.spacing.empty()) SetText(set, 0x0028, 0x0030, image.spacing.c_str(), ' ');
    if (!image.aspect.empty()) SetText(set, 0x0028, 0x0034, image.aspect.c_str(), ' ');
    // Up to 8 bits stored gets one byte per sample, more gets two, and the high bit is bitsStored
    // - 1. For example, 12 bits stored gives 16 allocated and high bit 11. Pixel representation 0
    // marks the values unsigned.
    const bool wide = image.bitsStored > 8;
    SetUS(set, 0x0028, 0x0100, wide ? 16 : 8);
    SetUS(set, 0x0028, 0x0101, image.bitsStored);
    SetUS(set, 0x0028, 0x0102, static_cast<uint16_t>(image.bitsStored - 1));
    SetUS(set, 0x0028, 0x0103, 0);
    if (!image.window.empty()) {
        const auto slash = image.window.find('\\');
        SetText(set, 0x0028, 0x1050, image.window.substr(0, slash).c_str(), ' ');
        SetText(set, 0x0028, 0x1051, image.window.substr(slash + 1).c_str(), ' ');
    }
    const std::vector<uint16_t>* palettes[3] = {&image.red, &image.green, &image.blue};
    for (uint16_t c = 0; c < 3; ++c) {
        const std::vector<uint16_t>& entries = *palettes[c];
        if (entries.empty()) continue;
        // The descriptor words are the entry count, first mapped value 0, and 16 bits per entry.
        // The table itself takes 2 bytes per entry at 0x1201 + c, so red, green and blue use
        // consecutive elements.
        const uint16_t descriptor[3] = {static_cast<uint16_t>(entries.size() == 65536 ? 0 : entries.size()), 0, 16};
        set.SetVR(0x0028, static_cast<uint16_t>(0x1101 + c), 6, descriptor);
        set.SetVR(0x0028, static_cast<uint16_t>(0x1201 + c), static_cast<uint32_t>(2 * entries.size()), entries.data());
    }
    for (const TestImage::Element& e : image.extra) set.SetVR(e.group, e.element, static_cast<uint32_t>(e.value.size()), e.value.data());
    std::vector<uint8_t> bytes;
    // Frame f writes each value's low byte plus f, truncated to 8 bits, followed by the unchanged
    // high byte when wide. So value 7 is stored as 7, 8 and 9 in frames 0, 1 and 2.
    for (int f = 0; f < image.frames; ++f)
        for (uint16_t v : image.pixels) {
            bytes.push_back(static_cast<uint8_t>(v + f));
            if (wide) bytes.push_back(static_cast<uint8_t>(v >> 8));
        }
    // An odd total, such as 3 x 3 pixels at 8 bits = 9 bytes, gets one zero byte so the value
    // length is even.
    if (bytes.size() & 1) bytes.push_back(0);
    set.SetVR(0x7FE0, 0x0010, static_cast<uint32_t>(bytes.size()), bytes.data());
    TDicomData codec("1.2.840.10008.1.2.1");
    return codec.SaveData(path.c_str(), &set, "1.2.840.10008.1.2.1", nullptr) ? path : "";
}

// A ramp of grey values 0, step, 2 step, ... (wrapping within the bits stored).
inline TestImage Ramp(uint16_t columns, uint16_t rows, uint16_t bitsStored, int step = 1) {
    TestImage image;
    image.columns = columns, image.rows = rows, image.bitsStored = bitsStored;
    // Pixel i gets (i * step) masked to bitsStored bits. With 8 bits and step 3, pixel 90 is 270 &
    // 255 = 14.
    for (int i = 0; i < columns * rows; ++i) image.pixels.push_back(static_cast<uint16_t>((i * step) & ((1 << bitsStored) - 1)));
    return image;
}

// A 32 x 16 ramp with an overlay plane (a diagonal band and a frame along its
// edges) and a rectangular display shutter.
inline TestImage Annotated(const char* photometric = "MONOCHROME2") {
    // 512 pixels with 8 bits stored wrap once at 256, so rows 8 to 15 repeat the values of rows 0
    // to 7.
    TestImage image = Ramp(32, 16, 8, 1);
    image.photometric = photometric;
    image.window = "200\\300";
    // The overlay plane packs one bit per pixel, 16 pixels per word: 32 x 16 / 16 = 32 words.
    std::vector<uint16_t> plane(32 * 16 / 16, 0);
    // Pixel (x, y) sets bit (y*32+x) % 16 of word (y*32+x) / 16; for example (5, 1) is index 37,
    // word 2, bit 5. The band marks pixels with 0 <= x - 2y < 3, so row 3 gets x = 6, 7 and 8, in
    // addition to every border pixel.
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 32; ++x)
            if (x == 0 || y == 0 || x == 31 || y == 15 || (x - 2 * y >= 0 && x - 2 * y < 3)) plane[(y * 32 + x) / 16] |= static_cast<uint16_t>(1u << ((y * 32 + x) % 16));
    // Overlay group 6000 elements: 16 rows and 32 columns to match the plane, type G, origin 1\1,
    // one bit allocated at bit position 0, then the packed plane.
    image.Words(0x6000, 0x0010, {16});
    image.Words(0x6000, 0x0011, {32});
    image.Text(0x6000, 0x0040, "G");
    image.Words(0x6000, 0x0050, {1, 1});
    image.Words(0x6000, 0x0100, {1});
    image.Words(0x6000, 0x0102, {0});
    image.Words(0x6000, 0x3000, plane);
    // Shutter edges in the order left, right, upper, lower: columns 5 to 27 and rows 3 to 14 lie
    // inside the rectangle.
    image.Text(0x0018, 0x1600, "RECTANGULAR");
    image.Text(0x0018, 0x1602, "5");
    image.Text(0x0018, 0x1604, "27");
    image.Text(0x0018, 0x1606, "3");
    image.Text(0x0018, 0x1608, "14");
    return image;
}

// One callback of a job.
struct Report {
    // -1 marks a field the callback left unset: code when it was never assigned, step and result
    // when the callback carried no PrintStatus.
    int code = -1;
    int step = -1, result = -1;
    std::string text, file;
    bool hasFile = false;
};

// Collects every callback of a print job in arrival order; the mutex guards `list` between the
// callback and the test's readers.
struct Reports {
    std::mutex lock;
    std::vector<Report> list;
    static void Callback(SCUParam* param, void* context) {
        // `context` must be the Reports object passed to StartDICOMPrint. The Report is filled
        // before the lock is taken, so only the push is serialised.
        auto* self = static_cast<Reports*>(context);
        Report r;
        r.code = param->code;
        if (param->extra != nullptr) {
            const auto* status = static_cast<const PrintStatus*>(param->extra);
            r.step = status->step, r.result = status->result, r.text = status->text, r.file = status->fileName;
            r.hasFile = param->file != nullptr;
        }
        std::lock_guard<std::mutex> guard(self->lock);
        self->list.push_back(r);
    }
    // Returns a copy taken under the lock, so the filters below work on a snapshot while callbacks
    // may still arrive.
    std::vector<Report> All() {
        std::lock_guard<std::mutex> guard(lock);
        return list;
    }
    // Keeps only plain successful progress: code 0, result 0 and no text. A report with a message
    // or a non-zero result is left out even when its code is 0.
    std::vector<int> Steps() {
        std::vector<int> out;
        for (auto& r : All())
            if (r.code == 0 && r.text.empty() && r.result == 0) out.push_back(r.step);
        return out;
    }
    std::vector<std::string> Texts() {
        std::vector<std::string> out;
        for (auto& r : All())
            if (!r.text.empty()) out.push_back(r.text);
        return out;
    }
    // Keeps only non-zero callback codes; every code-0 report is skipped.
    std::vector<int> Codes() {
        std::vector<int> out;
        for (auto& r : All())
            if (r.code != 0) out.push_back(r.code);
        return out;
    }
};

// dcmprscp's configuration for one printer on `port`, its folders below `folder`.
inline std::string WriteDcmprscpConfig(const std::string& folder, int port) {
    // Writes one printer, titled PRINTSCP on localhost:`port`, with its database, spool and LUT
    // folders below `folder`. The stream's state is never checked, and the path folder/print.cfg
    // is returned either way.
    const std::string path = folder + "/print.cfg";
    std::ofstream out(path);
    out << "[[GENERAL]]\n[DATABASE]\nDirectory = " << folder << "/db\n"
        << "[PRINT]\nDirectory = " << folder << "/spool\nDetailedLog = false\nBinaryLog = false\n"
        << "MinPrintResolution = 1\\1\nMaxPrintResolution = 8192\\8192\n"
        << "[LUT]\nDirectory = " << folder << "/lut\n"
        << "[[COMMUNICATION]]\n[PRINTER]\nAetitle = PRINTSCP\nDescription = test printer\nHostname = localhost\n"
        << "Port = " << port << "\nType = LOCALPRINTER\n"
        << "DisplayFormat = 1,1\\1,2\\2,1\\2,2\\2,3\\3,2\\3,3\n"
        << "FilmSizeID = 8INX10IN\\14INX17IN\nMagnificationType = REPLICATE\\BILINEAR\\CUBIC\\NONE\n"
        << "MediumType = PAPER\\CLEAR FILM\\BLUE FILM\nFilmDestination = MAGAZINE\\PROCESSOR\n"
        << "MaxDensity = 320\nMinDensity = 20\nImplicitOnly = true\nMaxPDU = 16384\nSupports12Bit = true\n"
        << "SupportsPresentationLUT = true\nSupportsTrim = true\nSupportsImageSize = true\nSupportsDecimateCrop = true\n"
        << "BorderDensity = 150\\20\\BLACK\\WHITE\nEmptyImageDensity = 20\\BLACK\\WHITE\nSmoothingType = NONE\\MEDIUM\n"
        << "PresentationLUTMatchRequired = false\nPresentationLUTinFilmSession = false\n"
        << "OmitSOPClassUIDFromCreateResponse = false\nDisableNewVRs = false\n";
    return path;
}

// The files below `folder` (a printer's database) whose SOP class is `sopClass`, sorted.
inline std::vector<std::string> StoredObjects(const std::string& folder, const char* sopClass) {
    // Without an error_code, recursive_directory_iterator throws when `folder` is missing. Files
    // that do not parse give a null set and are skipped. Sorting makes the order stable for
    // comparisons.
    std::vector<std::string> out;
    for (auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file()) continue;
        TDicomData codec;
        codec.SetPrompt(false);
        std::unique_ptr<DICOMObject> set(codec.ReadData(entry.path().c_str(), nullptr));
        if (set && medwire::GetText(*set, 0x0008, 0x0016) == sopClass) out.push_back(entry.path().string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

// The pixels of a stored grey image, one value per pixel (empty when unreadable).
struct StoredPixels {
    int columns = 0, rows = 0, bits = 0;
    std::vector<uint32_t> values;
    // Reads frame 0 only, into a buffer of one frame's size. When that size is zero or GetData
    // fails, `values` stays empty while columns, rows and bits keep the header's values.
    explicit StoredPixels(const std::string& path) {
        ImageInfo image(path.c_str(), "");
        columns = image.Columns, rows = image.Rows, bits = image.BitsStored;
        std::vector<uint8_t> raw(image.GetFrameDataSize());
        if (raw.empty() || !image.GetData(raw.data(), 0, kGetDataMaskBits)) return;
        // With more than 8 bits allocated, each value is two bytes, low byte first, so bytes 0x34,
        // 0x12 give 0x1234; otherwise each value is one byte.
        for (size_t i = 0; i < static_cast<size_t>(columns) * static_cast<size_t>(rows); ++i)
            values.push_back(image.BitsAllocated > 8 ? uint32_t(raw[2 * i]) | (uint32_t(raw[2 * i + 1]) << 8) : raw[i]);
    }
};

inline uint32_t PrintAndWait(void* job, int port, Reports& reports, uint8_t assignUids = 1, const char* title = "PRINTER") {
    AEUnit printer(title, "127.0.0.1", static_cast<unsigned short>(port), 0, 16384);
    const uint32_t handle = StartDICOMPrint(job, &printer, Reports::Callback, &reports, assignUids);
    if (handle != 0) WaitComm(handle);
    return handle;
}

}  // namespace printtest
