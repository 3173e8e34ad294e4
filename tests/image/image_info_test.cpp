// The image object: attributes, their corrections, the frame table, the
// sources it is built from.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>

#include "image_fixture.h"
#include "medwire/dicomdata.h"
#include "medwire/front.h"
#include "medwire/image.h"
#include "medwire/jpeg.h"

namespace {

// Each LoadImage call writes its spec to a new numbered file. Images loaded earlier in a test keep
// their own files while later ones are built.
class ImageInfoTest : public ScratchDir {
protected:
    std::unique_ptr<ImageInfo> LoadImage(const ImageSpec& s, const std::vector<uint8_t>& pixels) {
        const std::string path = Write("image" + std::to_string(++count_) + ".dcm", NativeImage(s, pixels));
        return std::make_unique<ImageInfo>(path.c_str(), nullptr);
    }
    int count_ = 0;
};

// edit changes the default spec before the file is written; check inspects the image loaded from
// it.
struct AttributeCase {
    const char* what;
    std::function<void(ImageSpec&)> edit;
    std::function<void(const ImageInfo&)> check;
};

TEST_F(ImageInfoTest, AttributesAreReadAndCorrected) {
    // Values the image object corrects: 12 allocated bits read as 8 and 7 stored bits as 8. Signed
    // is kept only for 16 bits. A start trim of 1 shifts both trims down by one, 0 leaves them,
    // and a stop trim past ten frames becomes 9. Frame time vectors in seconds or milliseconds
    // both give 80 ms over three entries, 26.67. A window width of 1 becomes 5, and the instance
    // UID shown swaps the aspect ratio.
    const AttributeCase cases[] = {
        {"Bits Allocated 12 reads as 8, Bits Stored 7 as Bits Allocated",
         [](ImageSpec& s) { s.bits = 12, s.stored = 7, s.high = 6; },
         [](const ImageInfo& i) { EXPECT_EQ(i.BitsAllocated, 8); EXPECT_EQ(i.BitsStored, 8); }},
        {"Pixel Representation 1 with 8 bits is ignored", [](ImageSpec& s) { s.signedPixels = 1; },
         [](const ImageInfo& i) { EXPECT_EQ(i.PixelRepresentation, 0); }},
        {"signed 16-bit", [](ImageSpec& s) { s.bits = 16, s.stored = 12, s.signedPixels = 1; },
         [](const ImageInfo& i) { EXPECT_EQ(i.PixelRepresentation, 1); EXPECT_EQ(i.HighBit, 11); }},
        {"trims 0 and 5", [](ImageSpec& s) { s.frames = 10, s.extra = {{0x00082142, "0"}, {0x00082143, "5"}}; },
         [](const ImageInfo& i) { EXPECT_EQ(i.StartTrim, 0); EXPECT_EQ(i.StopTrim, 5); }},
        {"trims 1 and 5", [](ImageSpec& s) { s.frames = 10, s.extra = {{0x00082142, "1"}, {0x00082143, "5"}}; },
         [](const ImageInfo& i) { EXPECT_EQ(i.StartTrim, 0); EXPECT_EQ(i.StopTrim, 4); }},
        {"stop trim 50", [](ImageSpec& s) { s.frames = 10, s.extra = {{0x00082142, "1"}, {0x00082143, "50"}}; },
         [](const ImageInfo& i) { EXPECT_EQ(i.StopTrim, 9); }},
        {"frame time vector in seconds", [](ImageSpec& s) { s.extra = {{0x00181065, "0\\0.04\\0.04"}}; },
         [](const ImageInfo& i) { EXPECT_NEAR(i.FrameTime, 26.67, 0.01); }},
        {"frame time vector in milliseconds", [](ImageSpec& s) { s.extra = {{0x00181065, "0\\40\\40"}}; },
         [](const ImageInfo& i) { EXPECT_NEAR(i.FrameTime, 26.67, 0.01); }},
        {"aspect ratio", [](ImageSpec& s) { s.extra = {{0x00280034, "2\\1"}}; },
         [](const ImageInfo& i) { EXPECT_EQ(i.AspectX, 2); EXPECT_EQ(i.AspectY, 1); }},
        {"aspect ratio of the swapped maker",
         [](ImageSpec& s) { s.extra = {{0x00280034, "2\\1"}}, s.sopInstance = "1.2.392.200039.101.1.7"; },
         [](const ImageInfo& i) { EXPECT_EQ(i.AspectX, 1); EXPECT_EQ(i.AspectY, 2); }},
        {"window width 1 becomes 5", [](ImageSpec& s) { s.extra = {{0x00281050, "40"}, {0x00281051, "1"}}; },
         [](const ImageInfo& i) { EXPECT_EQ(i.WindowWidth, 5); EXPECT_EQ(i.WindowCenter, 40); }},
        {"pixel spacing gives a region in centimetres", [](ImageSpec& s) { s.extra = {{0x00280030, "0.5\\0.25"}}; },
         [](const ImageInfo& i) {
             // Pixel spacing 0.5\0.25 in millimetres gives one region in centimetres. 0.25 becomes
             // deltaX 0.025 and 0.5 becomes deltaY 0.05, so the second value is the horizontal
             // one.
             ASSERT_EQ(i.Regions.Count(), 1);
             EXPECT_DOUBLE_EQ(i.Regions[0]->deltaX, 0.025);
             EXPECT_DOUBLE_EQ(i.Regions[0]->deltaY, 0.05);
         }},
    };
    for (const AttributeCase& c : cases) {
        SCOPED_TRACE(c.what);
        ImageSpec s;
        c.edit(s);
        // Enough pixel bytes for every frame, at two per sample above 8 bits. For example, ten 2 x
        // 2 frames of 8 bits take 40.
        const size_t bytes = static_cast<size_t>(s.rows) * s.columns * (s.bits > 8 ? 2 : 1) * s.frames;
        auto image = LoadImage(s, Ramp(bytes));
        // Guards each check against a file that did not load as DICOM.
        ASSERT_EQ(image->SourceKind, kSourceDicom);
        c.check(*image);
    }
}

// LevelRelation gives 3 for the same instance, 2 for the same series, 1 for the same study and 0
// for another study of the same patient. It gives -1 for another patient or a null image.
TEST_F(ImageInfoTest, PropertiesAndHowTwoImagesRelate) {
    // Every image gets the same patient name. The study UID is written only when given, so an
    // empty study leaves the element out.
    auto spec = [](const char* patientId, const char* study, const char* series, const char* instance) {
        ImageSpec s;
        s.sopInstance = instance;
        s.extra = {{0x00100010, "  Doe^Jane "}, {0x00100020, patientId}, {0x0020000E, series}};
        if (study[0] != '\0') s.extra.push_back({0x0020000D, study});
        return s;
    };
    auto base = LoadImage(spec("P1", "1.1", "1.1.1", "1.1.1.1"), Ramp(4));
    EXPECT_EQ(base->GetPropA("(0010,0010)"), "Doe^Jane") << "patient values lose their blanks";
    EXPECT_EQ(base->GetPropA("(0010,0020)"), "P1");
    EXPECT_EQ(base->GetPropA("(0008,0016)"), "1.2.840.10008.5.1.4.1.1.7");
    EXPECT_EQ(base->GetPropA("(0008,0005)"), "") << "a name never set reads as empty";
    const struct {
        const char* what;
        ImageSpec other;
        int relation;
    } cases[] = {
        {"the same file", spec("P1", "1.1", "1.1.1", "1.1.1.1"), 3},
        {"another instance of the series", spec("P1", "1.1", "1.1.1", "1.1.1.2"), 2},
        {"another series of the study", spec("P1", "1.1", "1.1.2", "1.1.2.1"), 1},
        {"another study", spec("P1", "1.2", "1.2.1", "1.2.1.1"), 0},
        {"another patient ID, the same study", spec("P2", "1.1", "1.1.1", "1.1.1.1"), -1},
    };
    for (const auto& c : cases) {
        auto other = LoadImage(c.other, Ramp(4));
        EXPECT_EQ(base->LevelRelation(other.get()), c.relation) << c.what;
    }
    EXPECT_EQ(base->LevelRelation(nullptr), -1);
    // Without a study UID, an image of the same patient compares at 0 even though its series and
    // instance UIDs match.
    auto noStudy = LoadImage(spec("P1", "", "1.1.1", "1.1.1.1"), Ramp(4));
    EXPECT_EQ(noStudy->LevelRelation(base.get()), 0) << "an image without a study UID";
    // Changing the name in memory makes the patient differ, which drops the relation to -1.
    base->SetPropA("(0010,0010)", "Doe^John");
    EXPECT_EQ(base->LevelRelation(noStudy.get()), -1) << "patient names are compared too";

    base->SetPropA("Note", "first");
    base->SetPropA("NOTE", "second");
    EXPECT_EQ(base->GetPropA("note"), "second") << "names are compared without case";
    base->SetPropA("Note", "");
    EXPECT_EQ(base->GetPropA("Note"), "") << "an empty value removes the property";
}

// SetType reads the photometric text together with SamplesPerPixel, ignoring surrounding blanks.
// YBR_FULL with one sample counts as MONOCHROME2 and with three as YBR_FULL_422. An unknown text
// with three samples falls into the same kind as YBR_ICT.
TEST(ImageInfoSetType, PhotometricTexts) {
    const struct {
        const char* text;
        uint16_t samples;
        uint8_t kind;
    } cases[] = {{"MONOCHROME1", 1, 1},      {"  MONOCHROME2 ", 1, 2}, {"PALETTE COLOR", 1, 3}, {"YBR_FULL", 1, 2},
                 {"RGB", 3, 5},              {"HSV", 3, 6},            {"ARGB", 4, 7},          {"CMYK", 4, 8},
                 {"YBR_FULL_422", 3, 9},     {"YBR_FULL", 3, 9},       {"YBR_PARTIAL_420", 3, 11},
                 {"YBR_ICT", 3, 12},         {"XYZ", 3, 12}};
    // An image built from no path serves only as a holder for SetType; the cast selects the path
    // constructor.
    ImageInfo image(static_cast<const char*>(nullptr), nullptr);
    for (const auto& c : cases) {
        image.SamplesPerPixel = c.samples;
        image.SetType(c.text);
        EXPECT_EQ(image.PhotoKind, c.kind) << c.text;
    }
}

// Three native 2 x 2 frames of 8-bit samples. Each frame is 4 bytes, and the frame table steps its
// offsets by that size.
TEST_F(ImageInfoTest, NativeFramesLieOneAfterAnother) {
    ImageSpec s;
    s.frames = 3;
    auto image = LoadImage(s, Ramp(12));
    ASSERT_NE(image->Frames, nullptr);
    ASSERT_EQ(image->FrameCount, 3);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(image->Frames[i].size, 4u);
    EXPECT_EQ(image->Frames[1].offset, image->Frames[0].offset + 4);
    EXPECT_EQ(image->Frames[2].offset, image->Frames[0].offset + 8);
    EXPECT_EQ(AllFrames(*image), Ramp(12));
}

// Frame sizes come from the item lengths whether or not a basic offset table is written. Frame 1
// spans two fragments, so its size includes the 8-byte item header between them. Frame 0's offset
// points past its item header at the data itself.
TEST_F(ImageInfoTest, EncapsulatedFramesWithAndWithoutOffsetTable) {
    ImageSpec s;
    s.frames = 2;
    const std::vector<std::vector<std::vector<uint8_t>>> frames = {{Ramp(10)}, {Ramp(6), Ramp(4)}};
    for (bool table : {true, false}) {
        SCOPED_TRACE(table ? "offset table" : "no offset table");
        const std::string path = Write("enc.dcm", EncapsulatedImage(s, kRleTS, frames, table));
        ImageInfo image(path.c_str(), nullptr);
        ASSERT_EQ(image.FrameCount, 2);
        // CompressKind 1 is what the RLE transfer syntax yields here.
        EXPECT_EQ(image.CompressKind, 1);
        EXPECT_EQ(image.Frames[0].size, 10u);
        EXPECT_EQ(image.Frames[1].size, 6u + 8 + 4);  // two fragments with the second item header
        const std::vector<uint8_t> bytes = Load(path);
        EXPECT_EQ(std::memcmp(bytes.data() + image.Frames[0].offset, Ramp(10).data(), 10), 0);
    }
}

// An image can be built from a stream holding the whole file or from an already parsed data set
// with no file behind it. Both must give the same frames.
TEST_F(ImageInfoTest, StreamAndMemoryDataSetSources) {
    ImageSpec s;
    s.frames = 2;
    const std::vector<uint8_t> file = NativeImage(s, Ramp(8, 3));
    auto* stream = new MemStream;
    stream->Write(const_cast<uint8_t*>(file.data()), static_cast<unsigned>(file.size()));
    ImageInfo fromStream(stream);
    EXPECT_EQ(fromStream.SourceKind, kSourceDicom);
    EXPECT_FALSE(fromStream.IsModified());
    EXPECT_EQ(AllFrames(fromStream), Ramp(8, 3));

    MemStream copy;
    copy.Write(const_cast<uint8_t*>(file.data()), static_cast<unsigned>(file.size()));
    // Rewinds so ReadData starts at the first byte of the copy.
    copy.Seek(0, kSeekBegin);
    TDicomData codec;
    std::unique_ptr<DICOMObject> ds(codec.ReadData(&copy, nullptr));
    ASSERT_NE(ds, nullptr);
    ImageInfo fromMemory(ds.get(), nullptr);  // no file behind the data set
    EXPECT_EQ(AllFrames(fromMemory), Ramp(8, 3));
}

// Rewriting the file marks the image modified, and the next GetData reads the new pixels. Deleting
// the file makes IsFileExists false.
TEST_F(ImageInfoTest, FileChangesAreNoticed) {
    ImageSpec s;
    const std::string path = Write("watch.dcm", NativeImage(s, Ramp(4)));
    ImageInfo image(path.c_str(), nullptr);
    EXPECT_FALSE(image.IsModified());
    EXPECT_TRUE(image.IsFileExists());
    // Ramp(4, 2) gives 0, 2, 4, 6 in place of 0, 1, 2, 3.
    Write("watch.dcm", NativeImage(s, Ramp(4, 2)));
    std::vector<uint8_t> f = Load(path);
    f.push_back(0), f.push_back(0);  // a size change, whatever the clock's resolution
    Write("watch.dcm", f);
    EXPECT_TRUE(image.IsModified());
    EXPECT_EQ(AllFrames(image), Ramp(4, 2));  // reloaded before the read
    std::remove(path.c_str());
    EXPECT_FALSE(image.IsFileExists());
}

// Writes a 14-byte file header ("BM", file size, reserved, pixel offset) and a 40-byte info
// header. The info header holds width, a positive height so rows run bottom up, one plane, bit
// count, no compression, image size, zero resolutions and the palette entry count at four bytes
// each. The colour table and rows follow.
std::vector<uint8_t> Bmp(int width, int height, int bits, const std::vector<uint8_t>& rowsBottomUp,
                         const std::vector<uint8_t>& table) {
    Enc b;
    const uint32_t offset = 14 + 40 + static_cast<uint32_t>(table.size());
    b.raw("BM").u32(offset + static_cast<uint32_t>(rowsBottomUp.size())).u32(0).u32(offset);
    b.u32(40).u32(static_cast<uint32_t>(width)).u32(static_cast<uint32_t>(height)).u16(1).u16(static_cast<uint16_t>(bits));
    b.u32(0).u32(static_cast<uint32_t>(rowsBottomUp.size())).u32(0).u32(0).u32(static_cast<uint32_t>(table.size() / 4)).u32(0);
    return b.raw(table).raw(rowsBottomUp).b;
}

// Rows are flipped to top first and each BGR triple is reversed. The stored top row 9, 8, 7, 12,
// 11, 10 becomes 7, 8, 9, 10, 11, 12. A picture has only frame 0.
TEST_F(ImageInfoTest, BmpPictureIsOneFrameTopRowFirstRedFirst) {
    // 2 x 2, 24 bits: rows of 6 bytes padded to 8, bottom row first, BGR.
    const std::vector<uint8_t> rows = {3, 2, 1, 6, 5, 4, 0, 0,  // bottom row
                                       9, 8, 7, 12, 11, 10, 0, 0};
    const std::string path = Write("p.bmp", Bmp(2, 2, 24, rows, {}));
    ImageInfo image(path.c_str(), nullptr);
    ASSERT_EQ(image.SourceKind, kSourcePicture);
    EXPECT_EQ(image.PictureType, kPictureBMP);
    EXPECT_EQ(image.PhotoKind, kPhotoRGB);
    EXPECT_EQ(image.SamplesPerPixel, 3);
    std::vector<uint8_t> frame(image.GetFrameDataSize());
    ASSERT_EQ(frame.size(), 12u);
    ASSERT_TRUE(image.GetData(frame.data(), 0, 0));
    EXPECT_EQ(frame, (std::vector<uint8_t>{7, 8, 9, 10, 11, 12, 1, 2, 3, 4, 5, 6}));
    EXPECT_FALSE(image.GetData(frame.data(), 1, 0));

    // Two palette entries of four bytes each, in blue, green, red, reserved order, so entry 1 has
    // red 0x30. The single row holds indices 1 and 0, padded to four bytes.
    std::vector<uint8_t> table(8);
    table[4] = 0x10, table[5] = 0x20, table[6] = 0x30;
    const std::string grey = Write("g.bmp", Bmp(2, 1, 8, {1, 0, 0, 0}, table));
    ImageInfo indexed(grey.c_str(), nullptr);
    ASSERT_EQ(indexed.SourceKind, kSourcePicture);
    EXPECT_EQ(indexed.PhotoKind, kPhotoPalette);
    ASSERT_NE(indexed.Palette, nullptr);
    EXPECT_EQ(indexed.Palette[1].rgbRed, 0x30);
}

// A horizontal ramp in steps of 10, saved at quality 100, comes back as one 8-bit grey frame
// within 3 of each original value.
TEST_F(ImageInfoTest, JpegPictureIsOneGreyFrame) {
    const int columns = 24, rows = 16;
    std::vector<uint8_t> grey(static_cast<size_t>(columns) * rows);
    for (size_t i = 0; i < grey.size(); ++i) grey[i] = static_cast<uint8_t>((i % columns) * 10);
    const std::string path = Path("p.jpg");
    ASSERT_TRUE(CompressJpg(path.c_str(), grey.data(), columns, rows, 1, 8, 100, 0));
    ImageInfo image(path.c_str(), nullptr);
    ASSERT_EQ(image.SourceKind, kSourcePicture);
    EXPECT_EQ(image.PictureType, kPictureJPEG);
    EXPECT_EQ(image.Columns, columns);
    EXPECT_EQ(image.Rows, rows);
    EXPECT_EQ(image.FrameCount, 1);
    std::vector<uint8_t> frame(image.GetFrameDataSize());
    ASSERT_EQ(frame.size(), grey.size());
    ASSERT_TRUE(image.GetData(frame.data(), 0, 0));
    for (size_t i = 0; i < grey.size(); ++i) EXPECT_NEAR(frame[i], grey[i], 3) << "pixel " << i;
}

// The private creator at (0029,0010) reserves elements 10xx. The OB element's bytes go to a
// temporary file named in WaveFile, and the two US values set Brightness and Contrast. The file is
// deleted when the image is destroyed.
TEST_F(ImageInfoTest, PrivateSoundClipGoesToAFileThatLeavesWithTheImage) {
    const std::string clip = "RIFF....WAVEfmt sound";
    Enc priv;
    priv.ex(0x0029, 0x0010, "LO", std::string("Quorilex Tag") + '\0').ex(0x0029, 0x1000, "OB", Even(clip));
    priv.ex(0x0029, 0x1001, "US", US(12)).ex(0x0029, 0x1002, "US", US(34));
    const std::string path = Write("clip.dcm", NativeImage(ImageSpec{}, Ramp(4), "OW", priv.b));
    std::string wave;
    {
        ImageInfo image(path.c_str(), nullptr);
        ASSERT_FALSE(image.WaveFile.empty());
        wave = image.WaveFile;
        EXPECT_EQ(image.Brightness, 12);
        EXPECT_EQ(image.Contrast, 34);
        std::FILE* f = std::fopen(wave.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        char got[64] = {};
        const size_t n = std::fread(got, 1, sizeof got, f);
        std::fclose(f);
        // The element value was padded to even length, so the file holds Even(clip).
        EXPECT_EQ(std::string(got, n), Even(clip));
    }
    EXPECT_NE(::access(wave.c_str(), F_OK), 0) << "the sound file is removed with the image";
}

// A BMP whose pixel rows are 4 bytes shorter than its header states does not load: it has no
// source and zero columns.
TEST_F(ImageInfoTest, BmpWhoseSizesLieIsNoImage) {
    std::vector<uint8_t> bytes = Bmp(2, 2, 24, std::vector<uint8_t>(16), {});
    bytes.erase(bytes.end() - 4, bytes.end());  // rows cut short
    const std::string path = Write("short.bmp", bytes);
    ImageInfo image(path.c_str(), nullptr);
    EXPECT_EQ(image.SourceKind, kSourceNone);
    EXPECT_EQ(image.Columns, 0);
}

// A 56-byte header starting with "SCA", with 16-bit low-byte-first fields at fixed offsets,
// followed by six 8-bit pixels. It loads as MONOCHROME1 and decodes to exactly those six bytes.
TEST_F(ImageInfoTest, ScaFileGreyAndPalette) {
    std::vector<uint8_t> head(56);
    // Copies the terminating NUL as well, so bytes 0 to 3 hold the magic.
    std::memcpy(head.data(), "SCA", 4);
    auto put = [&](size_t at, uint16_t v) { head[at] = static_cast<uint8_t>(v), head[at + 1] = static_cast<uint8_t>(v >> 8); };
    put(12, 3), put(16, 2), put(20, 1), put(22, 8), put(42, 1), put(52, 1);
    std::vector<uint8_t> file = head;
    const std::vector<uint8_t> pixels = Ramp(6, 5);
    file.insert(file.end(), pixels.begin(), pixels.end());
    const std::string path = Write("grey.sca", file);
    ImageInfo image(path.c_str(), nullptr);
    ASSERT_EQ(image.SourceKind, kSourceSca);
    EXPECT_EQ(image.PhotoKind, kPhotoMonochrome1);
    EXPECT_EQ(AllFrames(image), pixels);

    // Only the header is written this time, with that field changed. The file is abandoned,
    // leaving zero columns and a failing GetData.
    put(42, 9);  // unknown image type: abandoned
    const std::string bad = Write("bad.sca", head);
    ImageInfo none(bad.c_str(), nullptr);
    EXPECT_EQ(none.Columns, 0);
    std::vector<uint8_t> frame(16);
    EXPECT_FALSE(none.GetData(frame.data(), 0, 0));
}

}  // namespace

namespace {

// A file named tmp, five hex digits and .tmp in GetStartPath() is deleted when its image is
// destroyed. A file of the same name in another folder stays.
TEST_F(ImageInfoTest, OwnTemporaryCopiesGoWithTheImage) {
    ImageSpec s;
    char name[16];
    // The process ID is cut to 20 bits so it fits five hex digits; the 13-character name fits the
    // 16-byte buffer.
    std::snprintf(name, sizeof name, "tmp%05X.tmp", static_cast<unsigned>(::getpid()) & 0xFFFFF);
    const std::vector<uint8_t> bytes = NativeImage(s, Ramp(4));
    const std::string copy = std::string(GetStartPath()) + "/" + name;
    const std::string elsewhere = Write(name, bytes);  // same name, another folder: kept
    {
        // Writes the same bytes straight into the start folder.
        std::ofstream(copy, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                    static_cast<std::streamsize>(bytes.size()));
        ImageInfo temporary(copy.c_str(), nullptr);
        ImageInfo kept(elsewhere.c_str(), nullptr);
        EXPECT_EQ(temporary.SourceKind, kSourceDicom);
    }
    // Checked after both images have left the scope.
    EXPECT_FALSE(Exists(copy));
    EXPECT_TRUE(Exists(elsewhere));
}

}  // namespace
