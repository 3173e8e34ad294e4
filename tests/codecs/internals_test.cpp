// Inside medwire and the codec libraries: loading and reporting, the engines
// at every lossless precision and predictor, the temporary-file fallback, and
// the zoom library's entries.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dicom_frames.h"
#include "image/jpeg_codec.h"
#include "image/outside_libraries.h"
#include "medwire/front.h"
#include "medwire/jpeg.h"
#include "medwire/zoom.h"
#include "platform/global_memory.h"
#include "test_images.h"

using namespace codec_test;

namespace {

std::string g_shown;
void Capture(const char* text, int kind) { g_shown += std::to_string(kind) + ":" + text + "\n"; }

TEST(OutsideLibraries, LoadedAtStartWithEveryEntry) {
    for (medwire::JpegCodecLibrary* codec : {&medwire::JpegCodec8(), &medwire::JpegCodec12()}) {
        EXPECT_TRUE(codec->library.IsLoaded()) << codec->name;
        EXPECT_NE(codec->getInfo, nullptr);
        EXPECT_NE(codec->decompress, nullptr);
        EXPECT_NE(codec->compressBuf, nullptr);
        EXPECT_NE(codec->compressBuf1, nullptr);
        EXPECT_NE(codec->decompressBuf, nullptr);
    }
    EXPECT_NE(medwire::JpegCodec8().compressDib, nullptr);
    EXPECT_EQ(medwire::JpegCodec12().compressDib, nullptr);  // 8-bit library only
    EXPECT_TRUE(IsMMXUsed());
}

// A codec library that cannot be loaded is reported with its file name and
// the loader's reason; the 12-bit one is not tried after the 8-bit one failed.
// A missing zoom library is silent. Everything is put back afterwards.
TEST(OutsideLibraries, MissingLibrariesAreReported) {
    SetShowMsgProc(Capture);
    g_shown.clear();
    medwire::FreeZoomLibrary();
    medwire::FreeJpegLibraries();
    const char* name8 = medwire::JpegCodec8().name;
    const char* zoomName = medwire::Zoom().name;
    medwire::JpegCodec8().name = "jjpeg_absent8";
    medwire::Zoom().name = "zoom_absent";
    medwire::LoadZoomLibrary();
    const bool loaded = medwire::LoadJpegLibraries();
    EXPECT_FALSE(IsMMXUsed());
    EXPECT_EQ(ZoomDib(nullptr, 0, 0, 1, 1, 1, 1), nullptr);
    std::vector<uint8_t> out(16);
    EXPECT_FALSE(DecompressJpgBuf("x", 1, out.data(), 8, 0, false, 16));
    medwire::JpegCodec8().name = name8;
    medwire::Zoom().name = zoomName;
    const std::string shown = g_shown;
    medwire::LoadZoomLibrary();
    const bool reloaded = medwire::LoadJpegLibraries();
    SetShowMsgProc(nullptr);

    EXPECT_FALSE(loaded);
    EXPECT_NE(shown.find("1:libjjpeg_absent8.so: "), std::string::npos) << shown;
    EXPECT_NE(shown.find("cannot open"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("jjpeg12a"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("zoom_absent"), std::string::npos) << shown;
    EXPECT_TRUE(reloaded);
    EXPECT_TRUE(IsMMXUsed());
}

// Lossless streams of every precision from 2 to 16 bits, made by the Stanford
// PVRG codec (an independent implementation), decode bit-exactly. Its
// predictors 2, 3, 6 and 7 differ from the standard on the first row, so the
// others are used here; DCMTK's streams cover all seven (interop tests).
TEST(Engines, LosslessEveryPrecisionFromPvrg) {
    TempFolder temp;
    const int columns = 23, rows = 19;
    for (int precision = 2; precision <= 16; ++precision) {
        const int maxValue = (1 << precision) - 1;
        const auto picture = MakePicture(columns, rows, 1, maxValue);
        std::string raw;  // bytes up to 8 bits, else big-endian words
        for (uint16_t v : picture) {
            if (precision > 8) raw.push_back(static_cast<char>(v >> 8));
            raw.push_back(static_cast<char>(v & 0xFF));
        }
        WriteFile(temp.path() / "in.raw", raw);
        for (int predictor : {1, 4, 5}) {
            SCOPED_TRACE("precision " + std::to_string(precision) + " predictor " + std::to_string(predictor));
            const auto stream = temp.path() / "out.jpg";
            std::filesystem::remove(stream);
            ASSERT_EQ(codec_test::Run("cd '" + temp.path().string() + "' && pvrg-jpeg -iw " + std::to_string(columns) + " -ih " +
                          std::to_string(rows) + " -k " + std::to_string(predictor) + " -p " +
                          std::to_string(precision) + " -s out.jpg in.raw"),
                      0);
            const std::string jpeg = ReadFile(stream);
            jpeg_info info{};
            ASSERT_TRUE(GetJpgInfo(jpeg.data(), static_cast<uint32_t>(jpeg.size()), &info, false));
            EXPECT_EQ(info.bits, precision);
            EXPECT_EQ(info.predictor, predictor);
            const int bytesPerSample = precision <= 8 ? 1 : 2;
            std::vector<uint8_t> out(picture.size() * bytesPerSample);
            ASSERT_TRUE(DecompressJpgBuf(jpeg.data(), static_cast<uint32_t>(jpeg.size()), out.data(), 0, 0, false,
                                         static_cast<uint32_t>(out.size())));
            std::vector<uint16_t> decoded(picture.size());
            for (size_t i = 0; i < decoded.size(); ++i)
                decoded[i] = bytesPerSample == 1 ? out[i] : static_cast<uint16_t>(out[2 * i] | (out[2 * i + 1] << 8));
            EXPECT_EQ(decoded, picture);
        }
    }
}

TEST(JpegWrappers, TempFileFallbackAppendsTheSameStream) {
    TempFolder temp;
    const auto picture = ToBytes(MakePicture(31, 29, 3, 255));
    const auto direct = temp.path() / "direct.jpg";
    const auto through = temp.path() / "through.jpg";
    ASSERT_TRUE(CompressJpg(direct.c_str(), picture.data(), 31, 29, 3, 8, 0, kJpgLossless));
    WriteFile(through, "head");
    const int fd = ::open(through.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(medwire::AppendThroughTempFile(medwire::JpegCodec8().compressBuf, fd, picture.data(), 31, 29, 3, 0,
                                               kJpgLossless));
    EXPECT_FALSE(medwire::AppendThroughTempFile(medwire::JpegCodec8().compressBuf, fd, picture.data(), 0, 29, 3, 0,
                                                kJpgLossless));
    ::close(fd);
    EXPECT_EQ(ReadFile(through), "head" + ReadFile(direct));
}

// The zoom library's entries, straight from the library medwire loaded.
class ZoomEntries : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(zoom.zoomBuf, nullptr);
        ASSERT_NE(zoom.zoomDib, nullptr);
    }
    const medwire::ZoomLibrary& zoom = medwire::Zoom();
};

TEST_F(ZoomEntries, BufferShrinksByAveragingAndGrowsBilinearly) {
    // 4 × 2 grey bytes: the 2 × 2 blocks average to one value each.
    const uint8_t grey[8] = {0, 10, 100, 110, 20, 30, 120, 130};
    void* small = zoom.zoomBuf(grey, 4, 2, 2, 1, 0, 1);
    ASSERT_NE(small, nullptr);
    ASSERT_EQ(platform::GlobalSize(small), 2u);
    EXPECT_EQ(static_cast<uint8_t*>(small)[0], 15);
    EXPECT_EQ(static_cast<uint8_t*>(small)[1], 115);
    platform::GlobalFree(small);

    // Three 16-bit planes of 2 × 1 grown to 4 × 1: centres line up, edges repeat.
    const uint16_t planes[6] = {1000, 2000, 0, 40000, 65535, 65535};
    void* big = zoom.zoomBuf(planes, 2, 1, 4, 1, 1, 0);
    ASSERT_NE(big, nullptr);
    ASSERT_EQ(platform::GlobalSize(big), 4u * 3 * 2);
    const auto* w = static_cast<uint16_t*>(big);
    const uint16_t expected[12] = {1000, 1250, 1750, 2000, 0, 10000, 30000, 40000, 65535, 65535, 65535, 65535};
    EXPECT_EQ(std::vector<uint16_t>(w, w + 12), std::vector<uint16_t>(expected, expected + 12));
    platform::GlobalFree(big);

    EXPECT_EQ(zoom.zoomBuf(grey, 0, 2, 2, 1, 0, 1), nullptr);
    EXPECT_EQ(zoom.zoomBuf(nullptr, 4, 2, 2, 1, 0, 1), nullptr);
}

TEST_F(ZoomEntries, BitmapsKeepTheirHeaderAndTable) {
    // 24-bit 4 × 4 bitmap of one colour shrunk to 3 × 3 and grown to 9 × 5.
    const size_t stride = DibRowBytes(4, 24);
    void* dib = platform::GlobalAlloc(sizeof(BITMAPINFOHEADER) + stride * 4, true);
    auto* h = static_cast<BITMAPINFOHEADER*>(dib);
    *h = BITMAPINFOHEADER{40, 4, 4, 1, 24, 0, 0, 2835, 2835, 0, 0};
    uint8_t* bits = reinterpret_cast<uint8_t*>(h + 1);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) {
            bits[y * stride + 3 * x] = 10;
            bits[y * stride + 3 * x + 1] = 20;
            bits[y * stride + 3 * x + 2] = 30;
        }
    for (auto [width, height] : {std::pair{3, 3}, std::pair{9, 5}}) {
        void* out = zoom.zoomDib(dib, width, height);
        ASSERT_NE(out, nullptr);
        const auto* oh = static_cast<BITMAPINFOHEADER*>(out);
        EXPECT_EQ(oh->biWidth, width);
        EXPECT_EQ(oh->biHeight, height);
        EXPECT_EQ(oh->biBitCount, 24);
        EXPECT_EQ(oh->biXPelsPerMeter, 2835);
        const size_t outStride = DibRowBytes(width, 24);
        EXPECT_EQ(platform::GlobalSize(out), sizeof(BITMAPINFOHEADER) + outStride * height);
        const auto* ob = reinterpret_cast<const uint8_t*>(oh + 1);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                ASSERT_EQ(ob[y * outStride + 3 * x], 10);
                ASSERT_EQ(ob[y * outStride + 3 * x + 2], 30);
            }
        platform::GlobalFree(out);
    }
    // A bitmap whose header promises more rows than its block holds is refused.
    h->biHeight = 40;
    EXPECT_EQ(zoom.zoomDib(dib, 2, 2), nullptr);
    platform::GlobalFree(dib);
}

TEST_F(ZoomEntries, PaletteBitmapsUseNearestPixel) {
    // A 2 × 1 bitmap with a non-grey table: indices must not be averaged.
    void* dib = platform::GlobalAlloc(sizeof(BITMAPINFOHEADER) + 2 * 4 + 4, true);
    auto* h = static_cast<BITMAPINFOHEADER*>(dib);
    *h = BITMAPINFOHEADER{40, 2, 1, 1, 8, 0, 0, 0, 0, 2, 0};
    auto* colors = reinterpret_cast<RGBQUAD*>(h + 1);
    colors[0] = RGBQUAD{255, 0, 0, 0};
    colors[1] = RGBQUAD{0, 0, 255, 0};
    uint8_t* bits = reinterpret_cast<uint8_t*>(colors + 2);
    bits[0] = 0;
    bits[1] = 1;
    void* out = zoom.zoomDib(dib, 4, 1);
    ASSERT_NE(out, nullptr);
    const uint8_t* ob = reinterpret_cast<uint8_t*>(static_cast<BITMAPINFOHEADER*>(out) + 1) + 2 * 4;
    EXPECT_EQ(std::vector<uint8_t>(ob, ob + 4), (std::vector<uint8_t>{0, 0, 1, 1}));
    platform::GlobalFree(out);
    platform::GlobalFree(dib);
}

}  // namespace
