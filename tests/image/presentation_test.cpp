// Curves of group 5000, the window presets file read while an image loads,
// and presentation states applied to an image and taken back.
#include <gtest/gtest.h>

#include <cfloat>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "data/library_settings.h"
#include "image_fixture.h"
#include "medwire/dib.h"
#include "medwire/front.h"
#include "medwire/image.h"

namespace {

// Copies the in-memory bytes of the values one after another, so n values of type T give n ×
// sizeof(T) bytes; for example, Bytes<int16_t>({-5, 10, 3}) gives six bytes.
template <typename T>
std::vector<uint8_t> Bytes(const std::vector<T>& values) {
    std::vector<uint8_t> out(values.size() * sizeof(T));
    std::memcpy(out.data(), values.data(), out.size());  // little endian, as the data set holds them
    return out;
}

// Splits a 16-bit value low byte first, so 0x0102 gives {0x02, 0x01}, the order in which the data
// set stores US values.
std::vector<uint8_t> U16(uint16_t v) { return {uint8_t(v), uint8_t(v >> 8)}; }

// ---- Curves ----

TEST(Curves, DataAreConvertedByTheirRepresentationAndShortDataPadded) {
    // In each case, representation goes into (5000,0103), points into (5000,0010) and data is the
    // raw (5000,3000) bytes. The first values.size() floats of Curve->values must equal values,
    // and minimum and maximum are the extremes over all points, padding included. In the double
    // case, −1e300 lies below −FLT_MAX and is expected as −FLT_MAX. With five bytes for three
    // unsigned 16-bit points, only 9 and 8 are whole values, and the third point takes the
    // minimum, 8.
    struct Case {
        const char* what;
        uint16_t representation, points;
        std::vector<uint8_t> data;
        std::vector<float> values;
        float minimum, maximum;
    } cases[] = {
        {"unsigned 16", 0, 3, Bytes<uint16_t>({1, 65535, 7}), {1, 65535, 7}, 1, 65535},
        {"signed 16", 1, 3, Bytes<int16_t>({-5, 10, 3}), {-5, 10, 3}, -5, 10},
        {"float", 2, 3, Bytes<float>({1.5f, -2.25f, 0}), {1.5f, -2.25f, 0}, -2.25f, 1.5f},
        {"double, one beyond the float range", 3, 2, Bytes<double>({3.0, -1e300}), {3.0f, -FLT_MAX}, -FLT_MAX, 3.0f},
        {"signed 32", 4, 3, Bytes<int32_t>({-100000, 5, 200000}), {-100000, 5, 200000}, -100000, 200000},
        {"fewer values than points: the rest are the minimum", 1, 4, Bytes<int16_t>({4, -3}), {4, -3, -3, -3}, -3, 4},
        {"a dangling byte is no value", 0, 3, {9, 0, 8, 0, 7}, {9, 8, 8}, 8, 9},
        {"unknown representation read as unsigned 16", 9, 2, Bytes<uint16_t>({300, 2}), {300, 2}, 2, 300},
    };
    for (const Case& c : cases) {
        DICOMObject dataset;
        const auto dims = U16(2), points = U16(c.points), rep = U16(c.representation);
        dataset.SetVR(0x5000, 0x0005, 2, dims.data());
        dataset.SetVR(0x5000, 0x0010, 2, points.data());
        dataset.SetVR(0x5000, 0x0020, 4, "POLY");
        dataset.SetVR(0x5000, 0x0103, 2, rep.data());
        dataset.SetVR(0x5000, 0x3000, uint32_t(c.data.size()), c.data.data());
        // The curve is read from the data set alone, with no file and a null second argument, and
        // is checked right after construction.
        ImageInfo image(&dataset, nullptr);
        ASSERT_NE(image.Curve, nullptr) << c.what;
        EXPECT_STREQ(image.Curve->type, "POLY") << c.what;
        EXPECT_EQ(image.Curve->dimensions, 2) << c.what;
        ASSERT_EQ(image.Curve->points, c.points) << c.what;
        ASSERT_NE(image.Curve->values, nullptr) << c.what;
        for (size_t i = 0; i < c.values.size(); ++i) EXPECT_EQ(image.Curve->values[i], c.values[i]) << c.what << " " << i;
        EXPECT_EQ(image.Curve->minimum, c.minimum) << c.what;
        EXPECT_EQ(image.Curve->maximum, c.maximum) << c.what;
    }
}

// With a point count of zero, the data bytes give no values array. Fields that are not in the data
// set keep the defaults checked here: descriptor 1, start value 65535, minimum −1 and maximum 1.
TEST(Curves, NoPointsNoValuesAndDefaultsWithoutData) {
    DICOMObject dataset;
    const auto zero = U16(0);
    dataset.SetVR(0x5000, 0x0010, 2, zero.data());
    const auto data = Bytes<uint16_t>({1, 2});
    dataset.SetVR(0x5000, 0x3000, uint32_t(data.size()), data.data());
    ImageInfo image(&dataset, nullptr);
    ASSERT_NE(image.Curve, nullptr);
    EXPECT_EQ(image.Curve->values, nullptr);
    EXPECT_EQ(image.Curve->descriptor, 1);
    EXPECT_EQ(image.Curve->startValue, 65535);
    EXPECT_EQ(image.Curve->minimum, -1);
    EXPECT_EQ(image.Curve->maximum, 1);
    // A data set with no group 5000 element at all gives no Curve.
    DICOMObject none;
    ImageInfo plain(&none, nullptr);
    EXPECT_EQ(plain.Curve, nullptr);
}

// ---- The presets file in the start folder ----

// A start folder of its own holding level.txt, and the presets switch, for one test.
class PresetsFile : public ScratchDir {
protected:
    // The start path points at this test's folder, so the level.txt written by Presets is the one
    // read while an image loads. The presets switch lives in shared settings, so its value is
    // saved here and restored in TearDown.
    void SetUp() override {
        ScratchDir::SetUp();
        medwire::ReplaceStartPath(dir_.c_str());
        useExtLevel_ = medwire::Settings().useExtLevel;
    }
    void TearDown() override {
        // Start path and switch are reset before ScratchDir removes the folder, the reverse order
        // of SetUp.
        medwire::ReplaceStartPath(nullptr);
        medwire::Settings().useExtLevel = useExtLevel_;
        ScratchDir::TearDown();
    }
    // Binary mode keeps the text byte for byte. The temporary stream closes at the end of this
    // statement, so the file is complete before any Load.
    void Presets(const std::string& text) { std::ofstream(Path("level.txt"), std::ios::binary) << text; }
    // Each call writes a new numbered file (p1.dcm, p2.dcm, …), so the cases of one test never
    // load a file written for an earlier case. Extra elements such as the modality (0008,0060) go
    // into a default spec with four ramp bytes.
    std::unique_ptr<ImageInfo> Load(const std::vector<std::pair<uint32_t, std::string>>& extra,
                                    const std::string& photometric = "MONOCHROME2") {
        ImageSpec s;
        s.extra = extra;
        s.photometric = photometric;
        const std::string path = Write("p" + std::to_string(++count_) + ".dcm", NativeImage(s, Ramp(4)));
        return std::make_unique<ImageInfo>(path.c_str(), nullptr);
    }
    bool useExtLevel_ = false;
    int count_ = 0;
};

// The presets file keys its rules on the tag named in its second line, (0008,0060), with one
// CENTER/WIDTH/optional INVERT line per modality. In each case, center and width are the single
// window expected, centers and widths are the backslash-joined lists, and photo is the PhotoKind
// after loading. With the switch on, the preset is listed before the image's own 100/50, giving
// "40\\100". The inverting MR preset turns a MONOCHROME1 image into kPhotoMonochrome2.
TEST_F(PresetsFile, TheFileInTheStartFolderSetsTheWindowWhileTheImageLoads) {
    // If the start path were not this folder, level.txt would not be found and every case below
    // would fail for that reason alone.
    ASSERT_STREQ(GetStartPath(), dir_.c_str());
    Presets("# presets by modality\n(0008,0060)\nCT CENTER: 40 WIDTH: 400\nMR CENTER: 300 WIDTH: 600 INVERT: 1\n");
    const std::pair<uint32_t, std::string> ct = {0x00080060, "CT"}, mr = {0x00080060, "MR"};
    const std::pair<uint32_t, std::string> center = {0x00281050, "100"}, width = {0x00281051, "50"};
    struct Case {
        const char* what;
        std::vector<std::pair<uint32_t, std::string>> extra;
        bool useExtLevel;
        const char* photometric;
        int32_t center, width;
        std::string centers, widths;
        uint8_t photo;
    } cases[] = {
        {"no window of its own: the preset", {ct}, false, "MONOCHROME2", 40, 400, "40", "400", kPhotoMonochrome2},
        {"its own window wins while the switch is off", {ct, center, width}, false, "MONOCHROME2", 100, 50, "100",
         "50", kPhotoMonochrome2},
        {"the switch puts the preset first", {ct, center, width}, true, "MONOCHROME2", 40, 400, "40\\100", "400\\50",
         kPhotoMonochrome2},
        {"a preset that inverts", {mr}, false, "MONOCHROME1", 300, 600, "300", "600", kPhotoMonochrome2},
        {"no rule for the modality", {{0x00080060, "US"}}, false, "MONOCHROME2", 0, 0, "", "", kPhotoMonochrome2},
        {"colour images take no preset", {ct}, false, "RGB", 0, 0, "", "", kPhotoRGB},
    };
    for (const Case& c : cases) {
        // The switch is set before Load because the presets are applied while the image is read.
        medwire::Settings().useExtLevel = c.useExtLevel;
        auto image = Load(c.extra, c.photometric);
        // Two columns shows that the file was read at all before its window values are compared.
        ASSERT_EQ(image->Columns, 2) << c.what;
        EXPECT_EQ(image->WindowCenter, c.center) << c.what;
        EXPECT_EQ(image->WindowWidth, c.width) << c.what;
        EXPECT_EQ(image->CenterList, c.centers) << c.what;
        EXPECT_EQ(image->WidthList, c.widths) << c.what;
        EXPECT_EQ(image->PhotoKind, c.photo) << c.what;
    }
}

// No level.txt is written here, so a CT image keeps width 0 and an empty width list.
TEST_F(PresetsFile, WithoutTheFileNothingChanges) {
    auto image = Load({{0x00080060, "CT"}});
    EXPECT_EQ(image->WindowWidth, 0);
    EXPECT_TRUE(image->WidthList.empty());
}

// ---- Presentation states ----

class PresentationStates : public ScratchDir {
protected:
    // Four frames of 2 x 1 pixels: 50 and 150; the image's own window 128/256.
    std::unique_ptr<ImageInfo> Load() {
        ImageSpec s;
        s.columns = 2;
        s.rows = 1;
        s.frames = 4;
        s.extra = {{0x00281050, "128"}, {0x00281051, "256"}};
        const std::string path = Write("pr.dcm", NativeImage(s, {50, 150, 50, 150, 50, 150, 50, 150}));
        return std::make_unique<ImageInfo>(path.c_str(), nullptr);
    }
    // The grey levels frame f shows.
    static std::pair<int, int> Shown(ImageInfo& image, unsigned f) {
        // GetPicture(f, true) gives the picture the image keeps for frame f. It is wrapped only to
        // read the greys at (0,0) and (1,0), then unwrapped before p goes out of scope. A result
        // of {-1, -1} marks a frame with no picture.
        Picture p(nullptr);
        void* picture = image.GetPicture(f, true);
        if (picture == nullptr) return {-1, -1};
        p.block = picture;
        const std::pair<int, int> greys = {p.grey(0, 0), p.grey(1, 0)};
        p.block = nullptr;  // the image's own
        return greys;
    }
};

// The image's own window, 128/256, spans 0 to 256, so 50 and 150 show within one grey of
// themselves. The state's window, 100/2, spans only 99 to 101: 50 falls below it and shows 0, and
// 150 lies above it and shows 255. For its frames, the VOI LUT maps every stored value to 200
// instead. SetReverse(true) comes first, and the state leaves Reversed false.
TEST_F(PresentationStates, WindowsAndLutsApplyToTheirFramesAndTheImageComesBack) {
    auto image = Load();
    ASSERT_EQ(image->FrameCount, 4);
    const auto own = Shown(*image, 0);
    EXPECT_NEAR(own.first, 50, 1);
    EXPECT_NEAR(own.second, 150, 1);
    image->SetReverse(true);

    PRParam state;
    state.center = "100";
    state.width = "2";
    auto* window = new WLParam;  // every frame: a narrow window at 100
    window->center = "100";
    window->width = "2";
    state.windows.Add(window);
    auto* lut = new CLutData('V');  // frames 2 and 3 (one-based): everything shows 200
    const std::vector<uint8_t> entries(256, 200);
    lut->SetData(entries.data(), 256);
    lut->entries = 256;
    lut->bits = 8;
    lut->frames = {2, 3};
    state.voiLuts.Add(lut);
    image->SetPRParam(&state);

    EXPECT_TRUE(image->PerFrameVoi);
    EXPECT_FALSE(image->Reversed);
    // Zero-based frames 1 and 2 are the LUT's one-based frames 2 and 3; the other two frames show
    // the state's window.
    for (unsigned f = 0; f < 4; ++f) {
        const auto shown = Shown(*image, f);
        if (f == 1 || f == 2) {
            EXPECT_EQ(shown, std::make_pair(200, 200)) << "frame " << f;
        } else {
            EXPECT_EQ(shown, std::make_pair(0, 255)) << "frame " << f;
        }
    }

    // Taking the state back restores the image's own window lists and drops the VOI LUTs and
    // per-frame VOI. Reversed stays false, and every frame again shows what it showed at first.
    image->SetPRParam(nullptr);
    EXPECT_FALSE(image->PerFrameVoi);
    EXPECT_FALSE(image->Reversed);
    EXPECT_EQ(image->CenterList, "128");
    EXPECT_EQ(image->WidthList, "256");
    EXPECT_TRUE(image->VoiLuts.Empty());
    for (unsigned f = 0; f < 4; ++f) EXPECT_EQ(Shown(*image, f), own) << "frame " << f;
}

// The state's overlay goes before the image's own (6002, then 6000), and overlays are switched on.
// The state's shutter and photometric kind replace the image's. Taking the state back leaves only
// the image's own overlay, a shutter with no shapes, and the image's earlier kind,
// kPhotoMonochrome2.
TEST_F(PresentationStates, OverlaysOfTheStateComeFirstAndTheShutterIsItsOwn) {
    auto image = Load();
    auto* ownOverlay = new COverlay;
    ownOverlay->group = 0x6000;
    image->Overlays.Add(ownOverlay);

    PRParam state;
    auto* overlay = new COverlay;
    overlay->group = 0x6002;
    state.overlays.Add(overlay);
    state.kind = kPhotoMonochrome1;
    state.shutter.shapes = 2;  // a circle of radius 1 round the first pixel
    state.shutter.radius = 1;
    image->SetPRParam(&state);
    ASSERT_EQ(image->Overlays.Count(), 2);
    EXPECT_EQ(image->Overlays.Get(0)->group, 0x6002);
    EXPECT_EQ(image->Overlays.Get(1)->group, 0x6000);
    EXPECT_TRUE(image->ShowOverlay);
    EXPECT_EQ(image->Shutter.shapes, 2);
    EXPECT_TRUE(image->IsShuttered());
    EXPECT_EQ(image->PhotoKind, kPhotoMonochrome1);

    image->SetPRParam(nullptr);
    ASSERT_EQ(image->Overlays.Count(), 1);
    EXPECT_EQ(image->Overlays.Get(0)->group, 0x6000);
    EXPECT_EQ(image->Shutter.shapes, 0);
    EXPECT_EQ(image->PhotoKind, kPhotoMonochrome2);
}

}  // namespace
