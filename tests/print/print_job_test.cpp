// Print jobs before they run: the checks of CreatePrint, layouts and the image
// positions of turned films, pruning, the priority, the ownership of a handle,
// and the composition of one box into its image item.
#include <gtest/gtest.h>

#include "net/print_job.h"
#include "net/print_render.h"
#include "print_support.h"

using namespace medwire;
using namespace printtest;

namespace {

struct CheckRow {
    const char* copies;
    const char* format;
    const char* orientation;
    uint8_t bitDepth;
    bool accepted;
};

TEST(CreatePrint, ChecksTheRecord) {
    // The rows expect these rules of CreatePrint: copies "0" to two digits, STANDARD with exactly
    // two counts each from 1 to 128, ROW and COL with a nonempty list and no empty entry, no other
    // format name, an upper-case orientation (a trailing space is accepted), and bit depth 0, 8 or
    // 12 but not 16.
    const CheckRow rows[] = {
        {"1", "STANDARD\\1,1", "PORTRAIT", 0, true},
        {"10", "STANDARD\\2,2", "LANDSCAPE", 8, true},
        {"0", "ROW\\2,3,1", "PORTRAIT ", 12, true},
        {"100", "STANDARD\\1,1", "PORTRAIT", 0, false},
        {"", "STANDARD\\1,1", "PORTRAIT", 0, false},
        {"1a", "STANDARD\\1,1", "PORTRAIT", 0, false},
        {"1", "STANDARD\\129,1", "PORTRAIT", 0, false},
        {"1", "STANDARD\\128,128", "PORTRAIT", 0, true},
        {"1", "STANDARD\\0,1", "PORTRAIT", 0, false},
        {"1", "STANDARD\\2", "PORTRAIT", 0, false},
        {"1", "ROW\\1,,2", "PORTRAIT", 0, false},
        {"1", "COL\\", "PORTRAIT", 0, false},
        {"1", "COL\\3,4", "PORTRAIT", 0, true},
        {"1", "GRID\\2,2", "PORTRAIT", 0, false},
        {"1", "STANDARD\\1,1", "portrait", 0, false},
        {"1", "STANDARD\\1,1", "PORTRAIT", 16, false},
    };
    for (const CheckRow& row : rows) {
        PrintParam param;
        std::snprintf(param.copies, sizeof param.copies, "%s", row.copies);
        // For "100" the field ends up with no terminator, and that row expects CreatePrint to
        // refuse the record.
        if (std::strlen(row.copies) > 2) std::memcpy(param.copies, row.copies, 3);  // no room for the NUL
        std::snprintf(param.imageDisplayFormat, sizeof param.imageDisplayFormat, "%s", row.format);
        std::snprintf(param.filmOrientation, sizeof param.filmOrientation, "%s", row.orientation);
        param.bitDepth = row.bitDepth;
        void* job = CreatePrint(&param);
        EXPECT_EQ(job != nullptr, row.accepted) << row.copies << " " << row.format << " " << row.orientation;
        if (job != nullptr) {
            // A new handle is registered at once, so FindPrintJob maps it back to the same
            // pointer.
            EXPECT_EQ(FindPrintJob(job), job);
            AEUnit none;  // no AE title: the job is destroyed
            // Starting with an AE unit that has no title returns 0 and removes the job from the
            // registry, so the next FindPrintJob finds nothing.
            EXPECT_EQ(StartDICOMPrint(job, &none, nullptr, nullptr, 1), 0u);
            EXPECT_EQ(FindPrintJob(job), nullptr);
            // The now stale handle must be refused the same way on a second start.
            EXPECT_EQ(StartDICOMPrint(job, &none, nullptr, nullptr, 1), 0u);
        }
    }
    // A null parameter record yields no job.
    EXPECT_EQ(CreatePrint(nullptr), nullptr);
}

// PrintParam's constructor supplies the defaults checked first; then a 45-minute time-out is held
// to 30 in the job's own copy of the record.
TEST(CreatePrint, DefaultsAndTimeOutLimit) {
    PrintParam param;
    EXPECT_STREQ(param.copies, "1");
    EXPECT_STREQ(param.imageDisplayFormat, "STANDARD\\1,1");
    EXPECT_STREQ(param.filmOrientation, "PORTRAIT");
    EXPECT_EQ(param.minDensity, -1);
    EXPECT_EQ(param.maxDensity, 0);
    param.timeoutMinutes = 45;
    void* job = CreatePrint(&param);
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(FindPrintJob(job)->param.timeoutMinutes, 30);
    param.timeoutMinutes = 7;  // the caller's record is not the job's
    EXPECT_EQ(FindPrintJob(job)->param.timeoutMinutes, 30);
    // DestroyPrintJob takes the job object found in the registry, not the handle.
    DestroyPrintJob(FindPrintJob(job));
}

// SetPrintPrio returns the level as four-character text, with LOW and MED padded by a space; 7 is
// above the top level and reads as HIGH.
TEST(SetPrintPrio, LevelsAndOthers) {
    // The current level is read with -1 and copied into a std::string before the other calls, so
    // the global setting can be put back at the end.
    const std::string before = SetPrintPrio(-1);
    EXPECT_STREQ(SetPrintPrio(0), "LOW ");
    EXPECT_STREQ(SetPrintPrio(2), "HIGH");
    EXPECT_STREQ(SetPrintPrio(7), "HIGH");
    EXPECT_STREQ(SetPrintPrio(1), "MED ");
    // Turns the saved text back into its number so later tests see the level unchanged.
    SetPrintPrio(before == "LOW " ? 0 : before == "HIGH" ? 2 : 1);
}

struct PositionRow {
    const char* format;
    const char* turnedFormat;
    std::vector<int> positions;  // of boxes 0, 1, ...
};

// Turning swaps columns and rows and moves each box clockwise: in STANDARD\2,3 box 0 at row 0,
// column 0 of three rows goes to row 0, column 2 of the 3-wide turned grid, position 0*3+2+1 = 3,
// and box 1 at row 0, column 1 goes to row 1, column 2, position 6.
TEST(Layout, TurnedFilmsTransposeFormatAndPositions) {
    const PositionRow rows[] = {
        {"STANDARD\\2,3", "STANDARD\\3,2", {3, 6, 2, 5, 1, 4}},
        {"ROW\\2,3,1", "COL\\1,3,2", {5, 6, 2, 3, 4, 1}},
        {"COL\\2,1", "ROW\\1,2", {2, 1, 3}},
        {"STANDARD\\1,1", "STANDARD\\1,1", {1}},
    };
    for (const PositionRow& row : rows) {
        FilmLayout layout;
        ASSERT_TRUE(ParseLayout(row.format, layout)) << row.format;
        EXPECT_EQ(TurnedFormat(layout), row.turnedFormat);
        std::vector<int> positions, plain;
        // Positions count from 1; without turning box k is simply at k + 1.
        for (int k = 0; k < layout.boxesPerFilm; ++k) {
            positions.push_back(ImagePosition(layout, true, k));
            plain.push_back(ImagePosition(layout, false, k));
        }
        EXPECT_EQ(positions, row.positions) << row.format;
        for (int k = 0; k < layout.boxesPerFilm; ++k) EXPECT_EQ(plain[static_cast<size_t>(k)], k + 1);
    }
}

// Image writes a test image into a temporary folder, Job creates a job with a given format and bit
// depth and records its handle, and TearDown destroys every recorded job through the registry.
class PrintImages : public testing::Test {
protected:
    std::string Image(const std::string& name, const TestImage& image) { return WriteImage(folder.String() + "/" + name, image); }
    void* Job(const char* format = "STANDARD\\1,1", uint8_t bitDepth = 0) {
        PrintParam param;
        std::snprintf(param.imageDisplayFormat, sizeof param.imageDisplayFormat, "%s", format);
        param.bitDepth = bitDepth;
        void* job = CreatePrint(&param);
        jobs.push_back(job);
        return job;
    }
    void TearDown() override {
        for (void* job : jobs) DestroyPrintJob(FindPrintJob(job));
    }
    testenv::TempFolder folder{"mw-print"};
    std::vector<void*> jobs;
};

// Boxes grow to the highest index set plus one, and Prune drops a film only when none of its boxes
// holds an image. With four boxes a film and boxes 0, 1 and 5 set, both films have images and all
// six stay; with only box 5 the first film goes and box 5 becomes box 1.
TEST_F(PrintImages, PruningDropsEmptyFilms) {
    const std::string path = Image("a.dcm", Ramp(4, 4, 8));
    void* handle = Job("STANDARD\\2,2");
    for (int box : {0, 1, 5}) ASSERT_EQ(SetPrintImage(handle, box, path.c_str(), 0), 1);
    PrintStruct& job = *FindPrintJob(handle);
    job.Prune();
    ASSERT_EQ(job.boxes.size(), 6u);
    EXPECT_TRUE(job.HasImage(0) && job.HasImage(1) && !job.HasImage(2) && job.HasImage(5));

    void* second = Job("STANDARD\\2,2");
    ASSERT_EQ(SetPrintImage(second, 5, path.c_str(), 0), 1);
    PrintStruct& other = *FindPrintJob(second);
    other.Prune();
    ASSERT_EQ(other.boxes.size(), 2u);
    EXPECT_FALSE(other.HasImage(0));
    EXPECT_TRUE(other.HasImage(1));
}

TEST_F(PrintImages, SetPrintImageRefusals) {
    TestImage three = Ramp(4, 4, 8);
    three.frames = 3;
    const std::string path = Image("m.dcm", three);
    void* handle = Job();
    // Frames count from 0, so a three-frame file accepts 2 and refuses 3.
    EXPECT_EQ(SetPrintImage(handle, 0, path.c_str(), 2), 1);
    EXPECT_EQ(SetPrintImage(handle, 0, path.c_str(), 3), 0);
    // Box indices are checked at both ends: 2049 and -1 are both refused.
    EXPECT_EQ(SetPrintImage(handle, 2049, path.c_str(), 0), 0);
    EXPECT_EQ(SetPrintImage(handle, -1, path.c_str(), 0), 0);
    EXPECT_EQ(SetPrintImage(handle, 0, (folder.String() + "/missing.dcm").c_str(), 0), 0);
    // An address CreatePrint never returned is refused.
    EXPECT_EQ(SetPrintImage(reinterpret_cast<void*>(0x1234), 0, path.c_str(), 0), 0);
    EXPECT_EQ(SetPrintImage(handle, 1, path.c_str(), 0), 1);
    // Reusing the path for box 1 adds no second entry to images.
    EXPECT_EQ(FindPrintJob(handle)->images.size(), 1u);  // one file, read once
    // The region is two corners (x1, y1, x2, y2); (3,3) and (1,1) given in reverse order are
    // accepted, while (2,2) to (2,9) has zero width.
    EXPECT_EQ(SetPrintRegion(handle, 0, 3, 3, 1, 1), 1);
    EXPECT_EQ(SetPrintRegion(handle, 0, 2, 2, 2, 9), 0);  // no width
    EXPECT_EQ(SetPrintRegion(handle, 5, 0, 0, 1, 1), 0);  // no such box
}

// One image per file: two names of one file share it, two files whose names
// differ only in letter case do not.
TEST_F(PrintImages, ImagesAreHeldPerFile) {
    const std::string dark = Image("case.dcm", Ramp(2, 1, 8, 1));
    TestImage bright = Ramp(2, 1, 8, 1);
    bright.pixels = {200, 201};
    const std::string other = Image("CASE.dcm", bright);
    const std::string link = folder.String() + "/link.dcm";
    // Two names differing only in case are two files on a case-sensitive file system; the link is
    // one more name for the first.
    ASSERT_EQ(::symlink(dark.c_str(), link.c_str()), 0);
    void* handle = Job("STANDARD\\3,1");
    ASSERT_EQ(SetPrintImage(handle, 0, dark.c_str(), 0), 1);
    ASSERT_EQ(SetPrintImage(handle, 1, other.c_str(), 0), 1);
    ASSERT_EQ(SetPrintImage(handle, 2, link.c_str(), 0), 1);
    PrintStruct& job = *FindPrintJob(handle);
    // Three boxes hold two images, because the link resolves to its target's entry.
    EXPECT_EQ(job.images.size(), 2u);
    EXPECT_NE(job.boxes[0].image, job.boxes[1].image);
    EXPECT_EQ(job.boxes[0].image, job.boxes[2].image);
    // Window settings are found by file and the width comes first, so naming the link changes the
    // image shared by boxes 0 and 2 and leaves box 1 at WindowWidth 0.
    EXPECT_EQ(SetPrnWinLevel(handle, link.c_str(), 100, 50), 1);
    EXPECT_EQ(job.boxes[0].image->WindowWidth, 100);
    EXPECT_EQ(job.boxes[1].image->WindowWidth, 0);
    // A path that no box uses is refused.
    EXPECT_EQ(SetPrnWinLevel(handle, (folder.String() + "/none.dcm").c_str(), 100, 50), 0);
}

// Source bits stored and requested output depth, then the expected Bits Allocated, Bits Stored and
// High Bit of the item.
struct DepthRow {
    uint16_t bitsStored;
    uint8_t bitDepth;
    uint16_t allocated, stored, high;
};

// Reads an unsigned short from group 0028; when GetUS finds nothing, 0xFFFF is left, so a missing
// element fails each check here.
uint16_t ItemUS(DICOMObject& item, uint16_t element) {
    uint16_t v = 0xFFFF;
    GetUS(item, 0x0028, element, v);
    return v;
}

TEST_F(PrintImages, ItemBitsFollowTheOutputDepth) {
    // Depth 0 keeps the source depth, except that 16 stored bits print as 12; 8 or 12 forces that
    // depth whatever the source. Twelve bits go out in 16-bit words with high bit 11, eight bits
    // in bytes with high bit 7.
    const DepthRow rows[] = {{12, 0, 16, 12, 11}, {8, 0, 8, 8, 7}, {12, 8, 8, 8, 7}, {8, 12, 16, 12, 11}, {16, 0, 16, 12, 11}};
    for (const DepthRow& row : rows) {
        const std::string path = Image("d" + std::to_string(row.bitsStored) + ".dcm", Ramp(8, 2, row.bitsStored, 97));
        void* handle = Job("STANDARD\\1,1", row.bitDepth);
        ASSERT_EQ(SetPrintImage(handle, 0, path.c_str(), 0), 1);
        std::unique_ptr<DICOMObject> item = RenderBox(*FindPrintJob(handle), 0);
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(ItemUS(*item, 0x0100), row.allocated) << row.bitsStored << "/" << int(row.bitDepth);
        EXPECT_EQ(ItemUS(*item, 0x0101), row.stored);
        EXPECT_EQ(ItemUS(*item, 0x0102), row.high);
        EXPECT_EQ(GetText(*item, 0x0028, 0x0004), "MONOCHROME2");
        VR* pixels = item->GetVR(0x7FE0, 0x0010);
        ASSERT_NE(pixels, nullptr);
        // The item holds 8 × 2 = 16 pixels of one or two bytes each, as Bits Allocated says.
        EXPECT_EQ(pixels->length, 16u * (row.allocated / 8));
        // The ramp's smallest value prints black, its largest bright, within the depth.
        ComposedBox box;
        ASSERT_TRUE(ComposeBox(*FindPrintJob(handle), 0, box));
        // The whole output range must be used: at 8 stored bits the largest value lies above 192
        // and at most 255.
        const auto [low, high] = std::minmax_element(box.planes[0].begin(), box.planes[0].end());
        EXPECT_EQ(*low, 0u);
        EXPECT_LE(*high, (1u << row.stored) - 1);
        EXPECT_GT(*high, (1u << row.stored) * 3 / 4);
    }
}

// Window center 1050 and width 101 span about 1000 to 1100, so 0 and 900 fall to 0, and 1200 and
// 4000 rise to 255 at 8 bits.
TEST_F(PrintImages, WindowOfTheImageAndAspectRatio) {
    TestImage image = Ramp(4, 1, 12);
    image.pixels = {0, 900, 1200, 4000};
    image.window = "1050\\101";
    image.aspect = "3\\2";
    const std::string path = Image("w.dcm", image);
    void* handle = Job("STANDARD\\1,1", 8);
    ASSERT_EQ(SetPrintImage(handle, 0, path.c_str(), 0), 1);
    ComposedBox box;
    ASSERT_TRUE(ComposeBox(*FindPrintJob(handle), 0, box));
    EXPECT_EQ(box.planes[0], (std::vector<uint32_t>{0, 0, 255, 255}));
    // The two numbers of the aspect ratio swap when the box is turned.
    EXPECT_EQ(AspectRatioText(*FindPrintJob(handle)->boxes[0].image, false), "3\\2");
    EXPECT_EQ(AspectRatioText(*FindPrintJob(handle)->boxes[0].image, true), "2\\3");
    // Width 4000 at center 2000 spans 0 to 4000, so 900 now lands inside and prints grey.
    EXPECT_EQ(SetPrnWinLevel(handle, path.c_str(), 4000, 2000), 1);
    ASSERT_TRUE(ComposeBox(*FindPrintJob(handle), 0, box));
    EXPECT_EQ(box.planes[0][0], 0u);
    EXPECT_EQ(box.planes[0][3], 255u);
    EXPECT_GT(box.planes[0][1], 0u);
}

// SetPrintOrient with 0 turns the film: STANDARD\2,1 becomes STANDARD\1,2, PORTRAIT becomes
// LANDSCAPE, and each image turns a quarter clockwise, so the 3 × 2 picture composes as 2 × 3.
TEST_F(PrintImages, TurnedFilmTurnsEachImageClockwise) {
    TestImage image;
    image.columns = 3, image.rows = 2;
    image.pixels = {0, 1, 2, 3, 4, 5};
    image.window = "3\\6";
    const std::string path = Image("t.dcm", image);
    void* handle = Job("STANDARD\\2,1", 8);
    ASSERT_EQ(SetPrintImage(handle, 0, path.c_str(), 0), 1);
    ComposedBox plain;
    ASSERT_TRUE(ComposeBox(*FindPrintJob(handle), 0, plain));
    ASSERT_EQ(SetPrintOrient(handle, 0), 1);
    EXPECT_STREQ(FindPrintJob(handle)->param.imageDisplayFormat, "STANDARD\\1,2");
    EXPECT_STREQ(FindPrintJob(handle)->param.filmOrientation, "LANDSCAPE");
    ComposedBox turned;
    ASSERT_TRUE(ComposeBox(*FindPrintJob(handle), 0, turned));
    ASSERT_EQ(turned.width, 2);
    ASSERT_EQ(turned.height, 3);
    const auto& p = plain.planes[0];
    // Rows of the turned picture are the columns of the plain one, bottom row first.
    EXPECT_EQ(turned.planes[0], (std::vector<uint32_t>{p[3], p[0], p[4], p[1], p[5], p[2]}));
}

// An RGB source makes NeedsColor true, but colour output follows job.color, which the test sets by
// hand.
TEST_F(PrintImages, ColourAndMonochrome1) {
    TestImage rgb;
    rgb.columns = 2, rgb.rows = 1, rgb.samples = 3, rgb.photometric = "RGB";
    rgb.pixels = {255, 0, 0, 0, 0, 255};
    const std::string rgbPath = Image("c.dcm", rgb);
    void* handle = Job();
    ASSERT_EQ(SetPrintImage(handle, 0, rgbPath.c_str(), 0), 1);
    PrintStruct& job = *FindPrintJob(handle);
    EXPECT_TRUE(job.NeedsColor());
    job.color = true;
    ComposedBox colour;
    ASSERT_TRUE(ComposeBox(job, 0, colour));
    ASSERT_EQ(colour.planes.size(), 3u);
    EXPECT_EQ(colour.planes[0], (std::vector<uint32_t>{255, 0}));
    EXPECT_EQ(colour.planes[2], (std::vector<uint32_t>{0, 255}));
    std::unique_ptr<DICOMObject> item = RenderBox(job, 0);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(GetText(*item, 0x0028, 0x0004), "RGB");
    // Planar configuration 1: the item stores the three planes one after another, like the
    // separate planes of ComposedBox.
    EXPECT_EQ(ItemUS(*item, 0x0006), 1);
    job.color = false;
    ComposedBox grey;
    ASSERT_TRUE(ComposeBox(job, 0, grey));
    // Without colour each pixel becomes a weighted grey in fixed point over 1024: pure red gives
    // 306 × 255 >> 10 = 76 and pure blue 116 × 255 >> 10 = 28.
    EXPECT_EQ(grey.planes[0], (std::vector<uint32_t>{(306u * 255) >> 10, (116u * 255) >> 10}));

    TestImage mono1 = Ramp(2, 1, 8, 255);
    mono1.photometric = "MONOCHROME1";
    const std::string monoPath = Image("m1.dcm", mono1);
    void* second = Job();
    ASSERT_EQ(SetPrintImage(second, 0, monoPath.c_str(), 0), 1);
    PrintStruct& other = *FindPrintJob(second);
    // MONOCHROME1 is grey, so NeedsColor stays false, and without a LUT the item keeps
    // MONOCHROME1.
    EXPECT_FALSE(other.NeedsColor());
    item = RenderBox(other, 0);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(GetText(*item, 0x0028, 0x0004), "MONOCHROME1");
    SetPrintLut(second, 0);  // with a presentation LUT the box goes out inverted, as MONOCHROME2
    ComposedBox inverted;
    ASSERT_TRUE(ComposeBox(other, 0, inverted));
    EXPECT_EQ(inverted.planes[0], (std::vector<uint32_t>{255, 0}));
    item = RenderBox(other, 0);
    EXPECT_EQ(GetText(*item, 0x0028, 0x0004), "MONOCHROME2");
}

// Ruler and labels are drawn into the composed pixels themselves, so they are checked in the
// planes of a black 200 × 100 image.
TEST_F(PrintImages, LabelsAndRulerAreBurntIn) {
    TestImage image = Ramp(200, 100, 8, 0);  // all black
    image.spacing = "1\\1";                   // 1 mm pixels: a tick every 10 pixels
    const std::string path = Image("l.dcm", image);
    void* handle = Job();
    ASSERT_EQ(SetPrintImage(handle, 0, path.c_str(), 0), 1);
    ComposedBox bare;
    ASSERT_TRUE(ComposeBox(*FindPrintJob(handle), 0, bare));
    // With neither ruler nor label all 20000 pixels stay 0.
    EXPECT_EQ(std::count(bare.planes[0].begin(), bare.planes[0].end(), 0u), 200 * 100);

    // The ruler draws a bar down column 0 and along row 99, with ticks rising from the bottom bar;
    // the tick at x = 50 must still be lit at row 93, the one at x = 10 at row 97.
    ASSERT_EQ(SetPrintRuler(handle, 0, 1), 1);
    ComposedBox ruled;
    ASSERT_TRUE(ComposeBox(*FindPrintJob(handle), 0, ruled));
    auto at = [](const ComposedBox& b, int x, int y) { return b.planes[0][static_cast<size_t>(y * b.width + x)]; };
    EXPECT_EQ(at(ruled, 0, 50), 255u);       // the left bar
    EXPECT_EQ(at(ruled, 100, 99), 255u);     // the bottom bar
    EXPECT_EQ(at(ruled, 10, 97), 255u);      // the first tick above the bottom bar
    EXPECT_EQ(at(ruled, 50, 93), 255u);      // the fifth, longer
    EXPECT_EQ(at(ruled, 15, 97), 0u);        // between ticks
    // The ruler is switched off so that only labels show from here on.
    ASSERT_EQ(SetPrintRuler(handle, 0, 0), 1);

    PrintLabel label{};
    label.x = 5, label.y = 5;
    // CR LF splits the text into two lines.
    std::snprintf(label.text, sizeof label.text, "L\r\nR");
    ASSERT_EQ(AddPrintLabel(handle, 0, &label), 1);
    // SetPrintColor gives the label grey level 200; its shadow takes 255 - 200 = 55.
    ASSERT_EQ(SetPrintColor(handle, 0, 200), 1);
    ComposedBox labelled;
    ASSERT_TRUE(ComposeBox(*FindPrintJob(handle), 0, labelled));
    const auto& p = labelled.planes[0];
    EXPECT_GT(std::count(p.begin(), p.end(), 200u), 10);  // the text in its grey level
    EXPECT_GT(std::count(p.begin(), p.end(), 55u), 10);   // its contrast shadow
    // Nothing is drawn left of or above the label's corner.
    for (int y = 0; y < 100; ++y)
        for (int x = 0; x < 5; ++x) EXPECT_EQ(at(labelled, x, y), 0u);
    // The same label is now anchored from the right and bottom edges. The first one stays, so the
    // new lit pixels are counted from sample 100 × 60 = 6000, row 30 of the 200-wide box, onward.
    label.flags = kLabelFromRight | kLabelFromBottom;
    ASSERT_EQ(AddPrintLabel(handle, 0, &label), 1);
    ASSERT_TRUE(ComposeBox(*FindPrintJob(handle), 0, labelled));
    EXPECT_GT(std::count(labelled.planes[0].begin() + 100 * 60, labelled.planes[0].end(), 200u), 10);
}

}  // namespace

namespace {

// The region crops the composed box: corners (20,12) and (3,1) order into x 3 to 20 and y 1 to 12
// with the far edges excluded, giving 17 × 11, and part pixel (x, y) equals whole pixel (x + 3, y
// + 1) of the 32-wide box.
TEST_F(PrintImages, RegionIsTheCropOfTheWholeBox) {
    const std::string path = Image("a.dcm", Annotated());
    auto* image = new ImageInfo(path.c_str(), "");
    image->SetOverlay(true);
    void* handle = Job("STANDARD\\2,1");
    ASSERT_EQ(SetPrintImage1(handle, 0, image, 0), 1);
    ASSERT_EQ(SetPrintImage1(handle, 1, image, 0), 1);
    // One ImageInfo handed to two boxes makes one entry in images.
    EXPECT_EQ(FindPrintJob(handle)->images.size(), 1u);
    ASSERT_EQ(SetPrintRegion(handle, 1, 20, 12, 3, 1), 1);  // corners in any order
    ComposedBox whole, part;
    ASSERT_TRUE(ComposeBox(*FindPrintJob(handle), 0, whole));
    ASSERT_TRUE(ComposeBox(*FindPrintJob(handle), 1, part));
    ASSERT_EQ(part.width, 17);
    ASSERT_EQ(part.height, 11);
    for (int y = 0; y < 11; ++y)
        for (int x = 0; x < 17; ++x)
            ASSERT_EQ(part.planes[0][static_cast<size_t>(y * 17 + x)], whole.planes[0][static_cast<size_t>((y + 1) * 32 + x + 3)]) << x << "," << y;
    // The overlay's band inside the shutter's opening, the shutter black around it.
    EXPECT_EQ(whole.planes[0][5 * 32 + 10], 255u);
    EXPECT_EQ(whole.planes[0][0], 0u);
    EXPECT_EQ(whole.planes[0][8 * 32 + 30], 0u);
}

// SetPrintImage1 takes ownership only when it returns 1; refused calls leave the object with the
// caller, so the later calls can still pass it.
TEST_F(PrintImages, ImageHandedInIsSharedAndChecked) {
    const std::string path = Image("a.dcm", Ramp(4, 4, 8));
    void* first = Job();
    void* second = Job();
    auto* image = new ImageInfo(path.c_str(), "");
    EXPECT_EQ(SetPrintImage1(first, 0, image, 1), 0);  // one frame only: the caller keeps it
    EXPECT_EQ(SetPrintImage1(first, 2049, image, 0), 0);
    EXPECT_EQ(SetPrintImage1(first, 0, nullptr, 0), 0);
    EXPECT_EQ(SetPrintImage1(reinterpret_cast<void*>(0x99), 0, image, 0), 0);
    // Two jobs hold it; the image goes with the last (the sanitizer sees a second delete).
    ASSERT_EQ(SetPrintImage1(first, 0, image, 0), 1);
    ASSERT_EQ(SetPrintImage1(second, 3, image, 0), 1);
    // Box index 3 grows the second job to four boxes.
    EXPECT_EQ(FindPrintJob(second)->boxes.size(), 4u);
    // The box holds the very object handed in.
    EXPECT_EQ(FindPrintJob(first)->boxes[0].image.get(), image);
}

// A 1-bit overlay bitmap is burnt in with the label colour and a shadow one pixel down and right.
TEST_F(PrintImages, OverlayBitmapIsBurntIn) {
    const std::string path = Image("a.dcm", Ramp(16, 8, 8, 0));  // black
    void* handle = Job();
    ASSERT_EQ(SetPrintImage(handle, 0, path.c_str(), 0), 1);
    EXPECT_EQ(SetPrintOverlay(handle, 0, nullptr), 0);
    EXPECT_EQ(SetPrintOverlay(handle, 1, CreateDib(16, 8, 1, 2)), 0);  // no such box: freed at once
    void* bitmap = CreateDib(16, 8, 1, 2);
    // The pixel bits start after the 40-byte bitmap info header and two 4-byte palette entries.
    auto* bits = static_cast<uint8_t*>(GlobalLock(bitmap)) + 40 + 2 * 4;
    std::memset(bits, 0, DibRowBytes(16, 1) * 8);
    // Bitmap rows run bottom first, so image row 2 is bitmap row 8 - 1 - 2 = 5; 0x20 is the third
    // bit from the top, column 2.
    bits[(8 - 1 - 2) * DibRowBytes(16, 1)] = 0x20;  // image row 2, column 2 (rows bottom first, high bit first)
    ASSERT_EQ(SetPrintOverlay(handle, 0, bitmap), 1);
    ASSERT_EQ(SetPrintColor(handle, 0, 200), 1);
    ComposedBox box;
    ASSERT_TRUE(ComposeBox(*FindPrintJob(handle), 0, box));
    EXPECT_EQ(box.planes[0][2 * 16 + 2], 200u);
    EXPECT_EQ(box.planes[0][3 * 16 + 3], 55u);  // its contrasting shadow
    // Only the dot and its shadow differ from black: 128 - 2 zeros.
    EXPECT_EQ(std::count(box.planes[0].begin(), box.planes[0].end(), 0u), 16 * 8 - 2);
    ASSERT_EQ(SetPrintRegion(handle, 0, 2, 2, 16, 8), 1);  // the bitmap stays in image coordinates
    ASSERT_TRUE(ComposeBox(*FindPrintJob(handle), 0, box));
    // After cropping from (2,2), the overlay dot at image (2,2) lands at box (0,0).
    EXPECT_EQ(box.planes[0][0], 200u);
}

// A font set for box -1 is the job's default; a box's own font wins over it. Text size is judged
// by how many pixels reach 255.
TEST_F(PrintImages, LabelFonts) {
    const std::string path = Image("a.dcm", Ramp(200, 100, 8, 0));
    void* handle = Job("STANDARD\\2,1");
    ASSERT_EQ(SetPrintImage(handle, 0, path.c_str(), 0), 1);
    ASSERT_EQ(SetPrintImage(handle, 1, path.c_str(), 0), 1);
    PrintLabel label{};
    label.x = 2, label.y = 2;
    std::snprintf(label.text, sizeof label.text, "Mm");
    ASSERT_EQ(AddPrintLabel(handle, 0, &label), 1);
    ASSERT_EQ(AddPrintLabel(handle, 1, &label), 1);
    auto lit = [&](int box) {
        ComposedBox composed;
        EXPECT_TRUE(ComposeBox(*FindPrintJob(handle), box, composed));
        return std::count(composed.planes[0].begin(), composed.planes[0].end(), 255u);
    };
    const auto plain = lit(0);
    LOGFONT font{};
    // A null font and a box beyond the job are refused.
    EXPECT_EQ(SetPrintFont(handle, 0, nullptr), 0);
    EXPECT_EQ(SetPrintFont(handle, 5, &font), 0);
    // A negative lfHeight asks for a character height of 40, and both boxes must then light more
    // than four times the pixels of the default.
    font.lfHeight = -40;
    ASSERT_EQ(SetPrintFont(handle, -1, &font), 1);  // the job's default
    EXPECT_GT(lit(0), 4 * plain);
    EXPECT_GT(lit(1), 4 * plain);
    font.lfHeight = 12;
    font.lfWeight = 700;
    // Box 1, bold at height 12, must light fewer pixels than box 0, which is still at the
    // height-40 default.
    ASSERT_EQ(SetPrintFont(handle, 1, &font), 1);  // the box's own comes first
    const auto bold = lit(1);
    EXPECT_LT(bold, lit(0));
    font.lfWeight = 400;
    ASSERT_EQ(SetPrintFont(handle, 1, &font), 1);
    EXPECT_LT(lit(1), bold);
    font.lfHeight = INT32_MIN;  // no overflow: held to what a box can show
    ASSERT_EQ(SetPrintFont(handle, 1, &font), 1);
    ComposedBox huge;
    EXPECT_TRUE(ComposeBox(*FindPrintJob(handle), 1, huge));
}

}  // namespace

namespace {

// One UseMergePrint call: format, MB limits passed, whether the film is turned first, the expected
// return and the limits the job should then hold.
struct MergeRow {
    const char* format;
    int32_t maxMB, preferredMB;
    bool turned;
    int32_t result;
    int mergeMax, mergePreferred;
};

TEST_F(PrintImages, UseMergePrintChecksAndSettles) {
    // maxMB 100 is held to 64; maxMB 2 is raised to 4 and preferred 50 held to that maximum; 20
    // and 10 pass unchanged. A one-box film, a ROW format and a turned film are refused.
    const MergeRow rows[] = {
        {"STANDARD\\2,2", 100, 0, false, 1, 64, 0},
        {"STANDARD\\3,1", 2, 50, false, 1, 4, 4},
        {"STANDARD\\1,2", 20, 10, false, 1, 20, 10},
        {"STANDARD\\1,1", 20, 10, false, 0, 0, 0},
        {"ROW\\2,1", 20, 10, false, 0, 0, 0},
        {"STANDARD\\2,2", 20, 10, true, 0, 0, 0},
    };
    for (const MergeRow& row : rows) {
        SCOPED_TRACE(row.format);
        void* handle = Job(row.format);
        PrintStruct& job = *FindPrintJob(handle);
        // Trim, requested image size and border density are set so the rows can check whether
        // merging clears them.
        job.param.trim = 1, job.param.requestImageSize = 1;
        std::snprintf(job.param.borderDensity, sizeof job.param.borderDensity, "BLACK");
        if (row.turned) {
            ASSERT_EQ(SetPrintOrient(handle, 0), 1);
        }
        EXPECT_EQ(UseMergePrint(handle, row.maxMB, row.preferredMB), row.result);
        // A refusal leaves merge off and trim as it was.
        if (row.result == 0) {
            EXPECT_FALSE(job.merge);
            EXPECT_EQ(job.param.trim, 1);
            continue;
        }
        // A merged job sends a single-box format and clears trim, image size and border density,
        // while BoxesPerFilm comes from the merge grid.
        EXPECT_STREQ(job.param.imageDisplayFormat, "STANDARD\\1,1");
        EXPECT_EQ(job.param.trim, 0);
        EXPECT_EQ(job.param.requestImageSize, 0);
        EXPECT_STREQ(job.param.borderDensity, "");
        EXPECT_EQ(job.mergeMaxMB, row.mergeMax);
        EXPECT_EQ(job.mergePreferredMB, row.mergePreferred);
        EXPECT_EQ(job.BoxesPerFilm(), job.mergeColumns * job.mergeRows);
        EXPECT_EQ(UseMergePrint(handle, 64, 64), 1);  // already on: nothing changes
        EXPECT_EQ(job.mergeMaxMB, row.mergeMax);
        EXPECT_EQ(SetPrintOrient(handle, 0), 0);      // a merged film is not turned
    }
}

}  // namespace
