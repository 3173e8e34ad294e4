// The display pipeline: lookup tables and windows, the automatic window and
// the presets file, palettes, rendering into packed bitmaps, overlays,
// shutters, geometry and intensity filters.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "image/image_internal.h"
#include "image_fixture.h"
#include "medwire/dib.h"
#include "medwire/front.h"
#include "medwire/image.h"

namespace {

// Packs each 16-bit value as two bytes, low byte first (little-endian words), so 0x1234 becomes
// 0x34, 0x12.
std::vector<uint8_t> Words(const std::vector<uint16_t>& values) {
    std::vector<uint8_t> out;
    for (uint16_t v : values) out.push_back(static_cast<uint8_t>(v)), out.push_back(static_cast<uint8_t>(v >> 8));
    return out;
}

// Copies raw bytes into a std::string so that binary words can be handed to the encoder as an
// element value.
std::string Str(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

// An image object with no source, its fields set by hand.
std::unique_ptr<ImageInfo> Bare(uint16_t columns, uint16_t rows, uint16_t bits, uint16_t stored, uint8_t photo) {
    // Built from a null object and a null second argument, so nothing is parsed; every field the
    // display code reads is set by hand below.
    auto image = std::make_unique<ImageInfo>(static_cast<DICOMObject*>(nullptr), nullptr);
    image->Columns = columns;
    image->Rows = rows;
    image->BitsAllocated = bits;
    image->BitsStored = stored;
    // HighBit is derived as stored - 1, so stored must be at least 1: 12 gives 11, but 0 would
    // wrap to 65535.
    image->HighBit = static_cast<uint16_t>(stored - 1);
    image->PhotoKind = photo;
    image->StatsPending = false;
    image->PalettePending = false;
    return image;
}

// Writes each test image into the scratch directory and loads it by path, so the whole
// file-reading path runs, unlike Bare.
class DisplayTest : public ScratchDir {
protected:
    std::unique_ptr<ImageInfo> Load(const ImageSpec& s, const std::vector<uint8_t>& pixels,
                                    const std::vector<uint8_t>& between = {}) {
        // The counter gives each Load within one test its own file name (d1.dcm, d2.dcm), so a
        // second Load does not overwrite the first. `between` passes extra encoded elements, empty
        // by default, to NativeImage.
        const std::string path = Write("d" + std::to_string(++count_) + ".dcm", NativeImage(s, pixels, "OW", between));
        return std::make_unique<ImageInfo>(path.c_str(), nullptr);
    }
    int count_ = 0;
};

// ---- Window and lookup tables ----

TEST(WindowStage, EntriesFollowTheIntegerWindowAndNeverDivideByZero) {
    // For center 128 and width 100 the window runs from 78 to 178, and the entries match (v - 78)
    // * 255 / 100 truncated: 79 gives 2, 128 gives 127 and 177 gives 252. Values up to 78 give 0,
    // and values from 178 up give 255.
    struct Case {
        const char* what;
        int32_t center, width;
        std::vector<std::pair<int, int>> samples;  // stored value, expected 8-bit entry
    } cases[] = {
        {"window 128/100: edges and middle", 128, 100, {{78, 0}, {79, 2}, {128, 127}, {177, 252}, {178, 255}, {255, 255}}},
        {"width 0: a step at the center, no division", 100, 0, {{0, 0}, {100, 0}, {101, 255}, {255, 255}}},
        {"negative width: a step as well", 100, -7, {{99, 0}, {104, 255}}},
    };
    // Widths of zero and below are expected to act as a step rather than a ramp. Values up to the
    // center give 0 and values above it give 255. With width -7, 99 gives 0 and 104 gives 255.
    for (const Case& c : cases) {
        auto image = Bare(4, 4, 8, 8, kPhotoMonochrome2);
        image->WindowCenter = c.center;
        image->WindowWidth = c.width;
        std::vector<unsigned short> table(256);
        // Each case uses a fresh image and a fresh 256-entry table filled for 8-bit output with
        // top value 255, so no earlier window carries over.
        ASSERT_TRUE(image->SetWLPrevBuf(table.data(), 8, 255, nullptr, false, nullptr)) << c.what;
        for (auto [v, e] : c.samples) EXPECT_EQ(table[static_cast<size_t>(v)], e) << c.what << " value " << v;
    }
}

TEST(WindowStage, WideWindowIntoDeepTableDoesNotOverflow) {
    // 100000 × 65535 does not fit 32 bits; the entry must still rise with the value.
    auto image = Bare(4, 4, 16, 16, kPhotoMonochrome2);
    image->WindowCenter = 60000;
    image->WindowWidth = 120000;
    std::vector<unsigned short> table(65536);
    ASSERT_TRUE(image->SetWLPrevBuf(table.data(), 16, 65535, nullptr, false, nullptr));
    // With the window running from 0 to 120000, stored 40000 should give 40000 * 65535 / 120000 =
    // 21845. The product 2,621,400,000 is taken in 64 bits here and exceeds the signed 32-bit
    // range.
    EXPECT_NEAR(table[40000], (40000 * 65535LL) / 120000, 1);
    EXPECT_GT(table[65535], table[40000]);
}

TEST(LutStage, StoredValuesOutsideTheTableClampAndShortDataAreNeverRead) {
    auto image = Bare(4, 4, 16, 12, kPhotoMonochrome2);
    // The table holds four words (10, 20, 30, 40) for stored values from 100 on. Entries and bits
    // are set after SetData so that the descriptor claims 4096 entries of 12 bits.
    CLutData lut('V');
    const std::vector<uint8_t> data = Words({10, 20, 30, 40});
    lut.SetData(data.data(), static_cast<uint32_t>(data.size()));
    lut.entries = 4096;  // the descriptor claims far more than the data hold
    lut.first = 100;
    lut.bits = 12;
    std::vector<unsigned short> table(65536);
    ASSERT_TRUE(image->SetLutPrevBuf(lut, table.data(), 12, nullptr, false));
    EXPECT_EQ(table[0], 10);     // below first
    EXPECT_EQ(table[101], 20);
    EXPECT_EQ(table[103], 40);
    EXPECT_EQ(table[4095], 40);  // beyond the data: the last entry held
    // 0xF000 masked to the 12 stored bits is 0, which is below first, so it takes the first entry,
    // 10.
    EXPECT_EQ(table[0xF000], 10);  // bits above Bits Stored are not part of the value
}

// Each case wraps one item in a VOI LUT Sequence (0028,3010) holding a LUT Descriptor (0028,3002)
// of entries, first value and bits, plus LUT Data (0028,3006). Bad cases leave the list empty
// without failing the load. Describing 0 entries yields 3, the number of words held. Values
// reaching 1000 report 10 bits, since 1023 is the ten-bit maximum. No LUT Explanation is encoded,
// so "LUT" is the expected default.
TEST_F(DisplayTest, LutItemsAreReadAndEightBitWordsWidened) {
    struct Case {
        const char* what;
        std::vector<uint16_t> descriptor;
        std::vector<uint8_t> data;
        bool ok;
        uint16_t bits;
        uint16_t entries;
    } cases[] = {
        {"8-bit words that reach 1000 are a 10-bit table", {4, 0, 8}, Words({0, 10, 500, 1000}), true, 10, 4},
        {"8-bit words below 256 are packed", {4, 0, 8}, Words({0, 10, 50, 255}), true, 8, 4},
        {"more entries described than held", {0, 0, 16}, Words({1, 2, 3}), true, 12, 3},
        {"bits outside 8 to 16", {4, 0, 7}, Words({0, 1, 2, 3}), false, 0, 0},
        {"descriptor of 4 bytes", {4, 0}, Words({0, 1, 2, 3}), false, 0, 0},
    };
    for (const Case& c : cases) {
        Enc seq;
        // The sequence and its item are written with undefined length (0xFFFFFFFF), so the item
        // and sequence delimiters that follow close them.
        seq.exLong(0x0028, 0x3010, "SQ", 0xFFFFFFFF).item();
        seq.ex(0x0028, 0x3002, "US", Str(Words(c.descriptor))).ex(0x0028, 0x3006, "OW", Str(c.data));
        seq.itemEnd().seqEnd();
        ImageSpec s;
        s.bits = 16, s.stored = 12, s.rows = 2, s.columns = 2;
        auto image = Load(s, Words({1, 2, 3, 4}), seq.b);
        ASSERT_EQ(image->VoiLuts.Count(), c.ok ? 1 : 0) << c.what;
        if (!c.ok) continue;
        const CLutData* lut = image->VoiLuts.Get(0);
        EXPECT_EQ(lut->bits, c.bits) << c.what;
        EXPECT_EQ(lut->entries, c.entries) << c.what;
        EXPECT_STREQ(lut->explanation, "LUT") << c.what;
    }
}

// Window Center (0028,1050) and Window Width (0028,1051) each hold two values, and loading selects
// pair 0 (40/400). SelLevelLut returns true only when it switches to a different pair that exists.
// Index 1 gives 400/2000 and going back to 0 gives 40/400. Asking for 0 again returns false, and
// index 2 lies past the two pairs.
TEST_F(DisplayTest, WindowPresetsAreSelectedByIndexAndBadOnesRefused) {
    ImageSpec s;
    s.bits = 16, s.stored = 12, s.rows = 2, s.columns = 2;
    s.extra = {{0x00281050, "40\\400"}, {0x00281051, "400\\2000"}};
    auto image = Load(s, Words({0, 100, 200, 4000}));
    EXPECT_EQ(image->WindowWidth, 400);
    EXPECT_EQ(image->WindowCenter, 40);
    image->InitImage(nullptr);
    EXPECT_TRUE(image->SelLevelLut(1));
    EXPECT_EQ(image->WindowWidth, 2000);
    EXPECT_EQ(image->WindowCenter, 400);
    EXPECT_TRUE(image->SelLevelLut(0));
    EXPECT_EQ(image->WindowWidth, 400);
    EXPECT_FALSE(image->SelLevelLut(0));  // unchanged
    EXPECT_FALSE(image->SelLevelLut(2));  // no third pair
}

TEST_F(DisplayTest, AutomaticWindowOfAnAutoLevelCtFindsTheDenseBands) {
    ImageSpec s;
    s.bits = 16, s.stored = 12, s.rows = 64, s.columns = 64;
    s.sopClass = "1.2.840.10008.5.1.4.1.1.2";
    s.extra = {{0x00080060, "CT"}, {0x00281052, "-1024"}, {0x00281053, "1"}};
    std::vector<uint16_t> values(64 * 64);
    // The first 2048 pixels cycle through 1000..1199, so each of those 200 values occurs about ten
    // times. The other 2048 cycle through 2500..2999, about four times each. The header holds no
    // window.
    for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<uint16_t>(i < 2048 ? 1000 + i % 200 : 2500 + i % 500);
    auto image = Load(s, Words(values));
    EXPECT_EQ(image->Flags & 2, 2) << "CT is in the auto-level list";
    image->InitImage(nullptr);
    ASSERT_FALSE(image->WidthList.empty());
    // A backslash in WidthList shows that more than one window was found.
    EXPECT_NE(image->WidthList.find('\\'), std::string::npos) << image->WidthList;
    // The wider band (2500..2999) comes first, in modality values.
    EXPECT_NEAR(image->WindowCenter, 2750 - 1024, 16) << image->CenterList;
    EXPECT_NEAR(image->WindowWidth, 500, 32) << image->WidthList;
}

// Center 100 and width 200 give a window from 0 to 200, so entry 100 is 100 * 255 / 200 = 127. A
// second GetValTable(0) must return the same pointer from the cache, and SetWinWidth(400) must
// empty that cache. The rebuilt entry (100 + 100) * 255 / 400 is also 127, so only the count shows
// the table was dropped.
TEST_F(DisplayTest, ValueTablesAreCachedUntilTheWindowChanges) {
    ImageSpec s;
    s.bits = 16, s.stored = 12, s.rows = 2, s.columns = 2;
    s.extra = {{0x00281050, "100"}, {0x00281051, "200"}};
    auto image = Load(s, Words({0, 100, 200, 300}));
    unsigned short* first = image->GetValTable(0);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(image->GetValTable(0), first);
    EXPECT_EQ(image->ValueTables.Count(), 1);
    EXPECT_EQ(first[100], 127);
    image->SetWinWidth(400);
    EXPECT_EQ(image->ValueTables.Count(), 0);
    unsigned short* second = image->GetValTable(0);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second[100], (100 - (100 - 200)) * 255 / 400);
}

TEST(Presets, RulesMatchTheHeaderTags) {
    DICOMObject dataset;
    // The manufacturer value keeps its pad blank, and sizeof - 1 leaves the terminating nul out of
    // the stored length.
    const char manufacturer[] = "KODAK CR ";
    dataset.SetVR(0x0008, 0x0070, sizeof manufacturer - 1, manufacturer);
    // Each rule text names a tag on a header line, with or without parentheses, followed by lines
    // of a value pattern and settings. A trailing * matches any continuation, a lone * matches any
    // value, and keys are read in either case. A quoted pattern may hold blanks and still match
    // despite the pad blank. An INVERT-only rule ends the search, returning false but setting
    // invert. A width of 5 is reported as not found although center and width are filled.
    struct Case {
        const char* what;
        const char* text;
        bool found;
        int center, width;
        bool invert;
    } cases[] = {
        {"wildcard manufacturer", "# presets\n(0008,0070)\nKODAK* CENTER: 100 WIDTH: 200\n", true, 100, 200, false},
        {"any value, inverted", "0008,0070\n* INVERT:1 CENTER:40 WIDTH:400\n", true, 40, 400, true},
        {"inversion alone ends the search", "(0008,0070)\n* INVERT: 1\n* CENTER: 1 WIDTH: 300\n", false, 0, 0, true},
        {"no rule applies", "(0008,0070)\nGE* CENTER: 1 WIDTH: 300\n", false, 0, 0, false},
        {"narrow preset", "(0008,0070)\n* CENTER: 1 WIDTH: 5\n", false, 1, 5, false},
        {"quoted field with blanks", "(0008,0070)\n\"KODAK CR\" center: 7 width: 70\n", true, 7, 70, false},
        {"header with no usable tag", "(7FE0,0010)\n* CENTER: 1 WIDTH: 300\n", false, 0, 0, false},
    };
    for (const Case& c : cases) {
        // Cases that match nothing expect 0, 0 and false, so the answer must start with those
        // values.
        medwire::PresetAnswer answer;
        EXPECT_EQ(medwire::EvaluatePresets(c.text, &dataset, answer), c.found) << c.what;
        EXPECT_EQ(answer.center, c.center) << c.what;
        EXPECT_EQ(answer.width, c.width) << c.what;
        EXPECT_EQ(answer.invert, c.invert) << c.what;
    }
}

// ---- Palettes and rendering ----

TEST(Palettes, SegmentedDataWithIndirectCopy) {
    // Discrete 0, a line to 255 over 255 entries, then a copy of both.
    const std::vector<uint8_t> data = Words({0, 1, 0, 1, 255, 255, 2, 2, 0, 0});
    // The output is prefilled with 0xEEEE so that any skipped entry would show. The discrete
    // segment writes out[0] = 0. The linear segment climbs from there to 255 over 255 entries,
    // filling out[1..255] with 1..255. The indirect segment (count 2, offset words 0 and 0)
    // replays both segments into out[256..511]. The return value, 512, is the number of entries
    // written.
    std::vector<uint16_t> out(512, 0xEEEE);
    ASSERT_EQ(medwire::DecodeSegmentedLut(data.data(), data.size(), true, out.data(), 512, 0, 512), 512);
    for (int i = 0; i < 256; ++i) {
        EXPECT_EQ(out[static_cast<size_t>(i)], i) << i;
        EXPECT_EQ(out[static_cast<size_t>(256 + i)], i) << i;
    }
}

TEST(Palettes, BrokenSegmentedDataLoadNothing) {
    const std::vector<std::vector<uint16_t>> broken = {
        {7, 1, 0},              // unknown opcode
        {0, 1, 5, 2, 1, 8, 0},  // indirect to an offset that starts no segment
        {0, 100, 1, 2},         // discrete values the data do not hold
    };
    // Each broken table must make the decoder return -1 rather than a count of the entries written
    // before the fault.
    for (const auto& words : broken) {
        const std::vector<uint8_t> data = Words(words);
        std::vector<uint16_t> out(256);
        EXPECT_EQ(medwire::DecodeSegmentedLut(data.data(), data.size(), true, out.data(), 256, 0, 256), -1);
    }
}

TEST(Palettes, TablesFillBeforeFirstAndNormaliseToEightBits) {
    auto image = Bare(2, 2, 8, 8, kPhotoPalette);
    // The descriptor {256, 16, 16} means 256 entries, first mapped value 16 and 16 bits, and the
    // 240 words cover entries 16..255 exactly. Word i holds (i + 16) * 257, the 16-bit spread of
    // the 8-bit value i + 16, so a shift right by 8 recovers it: entry 100 holds 25700, which
    // becomes 100. All three channels get the same data.
    std::vector<uint16_t> words(240);
    for (size_t i = 0; i < words.size(); ++i) words[i] = static_cast<uint16_t>((i + 16) * 257);
    words.back() = 65535;
    std::vector<uint8_t> data = Words(words);
    for (int c = 0; c < 3; ++c) {
        image->PaletteDescr[c] = {256, 16, 16};
        ASSERT_TRUE(image->SetPalData(data.data(), static_cast<long>(data.size()), c, false));
    }
    EXPECT_EQ(image->GetPalette(0)[0], image->GetPalette(0)[16]) << "entries below first take entry first";
    image->InitPalette();
    EXPECT_EQ(image->GetPalette(2)[255], 255) << "65535 normalised by a shift of 8";
    EXPECT_EQ(image->GetPalette(2)[100], 100);
}

TEST(Palettes, DescriptorClaimingMoreThanTheDataHoldReadsOnlyTheData) {
    auto image = Bare(2, 2, 8, 8, kPhotoPalette);
    // Three bytes hold one whole little-endian word, 0x0201 from bytes 1 and 2; the odd third byte
    // is no word. Every entry up to 255 is expected to take that word, so reading stops at the
    // data and the last word read is repeated.
    std::vector<uint8_t> data = {1, 2, 3};  // three bytes, descriptor says 256 words
    image->PaletteDescr[0] = {256, 0, 16};
    ASSERT_TRUE(image->SetPalData(data.data(), 3, 0, false));
    EXPECT_EQ(image->GetPalette(0)[0], 0x0201);
    EXPECT_EQ(image->GetPalette(0)[255], 0x0201);
}

TEST(Rendering, CreateDibLayouts) {
    // A 24-bit bitmap gets no colour table even when 256 colours are asked for. Sizes are the
    // 40-byte BITMAPINFOHEADER, then the colour table, then rows padded to a multiple of 4 bytes.
    // At 24 bits, 5 pixels of 3 bytes make 15 bytes, padded to 16, times 3 rows. At 8 bits, 256
    // four-byte RGBQUADs take 1024 bytes and 5-byte rows pad to 8. A zero width and a 16-bit depth
    // both return null.
    Picture rgb(CreateDib(5, 3, 24, 256));
    ASSERT_NE(rgb.block, nullptr);
    EXPECT_EQ(rgb.header()->biClrUsed, 0u);
    EXPECT_EQ(GlobalSize(rgb.block), 40u + 16u * 3u);
    Picture grey(CreateDib(5, 3, 8, 0));
    ASSERT_NE(grey.block, nullptr);
    EXPECT_EQ(grey.header()->biClrUsed, 256u);
    EXPECT_EQ(GlobalSize(grey.block), 40u + 1024u + 8u * 3u);
    EXPECT_EQ(CreateDib(0, 3, 8, 0), nullptr);
    EXPECT_EQ(CreateDib(3, 3, 16, 0), nullptr);
}

TEST(Rendering, MonochromeOneRampsAndInversion) {
    auto image = Bare(4, 1, 8, 8, kPhotoMonochrome1);
    image->WindowCenter = 128;
    image->WindowWidth = 256;
    std::vector<char> data = {0, 64, static_cast<char>(128), static_cast<char>(255)};
    Picture p(image->CreatePicture(data.data(), 4, 1, 0));
    ASSERT_NE(p.block, nullptr);
    EXPECT_EQ(p.header()->biBitCount, 8);
    // MONOCHROME1 shows low values bright, so its colour table falls from 255 at entry 0 to 0 at
    // entry 255.
    const RGBQUAD* table = p.colours();
    EXPECT_EQ(table[0].rgbRed, 255);
    EXPECT_EQ(table[255].rgbRed, 0);
    // The block moves into a one-frame cache and p stops holding it, so SetReverse finds it
    // through the image's frames. cached points at the colour table, which starts right after the
    // BITMAPINFOHEADER.
    image->Frames = new CPicInfo[1];
    image->Frames[0].picture = p.block;
    p.block = nullptr;
    const auto* cached = reinterpret_cast<const RGBQUAD*>(static_cast<BITMAPINFOHEADER*>(GlobalLock(image->Frames[0].picture)) + 1);
    image->SetReverse(true);
    EXPECT_EQ(cached[0].rgbRed, 0) << "the cached picture got the inverted palette";
    EXPECT_EQ(cached[255].rgbRed, 255);
    // Turning inversion off restores the falling table in the image's own Palette, with entry 0
    // back at 255.
    image->SetReverse(false);
    EXPECT_EQ(image->Palette[0].rgbRed, 255);
}

TEST(Rendering, BrightnessAndContrastChangeTheColourTable) {
    auto image = Bare(2, 1, 8, 8, kPhotoMonochrome2);
    image->WindowCenter = 128;
    image->WindowWidth = 256;
    std::vector<char> data = {0, 1};
    struct Case {
        int16_t brightness, contrast;
        int index, expected;
    } cases[] = {{10, 0, 100, 110}, {10, 0, 250, 255}, {0, 100, 100, 72}, {0, 100, 200, 255}, {0, 100, 128, 128}};
    // Each case builds a new picture, so earlier adjustments are not in its table. Brightness 10
    // moves entry 100 to 110 and clamps 250 + 10 to 255. The contrast cases fit a doubling of the
    // distance from 128: 100 gives 128 - 2 * 28 = 72, 200 gives 272, clamped to 255, and 128 stays
    // where it is.
    for (const Case& c : cases) {
        Picture p(image->CreatePicture(data.data(), 2, 1, 0));
        image->Brightness = c.brightness;
        image->Contrast = c.contrast;
        ASSERT_TRUE(image->AdjustBright(p.block));
        EXPECT_EQ(p.colours()[c.index].rgbGreen, c.expected) << c.brightness << "/" << c.contrast << " at " << c.index;
    }
}

TEST(Rendering, ArgbAndCmykRenderNothing) {
    // For four-sample ARGB and CMYK, and also for YBR partial and other kinds, CreatePicture
    // returns null instead of a bitmap.
    for (uint8_t kind : {kPhotoARGB, kPhotoCMYK, kPhotoYBRPartial, kPhotoOther}) {
        auto image = Bare(2, 2, 8, 8, kind);
        image->SamplesPerPixel = 4;
        std::vector<char> data(16);
        EXPECT_EQ(image->CreatePicture(data.data(), 2, 2, 0), nullptr) << int(kind);
    }
}

TEST(Rendering, PictureLargerThanTheFrameIsRefused) {
    auto image = Bare(2, 2, 8, 8, kPhotoMonochrome2);
    std::vector<char> data(4);
    // A 4x4 picture is asked of a 2x2 frame whose data hold only 4 bytes, and null is returned.
    EXPECT_EQ(image->CreatePicture(data.data(), 4, 4, 0), nullptr);
}

// ---- Overlays ----

TEST_F(DisplayTest, OverlayInUnusedBitsIsCutOutAndShownWhite) {
    ImageSpec s;
    s.bits = 16, s.stored = 12, s.rows = 2, s.columns = 4;
    s.extra = {{0x00281050, "2048"}, {0x00281051, "4096"}};
    Enc ovl;
    // Group 6000 describes a 2-row, 4-column graphics overlay (type G) with origin 1\1 at bit
    // position 12, which is free because only 12 of 16 bits are stored. Pixels 0, 3 and 5 carry
    // 0x1000.
    ovl.ex(0x6000, 0x0010, "US", US(2)).ex(0x6000, 0x0011, "US", US(4)).ex(0x6000, 0x0040, "CS", "G ");
    ovl.ex(0x6000, 0x0050, "SS", US(1) + US(1)).ex(0x6000, 0x0102, "US", US(12));
    auto image = Load(s, Words({0x1000, 0, 0, 0x1000, 0, 0x1000, 0, 0}), ovl.b);
    ASSERT_EQ(image->Overlays.Count(), 1);
    std::vector<char> frame(image->GetFrameDataSize());
    // kGetDataMaskBits makes GetData fill the overlay's plane and clear the overlay bit from the
    // pixel values.
    ASSERT_TRUE(image->GetData(frame.data(), 0, kGetDataMaskBits));
    ASSERT_NE(image->Overlays.Get(0)->data, nullptr);
    // Pixels 0, 3 and 5 pack as bits 0, 3 and 5, giving 0b00101001. frame[1] is the high byte of
    // pixel 0, which is 0x10 before masking.
    EXPECT_EQ(image->Overlays.Get(0)->data[0], 0b00101001);
    EXPECT_EQ(frame[1], 0) << "the overlay bit is masked out of the values";
    image->SetOverlay(true);
    Picture p(image->CreatePicture(frame.data(), 4, 2, 0));
    ASSERT_NE(p.block, nullptr);
    // Origin 1\1 puts the overlay bits at (0,0), (3,0) and (1,1), so the origin is read as
    // one-based.
    EXPECT_EQ(p.at(0, 0), 255);
    EXPECT_EQ(p.at(3, 0), 255);
    EXPECT_EQ(p.at(1, 1), 255);
    EXPECT_LT(p.at(1, 0), 255);
}

TEST(Overlays, EachIsDrawnAtItsOriginAndCutAtTheEdges) {
    auto image = Bare(8, 8, 8, 8, kPhotoMonochrome2);
    // Every stored value here is 0, which this window maps to black, so only overlay pixels are
    // 255. The plane at (1,1) fits and gives 16 pixels. The plane at (6,5) spans columns 6..9 and
    // rows 5..8, but only columns 6..7 and rows 5..7 are inside, giving 2 * 3 = 6. The short
    // plane's byte 0x01 sets only its first bit, pixel (0,7). Total: 23.
    image->WindowCenter = 1000;  // everything black
    image->WindowWidth = 10;
    image->ShowOverlay = true;
    for (auto [x, y] : {std::pair{1, 1}, std::pair{6, 5}}) {
        auto* o = new COverlay;
        o->columns = 4, o->rows = 4, o->originX = x, o->originY = y;
        const uint8_t full[2] = {0xFF, 0xFF};
        o->SetPlane(full, 2);
        image->Overlays.Add(o);
    }
    auto* shortPlane = new COverlay;  // claims 8 rows, holds one byte
    shortPlane->columns = 8, shortPlane->rows = 8, shortPlane->originX = 0, shortPlane->originY = 7;
    const uint8_t one = 0x01;
    shortPlane->SetPlane(&one, 1);
    image->Overlays.Add(shortPlane);
    std::vector<char> data(64, 0);
    Picture p(image->CreatePicture(data.data(), 8, 8, 0));
    ASSERT_NE(p.block, nullptr);
    int set = 0;
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) set += p.at(x, y) == 255;
    EXPECT_EQ(set, 16 + 2 * 3 + 1);
    EXPECT_EQ(p.at(1, 1), 255);
    EXPECT_EQ(p.at(0, 0), 0);
    EXPECT_EQ(p.at(7, 7), 255);
    EXPECT_EQ(p.at(0, 7), 255);
}

// ---- Shutters ----

std::vector<std::pair<int, int>> Ranges(ImageInfo& image, int row) {
    std::vector<std::pair<int, int>> out;
    const CPoints& r = image.ShutterPoints[row];
    for (int i = 0; i + 1 < r.count; i += 2) out.emplace_back(r.data[i], r.data[i + 1]);
    return out;
}

TEST(Shutters, RectangleCircleAndPolygonOutlines) {
    using R = std::vector<std::pair<int, int>>;
    {
        auto image = Bare(128, 64, 8, 8, kPhotoMonochrome2);
        // Rows before top (20) and from bottom (50) on are covered whole, and rows 20..49 stay
        // open from column 10 up to 99. So top and left lie inside the opening, while bottom and
        // right lie outside it.
        image->Shutter.shapes = 1;
        image->Shutter.left = 10, image->Shutter.right = 100, image->Shutter.top = 20, image->Shutter.bottom = 50;
        ASSERT_TRUE(image->CreateShutter());
        EXPECT_EQ(Ranges(*image, 0), (R{{0, 128}}));
        EXPECT_EQ(Ranges(*image, 19), (R{{0, 128}}));
        EXPECT_EQ(Ranges(*image, 20), (R{{0, 10}, {100, 128}}));
        EXPECT_EQ(Ranges(*image, 49), (R{{0, 10}, {100, 128}}));
        EXPECT_EQ(Ranges(*image, 50), (R{{0, 128}}));
    }
    {
        auto image = Bare(100, 100, 8, 8, kPhotoMonochrome2);
        image->Shutter.shapes = 2;
        image->Shutter.centerX = 50, image->Shutter.centerY = 50, image->Shutter.radius = 40;
        image->AspectX = 2, image->AspectY = 1;  // pixels twice as tall: an ellipse half as tall
        ASSERT_TRUE(image->CreateShutter());
        // Row 50 is the centre row, open from 50 - 40 to 50 + 40. Row 65 is 15 rows away, inside
        // the 20-row half-height, so it still has an opening.
        EXPECT_EQ(Ranges(*image, 50), (R{{0, 10}, {90, 100}}));
        EXPECT_EQ(Ranges(*image, 75), (R{{0, 100}})) << "beyond the half-height radius of 20";
        EXPECT_EQ(Ranges(*image, 65).size(), 2u);
    }
    // The square 2..17 leaves row 10 open from 2 to 16. Closing the outline by repeating the first
    // vertex must give the same ranges as leaving it open.
    for (bool repeated : {false, true}) {
        auto image = Bare(20, 20, 8, 8, kPhotoMonochrome2);
        image->Shutter.shapes = 4;
        image->Shutter.points = {{2, 2}, {17, 2}, {17, 17}, {2, 17}};
        if (repeated) image->Shutter.points.push_back({2, 2});
        ASSERT_TRUE(image->CreateShutter());
        EXPECT_EQ(Ranges(*image, 10), (R{{0, 2}, {17, 20}})) << repeated;
        EXPECT_EQ(Ranges(*image, 0), (R{{0, 20}})) << repeated;
    }
}

TEST(Shutters, BadShapesAreDroppedAndTheShutterBurnsIntoPicturesAndData) {
    auto image = Bare(8, 4, 8, 8, kPhotoMonochrome2);
    // All three shapes are invalid: left 5 lies past right 2, the radius is 0 and the polygon has
    // only two vertices. HasShutter is therefore false even though all three shape bits are set.
    image->Shutter.shapes = 1 | 2 | 4;
    image->Shutter.left = 5, image->Shutter.right = 2;  // empty rectangle
    image->Shutter.radius = 0;
    image->Shutter.points = {{1, 1}, {2, 2}};
    EXPECT_FALSE(image->HasShutter());
    auto shut = Bare(8, 4, 8, 8, kPhotoMonochrome2);
    shut->Shutter.shapes = 1;
    shut->Shutter.left = 2, shut->Shutter.right = 6, shut->Shutter.top = 1, shut->Shutter.bottom = 3;
    // Stored 0 maps to white everywhere, so black appears only where the shutter covers. Columns
    // 0..1 and 6..7 of row 1 are covered, and column 3 is open. SetShutterData then writes 0 into
    // covered stored bytes and keeps the opening's 7s; stored[8 + 3] is row 1, column 3.
    shut->WindowCenter = -100, shut->WindowWidth = 10;  // everything white
    ASSERT_TRUE(shut->CreateShutter());
    std::vector<char> data(32, 0);
    Picture p(shut->CreatePicture(data.data(), 8, 4, 0));
    ASSERT_NE(p.block, nullptr);
    EXPECT_EQ(p.at(0, 0), 0);
    EXPECT_EQ(p.at(3, 1), 255);
    EXPECT_EQ(p.at(6, 1), 0);
    std::vector<unsigned char> stored(32, 7);
    ASSERT_TRUE(shut->SetShutterData(stored.data()));
    EXPECT_EQ(stored[0], 0);
    EXPECT_EQ(stored[8 + 3], 7);
}

TEST(Shutters, PresentationValuesShowTheirGreyOnBothMonochromesAndInverted) {
    // Presentation values are display greys (0 black): a MONOCHROME1 picture,
    // whose colour table falls, must show them as a MONOCHROME2 one does.
    struct Case {
        uint8_t photo;
        int32_t value;  // -1: none
        bool reversed;
        int shutterGrey, overlayGrey;  // grey shown where the shutter or the overlay is
    } cases[] = {
        {kPhotoMonochrome2, -1, false, 0, 255},       {kPhotoMonochrome1, -1, false, 0, 255},
        {kPhotoMonochrome2, 0x0000, false, 0, 0},     {kPhotoMonochrome1, 0x0000, false, 0, 0},
        {kPhotoMonochrome2, 0xFFFF, false, 255, 255}, {kPhotoMonochrome1, 0xFFFF, false, 255, 255},
        {kPhotoMonochrome1, 0x4000, false, 64, 64},   {kPhotoMonochrome1, 0x4000, true, 64, -1},
        {kPhotoMonochrome2, 0x4000, true, 64, -1},    {kPhotoMonochrome1, -1, true, 0, -1},
    };
    // With no value (-1) the shutter is black and the overlay white. A value of 0x4000 gives grey
    // 0x4000 >> 8 = 64 on both photometric kinds, and inversion leaves the shutter grey unchanged.
    // Overlay grey is not checked on reversed cases. In stored form MONOCHROME1 flips the grey, so
    // 0x4000 is stored as 255 - 64 = 191 and no value as 255.
    for (const Case& c : cases) {
        const std::string what = "photo " + std::to_string(c.photo) + " value " + std::to_string(c.value) +
                                 (c.reversed ? " reversed" : "");
        auto image = Bare(8, 4, 8, 8, c.photo);
        image->WindowCenter = 128, image->WindowWidth = 256;
        image->Shutter.shapes = 1;
        image->Shutter.left = 2, image->Shutter.right = 6, image->Shutter.top = 1, image->Shutter.bottom = 3;
        image->Shutter.value = c.value;
        // The overlay takes the same value as the shutter, so both greys follow the case together.
        auto* o = new COverlay;  // one set bit at (3, 1), inside the opening
        o->columns = 1, o->rows = 1, o->originX = 3, o->originY = 1, o->value = c.value;
        const uint8_t bit = 1;
        o->SetPlane(&bit, 1);
        image->Overlays.Add(o);
        image->ShowOverlay = true;
        ASSERT_TRUE(image->CreateShutter()) << what;
        if (c.reversed) image->SetReverse(true);
        std::vector<char> data(32, 100);
        Picture p(image->CreatePicture(data.data(), 8, 4, 0));
        ASSERT_NE(p.block, nullptr) << what;
        EXPECT_EQ(p.grey(0, 0), c.shutterGrey) << what;
        if (c.overlayGrey >= 0) {
            EXPECT_EQ(p.grey(3, 1), c.overlayGrey) << what;
        }
        std::vector<unsigned char> stored(32, 7);
        ASSERT_TRUE(image->SetShutterData(stored.data())) << what;
        // Stored form: the shutter's grey as a stored value, the largest one darkest for MONOCHROME1.
        const int grey = c.value == -1 ? 0 : c.value >> 8;
        EXPECT_EQ(stored[0], c.photo == kPhotoMonochrome1 ? 255 - grey : grey) << what;
    }
}

TEST_F(DisplayTest, ShutterAttributesAreRead) {
    ImageSpec s;
    s.rows = 10, s.columns = 10;
    s.extra = {{0x00181600, "RECT\\CIRC"}, {0x00181602, "3"}, {0x00181604, "9"}, {0x00181606, "2"}, {0x00181608, "8"},
               {0x00181610, "5\\6"}, {0x00181612, "4"}, {0x00181620, "1\\1\\1\\9\\9\\9\\7"}};
    auto image = Load(s, std::vector<uint8_t>(100, 0));
    // The attributes hold one-based row\column text. RECT\CIRC gives shape bits 1 and 2 (3), with
    // no polygon bit although vertices are present. Edges 3 and 9 become left 2 and right 8. The
    // centre "5\6" (row 5, column 6) becomes centerX 5 and centerY 4, while the radius 4 stays as
    // it is. The vertices pair up as (1,1), (1,9) and (9,9), the lone 7 is dropped, and
    // points[1].x is 9 - 1 = 8.
    EXPECT_EQ(image->Shutter.shapes, 3);
    EXPECT_EQ(image->Shutter.left, 2);
    EXPECT_EQ(image->Shutter.right, 8);
    EXPECT_EQ(image->Shutter.centerX, 5);
    EXPECT_EQ(image->Shutter.centerY, 4);
    EXPECT_EQ(image->Shutter.radius, 4);
    ASSERT_EQ(image->Shutter.points.size(), 3u) << "the row without a column is dropped";
    EXPECT_EQ(image->Shutter.points[1].x, 8);
    std::vector<char> frame(image->GetFrameDataSize());
    ASSERT_TRUE(image->GetData(frame.data(), 0, 0));
    EXPECT_NE(image->ShutterPoints, nullptr) << "the outline is built with the first frame";
}

// ---- Geometry, labels, regions ----

TEST_F(DisplayTest, TurnsAndFlipsFollowLabelsAndAreUndone) {
    ImageSpec s;
    s.rows = 2, s.columns = 3;
    s.extra = {{0x00200037, "1\\0\\0\\0\\1\\0"}};
    auto image = Load(s, {1, 2, 3, 4, 5, 6});
    // With rows along +x and columns along +y, the labels for indices 0 to 3 (left, right, top,
    // bottom) are R, L, A and P.
    EXPECT_STREQ(image->GetDirLabel(0), "R");
    EXPECT_STREQ(image->GetDirLabel(1), "L");
    EXPECT_STREQ(image->GetDirLabel(2), "A");
    EXPECT_STREQ(image->GetDirLabel(3), "P");
    // A 90-degree turn of the 2x3 image [1 2 3 / 4 5 6] gives the 3x2 [4 1 / 5 2 / 6 3], a
    // clockwise turn, and swaps Columns and Rows. A further 270 brings the labels back. Value 1
    // mirrors left to right, giving [3 2 1 / 6 5 4] with L on the left, and 0 restores the stored
    // layout.
    ASSERT_TRUE(image->MirrorRotate(90));
    EXPECT_EQ(image->Columns, 2);
    EXPECT_EQ(image->Rows, 3);
    EXPECT_STREQ(image->GetDirLabel(2), "R") << "the old left label goes to the top";
    std::vector<uint8_t> frame(6);
    ASSERT_TRUE(image->GetData(frame.data(), 0, 0));
    EXPECT_EQ(frame, (std::vector<uint8_t>{4, 1, 5, 2, 6, 3}));
    ASSERT_TRUE(image->MirrorRotate(270));
    EXPECT_STREQ(image->GetDirLabel(0), "R");
    EXPECT_STREQ(image->GetDirLabel(2), "A");
    ASSERT_TRUE(image->MirrorRotate(1));
    EXPECT_STREQ(image->GetDirLabel(0), "L");
    ASSERT_TRUE(image->GetData(frame.data(), 0, 0));
    EXPECT_EQ(frame, (std::vector<uint8_t>{3, 2, 1, 6, 5, 4}));
    ASSERT_TRUE(image->MirrorRotate(0));
    ASSERT_TRUE(image->GetData(frame.data(), 0, 0));
    EXPECT_EQ(frame, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
    EXPECT_FALSE(image->MirrorRotate(45));
    // The spec is reused with 10 frames, and turning that image is refused.
    s.frames = 10;
    auto many = Load(s, std::vector<uint8_t>(60, 0));
    EXPECT_FALSE(many->MirrorRotate(90));
}

TEST(Geometry, OverlaysAndShutterTurnWithTheImage) {
    // The overlay covers columns 0..1 of row 0 with only its left bit set, and the shutter opening
    // is 2 wide and 1 tall. After the turn the overlay stands 1 wide and 2 tall at x 1, y 0 with
    // its top bit set, and the opening becomes 1 wide and 2 tall.
    auto image = Bare(4, 2, 8, 8, kPhotoMonochrome2);
    auto* o = new COverlay;
    o->columns = 2, o->rows = 1, o->originX = 0, o->originY = 0;
    const uint8_t bits = 0b01;  // the overlay's left pixel
    o->SetPlane(&bits, 1);
    image->Overlays.Add(o);
    image->Shutter.shapes = 1;
    image->Shutter.left = 0, image->Shutter.right = 2, image->Shutter.top = 0, image->Shutter.bottom = 1;
    std::swap(image->Columns, image->Rows);  // as MirrorRotate does before turning the graphics
    ASSERT_TRUE(image->RotateOverlay(90));
    EXPECT_EQ(o->columns, 1);
    EXPECT_EQ(o->rows, 2);
    EXPECT_EQ(o->originX, 1);
    EXPECT_EQ(o->originY, 0);
    EXPECT_EQ(o->data[0] & 3, 1) << "left pixel turns to the top";
    ASSERT_TRUE(image->RotateShutter(90));
    EXPECT_EQ(image->Shutter.top, 0);
    EXPECT_EQ(image->Shutter.bottom, 2);
    EXPECT_EQ(image->Shutter.left, 0);
    EXPECT_EQ(image->Shutter.right, 1);
}

TEST_F(DisplayTest, PixelSpacingAndUltrasoundRegionsGiveDeltas) {
    ImageSpec s;
    // With Pixel Spacing (0028,0030) of 0.2\0.2, GetDelta at (3,3) is expected to give 0.02, a
    // tenth of the spacing, in both directions, while (4,4) fails.
    s.extra = {{0x00280030, "0.2\\0.2"}};
    auto image = Load(s, {0, 0, 0, 0});
    double dx = 0, dy = 0;
    ASSERT_TRUE(image->GetDelta(dx, dy, 3, 3));
    EXPECT_NEAR(dx, 0.02, 1e-9);
    EXPECT_NEAR(dy, 0.02, 1e-9);
    EXPECT_FALSE(image->GetDelta(dx, dy, 4, 4));
}

// ---- Intensity filters ----

TEST(Filters, CatalogueAndConvolution) {
    // Kernels are scaled by 1000. The identity (7) holds 1000 at the centre and 0 beside it, and
    // the sharpen (8) holds 1500 at the centre and -125 beside it. Id 26 yields an object with id
    // 0 and no kernel.
    std::unique_ptr<TIntensityFilter> identity(GetIntensityFilter(7));
    ASSERT_NE(identity, nullptr);
    EXPECT_EQ(identity->kernel[1][1], 1000);
    EXPECT_EQ(identity->kernel[0][1], 0);
    std::unique_ptr<TIntensityFilter> sharpen(GetIntensityFilter(8));
    EXPECT_EQ(sharpen->kernel[1][1], 1500);
    EXPECT_EQ(sharpen->kernel[1][0], -125);
    std::unique_ptr<TIntensityFilter> none(GetIntensityFilter(26));
    EXPECT_EQ(none->id, 0);
    EXPECT_EQ(none->kernel, nullptr);

    auto image = Bare(5, 5, 8, 8, kPhotoMonochrome2);
    image->WindowCenter = 128, image->WindowWidth = 256;
    // On a flat 5x5 image of 100 the identity filter must leave every pixel unchanged. The edge
    // filter (1) sums to 0 inside the flat area.
    std::vector<char> flat(25, 100);
    Picture before(image->CreatePicture(flat.data(), 5, 5, 0));
    image->SetFilter(GetIntensityFilter(7));
    Picture same(image->CreatePicture(flat.data(), 5, 5, 0));
    for (int i = 0; i < 25; ++i) EXPECT_EQ(same.at(i % 5, i / 5), before.at(i % 5, i / 5));
    image->SetFilter(GetIntensityFilter(1));
    Picture edges(image->CreatePicture(flat.data(), 5, 5, 0));
    EXPECT_EQ(edges.at(2, 2), 0) << "flat inside";
    EXPECT_EQ(edges.at(0, 2), 255) << "missing neighbours leave a positive sum at the border";
    EXPECT_EQ(edges.at(0, 0), 255);

    // On an RGB image SetFilter does not keep the filter and Filter stays null, so the test
    // deletes f itself.
    auto rgb = Bare(2, 2, 8, 8, kPhotoRGB);
    TIntensityFilter* f = GetIntensityFilter(1);
    rgb->SetFilter(f);
    EXPECT_EQ(rgb->Filter, nullptr);
    delete f;
}

}  // namespace
