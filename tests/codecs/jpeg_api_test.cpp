// The JPEG wrappers of libmedwire.so over the two codec libraries beside it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "dicom_frames.h"
#include "medwire/medwire.h"
#include "test_images.h"

using namespace codec_test;

namespace {

// Appends a stream to a file through the descriptor form and returns the file.
std::string EncodeToString(const TempFolder& temp, const void* pixels, int columns, int rows, int components,
                           int bits, int q, int flags) {
    const auto file = temp.path() / "out.jpg";
    std::filesystem::remove(file);
    // The file is removed first and then opened with O_TRUNC, so the returned contents hold only
    // this call's stream even though the folder is reused across calls.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // A failed open is recorded but -1 is still passed on; BadInputFails shows CompressJpg returns
    // false for it.
    EXPECT_GE(fd, 0);
    const bool ok = CompressJpg(fd, pixels, columns, rows, components, bits, q, flags);
    ::close(fd);
    EXPECT_TRUE(ok);
    // Empty on failure; callers check with ASSERT_FALSE(empty()).
    return ok ? ReadFile(file) : std::string();
}

// Sample is uint8_t or uint16_t. The size limit passed is in bytes. bits is 8, 12, or 0 to take
// the precision from the stream.
template <typename Sample>
std::vector<Sample> Decode(const std::string& jpeg, int bits, size_t samples) {
    std::vector<Sample> out(samples);
    EXPECT_TRUE(DecompressJpgBuf(jpeg.data(), static_cast<uint32_t>(jpeg.size()), out.data(), bits, 0, false,
                                 static_cast<uint32_t>(out.size() * sizeof(Sample))));
    return out;
}

// Turns interleaved samples into one plane per component: two RGB pixels r0 g0 b0 r1 g1 b1 become
// r0 r1 g0 g1 b0 b1.
std::vector<uint16_t> Planar(const std::vector<uint16_t>& interleaved, int components) {
    const size_t pixels = interleaved.size() / static_cast<size_t>(components);
    std::vector<uint16_t> out(interleaved.size());
    for (size_t p = 0; p < pixels; ++p)
        for (int c = 0; c < components; ++c) out[static_cast<size_t>(c) * pixels + p] = interleaved[p * components + c];
    return out;
}

struct LosslessCase {
    const char* name;
    int components;
    int maxValue;
    int bits;  // 8: byte samples, else 16-bit words
    bool planar;
    int precision;  // expected in the stream
};

class LosslessRoundTrip : public ::testing::TestWithParam<LosslessCase> {};

TEST_P(LosslessRoundTrip, IsBitExact) {
    const LosslessCase& c = GetParam();
    TempFolder temp;
    const int columns = 67, rows = 45;  // not multiples of the block sizes
    const auto picture = MakePicture(columns, rows, c.components, c.maxValue);
    // Planar input is compared at the end against the interleaved picture, so the decoder must
    // return interleaved samples whatever the input layout.
    const auto input = c.planar ? Planar(picture, c.components) : picture;
    // Lossless still has to report predictor 1 with bit 0 set.
    const int flags = kJpgLossless | (c.planar ? kJpgPlanar : 0) | 1;  // bit 0 is ignored
    std::string jpeg;
    if (c.bits == 8) {
        const auto bytes = ToBytes(input);
        jpeg = EncodeToString(temp, bytes.data(), columns, rows, c.components, 8, 0, flags);
    } else {
        // bits 12 selects the word path for every word case. The precision written into the stream
        // is checked against c.precision, which is 16 for the 65535 cases.
        jpeg = EncodeToString(temp, input.data(), columns, rows, c.components, 12, 0, flags);
    }
    ASSERT_FALSE(jpeg.empty());
    jpeg_info info{};
    ASSERT_TRUE(GetJpgInfo(jpeg.data(), static_cast<uint32_t>(jpeg.size()), &info, false));
    // 0xC3 is the start-of-frame marker of the lossless process.
    EXPECT_EQ(info.marker, 0xC3);
    EXPECT_EQ(info.predictor, 1);
    EXPECT_EQ(info.bits, c.precision);
    EXPECT_EQ(info.width, columns);
    EXPECT_EQ(info.height, rows);
    EXPECT_EQ(info.components, c.components);
    const size_t samples = picture.size();
    // ToWords widens the decoded bytes so they compare with the uint16_t picture.
    if (c.bits == 8) EXPECT_EQ(ToWords(Decode<uint8_t>(jpeg, 8, samples)), picture);
    else EXPECT_EQ(Decode<uint16_t>(jpeg, 0, samples), picture);  // precision from the stream
}

INSTANTIATE_TEST_SUITE_P(
    Samples, LosslessRoundTrip,
    ::testing::Values(LosslessCase{"Grey8", 1, 255, 8, false, 8}, LosslessCase{"Grey12", 1, 4095, 12, false, 12},
                      LosslessCase{"Grey16", 1, 65535, 12, false, 16}, LosslessCase{"Rgb8", 3, 255, 8, false, 8},
                      LosslessCase{"Rgb8Planar", 3, 255, 8, true, 8},
                      LosslessCase{"Rgb16Planar", 3, 65535, 12, true, 16}),
    [](const auto& info) { return std::string(info.param.name); });

// Pictures that push the lossless coder to its ends: differences of every
// category up to 16 (0 next to half the range), flat pictures that need one
// code only, and pictures one pixel wide or high.
TEST(LosslessCoding, ExtremesAndThinPicturesRoundTrip) {
    struct Case {
        const char* name;
        int columns, rows, components, maxValue;
    } cases[] = {
        {"16-bit jumps", 9, 7, 1, 65535}, {"16-bit jumps in colour", 5, 4, 3, 65535}, {"12-bit jumps", 9, 7, 1, 4095},
        {"8-bit jumps", 9, 7, 3, 255},    {"one column", 1, 13, 1, 65535},            {"one row", 13, 1, 3, 255},
        {"one pixel", 1, 1, 1, 4095},     {"flat", 16, 16, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder temp;
        std::vector<uint16_t> picture;
        // Half the range: 32768 for 65535, 2048 for 4095, 128 for 255. The flat case has maxValue
        // 0.
        const int half = (c.maxValue + 1) / 2;
        // Neighbouring entries jump between 0, the middle and the top, which produces differences
        // of the largest categories.
        const uint16_t cycle[] = {0, static_cast<uint16_t>(half), static_cast<uint16_t>(c.maxValue), 1,
                                  static_cast<uint16_t>(c.maxValue), 0, static_cast<uint16_t>(half - 1)};
        for (int i = 0; i < c.columns * c.rows * c.components; ++i)
            picture.push_back(c.maxValue == 0 ? 0 : static_cast<uint16_t>(std::min<int>(cycle[(i * 5 + i / 7) % 7], c.maxValue)));
        // Byte samples for the 8-bit and flat cases, words for the rest.
        const bool bytes = c.maxValue <= 255;
        const auto small = ToBytes(picture);
        const std::string jpeg = EncodeToString(temp, bytes ? static_cast<const void*>(small.data()) : picture.data(),
                                                c.columns, c.rows, c.components, bytes ? 8 : 12, 0, kJpgLossless);
        ASSERT_FALSE(jpeg.empty());
        if (bytes) {
            EXPECT_EQ(ToWords(Decode<uint8_t>(jpeg, 8, picture.size())), picture);
        } else {
            EXPECT_EQ(Decode<uint16_t>(jpeg, 0, picture.size()), picture);
        }
        // Of these cases, only the one-component 12-bit ones ("12-bit jumps", "one pixel") also go
        // through the DCT coder.
        if (c.maxValue != 4095 || c.components != 1) continue;
        // The 12-bit DCT coder on the same picture: every quantizer step 1 at quality 100.
        const std::string lossy = EncodeToString(temp, picture.data(), c.columns, c.rows, 1, 12, 100, 0);
        ASSERT_FALSE(lossy.empty());
        const auto decoded = Decode<uint16_t>(lossy, 12, picture.size());
        // Quality 100 still rounds in the DCT, so each sample is allowed to be off by 2.
        for (size_t i = 0; i < picture.size(); ++i) EXPECT_NEAR(decoded[i], picture[i], 2) << "sample " << i;
    }
}

struct LossyCase {
    const char* name;
    int components;
    int bits;
    int marker;
    double minPsnr;
};

class LossyRoundTrip : public ::testing::TestWithParam<LossyCase> {};

TEST_P(LossyRoundTrip, KeepsTheImage) {
    const LossyCase& c = GetParam();
    TempFolder temp;
    const int columns = 96, rows = 80;
    // The 12-bit lossy case uses words of at most 4095.
    const int maxValue = c.bits == 8 ? 255 : 4095;
    const auto picture = MakePicture(columns, rows, c.components, maxValue);
    std::string jpeg;
    std::vector<uint16_t> decoded;
    if (c.bits == 8) {
        const auto bytes = ToBytes(picture);
        jpeg = EncodeToString(temp, bytes.data(), columns, rows, c.components, 8, 90, 0);
        decoded = ToWords(Decode<uint8_t>(jpeg, 8, picture.size()));
    } else {
        jpeg = EncodeToString(temp, picture.data(), columns, rows, c.components, 12, 90, 0);
        decoded = Decode<uint16_t>(jpeg, 12, picture.size());
    }
    jpeg_info info{};
    ASSERT_TRUE(GetJpgInfo(jpeg.data(), static_cast<uint32_t>(jpeg.size()), &info, false));
    EXPECT_EQ(info.marker, c.marker);
    EXPECT_EQ(info.bits, c.bits);
    // The threshold per process comes from c.minPsnr: 38 dB for grey, 34 dB for colour.
    EXPECT_GT(Psnr(picture, decoded, maxValue), c.minPsnr);
    // The stream must be smaller than the raw samples: one byte per sample at 8 bits, two above.
    EXPECT_LT(jpeg.size(), picture.size() * (c.bits == 8 ? 1 : 2));
}

INSTANTIATE_TEST_SUITE_P(Processes, LossyRoundTrip,
                         ::testing::Values(LossyCase{"BaselineGrey", 1, 8, 0xC0, 38},
                                           LossyCase{"BaselineRgb", 3, 8, 0xC0, 34},
                                           LossyCase{"Extended12Grey", 1, 12, 0xC1, 38}),
                         [](const auto& info) { return std::string(info.param.name); });

// The blocks handed out are freed through the library's own calls.
TEST(BitmapBlocks, AllocSizeLockAndFree) {
    // GHND must give a zero-filled block, which the memcmp below checks.
    void* zeroed = GlobalAlloc(GHND, 64);
    ASSERT_NE(zeroed, nullptr);
    EXPECT_EQ(GlobalSize(zeroed), 64u);
    // Locking returns the block's own pointer and unlocking returns 0, so a block can be used
    // without locking it.
    EXPECT_EQ(GlobalLock(zeroed), zeroed);
    EXPECT_EQ(GlobalUnlock(zeroed), 0);
    const std::vector<uint8_t> zeros(64, 0);
    EXPECT_EQ(std::memcmp(zeroed, zeros.data(), 64), 0);
    // A pointer into a block is no block: refused, nothing freed.
    void* inside = static_cast<uint8_t*>(zeroed) + 32;
    // A failed free returns its argument, and a successful one returns nullptr.
    EXPECT_EQ(GlobalFree(inside), inside);
    EXPECT_EQ(GlobalSize(inside), 0u);
    EXPECT_EQ(GlobalFree(zeroed), nullptr);
    // Freeing or sizing nullptr does nothing and reports nullptr and 0.
    EXPECT_EQ(GlobalFree(nullptr), nullptr);
    EXPECT_EQ(GlobalSize(nullptr), 0u);
}

TEST(JpegWrappers, Extended12ClipsValuesAbove4095) {
    TempFolder temp;
    // 60000 does not fit in 12 bits.
    std::vector<uint16_t> picture(16 * 16, 60000);
    const auto jpeg = EncodeToString(temp, picture.data(), 16, 16, 1, 12, 95, 0);
    const auto decoded = Decode<uint16_t>(jpeg, 12, picture.size());
    // Each decoded sample stays within 2 of 4095, so out-of-range input is clipped to the 12-bit
    // top rather than wrapped.
    for (uint16_t v : decoded) EXPECT_NEAR(v, 4095, 2);
}

TEST(JpegWrappers, QualityAndFactorReachBothLibraries) {
    TempFolder temp;
    const auto picture = ToBytes(MakePicture(64, 64, 1, 255));
    // With q 0, the encoder takes the quality set here, so the two streams differ only by this
    // setting.
    ASSERT_TRUE(SetJpegQuality(30));
    const auto small = EncodeToString(temp, picture.data(), 64, 64, 1, 8, 0, 0);
    ASSERT_TRUE(SetJpegQuality(98));
    const auto large = EncodeToString(temp, picture.data(), 64, 64, 1, 8, 0, 0);
    EXPECT_LT(small.size(), large.size());
    // Only qualities 1 to 100 are accepted.
    EXPECT_FALSE(SetJpegQuality(0));
    EXPECT_FALSE(SetJpegQuality(101));

    // The setting must reach both the 8-bit and the 12-bit encoder.
    ASSERT_TRUE(SetJpegFactor(0, 1));  // a restart marker after every MCU row
    const auto restarts8 = EncodeToString(temp, picture.data(), 64, 64, 1, 8, 0, 0);
    const auto words = MakePicture(64, 64, 1, 4095);
    const auto restarts12 = EncodeToString(temp, words.data(), 64, 64, 1, 12, 0, 0);
    // FF D0 is the first restart marker, RST0.
    EXPECT_NE(restarts8.find("\xFF\xD0"), std::string::npos);
    EXPECT_NE(restarts12.find("\xFF\xD0"), std::string::npos);
    EXPECT_FALSE(SetJpegFactor(-1, 0));
    // 70000 does not fit the 16-bit restart interval field.
    EXPECT_FALSE(SetJpegFactor(0, 70000));
    // These settings last beyond the call, so the test puts back factor 0, 0 and quality 90 before
    // it ends.
    ASSERT_TRUE(SetJpegFactor(0, 0));
    ASSERT_TRUE(SetJpegQuality(90));
}

TEST(JpegWrappers, AppendsToNamedFilesAndDecodesFromFileOffsets) {
    TempFolder temp;
    const auto file = temp.path() / "frames.bin";
    // 101 filler bytes, so the first stream starts at an odd offset.
    WriteFile(file, std::string(101, 'x'));
    const auto picture = ToBytes(MakePicture(40, 30, 1, 255));
    // The named-file form appends, so the second stream starts where the first ended.
    ASSERT_TRUE(CompressJpg(file.c_str(), picture.data(), 40, 30, 1, 8, 0, kJpgLossless));
    const auto first = ReadFile(file).size();
    ASSERT_TRUE(CompressJpg(file.c_str(), picture.data(), 40, 30, 1, 8, 0, kJpgLossless));
    // Both streams encode the same picture and have the same length, so the file is the filler
    // plus two streams.
    EXPECT_EQ(ReadFile(file).size(), 101 + 2 * (first - 101));
    for (uint32_t offset : {101u, static_cast<uint32_t>(first)}) {
        jpeg_info info{};
        // true: the first argument is a file name and the second an offset into it.
        ASSERT_TRUE(GetJpgInfo(file.c_str(), offset, &info, true));
        EXPECT_EQ(info.width, 40);
        std::vector<uint8_t> out(picture.size());
        ASSERT_TRUE(DecompressJpgBuf(file.c_str(), offset, out.data(), 8, 0, true, static_cast<uint32_t>(out.size())));
        EXPECT_EQ(out, picture);
    }
    EXPECT_FALSE(GetJpgInfo(file.c_str(), 100, nullptr, true));
    jpeg_info info{};
    // Offset 100 points at the last filler byte, where no stream starts.
    EXPECT_FALSE(GetJpgInfo(file.c_str(), 100, &info, true));  // not at a stream
    EXPECT_FALSE(GetJpgInfo((temp.path() / "missing").c_str(), 0, &info, true));
}

TEST(JpegWrappers, HandlesAndBitmaps) {
    TempFolder temp;
    const int columns = 33, rows = 17;
    // A grey ramp with a bright top-left corner, to tell the row order.
    std::vector<uint8_t> grey(columns * rows);
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < columns; ++x) grey[y * columns + x] = static_cast<uint8_t>(x * 4 + y);
    const auto file8 = temp.path() / "grey8.jpg";
    ASSERT_TRUE(CompressJpg(file8.c_str(), grey.data(), columns, rows, 1, 8, 0, kJpgLossless));
    const std::string jpeg8 = ReadFile(file8);

    // The samples come back in a library block, sized exactly to the samples and freed with
    // GlobalFree.
    void* samples = DecompressJpg(jpeg8.data(), static_cast<uint32_t>(jpeg8.size()), 8, 0, false);
    ASSERT_NE(samples, nullptr);
    ASSERT_EQ(GlobalSize(samples), grey.size());
    EXPECT_EQ(std::memcmp(GlobalLock(samples), grey.data(), grey.size()), 0);
    GlobalFree(samples);

    // The bitmap is laid out as a header, a 256-entry palette, then the rows.
    void* dib = DecompressJpgDib(file8.c_str(), 1, 1);
    ASSERT_NE(dib, nullptr);
    auto* header = static_cast<BITMAPINFOHEADER*>(dib);
    EXPECT_EQ(header->biWidth, columns);
    EXPECT_EQ(header->biHeight, rows);
    EXPECT_EQ(header->biBitCount, 8);
    const auto* colors = reinterpret_cast<RGBQUAD*>(header + 1);
    // The palette is a grey ramp, so entry 200 has green 200.
    EXPECT_EQ(colors[200].rgbGreen, 200);
    const uint8_t* bits = reinterpret_cast<const uint8_t*>(colors + 256);
    // Rows are padded to 4 bytes: 33 bytes become 36.
    const size_t stride = DibRowBytes(columns, 8);
    EXPECT_EQ(stride, 36u);
    EXPECT_EQ(bits[(rows - 1) * stride + 5], grey[5]);            // top row stored last
    EXPECT_EQ(bits[3], grey[(rows - 1) * columns + 3]);           // bottom row first
    GlobalFree(dib);

    // 12-bit streams become 8-bit bitmaps keeping the top 8 significant bits.
    std::vector<uint16_t> words(grey.begin(), grey.end());
    // 144 << 3 = 1152 needs 11 bits.
    for (auto& w : words) w = static_cast<uint16_t>(w << 3);  // 11 significant bits
    const auto file12 = temp.path() / "grey12.jpg";
    ASSERT_TRUE(CompressJpg(file12.c_str(), words.data(), columns, rows, 1, 12, 0, kJpgLossless));
    dib = DecompressJpgDib(file12.c_str(), 1, 0);
    ASSERT_NE(dib, nullptr);
    header = static_cast<BITMAPINFOHEADER*>(dib);
    EXPECT_EQ(header->biBitCount, 8);
    bits = reinterpret_cast<uint8_t*>(header + 1) + 256 * sizeof(RGBQUAD);
    // Keeping the top 8 of 11 significant bits is a shift right by 3: grey[7] is 28, stored as
    // 224, shown again as 28.
    EXPECT_EQ(bits[(rows - 1) * stride + 7], grey[7]);
    GlobalFree(dib);

    // A colour bitmap through CompressDibJpg and back.
    const auto rgb = ToBytes(MakePicture(columns, rows, 3, 255));
    // 33 pixels × 3 bytes are 99, padded to 100.
    const size_t rgbStride = DibRowBytes(columns, 24);
    std::vector<uint8_t> packed(sizeof(BITMAPINFOHEADER) + rgbStride * rows);
    auto* h = reinterpret_cast<BITMAPINFOHEADER*>(packed.data());
    *h = BITMAPINFOHEADER{40, columns, rows, 1, 24, 0, 0, 0, 0, 0, 0};
    uint8_t* px = packed.data() + sizeof(BITMAPINFOHEADER);
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < columns; ++x)
            for (int c = 0; c < 3; ++c) px[(rows - 1 - y) * rgbStride + x * 3 + c] = rgb[(y * columns + x) * 3 + 2 - c];
    const auto fileDib = temp.path() / "dib.jpg";
    ASSERT_TRUE(CompressDibJpg(fileDib.c_str(), nullptr, reinterpret_cast<BITMAPINFO*>(h), 95, 0));
    const std::string jpegDib = ReadFile(fileDib);
    // The decoded stream is compared with the top-down RGB picture, so CompressDibJpg must undo
    // both the row order and the blue, green, red order.
    EXPECT_GT(Psnr(MakePicture(columns, rows, 3, 255), ToWords(Decode<uint8_t>(jpegDib, 8, rgb.size())), 255), 32);
    // A null bitmap description is refused.
    EXPECT_FALSE(CompressDibJpg(fileDib.c_str(), nullptr, nullptr, 0, 0));
}

// Streams that must fail, never crash, and never write past the buffer.
TEST(JpegWrappers, BadInputFails) {
    TempFolder temp;
    const auto picture = ToBytes(MakePicture(48, 40, 1, 255));
    const std::string lossy = EncodeToString(temp, picture.data(), 48, 40, 1, 8, 0, 0);
    const std::string lossless = EncodeToString(temp, picture.data(), 48, 40, 1, 8, 0, kJpgLossless);
    std::string arithmetic = lossy;  // same stream announced as arithmetic-coded
    // The second byte of the SOF0 marker is changed to C9, leaving the rest of the stream as it
    // was.
    arithmetic[arithmetic.find("\xFF\xC0") + 1] = '\xC9';
    // Besides the arithmetic case: empty, start marker only, start and end markers with nothing
    // between, plain text, and lossy and lossless streams cut short at different points.
    const std::vector<std::string> bad = {
        arithmetic,
        "",
        std::string("\xFF\xD8", 2),
        std::string("\xFF\xD8\xFF\xD9", 4),
        "not a jpeg stream at all",
        lossy.substr(0, lossy.size() / 2),
        lossless.substr(0, lossless.size() / 2),
        lossy.substr(0, 200),
        lossless.substr(0, lossless.size() - 40),
    };
    for (size_t i = 0; i < bad.size(); ++i) {
        std::vector<uint8_t> out(picture.size());
        EXPECT_FALSE(DecompressJpgBuf(bad[i].data(), static_cast<uint32_t>(bad[i].size()), out.data(), 8, 0, false,
                                      static_cast<uint32_t>(out.size())))
            << "case " << i;
        // The allocating form must return nullptr for the same streams.
        EXPECT_EQ(DecompressJpg(bad[i].data(), static_cast<uint32_t>(bad[i].size()), 8, 0, false), nullptr)
            << "case " << i;
    }
    // One byte too small a buffer: refused before anything is written.
    std::vector<uint8_t> small(picture.size() - 1, 0xAB);
    EXPECT_FALSE(DecompressJpgBuf(lossy.data(), static_cast<uint32_t>(lossy.size()), small.data(), 8, 0, false,
                                  static_cast<uint32_t>(small.size())));
    // The buffer is unchanged, so the size check happens before decoding begins.
    EXPECT_EQ(small, std::vector<uint8_t>(picture.size() - 1, 0xAB));
    // An 8-bit buffer for a 16-bit stream: the 8-bit library refuses it.
    std::vector<uint16_t> words(16 * 16, 5000);
    // 16 × 16 words of 5000 give a lossless stream above 8 bits.
    const std::string wide = EncodeToString(temp, words.data(), 16, 16, 1, 12, 0, kJpgLossless);
    std::vector<uint8_t> bytes(words.size() * 2);
    EXPECT_FALSE(DecompressJpgBuf(wide.data(), static_cast<uint32_t>(wide.size()), bytes.data(), 8, 0, false,
                                  static_cast<uint32_t>(bytes.size())));
    // Encoder arguments out of range.
    const auto file = temp.path() / "never.jpg";
    // Zero width, two components, null pixels and an invalid descriptor are each refused.
    EXPECT_FALSE(CompressJpg(file.c_str(), picture.data(), 0, 40, 1, 8, 0, 0));
    EXPECT_FALSE(CompressJpg(file.c_str(), picture.data(), 48, 40, 2, 8, 0, 0));
    EXPECT_FALSE(CompressJpg(file.c_str(), nullptr, 48, 40, 1, 8, 0, 0));
    EXPECT_FALSE(CompressJpg(-1, picture.data(), 48, 40, 1, 8, 0, 0));
    // The named file is never created, so the checks come before the file is opened.
    EXPECT_FALSE(std::filesystem::exists(file));
}

TEST(ZoomLibrary, IsLoadedBesideMedwire) {
    // A call into the zoom library must resolve and return true.
    EXPECT_TRUE(IsMMXUsed());
    // A 4 × 2 grey bitmap; its right half (2 × 2) blown up to 4 × 4.
    std::vector<uint8_t> packed(sizeof(BITMAPINFOHEADER) + 256 * 4 + 4 * 2);
    // A zeroed library block, because ZoomDib takes the bitmap as a block.
    void* dib = GlobalAlloc(GMEM_ZEROINIT, packed.size());
    auto* h = static_cast<BITMAPINFOHEADER*>(dib);
    *h = BITMAPINFOHEADER{40, 4, 2, 1, 8, 0, 0, 0, 0, 256, 0};
    auto* colors = reinterpret_cast<RGBQUAD*>(h + 1);
    for (int i = 0; i < 256; ++i) colors[i] = RGBQUAD{uint8_t(i), uint8_t(i), uint8_t(i), 0};
    uint8_t* bits = reinterpret_cast<uint8_t*>(colors + 256);
    // The two rows are identical, so every zoomed row must match the same expected values.
    const uint8_t top[4] = {0, 0, 100, 200}, bottom[4] = {0, 0, 100, 200};
    // Rows are bottom-up, so the first stored row is the bottom one.
    std::memcpy(bits, bottom, 4);
    std::memcpy(bits + 4, top, 4);
    // The arguments give the source rectangle (x 2, y 0, width 2, height 2) and the 4 × 4 size of
    // the result.
    void* zoomed = ZoomDib(dib, 2, 0, 2, 2, 4, 4);
    ASSERT_NE(zoomed, nullptr);
    auto* zh = static_cast<BITMAPINFOHEADER*>(zoomed);
    EXPECT_EQ(zh->biWidth, 4);
    EXPECT_EQ(zh->biHeight, 4);
    const uint8_t* zbits = reinterpret_cast<uint8_t*>(zh + 1) + 256 * 4;
    // Bilinear across 100..200 with edges repeated: 100, 125, 175, 200.
    const uint8_t expected[4] = {100, 125, 175, 200};
    // A 4-byte row is already a multiple of 4, so rows lie 4 bytes apart.
    for (int y = 0; y < 4; ++y) EXPECT_EQ(std::memcmp(zbits + y * 4, expected, 4), 0) << "row " << y;
    // x 3 plus width 2 goes past the 4 columns, so no bitmap is returned.
    EXPECT_EQ(ZoomDib(dib, 3, 0, 2, 2, 4, 4), nullptr);  // outside the bitmap
    GlobalFree(zoomed);
    GlobalFree(dib);
}

}  // namespace
