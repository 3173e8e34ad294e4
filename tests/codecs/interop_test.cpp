// Our codecs against DCMTK: frames of real files written by other toolkits,
// streams DCMTK makes on demand, and our streams decoded by dcmdjpeg.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "dicom_frames.h"
#include "medwire/medwire.h"
#include "test_images.h"

using namespace codec_test;

namespace {

const std::string kTestFiles = "/usr/lib/python3/dist-packages/pydicom/data/test_files/";

// DCMTK's decoding of a JPEG file, as native pixel data.
std::string DcmtkDecoded(const TempFolder& temp, const std::string& file) {
    // The output name is fixed inside the temporary folder, so each call overwrites the previous
    // decoding; LosslessEveryPredictor relies on this when it reuses one folder for three sources.
    const auto out = temp.path() / "dcmtk_native.dcm";
    // The command goes through a shell with both paths in single quotes. A nonzero exit status
    // gives an empty string, which every caller rejects with ASSERT_FALSE(empty()).
    if (codec_test::Run("dcmdjpeg +te '" + file + "' '" + out.string() + "'") != 0) return {};
    return NativePixelData(ReadFile(out));
}

// Reads samples little-endian, one byte each or two bytes low byte first, so bytes 0x34 0x12 give
// 0x1234. A trailing byte too short for a whole sample is dropped by the loop bound.
std::vector<uint16_t> Samples(const std::string& bytes, int bytesPerSample) {
    std::vector<uint16_t> out;
    for (size_t i = 0; i + bytesPerSample <= bytes.size(); i += bytesPerSample)
        out.push_back(bytesPerSample == 1 ? static_cast<uint8_t>(bytes[i])
                                          : static_cast<uint16_t>(static_cast<uint8_t>(bytes[i]) |
                                                                  (static_cast<uint8_t>(bytes[i + 1]) << 8)));
    return out;
}

// Native pixel data is padded to an even length.
std::vector<uint16_t> Unpadded(std::vector<uint16_t> samples, size_t count) {
    // Exactly one surplus sample is removed, which is what an odd count of byte samples padded to
    // even length leaves: 75 × 61 grey bytes are 4575 samples, stored as 4576. Any other mismatch
    // is left for the caller's size or equality check to catch.
    if (samples.size() == count + 1) samples.pop_back();
    return samples;
}

// Decodes a frame with our wrappers into samples (bytes below 9 bits, words above).
std::vector<uint16_t> OurDecoding(const std::string& jpeg, jpeg_info& info) {
    // false: the first two arguments are the stream in memory, not a file name and offset. On any
    // failure the result is empty, and info may then be only partly filled.
    if (!GetJpgInfo(jpeg.data(), static_cast<uint32_t>(jpeg.size()), &info, false)) return {};
    // Casting width to size_t first makes the whole product size_t, so large frames do not
    // overflow int.
    const size_t samples = static_cast<size_t>(info.width) * info.height * info.components;
    const int bytes = info.bits <= 8 ? 1 : 2;
    std::string out(samples * bytes, '\0');
    // Any precision above 8, including 16-bit lossless streams, asks for the word decoder with 12.
    // The buffer size is passed so the wrapper can refuse a buffer too small.
    if (!DecompressJpgBuf(jpeg.data(), static_cast<uint32_t>(jpeg.size()), out.data(), info.bits <= 8 ? 8 : 12, 0,
                          false, static_cast<uint32_t>(out.size())))
        return {};
    return Samples(out, bytes);
}

// One pydicom file and what the header of its frame must report to our decoder.
struct RealFile {
    const char* file;
    int marker;  // process of the frame
    int bits;
    int components;
    // When false, the frame is only required to be within 40 dB PSNR of DCMTK's decoding.
    bool exact;  // lossless: equal to DCMTK's decoding
};

class RealFiles : public ::testing::TestWithParam<RealFile> {};

TEST_P(RealFiles, DecodeLikeDcmtk) {
    const RealFile& c = GetParam();
    TempFolder temp;
    const std::string path = kTestFiles + c.file;
    // An empty result means no JPEG frame was found in the file.
    const std::string jpeg = EncapsulatedFrame(ReadFile(path));
    ASSERT_FALSE(jpeg.empty()) << path;
    jpeg_info info{};
    const auto ours = OurDecoding(jpeg, info);
    ASSERT_FALSE(ours.empty());
    EXPECT_EQ(info.marker, c.marker);
    EXPECT_EQ(info.bits, c.bits);
    EXPECT_EQ(info.components, c.components);
    // DCMTK decodes the same file on its own, giving the reference.
    const std::string reference = DcmtkDecoded(temp, path);
    ASSERT_FALSE(reference.empty()) << "dcmdjpeg failed on " << path;
    // DCMTK stores 12-bit data in 16-bit words.
    const auto theirs = Unpadded(Samples(reference, c.bits <= 8 ? 1 : 2), ours.size());
    // Sizes must agree before the element-wise or PSNR comparison means anything.
    ASSERT_EQ(theirs.size(), ours.size());
    // The PSNR peak is the largest value for the stated precision, 4095 for 12 bits.
    if (c.exact) EXPECT_EQ(ours, theirs);
    else EXPECT_GT(Psnr(theirs, ours, (1 << c.bits) - 1), 40.0);
}

INSTANTIATE_TEST_SUITE_P(
    Pydicom, RealFiles,
    ::testing::Values(RealFile{"JPGExtended.dcm", 0xC1, 12, 1, false}, RealFile{"JPEG-lossy.dcm", 0xC1, 12, 1, false},
                      RealFile{"SC_rgb_jpeg_gdcm.dcm", 0xC3, 8, 3, true},
                      RealFile{"SC_rgb_jpeg_dcmtk.dcm", 0xC0, 8, 3, false},
                      RealFile{"SC_rgb_dcmtk_+eb+cy+s2.dcm", 0xC0, 8, 3, false},
                      RealFile{"SC_rgb_dcmtk_+eb+cy+np.dcm", 0xC0, 8, 3, false},
                      RealFile{"SC_jpeg_no_color_transform_2.dcm", 0xC0, 8, 3, false},
                      RealFile{"SC_rgb_jpeg_app14_dcmd.dcm", 0xC0, 8, 3, false},
                      RealFile{"SC_rgb_small_odd_jpeg.dcm", 0xC0, 8, 3, false}),
    [](const auto& info) {
        std::string name;
        // Test names keep the characters before the first '.', with each non-alphanumeric
        // character turned into '_', because test names may hold only letters, digits and
        // underscores; "SC_rgb_dcmtk_+eb+cy+s2.dcm" becomes "SC_rgb_dcmtk__eb_cy_s2". Each file
        // name must contain a dot.
        for (const char* p = info.param.file; *p != '.'; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        return name;
    });

// DCMTK's lossless encoder with every selection value, on 16-bit and 8-bit images.
TEST(DcmtkStreams, LosslessEveryPredictor) {
    TempFolder temp;
    for (const char* source : {"MR_small.dcm", "SC_rgb_small_odd.dcm", "CT_small.dcm"}) {
        const std::string path = kTestFiles + source;
        const std::string native = DcmtkDecoded(temp, path);  // dcmdjpeg passes native files through
        ASSERT_FALSE(native.empty()) << path;
        // Selection values 1 to 7 are all the predictors the lossless process defines.
        for (int predictor = 1; predictor <= 7; ++predictor) {
            SCOPED_TRACE(std::string(source) + " predictor " + std::to_string(predictor));
            // One output path for every iteration; each dcmcjpeg run overwrites it.
            const auto out = temp.path() / "lossless.dcm";
            ASSERT_EQ(codec_test::Run("dcmcjpeg +el +sv " + std::to_string(predictor) + " '" + path + "' '" + out.string() + "'"),
                      0);
            const std::string jpeg = EncapsulatedFrame(ReadFile(out));
            jpeg_info info{};
            const auto ours = OurDecoding(jpeg, info);
            // The predictor our header parser reads must be the one DCMTK was told to use.
            EXPECT_EQ(info.predictor, predictor);
            EXPECT_EQ(info.marker, 0xC3);
            // Lossless means our decoding must equal the uncompressed source exactly.
            EXPECT_EQ(ours, Unpadded(Samples(native, info.bits <= 8 ? 1 : 2), ours.size()));
        }
    }
}

// One stream our encoder writes, wrapped in DICOM for dcmdjpeg to decode.
struct OurStream {
    const char* name;
    const char* transferSyntax;
    int components;
    int maxValue;
    int flags;
    double minPsnr;  // 0: must be exact
};

class OurStreamsInDcmtk : public ::testing::TestWithParam<OurStream> {};

TEST_P(OurStreamsInDcmtk, Decode) {
    const OurStream& c = GetParam();
    TempFolder temp;
    // Dimensions that are not multiples of the 8 or 16 pixel block sizes.
    const int columns = 75, rows = 61;
    const auto picture = MakePicture(columns, rows, c.components, c.maxValue);
    // Pictures whose values fit a byte are encoded from byte samples; all others from 16-bit words
    // with bits 12, even at 65535 (Lossless16).
    const bool bytes = c.maxValue <= 255;
    const auto jpegFile = temp.path() / "frame.jpg";
    const auto pixels8 = ToBytes(picture);
    ASSERT_TRUE(CompressJpg(jpegFile.c_str(), bytes ? static_cast<const void*>(pixels8.data()) : picture.data(),
                            columns, rows, c.components, bytes ? 8 : 12, 90, c.flags));
    ImageDescription image;
    image.rows = rows;
    image.columns = columns;
    image.samples = c.components;
    image.bitsAllocated = bytes ? 8 : 16;
    // The maximum value fixes the stored bits: 255 gives 8, 4095 gives 12, anything else 16.
    image.bitsStored = c.maxValue == 255 ? 8 : c.maxValue == 4095 ? 12 : 16;
    // Lossless colour frames are declared RGB and lossy ones YBR_FULL, so dcmdjpeg reads the
    // decoded lossy colour samples as YBR_FULL.
    image.photometric = c.components == 1 ? "MONOCHROME2" : (c.flags & kJpgLossless) ? "RGB" : "YBR_FULL";
    const auto dicom = temp.path() / "wrapped.dcm";
    // The transfer syntax UID tells dcmdjpeg which JPEG process the frame uses.
    WriteFile(dicom, WrapJpegFrame(c.transferSyntax, image, ReadFile(jpegFile)));
    const std::string native = DcmtkDecoded(temp, dicom.string());
    ASSERT_FALSE(native.empty()) << "dcmdjpeg refused our stream";
    const auto theirs = Unpadded(Samples(native, bytes ? 1 : 2), picture.size());
    // A minPsnr of 0 marks the lossless cases, which must come back sample for sample.
    if (c.minPsnr == 0) EXPECT_EQ(theirs, picture);
    else EXPECT_GT(Psnr(picture, theirs, c.maxValue), c.minPsnr);
}

INSTANTIATE_TEST_SUITE_P(
    Processes, OurStreamsInDcmtk,
    ::testing::Values(OurStream{"Baseline", "1.2.840.10008.1.2.4.50", 1, 255, 0, 38},
                      OurStream{"BaselineRgb", "1.2.840.10008.1.2.4.50", 3, 255, 0, 34},
                      OurStream{"Extended12", "1.2.840.10008.1.2.4.51", 1, 4095, 0, 38},
                      OurStream{"Lossless8", "1.2.840.10008.1.2.4.70", 1, 255, kJpgLossless, 0},
                      OurStream{"LosslessRgb", "1.2.840.10008.1.2.4.70", 3, 255, kJpgLossless, 0},
                      OurStream{"Lossless12", "1.2.840.10008.1.2.4.70", 1, 4095, kJpgLossless, 0},
                      OurStream{"Lossless16", "1.2.840.10008.1.2.4.70", 1, 65535, kJpgLossless, 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
