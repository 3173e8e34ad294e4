// Frame pictures, thumbnails, icons of the Icon Image Sequence, the reduction
// of 24-bit pictures to 256 colours and the built-in scaler.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "image_fixture.h"
#include "medwire/dib.h"
#include "medwire/image.h"
#include "medwire/zoom.h"

namespace {

// An 8-bit bitmap with this colour table, pixel (x, y) from the top = value(x, y).
void* IndexedBitmap(int width, int height, const std::vector<RGBQUAD>& table,
                    const std::function<uint8_t(int, int)>& value) {
    // CreateDib leaves room for the table after the header, and the pixel bits start right after
    // the table entries. Rows are stored bottom-up, DibRowBytes per row, so pixel (x, y) counted
    // from the top goes to row height − 1 − y. Clearing p.block hands the block to the caller
    // rather than to p's destructor.
    void* block = CreateDib(width, height, 8, int(table.size()));
    Picture p(block);
    std::copy(table.begin(), table.end(), p.colours());
    auto* bits = reinterpret_cast<uint8_t*>(p.colours() + table.size());
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) bits[size_t(height - 1 - y) * DibRowBytes(width, 8) + x] = value(x, y);
    p.block = nullptr;
    return block;
}

// Entry i is grey i, or 255 − i when inverted, so an index shows either as itself or as its
// complement.
std::vector<RGBQUAD> GreyRamp(bool inverted = false) {
    std::vector<RGBQUAD> table(256);
    for (int i = 0; i < 256; ++i) {
        const auto g = uint8_t(inverted ? 255 - i : i);
        table[size_t(i)] = RGBQUAD{g, g, g, 0};
    }
    return table;
}

void* GreyBitmap(int width, int height, const std::function<uint8_t(int, int)>& value) {
    return IndexedBitmap(width, height, GreyRamp(), value);
}

// A 24-bit bitmap, pixel (x, y) from the top = colour(x, y) as 0xRRGGBB.
void* ColourBitmap(int width, int height, const std::function<uint32_t(int, int)>& colour) {
    // A 24-bit bitmap has no colour table, so the bits follow the header directly. Each pixel is
    // stored blue, green, red, with the low byte of 0xRRGGBB first.
    void* block = CreateDib(width, height, 24, 0);
    auto* bits = reinterpret_cast<uint8_t*>(static_cast<BITMAPINFOHEADER*>(GlobalLock(block)) + 1);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            uint8_t* p = bits + size_t(height - 1 - y) * DibRowBytes(width, 24) + 3 * size_t(x);
            const uint32_t c = colour(x, y);
            p[0] = uint8_t(c), p[1] = uint8_t(c >> 8), p[2] = uint8_t(c >> 16);
        }
    return block;
}

// A bitmap the image object keeps: looked at, never freed here.
struct Borrowed : Picture {
    using Picture::Picture;
    // Runs before Picture's own destructor, which then finds no block.
    ~Borrowed() { block = nullptr; }
};

// 0xRRGGBB of pixel (x, y) of an 8-bit picture through its colour table.
uint32_t ShownColour(const Picture& p, int x, int y) {
    // at gives the pixel's table index, and the entry is turned back into 0xRRGGBB.
    const RGBQUAD c = p.colours()[p.at(x, y)];
    return uint32_t(c.rgbRed) << 16 | uint32_t(c.rgbGreen) << 8 | c.rgbBlue;
}

// ---- The built-in scaler ----

TEST(BuiltInScaler, TakesOneSourcePixelPerTargetPixelCountedFromTheTop) {
    // Source 4 x 3, value 10 × row + column (rows from the top).
    struct Case {
        // The expected rows match target pixel (x, y) taking source pixel (x × 4 / width, y × 3 /
        // height) rounded down, with rows counted from the top. For "narrower, taller", that gives
        // columns 0, 1, 2 and rows 0, 0, 1, 2.
        const char* what;
        int width, height;
        std::vector<std::vector<int>> expected;  // rows from the top
    } cases[] = {
        {"halved", 2, 1, {{0, 2}}},
        {"same size", 4, 3, {{0, 1, 2, 3}, {10, 11, 12, 13}, {20, 21, 22, 23}}},
        {"doubled: pixels repeated", 8, 6,
         {{0, 0, 1, 1, 2, 2, 3, 3},
          {0, 0, 1, 1, 2, 2, 3, 3},
          {10, 10, 11, 11, 12, 12, 13, 13},
          {10, 10, 11, 11, 12, 12, 13, 13},
          {20, 20, 21, 21, 22, 22, 23, 23},
          {20, 20, 21, 21, 22, 22, 23, 23}}},
        {"narrower, taller", 3, 4, {{0, 1, 2}, {0, 1, 2}, {10, 11, 12}, {20, 21, 22}}},
    };
    Picture source(GreyBitmap(4, 3, [](int x, int y) { return uint8_t(10 * y + x); }));
    // The source's image size is zeroed. The test expects the zooms to work anyway, to give
    // results with size 0, and to set the source's size to DibRowBytes(4, 8) × 3.
    source.header()->biSizeImage = 0;
    for (const Case& c : cases) {
        Picture zoomed(ZoomImage0(source.block, c.width, c.height));
        ASSERT_NE(zoomed.block, nullptr) << c.what;
        EXPECT_EQ(zoomed.header()->biWidth, c.width) << c.what;
        EXPECT_EQ(zoomed.header()->biHeight, c.height) << c.what;
        EXPECT_EQ(zoomed.header()->biBitCount, 8) << c.what;
        EXPECT_EQ(zoomed.header()->biSizeImage, 0u) << c.what;
        for (int y = 0; y < c.height; ++y)
            for (int x = 0; x < c.width; ++x) EXPECT_EQ(zoomed.at(x, y), c.expected[y][x]) << c.what << " " << x << "," << y;
    }
    // The source keeps its pixels; its image size is put right.
    EXPECT_EQ(source.at(3, 2), 23);
    EXPECT_EQ(source.header()->biSizeImage, DibRowBytes(4, 8) * 3);
    // A zero target dimension or a null source gives no picture.
    EXPECT_EQ(ZoomImage0(source.block, 0, 3), nullptr);
    EXPECT_EQ(ZoomImage0(source.block, 3, 0), nullptr);
    EXPECT_EQ(ZoomImage0(nullptr, 3, 3), nullptr);
}

// A 2 × 2 24-bit picture zoomed to 4 × 4 doubles every pixel both ways; 0x102030 × 2 is 0x204060,
// so no channel carries into the next.
TEST(BuiltInScaler, KeepsColourPixelsAndSubBytePixels) {
    Picture colour(ColourBitmap(2, 2, [](int x, int y) { return uint32_t(0x102030 * (1 + x + 2 * y)); }));
    Picture big(ZoomImage0(colour.block, 4, 4));
    ASSERT_NE(big.block, nullptr);
    EXPECT_EQ(big.header()->biBitCount, 24);
    const auto* bits = reinterpret_cast<const uint8_t*>(big.header() + 1);
    // Top row of the result is the last stored row: pixels (0..3, 0) are 1, 1, 2, 2 × 0x102030.
    const uint8_t* top = bits + 3 * DibRowBytes(4, 24);
    for (int x = 0; x < 4; ++x) {
        const uint32_t c = top[3 * x] | top[3 * x + 1] << 8 | uint32_t(top[3 * x + 2]) << 16;
        EXPECT_EQ(c, uint32_t(0x102030 * (1 + x / 2))) << x;
    }
    // A 1-bit picture: a checkerboard of 2 x 2 cells, halved, is a checkerboard of pixels.
    Picture mono(CreateDib(8, 2, 1, 2));
    auto* m = reinterpret_cast<uint8_t*>(mono.colours() + 2);
    m[0] = 0xCC;  // bottom row: 1 1 0 0 1 1 0 0
    m[4] = 0xCC;
    Picture half(ZoomImage0(mono.block, 4, 1));
    ASSERT_NE(half.block, nullptr);
    EXPECT_EQ(half.header()->biBitCount, 1);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(half.colours() + 2)[0] & 0xF0, 0xA0);  // 1 0 1 0
}

// ---- Reduction to 256 colours ----

TEST(ColourReduction, FewColoursKeepTheirExactValuesMostFrequentFirst) {
    // 200 colours; colour k covers k + 1 pixels of a 100 x 201 picture (row-major),
    // the rest of the picture is colour 199.
    std::vector<uint32_t> pixels;
    // Colour k is 0x010203 × k + 0x000100 and covers k + 1 consecutive pixels, so the counts run
    // from 1 for colour 0 to 200 for colour 199. All 200 values are distinct and below 0x1000000.
    for (uint32_t k = 0; k < 200; ++k) pixels.insert(pixels.end(), k + 1, 0x010203 * k + 0x000100);
    pixels.resize(100 * 201, 0x010203 * 199 + 0x000100);
    void* block = ColourBitmap(100, 201, [&](int x, int y) { return pixels[size_t(y) * 100 + x]; });
    // With fewer than 256 colours, the test expects every pixel to keep its exact colour and
    // biClrUsed to be 200.
    ASSERT_TRUE(CovtRGBToPal(block));
    Picture p(block);
    ASSERT_EQ(p.header()->biBitCount, 8);
    EXPECT_EQ(p.header()->biClrUsed, 200u);
    for (int y = 0; y < 201; ++y)
        for (int x = 0; x < 100; ++x) ASSERT_EQ(ShownColour(p, x, y), pixels[size_t(y) * 100 + x]) << x << "," << y;
    // Ranked by how many pixels show them: colour 199 first, then 198 ...
    auto entry = [&](int i) {
        const RGBQUAD c = p.colours()[i];
        return uint32_t(c.rgbRed) << 16 | uint32_t(c.rgbGreen) << 8 | c.rgbBlue;
    };
    // Entry 0 belongs to colour 199, the most frequent at 200 pixels. The last entry, 199, belongs
    // to colour 0, 0x000100, with one pixel.
    EXPECT_EQ(entry(0), 0x010203u * 199 + 0x000100);
    EXPECT_EQ(entry(1), 0x010203u * 198 + 0x000100);
    EXPECT_EQ(entry(199), 0x000100u);
}

// Red is x and green is y, so all 16384 pixels differ, far more than a 256-entry table holds. The
// test expects each entry to have the lowest bit of every channel cleared, no two entries alike,
// and between 1 and 256 entries.
TEST(ColourReduction, ManyColoursAreMaskedBeforeThePaletteIsChosen) {
    // 128 x 128 pixels, every one a different colour.
    void* block = ColourBitmap(128, 128, [](int x, int y) { return uint32_t(x << 16 | y << 8 | ((x + y) & 0xFF)); });
    ASSERT_TRUE(CovtRGBToPal(block));
    Picture p(block);
    ASSERT_EQ(p.header()->biBitCount, 8);
    ASSERT_GE(p.header()->biClrUsed, 1u);
    ASSERT_LE(p.header()->biClrUsed, 256u);
    std::set<uint32_t> distinct;
    for (uint32_t i = 0; i < p.header()->biClrUsed; ++i) {
        const RGBQUAD c = p.colours()[i];
        EXPECT_EQ((c.rgbRed | c.rgbGreen | c.rgbBlue) & 1, 0) << "entry " << i << " not masked";
        distinct.insert(uint32_t(c.rgbRed) << 16 | uint32_t(c.rgbGreen) << 8 | c.rgbBlue);
    }
    EXPECT_EQ(distinct.size(), p.header()->biClrUsed);
    // Rows repacked at one byte per pixel.
    EXPECT_EQ(p.header()->biSizeImage, DibRowBytes(128, 8) * 128);
}

// An 8-bit picture is already indexed, so the call succeeds and the test checks that the handle is
// unchanged. A null handle fails.
TEST(ColourReduction, LeavesIndexedPicturesAloneAndRefusesOtherDepths) {
    void* grey = GreyBitmap(3, 3, [](int x, int) { return uint8_t(x); });
    void* before = grey;
    EXPECT_TRUE(CovtRGBToPal(grey));
    EXPECT_EQ(grey, before);
    GlobalFree(grey);
    void* none = nullptr;
    EXPECT_FALSE(CovtRGBToPal(none));
}

// ---- Icon Image Sequence items ----

// An icon item made as a writer would: MONOCHROME2, 8 bits, rows x columns.
std::unique_ptr<DICOMObject> IconItem(uint16_t rows, uint16_t columns, const std::vector<uint8_t>& pixels,
                                      uint16_t samples = 1) {
    // Elements are pushed in tag order: samples, MONOCHROME2 padded to 12 bytes, rows, columns, 8
    // bits allocated and stored, high bit 7, and unsigned representation. The pixel data take
    // exactly the bytes given, so a caller can supply too few.
    auto item = std::make_unique<DICOMObject>();
    // Writes a US value low byte first.
    auto us = [&](uint16_t e, uint16_t v) {
        const uint8_t b[2] = {uint8_t(v), uint8_t(v >> 8)};
        item->Push(new VR(0x0028, e, 2, b));
    };
    us(0x0002, samples);
    item->Push(new VR(0x0028, 0x0004, 12, "MONOCHROME2 "));
    us(0x0010, rows);
    us(0x0011, columns);
    us(0x0100, 8);
    us(0x0101, 8);
    us(0x0102, 7);
    us(0x0103, 0);
    item->Push(new VR(0x7FE0, 0x0010, uint32_t(pixels.size()), pixels.data()));
    return item;
}

// 2 x 2 blocks of one value: any scaler, sampling or averaging, halves them exactly.
uint8_t Blocks(int x, int y) { return uint8_t(37 * (x / 2) + 11 * (y / 2)); }

// Row-major with the top row first: side × side bytes of Blocks.
std::vector<uint8_t> BlockPixels(int side) {
    std::vector<uint8_t> v(size_t(side) * side);
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x) v[size_t(y) * side + x] = Blocks(x, y);
    return v;
}

// A 64-pixel icon stays at 64 and a 128-pixel icon is halved. Each grey equals the block value at
// the scaled position; in the 128 case, icon pixel (5, 3) is Blocks(10, 6) = 37 × 5 + 11 × 3 =
// 218.
TEST(IconImages, BothIconSizesBecomeSixtyFourPixelPictures) {
    for (int side : {64, 128}) {
        auto item = IconItem(uint16_t(side), uint16_t(side), BlockPixels(side));
        Picture icon(GetIconImage(item.get()));
        ASSERT_NE(icon.block, nullptr) << side;
        ASSERT_EQ(icon.header()->biWidth, 64) << side;
        ASSERT_EQ(icon.header()->biHeight, 64) << side;
        ASSERT_EQ(icon.header()->biBitCount, 8) << side;
        const int scale = side / 64;
        for (int y = 0; y < 64; ++y)
            for (int x = 0; x < 64; ++x)
                ASSERT_EQ(icon.grey(x, y), Blocks(x * scale, y * scale)) << side << ": " << x << "," << y;
    }
}

// Each case departs in one way from a square, single-sample item of 64 or 128 pixels with one byte
// per pixel. Each case is refused, as is a null item.
TEST(IconImages, OtherShapesAreRefused) {
    struct Case {
        const char* what;
        uint16_t rows, columns, samples;
        size_t bytes;
    } cases[] = {
        {"100 x 100", 100, 100, 1, 100 * 100},
        {"not square", 64, 128, 1, 64 * 128},
        {"32 x 32", 32, 32, 1, 32 * 32},
        {"three samples", 64, 64, 3, 64 * 64 * 3},
        {"fewer bytes than pixels", 64, 64, 1, 64 * 63},
    };
    for (const Case& c : cases) {
        auto item = IconItem(c.rows, c.columns, std::vector<uint8_t>(c.bytes, 9), c.samples);
        void* icon = GetIconImage(item.get());
        EXPECT_EQ(icon, nullptr) << c.what;
        // Freed if a bitmap is returned anyway, so that case does not leak it.
        if (icon != nullptr) GlobalFree(icon);
    }
    EXPECT_EQ(GetIconImage(nullptr), nullptr);
}

class IconFiles : public ScratchDir {};

// The icon sequence (0088,0200) has undefined length and one item with the same elements IconItem
// makes, with the pixel data in long OB form; NativeImage puts these bytes into the file.
// GetThumbnails(false) returns the image's IconImage, which the image keeps, hence Borrowed.
TEST_F(IconFiles, AnImageTakesTheIconOfItsIconImageSequence) {
    for (int side : {64, 128}) {
        const std::vector<uint8_t> pixels = BlockPixels(side);
        Enc seq;
        seq.exLong(0x0088, 0x0200, "SQ", 0xFFFFFFFF).item();
        seq.ex(0x0028, 0x0002, "US", US(1)).ex(0x0028, 0x0004, "CS", "MONOCHROME2 ");
        seq.ex(0x0028, 0x0010, "US", US(uint16_t(side))).ex(0x0028, 0x0011, "US", US(uint16_t(side)));
        seq.ex(0x0028, 0x0100, "US", US(8)).ex(0x0028, 0x0101, "US", US(8)).ex(0x0028, 0x0102, "US", US(7));
        seq.ex(0x0028, 0x0103, "US", US(0)).exLong(0x7FE0, 0x0010, "OB", uint32_t(pixels.size())).raw(pixels);
        seq.itemEnd().seqEnd();
        ImageSpec s;
        s.rows = s.columns = 4;
        const std::string path = Write("icon" + std::to_string(side) + ".dcm", NativeImage(s, Ramp(16), "OW", seq.b));
        ImageInfo image(path.c_str(), nullptr);
        ASSERT_EQ(image.Columns, 4) << side;
        Borrowed icon(image.GetThumbnails(false));
        ASSERT_NE(icon.block, nullptr) << side;
        ASSERT_EQ(icon.block, image.IconImage);
        ASSERT_EQ(icon.header()->biWidth, 64) << side;
        ASSERT_EQ(icon.header()->biHeight, 64) << side;
        const int scale = side / 64;
        for (int y = 0; y < 64; ++y)
            for (int x = 0; x < 64; ++x)
                ASSERT_EQ(icon.grey(x, y), Blocks(x * scale, y * scale)) << side << ": " << x << "," << y;
    }
}

// CreateThumbObject turns an 8-bit bitmap into an icon item. A grey table of 0 to 255 gives
// MONOCHROME2 with the indices as pixels, and the 128 × 128 bitmap reads back as a 64 × 64 icon of
// every other pixel.
TEST_F(IconFiles, IconItemsRoundTripThroughBitmaps) {
    // Grey table 0..255: pixels kept as they are.
    Picture grey(GreyBitmap(128, 128, Blocks));
    std::unique_ptr<DICOMObject> item(CreateThumbObject(grey.header()));
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(Text(item.get(), 0x0028, 0x0004), "MONOCHROME2 ");
    Picture icon(GetIconImage(item.get()));
    ASSERT_NE(icon.block, nullptr);
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x) ASSERT_EQ(icon.grey(x, y), Blocks(2 * x, 2 * y)) << x << "," << y;

    // An inverted grey table: the pixels become their grey levels in the bitmap itself.
    Picture inverted(IndexedBitmap(64, 64, GreyRamp(true), [](int x, int y) { return uint8_t(x + y); }));
    std::unique_ptr<DICOMObject> greyItem(CreateThumbObject(inverted.header()));
    ASSERT_NE(greyItem, nullptr);
    // The call has rewritten the bitmap: index 7 at (3, 4) now holds its grey level, 255 − 7. The
    // item stores the same value, top row first, at 4 × 64 + 3.
    EXPECT_EQ(inverted.at(3, 4), 255 - 7);
    VR* values = greyItem->GetVR(0x7FE0, 0x0010);
    ASSERT_NE(values, nullptr);
    ASSERT_EQ(values->length, 64u * 64u);
    EXPECT_EQ(values->data[4 * 64 + 3], 255 - 7);  // top row first

    // A colour table: a palette colour item that renders to the same colours.
    const std::vector<RGBQUAD> primaries = {{0, 0, 255, 0}, {0, 255, 0, 0}, {255, 0, 0, 0}};
    // RGBQUAD lists blue, green, red, so the three entries are red, green and blue, and entry 0's
    // red is 255 in the item's red table. The colours read back are sampled at every fifth row and
    // every third column.
    Picture colour(IndexedBitmap(64, 64, primaries, [](int x, int y) { return uint8_t((x / 8 + y / 8) % 3); }));
    std::unique_ptr<DICOMObject> colourItem(CreateThumbObject(colour.header()));
    ASSERT_NE(colourItem, nullptr);
    EXPECT_EQ(Text(colourItem.get(), 0x0028, 0x0004), "PALETTE COLOR ");
    VR* red = colourItem->GetVR(0x0028, 0x1201);
    ASSERT_NE(red, nullptr);
    EXPECT_EQ(red->data[0], 255);
    EXPECT_EQ(red->data[2], 0);
    Picture shown(GetIconImage(colourItem.get()));
    ASSERT_NE(shown.block, nullptr);
    const uint32_t expected[3] = {0xFF0000, 0x00FF00, 0x0000FF};

    for (int y = 0; y < 64; y += 5)
        for (int x = 0; x < 64; x += 3) ASSERT_EQ(ShownColour(shown, x, y), expected[(x / 8 + y / 8) % 3]) << x << "," << y;

    // Too big, or not 8 bits: no item.
    Picture large(GreyBitmap(129, 10, Blocks));
    // 129 columns is more than an icon item takes, and a 24-bit bitmap has no table, so neither
    // gives an item.
    EXPECT_EQ(CreateThumbObject(large.header()), nullptr);
    Picture deep(ColourBitmap(4, 4, [](int, int) { return 0u; }));
    EXPECT_EQ(CreateThumbObject(deep.header()), nullptr);
}

// ---- Frame pictures and thumbnails of images ----

class Thumbnails : public ScratchDir {
protected:
    // Frame 0 is read with kGetDataMaskBits and given to InitImage before the window is set,
    // unless reading fails. The fixed window, 128/256, then spans all stored values.
    std::unique_ptr<ImageInfo> Load(const ImageSpec& s, const std::vector<uint8_t>& pixels) {
        const std::string path = Write("t" + std::to_string(++count_) + ".dcm", NativeImage(s, pixels, "OB"));
        auto image = std::make_unique<ImageInfo>(path.c_str(), nullptr);
        // Statistics first, then a fixed window over all stored values.
        std::vector<char> frame(image->GetFrameDataSize());
        if (image->GetData(frame.data(), 0, kGetDataMaskBits)) image->InitImage(frame.data());
        image->SetWinCenter(128);
        image->SetWinWidth(256);
        return image;
    }
    int count_ = 0;
};

// GetPicture(f, false) returns null until a picture has been built, and GetPicture(f, true) builds
// and keeps it. At another zoom, each call makes a new block that belongs to the caller. A zoom of
// 0.1 on 8 pixels gives 0.8, below one pixel, so no picture is made. SetPicture(0, nullptr) hands
// back the kept picture, which the caller then frees.
TEST_F(Thumbnails, FramePicturesAreCachedAtZoomOneAndNewAtOtherZooms) {
    ImageSpec s;
    s.rows = s.columns = 8;
    auto image = Load(s, Ramp(64, 3));
    EXPECT_EQ(image->GetPicture(0, false), nullptr);  // nothing built yet
    void* first = image->GetPicture(0, true);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(image->GetPicture(0, true), first);
    EXPECT_EQ(image->GetPicture(0, false), first);
    Picture half1(image->GetPicture(0, 0.5f, true));
    Picture half2(image->GetPicture(0, 0.5f, true));
    ASSERT_NE(half1.block, nullptr);
    EXPECT_NE(half1.block, half2.block);
    EXPECT_NE(half1.block, first);
    EXPECT_EQ(half1.header()->biWidth, 4);
    EXPECT_EQ(image->GetPicture(1, true), nullptr);         // no such frame
    EXPECT_EQ(image->GetPicture(0, 0.1f, true), nullptr);   // below one pixel
    // SetPicture hands the old picture back; DelPicture frees it.
    void* previous = image->SetPicture(0, nullptr);
    EXPECT_EQ(previous, first);
    GlobalFree(previous);
    EXPECT_EQ(image->GetPicture(0, false), nullptr);
}

// contentWidth × contentHeight is the picture inside the 64 × 64 square, and frameShown is the
// zero-based frame used. With ten frames, that is the middle one, index 5; with Representative
// Frame Number (0028,6010) set to 3, it is index 2. The aspect ratio 2\\1 halves the width, giving
// 32 × 64.
TEST_F(Thumbnails, ThumbnailsAreSquareCentredAndTakeTheRightFrame) {
    struct Case {
        const char* what;
        uint16_t columns, rows;
        int frames;
        std::vector<std::pair<uint32_t, std::string>> extra;
        int contentWidth, contentHeight;  // inside the 64 x 64 square
        int frameShown;
    } cases[] = {
        {"512 x 512", 512, 512, 1, {}, 64, 64, 0},
        {"640 x 480: 64 x 48 centred", 640, 480, 1, {}, 64, 48, 0},
        {"aspect 2:1", 256, 256, 1, {{0x00280034, "2\\1"}}, 32, 64, 0},
        {"ten frames: the middle one", 64, 64, 10, {}, 64, 64, 5},
        {"representative frame 3", 64, 64, 10, {{0x00286010, "3"}}, 64, 64, 2},
    };
    for (const Case& c : cases) {
        ImageSpec s;
        s.columns = c.columns;
        s.rows = c.rows;
        s.frames = c.frames;
        s.extra = c.extra;
        // Frame f shows 40 + 20 × f everywhere but a brighter 2-pixel border.
        std::vector<uint8_t> pixels;
        for (int f = 0; f < c.frames; ++f)
            for (int y = 0; y < c.rows; ++y)
                for (int x = 0; x < c.columns; ++x) {
                    // The 2-pixel border of 250 differs from every interior grey, and the
                    // interiors (40, 60, 80, …) differ from frame to frame, so the thumbnail shows
                    // which frame it came from.
                    const bool border = x < 2 || y < 2 || x >= c.columns - 2 || y >= c.rows - 2;
                    pixels.push_back(uint8_t(border ? 250 : 40 + 20 * f));
                }
        auto image = Load(s, pixels);
        ASSERT_EQ(image->Columns, c.columns) << c.what;
        Picture thumb(image->CreateThumbnail(64));
        ASSERT_NE(thumb.block, nullptr) << c.what;
        ASSERT_EQ(thumb.header()->biWidth, 64) << c.what;
        ASSERT_EQ(thumb.header()->biHeight, 64) << c.what;
        ASSERT_EQ(thumb.header()->biBitCount, 8) << c.what;
        // The content is centred. For 640 × 480, shown as 64 × 48, left is 0 and top is 64 − 48 −
        // 8 = 8; for the 2:1 case, left is 16 and top is 0.
        const int left = (64 - c.contentWidth) / 2, top = 64 - c.contentHeight - (64 - c.contentHeight) / 2;
        // The grey each frame shows at full size, away from its border.
        std::vector<int> greys;
        // Greys are taken from the full-size pictures at the centre, so the check does not depend
        // on how the window maps stored values. Neighbouring frames must differ.
        for (int f = 0; f < c.frames; ++f) {
            Borrowed full(image->GetPicture(unsigned(f), true));
            ASSERT_NE(full.block, nullptr) << c.what;
            greys.push_back(full.grey(c.columns / 2, c.rows / 2));
            if (f > 0) {
                ASSERT_NE(greys[size_t(f)], greys[size_t(f) - 1]) << c.what;
            }
        }
        // Outside the content, the square must be background 0. Inside, only pixels more than two
        // from each content edge are compared, which keeps scaled border pixels out.
        for (int y = 0; y < 64; ++y)
            for (int x = 0; x < 64; ++x) {
                const bool inside = x >= left && x < left + c.contentWidth && y >= top && y < top + c.contentHeight;
                if (!inside) {
                    ASSERT_EQ(thumb.grey(x, y), 0) << c.what << ": background at " << x << "," << y;
                } else if (x > left + 2 && x < left + c.contentWidth - 3 && y > top + 2 && y < top + c.contentHeight - 3) {
                    ASSERT_EQ(thumb.grey(x, y), greys[size_t(c.frameShown)]) << c.what << ": " << x << "," << y;
                }
            }
    }
}

// XA images get a 128-wide big thumbnail kept as BigThumbnail, while for CT the same call gives
// the 64-wide IconImage. A later window change does not rebuild it, and the same pointer comes
// back.
TEST_F(Thumbnails, BigThumbnailsAreForXAImagesAndThumbnailsAreKept) {
    for (const char* modality : {"XA", "CT"}) {
        ImageSpec s;
        s.rows = s.columns = 256;
        s.extra = {{0x00080060, modality}};
        auto image = Load(s, std::vector<uint8_t>(256 * 256, 90));
        void* big = image->GetThumbnails(true);
        ASSERT_NE(big, nullptr) << modality;
        const bool xa = std::string(modality) == "XA";
        EXPECT_EQ(static_cast<BITMAPINFOHEADER*>(big)->biWidth, xa ? 128 : 64) << modality;
        EXPECT_EQ(big, xa ? image->BigThumbnail : image->IconImage) << modality;
        // Kept: a change of window does not make a new one.
        image->SetWinCenter(10);
        EXPECT_EQ(image->GetThumbnails(true), big) << modality;
    }
}

}  // namespace
