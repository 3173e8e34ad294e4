// Re-encoding: RLE, JPEG and native output, what they change in the data
// set, and how an existing output is replaced.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "image_fixture.h"
#include "medwire/dicomdata.h"
#include "medwire/image.h"

namespace {

using ReencodingTest = ScratchDir;

// The same codec that read the file is asked for the transfer syntax UID, so the UID belongs to
// this file. The unique_ptr owns the returned data set, which the tests check for null.
std::unique_ptr<DICOMObject> Read(const std::string& path, std::string* syntax = nullptr) {
    TDicomData codec;
    std::unique_ptr<DICOMObject> ds(codec.ReadData(path.c_str(), nullptr));
    if (syntax != nullptr) *syntax = codec.GetTransferUID();
    return ds;
}

// Drops trailing spaces and NULs, the pad bytes that keep text values at even length, so
// "DERIVED\\SECONDARY\\AXIAL " compares as "DERIVED\\SECONDARY\\AXIAL".
std::string Trimmed(DICOMObject* ds, uint16_t g, uint16_t e) {
    std::string t = Text(ds, g, e);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\0')) t.pop_back();
    return t;
}

// The result's 23 characters, DERIVED\\SECONDARY\\AXIAL, need one pad byte to reach an even
// length, and the third value is kept. A data set without (0008,0008) gets none.
TEST(ChangeImageType, OriginalPrimaryBecomeDerivedSecondary) {
    DICOMObject ds;
    const std::string type = "ORIGINAL\\PRIMARY\\AXIAL ";
    ds.SetVR(0x0008, 0x0008, static_cast<uint32_t>(type.size()), type.data());
    ChangeImageType(&ds);
    EXPECT_EQ(Trimmed(&ds, 0x0008, 0x0008), "DERIVED\\SECONDARY\\AXIAL");
    EXPECT_EQ(Text(&ds, 0x0008, 0x0008).size() % 2, 0u);
    DICOMObject none;
    ChangeImageType(&none);
    EXPECT_EQ(none.GetVR(0x0008, 0x0008), nullptr);
}

// Two frames of six RGB pixels take 36 bytes, and RLE writes one segment per colour. Decoded frame
// 1 comes back planar, with colour c of pixel p at c × 6 + p. The interleaved source frame starts
// at byte 18 with that sample at 18 + 3p + c, so the green of pixel 2 is frame[8] and pixels[25].
TEST_F(ReencodingTest, RgbAsRleHasThreeSegmentsAndDecodesPlanar) {
    ImageSpec s;
    s.samples = 3, s.photometric = "RGB", s.rows = 2, s.columns = 3, s.frames = 2;
    const std::vector<uint8_t> pixels = Ramp(36, 7);
    const std::string in = Write("rgb.dcm", NativeImage(s, pixels));
    const std::string out = Path("rgb_rle.dcm");
    ASSERT_TRUE(SaveImageAsRLE(in.c_str(), out.c_str()));
    std::string syntax;
    auto ds = Read(out, &syntax);
    ASSERT_NE(ds, nullptr);
    EXPECT_EQ(syntax, kRleTS);
    EXPECT_EQ(Text(ds.get(), 0x0028, 0x0004), "RGB ");
    // (0028,0006) is expected as US 1, low byte first, matching the planar frames.
    EXPECT_EQ(Text(ds.get(), 0x0028, 0x0006), std::string("\x01\x00", 2));
    ImageInfo image(out.c_str(), nullptr);
    std::vector<uint8_t> frame(image.GetFrameDataSize());
    const std::vector<uint8_t> file = Load(out);
    // An RLE frame starts with its segment count, and this byte is its low byte.
    EXPECT_EQ(file[static_cast<size_t>(image.Frames[0].offset)], 3);  // segment count
    ASSERT_TRUE(image.GetData(frame.data(), 1, 0));
    EXPECT_EQ(image.PlanarConfig, 1);
    for (size_t p = 0; p < 6; ++p)
        for (size_t c = 0; c < 3; ++c) EXPECT_EQ(frame[c * 6 + p], pixels[18 + 3 * p + c]);
}

// Sixteen-bit samples give two RLE segments. Each stage (RLE, lossless JPEG and native again)
// reads back the same 96 bytes: 16 pixels × 3 frames × 2 bytes.
TEST_F(ReencodingTest, SixteenBitGreyRoundTripsThroughRleAndLosslessJpeg) {
    ImageSpec s;
    s.bits = 16, s.rows = 4, s.columns = 4, s.frames = 3;
    const std::vector<uint8_t> pixels = Ramp(96, 37);
    const std::string in = Write("grey16.dcm", NativeImage(s, pixels));
    const std::string rle = Path("g.rle.dcm"), jpg = Path("g.jll.dcm"), back = Path("g.back.dcm");
    ASSERT_TRUE(SaveImageAsRLE(in.c_str(), rle.c_str()));
    ImageInfo fromRle(rle.c_str(), nullptr);
    const std::vector<uint8_t> file = Load(rle);
    EXPECT_EQ(file[static_cast<size_t>(fromRle.Frames[0].offset)], 2);
    EXPECT_EQ(AllFrames(fromRle), pixels);
    // HighBit 15: lossless even when lossy is asked for.
    ASSERT_TRUE(SaveImageAsJPG(rle.c_str(), jpg.c_str(), 0));
    std::string syntax;
    ASSERT_NE(Read(jpg, &syntax), nullptr);
    EXPECT_EQ(syntax, kLosslessTS);
    ImageInfo fromJpeg(jpg.c_str(), nullptr);
    EXPECT_EQ(AllFrames(fromJpeg), pixels);
    ASSERT_TRUE(SaveImageAsRAW(jpg.c_str(), back.c_str(), nullptr));
    ImageInfo native(back.c_str(), nullptr);
    EXPECT_EQ(AllFrames(native), pixels);
}

// Lossy JPEG marks the result DERIVED\\SECONDARY and sets Lossy Image Compression (0028,2110) to
// 01. A second lossy pass is refused and leaves no file. Going back to native keeps the derived
// image type, and decoded pixels stay within 8 of the ramp.
TEST_F(ReencodingTest, LossyIsNeverMadeLossyAgainAndRawMarksItDerived) {
    ImageSpec s;
    s.rows = 8, s.columns = 8;
    const std::string in = Write("grey8.dcm", NativeImage(s, Ramp(64, 4)));
    const std::string lossy = Path("lossy.dcm"), again = Path("again.dcm"), raw = Path("raw.dcm");
    ASSERT_TRUE(SaveImageAsJPG(in.c_str(), lossy.c_str(), 0));
    auto ds = Read(lossy);
    ASSERT_NE(ds, nullptr);
    EXPECT_EQ(Trimmed(ds.get(), 0x0008, 0x0008), "DERIVED\\SECONDARY");
    EXPECT_EQ(Trimmed(ds.get(), 0x0028, 0x2110), "01");
    EXPECT_FALSE(SaveImageAsJPG(lossy.c_str(), again.c_str(), 0));
    EXPECT_FALSE(Exists(again));
    ASSERT_TRUE(SaveImageAsRAW(lossy.c_str(), raw.c_str(), kExplicitLE));
    auto native = Read(raw);
    ASSERT_NE(native, nullptr);
    EXPECT_EQ(Trimmed(native.get(), 0x0008, 0x0008), "DERIVED\\SECONDARY");
    ImageInfo image(raw.c_str(), nullptr);
    const std::vector<uint8_t> decoded = AllFrames(image);
    ASSERT_EQ(decoded.size(), 64u);
    const std::vector<uint8_t> original = Ramp(64, 4);
    for (size_t i = 0; i < 64; ++i) EXPECT_NEAR(decoded[i], original[i], 8);
}

// The data set is read before its file is cut to 200 bytes. The test expects the save to fail,
// out.dcm to keep its three old bytes and no out.dcm_1 to be left. With the full file back, the
// save succeeds, out.dcm holds the new image, and again no _1 file remains.
TEST_F(ReencodingTest, ExistingOutputIsReplacedOnlyByACompleteFile) {
    ImageSpec s;
    s.rows = 4, s.columns = 4;
    const std::string in = Write("in.dcm", NativeImage(s, Ramp(16)));
    const std::string out = Write("out.dcm", {'o', 'l', 'd'});
    // The data set's pixel data lie in a file that is gone: nothing can be written.
    auto ds = Read(in);
    ASSERT_NE(ds, nullptr);
    std::vector<uint8_t> bytes = Load(in);
    std::remove(in.c_str());
    Write("in.dcm", std::vector<uint8_t>(bytes.begin(), bytes.begin() + 200));
    EXPECT_FALSE(SaveImageAsRLE(ds.get(), out.c_str()));
    EXPECT_EQ(Load(out), (std::vector<uint8_t>{'o', 'l', 'd'}));
    EXPECT_FALSE(Exists(out + "_1"));
    // A complete new file takes the name.
    Write("in.dcm", bytes);
    ASSERT_TRUE(SaveImageAsRLE(in.c_str(), out.c_str()));
    ImageInfo image(out.c_str(), nullptr);
    EXPECT_EQ(AllFrames(image), Ramp(16));
    EXPECT_FALSE(Exists(out + "_1"));
}

// The expected bytes are the tag (7FE0,0010) in big endian, VR OW, two reserved zero bytes, a
// four-byte length of 4, and then the two samples swapped: 0x1234 and 0x5678 stored as 12 34 56
// 78. Reading back gives the little-endian input bytes again.
TEST_F(ReencodingTest, BigEndianOutputCarriesSixteenBitsAsBigEndianOW) {
    ImageSpec s;
    s.bits = 16, s.rows = 1, s.columns = 2;
    const std::string in = Write("le.dcm", NativeImage(s, {0x34, 0x12, 0x78, 0x56}));
    const std::string out = Path("be.dcm");
    ASSERT_TRUE(SaveImageAsRAW(in.c_str(), out.c_str(), kBigEndianTS));
    const std::vector<uint8_t> file = Load(out);
    const uint8_t header[] = {0x7F, 0xE0, 0x00, 0x10, 'O', 'W', 0, 0, 0, 0, 0, 4, 0x12, 0x34, 0x56, 0x78};
    EXPECT_NE(std::search(file.begin(), file.end(), std::begin(header), std::end(header)), file.end());
    ImageInfo image(out.c_str(), nullptr);
    EXPECT_EQ(AllFrames(image), (std::vector<uint8_t>{0x34, 0x12, 0x78, 0x56}));

    // 8-bit samples go out as OB, bytes in order, and read back the same.
    ImageSpec odd;
    odd.rows = 1, odd.columns = 3, odd.frames = 3;
    const std::string in8 = Write("le8.dcm", NativeImage(odd, Ramp(9, 1), "OB"));
    const std::string out8 = Path("be8.dcm");
    ASSERT_TRUE(SaveImageAsRAW(in8.c_str(), out8.c_str(), kBigEndianTS));
    const std::vector<uint8_t> file8 = Load(out8);
    // Nine OB bytes get one pad byte, for a length of 10, and are written in order starting 0, 1,
    // 2, 3.
    const uint8_t header8[] = {0x7F, 0xE0, 0x00, 0x10, 'O', 'B', 0, 0, 0, 0, 0, 10, 0, 1, 2, 3};
    EXPECT_NE(std::search(file8.begin(), file8.end(), std::begin(header8), std::end(header8)), file8.end());
    ImageInfo image8(out8.c_str(), nullptr);
    EXPECT_EQ(AllFrames(image8), Ramp(9, 1));
}

// EncryptImage(true) makes a masked copy of a plain image. The RLE output of that copy is masked
// too, keeps the SOP Instance UID the fixture wrote, and decodes to the original ramp.
TEST_F(ReencodingTest, MaskedInputGivesMaskedOutputWithReadableFrames) {
    ImageSpec s;
    s.rows = 4, s.columns = 4;
    const std::string plain = Write("plain.dcm", NativeImage(s, Ramp(16, 5)));
    auto ds = Read(plain);
    ASSERT_NE(ds, nullptr);
    TDicomData writer;
    writer.EncryptImage(true);
    const std::string masked = Path("masked.dcm");
    ASSERT_TRUE(writer.SaveData(masked.c_str(), ds.get(), kExplicitLE, nullptr));
    const std::string out = Path("masked_rle.dcm");
    ASSERT_TRUE(SaveImageAsRLE(masked.c_str(), out.c_str()));
    TDicomData reader;
    std::unique_ptr<DICOMObject> back(reader.ReadData(out.c_str(), nullptr));
    ASSERT_NE(back, nullptr);
    EXPECT_TRUE(reader.Encrypted());
    EXPECT_EQ(Trimmed(back.get(), 0x0008, 0x0018), "1.2.3.4.5.6");
    ImageInfo image(out.c_str(), nullptr);
    EXPECT_EQ(AllFrames(image), Ramp(16, 5));
}

}  // namespace
