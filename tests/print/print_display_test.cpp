// A printed box shows what the display shows: the same file and window
// rendered by mwrender and printed to a scripted printer give the same
// picture (12-bit boxes brought to 8 bits first).
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "fake_printer.h"
#include "net/library_state.h"
#include "print_support.h"
#include "storage_peers.h"

using namespace medwire;
using namespace printtest;
using fakeprinter::FakePrinter;

namespace {

// A picture as a viewer sees it: one RGB triple per pixel, rows from the top.
struct Seen {
    // Width and height as read; rgb holds width × height entries.
    int width = 0, height = 0;
    std::vector<uint32_t> rgb;  // 0xRRGGBB
};

// A BMP that mwrender wrote: 8 bits with a colour table, or 24 bits.
Seen ReadBmp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Seen seen;
    if (b.size() < 54 || b[0] != 'B' || b[1] != 'M') return seen;
    // Reads a little-endian 32-bit value at byte offset at.
    auto u32 = [&](size_t at) { return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24; };
    // The pixel offset, width, height and bit count sit at bytes 10, 18, 22 and 28. Only the low
    // byte of the bit count is read.
    const uint32_t offset = u32(10), width = u32(18), height = u32(22), bits = b[28];
    // Rows are padded to 4 bytes: width 37 at 24 bits takes 111 bytes and is stored in 112.
    const size_t stride = (width * bits / 8 + 3) & ~size_t{3};
    if (offset + stride * height > b.size()) return seen;
    seen.width = static_cast<int>(width), seen.height = static_cast<int>(height);
    for (uint32_t y = 0; y < height; ++y) {
        const uint8_t* row = b.data() + offset + (height - 1 - y) * stride;
        for (uint32_t x = 0; x < width; ++x) {
            // An 8-bit pixel indexes the colour table, 4 bytes per entry from byte 54. A 24-bit
            // pixel is 3 bytes in blue, green, red order; both are turned into 0xRRGGBB below.
            const uint8_t* bgr = bits == 8 ? b.data() + 54 + 4 * size_t{row[x]} : row + 3 * x;
            seen.rgb.push_back(uint32_t(bgr[2]) << 16 | uint32_t(bgr[1]) << 8 | bgr[0]);
        }
    }
    return seen;
}

// The first image box a printer received, as a viewer sees it, at 8 bits.
Seen PrintedBox(const fakeprinter::Request& set) {
    Seen seen;
    // Grey boxes carry the image in (2020,0110) and colour boxes in (2020,0111). Exactly one item
    // is required, or an empty Seen comes back.
    VR* sequence = set.data->GetVR(0x2020, 0x0110);
    if (sequence == nullptr) sequence = set.data->GetVR(0x2020, 0x0111);
    if (sequence == nullptr || sequence->items == nullptr || sequence->items->Count() != 1) return seen;
    DICOMObject& item = *(*sequence->items)[0];
    uint16_t rows = 0, columns = 0, stored = 0, samples = 0;
    GetUS(item, 0x0028, 0x0010, rows);
    GetUS(item, 0x0028, 0x0011, columns);
    GetUS(item, 0x0028, 0x0101, stored);
    GetUS(item, 0x0028, 0x0002, samples);
    const bool mono1 = GetText(item, 0x0028, 0x0004) == "MONOCHROME1";
    // Pixel data is found in the raw request bytes by these tag bytes. The samples start 8 bytes
    // on, past the tag and the 4 bytes after it.
    const fakeprinter::Bytes tag = {0xE0, 0x7F, 0x10, 0x00};
    auto at = std::search(set.raw.begin(), set.raw.end(), tag.begin(), tag.end());
    if (at == set.raw.end() || set.raw.end() - at < 8) return seen;
    const uint8_t* pixels = &*at + 8;
    // Samples wider than 8 bits take 2 bytes, low byte first.
    const size_t count = size_t{rows} * columns, bytes = stored > 8 ? 2 : 1;
    // A request too short for rows × columns × samples × bytes gives an empty Seen.
    if (static_cast<size_t>(set.raw.end() - at) < 8 + count * samples * bytes) return seen;
    auto sample = [&](size_t i) -> uint32_t {
        uint32_t v = bytes == 2 ? uint32_t(pixels[2 * i]) | uint32_t(pixels[2 * i + 1]) << 8 : pixels[i];
        // MONOCHROME1 is flipped first, then brought to 8 bits. For example, 12 stored bits and
        // raw 100 give 4095 - 100 = 3995, which shifted right by 4 is 249.
        if (mono1) v = (1u << stored) - 1 - v;
        return v >> (stored - 8);
    };
    seen.width = columns, seen.height = rows;
    for (size_t i = 0; i < count; ++i)
        seen.rgb.push_back(samples == 3 ? sample(i) << 16 | sample(count + i) << 8 | sample(2 * count + i) : sample(i) * 0x010101u);
    return seen;
}

// The largest difference of one channel between two pictures of one size.
int LargestDifference(const Seen& a, const Seen& b) {
    // Expects two pictures of one size; the caller asserts equal width and height first.
    int largest = 0;
    for (size_t i = 0; i < a.rgb.size(); ++i)
        for (int shift : {0, 8, 16})
            largest = std::max(largest, std::abs(int((a.rgb[i] >> shift) & 0xFF) - int((b.rgb[i] >> shift) & 0xFF)));
    return largest;
}

// One case of FilmShowsWhatMwrenderShows. The same window, overlays and reverse go to mwrender on
// its command line and to the print job.
struct Row {
    const char* name;
    std::string file;     // a pydicom test file, or one of ours below
    long center, width;   // the window; width 0: the image's own
    uint8_t bitDepth;
    bool color;           // printed on the colour class
    int tolerance;        // 12-bit boxes round once more on their way to 8 bits
    bool overlays = false;  // shown (the image is handed in with SetPrintImage1)
    bool invert = false;    // reversed
};

// The image as mwrender prepares it: statistics, then the window, overlays
// and reverse asked for.
ImageInfo* Prepared(const Row& row) {
    auto* image = new ImageInfo(row.file.c_str(), "");
    std::vector<char> data(image->GetFrameDataSize());
    // Statistics come from frame 0, read with kGetDataMaskBits. InitImage is skipped if that read
    // fails.
    if (image->GetData(data.data(), 0, kGetDataMaskBits)) image->InitImage(data.data());
    // Width 0 keeps the image's own window, just as mwrender then gets no -w.
    if (row.width != 0) {
        image->SetWinCenter(row.center);
        image->SetWinWidth(row.width);
    }
    image->SetOverlay(row.overlays);
    image->SetReverse(row.invert);
    return image;
}

class PrintLikeDisplay : public testing::Test {
protected:
    void SetUp() override { SetLocalAE("MWPRINT"); }
    std::string Image(const std::string& name, const TestImage& image) { return WriteImage(folder.String() + "/" + name, image); }

    testenv::FreshLibrary library;
    // Settings().timeoutMs is held at 5000 ms for the fixture's lifetime.
    testenv::Scoped<uint32_t> timeout{Settings().timeoutMs, 5000};
    testenv::TempFolder folder{"mw-print-display"};
};

// Each row renders a file with mwrender to a BMP and prints it to a fake printer. The first image
// box must match the BMP channel by channel, within the row's tolerance.
TEST_F(PrintLikeDisplay, FilmShowsWhatMwrenderShows) {
    // A MONOCHROME1 ramp with its own window. The palette image has a red ramp, a reversed green
    // ramp and a scrambled blue, each 8-bit entry widened to 16 bits by ×257.
    TestImage mono1 = Ramp(32, 8, 8, 1);
    mono1.photometric = "MONOCHROME1";
    mono1.window = "100\\120";
    TestImage palette = Ramp(16, 16, 8, 1);
    palette.photometric = "PALETTE COLOR";
    for (int i = 0; i < 256; ++i) {
        palette.red.push_back(static_cast<uint16_t>(i * 257));
        palette.green.push_back(static_cast<uint16_t>((255 - i) * 257));
        palette.blue.push_back(static_cast<uint16_t>((i * 7 % 256) * 257));
    }
    const std::string mono1Path = Image("mono1.dcm", mono1), palettePath = Image("palette.dcm", palette);
    const std::string annotated = Image("annotated.dcm", Annotated()), annotated1 = Image("annotated1.dcm", Annotated("MONOCHROME1"));
    const Row rows[] = {
        {"CT with a window", storetest::TestFile("CT_small.dcm"), 40, 400, 8, false, 0},
        {"CT with its own window", storetest::TestFile("CT_small.dcm"), 0, 0, 8, false, 0},
        {"CT at 12 bits", storetest::TestFile("CT_small.dcm"), 100, 700, 12, false, 1},
        {"MR with its file's window", storetest::TestFile("MR_small.dcm"), 0, 0, 0, false, 1},
        {"MONOCHROME1", mono1Path, 0, 0, 8, false, 0},
        {"MONOCHROME1 in colour", mono1Path, 90, 60, 8, true, 0},
        {"grey in colour", storetest::TestFile("MR_small.dcm"), 700, 900, 0, true, 0},
        {"RGB", storetest::TestFile("SC_rgb_rle.dcm"), 0, 0, 0, true, 0},
        {"palette", palettePath, 0, 0, 0, true, 0},
        {"shutter", annotated, 0, 0, 8, false, 0},
        {"overlays and shutter", annotated, 0, 0, 8, false, 0, true},
        {"overlays and shutter, MONOCHROME1", annotated1, 0, 0, 8, false, 0, true},
        {"reversed, with overlays and shutter", annotated, 120, 200, 12, false, 1, true, true},
        {"reversed MONOCHROME1 in colour", annotated1, 0, 0, 0, true, 0, true, true},
    };
    const std::string tool = std::string(MW_BIN_DIR) + "/mwrender";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string bmp = folder.String() + "/display.bmp";
        std::string output;
        // mwrender gets -w center,width only when the row gives a window.
        std::string options = row.width != 0 ? " -w " + std::to_string(row.center) + "," + std::to_string(row.width) : "";
        if (row.overlays) options += " -overlays";
        if (row.invert) options += " -invert";
        ASSERT_EQ(storetest::Shell(tool + options + " " + storetest::Quote(row.file) + " " + bmp, &output), 0) << output;
        const Seen display = ReadBmp(bmp);
        ASSERT_FALSE(display.rgb.empty());

        FakePrinter printer({});
        PrintParam param;
        param.bitDepth = row.bitDepth;
        void* job = CreatePrint(&param);
        // Overlays and reverse are set on the ImageInfo itself, so those rows hand in a prepared
        // image instead of a file.
        if (row.overlays || row.invert) {
            ASSERT_EQ(SetPrintImage1(job, 0, Prepared(row), 0), 1);
        } else {
            ASSERT_EQ(SetPrintImage(job, 0, row.file.c_str(), 0), 1);
        }
        // A prepared image already holds its window, so only file-based rows set the window on the
        // job.
        if (row.width != 0 && !row.overlays && !row.invert) {
            ASSERT_EQ(SetPrnWinLevel(job, row.file.c_str(), static_cast<int32_t>(row.width), static_cast<int32_t>(row.center)), 1);
        }
        // Colour rows print on the colour class; the others print grey.
        if (row.color) UseColorPrint(job, 1);
        Reports reports;
        ASSERT_NE(PrintAndWait(job, printer.port, reports), 0u);
        ASSERT_EQ(reports.Steps().back(), kPrintFinished);
        const auto& requests = printer.Requests();
        // The first request with field 0x0120 is the set that carries the first image box.
        auto set = std::find_if(requests.begin(), requests.end(), [](const fakeprinter::Request& r) { return r.field == 0x0120; });
        ASSERT_NE(set, requests.end());
        const Seen film = PrintedBox(*set);
        // The sizes must match before LargestDifference walks both pictures by index.
        ASSERT_EQ(film.width, display.width);
        ASSERT_EQ(film.height, display.height);
        EXPECT_LE(LargestDifference(film, display), row.tolerance);
    }
}

}  // namespace
