// Print jobs against DCMTK's print SCP: the hardcopy images it stores hold the
// pixels we composed, its stored print objects the film box we asked for;
// failures it reports reach the job's callback.
#include <gtest/gtest.h>

#include <fstream>

#include "net/print_job.h"
#include "net/print_render.h"
#include "print_support.h"
#include "storage_peers.h"

using namespace medwire;
using namespace printtest;
using storetest::Peer;

namespace {

class DcmtkPrinter : public testing::Test {
protected:
    void SetUp() override {
        if (!storetest::Installed("dcmprscp") || !storetest::Installed("dcmdump")) GTEST_SKIP() << "DCMTK is not installed";
        SetLocalAE("MWPRINT");
        for (const char* sub : {"/db", "/spool", "/lut"}) std::filesystem::create_directories(folder.String() + sub);
        port = testnet::FreePort();
        peer = std::make_unique<Peer>(std::vector<std::string>{"dcmprscp", "-c", WriteDcmprscpConfig(folder.String(), port), "-p", "PRINTER"},
                                      port, folder.String() + "/dcmprscp.log", folder.String());
        ASSERT_TRUE(peer->Listening());
    }
    std::string Image(const std::string& name, const TestImage& image) { return WriteImage(folder.String() + "/" + name, image); }
    // The files dcmprscp stored, by their SOP class.
    std::vector<std::string> Stored(const char* sopClass) {
        std::vector<std::string> out;
        for (auto& entry : std::filesystem::recursive_directory_iterator(folder.String() + "/db")) {
            if (!entry.is_regular_file()) continue;
            TDicomData codec;
            codec.SetPrompt(false);
            std::unique_ptr<DICOMObject> set(codec.ReadData(entry.path().c_str(), nullptr));
            if (set && GetText(*set, 0x0008, 0x0016) == sopClass) out.push_back(entry.path().string());
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    // The pixels of a stored hardcopy image, one value per pixel.
    static std::vector<uint32_t> PixelsOf(const std::string& path, int& columns, int& rows, int& bits) {
        ImageInfo image(path.c_str(), "");
        columns = image.Columns, rows = image.Rows, bits = image.BitsStored;
        std::vector<uint8_t> raw(image.GetFrameDataSize());
        std::vector<uint32_t> out;
        if (raw.empty() || !image.GetData(raw.data(), 0, kGetDataMaskBits)) return out;
        for (size_t i = 0; i < static_cast<size_t>(columns) * static_cast<size_t>(rows); ++i)
            out.push_back(image.BitsAllocated > 8 ? uint32_t(raw[2 * i]) | (uint32_t(raw[2 * i + 1]) << 8) : raw[i]);
        return out;
    }

    testenv::FreshLibrary library;
    testenv::TempFolder folder{"mw-dcmprscp"};
    int port = 0;
    std::unique_ptr<Peer> peer;
};

struct FilmRow {
    const char* format;
    const char* orientation;
    uint8_t bitDepth;
    int images;
    bool lut;
    bool labels;
    bool turn = false;  // SetPrintOrient to the other orientation
};

TEST_F(DcmtkPrinter, StoredImagesHoldOurPixels) {
    const FilmRow rows[] = {
        {"STANDARD\\1,1", "PORTRAIT", 8, 1, false, false},
        {"STANDARD\\2,2", "PORTRAIT", 12, 4, false, true},
        {"STANDARD\\2,1", "LANDSCAPE", 0, 3, true, false},
        {"STANDARD\\3,2", "PORTRAIT", 8, 5, false, true, true},
    };
    TestImage ct = Ramp(64, 48, 12, 7);
    ct.window = "1000\\2000";
    ct.spacing = "0.5\\0.5";
    const std::string twelve = Image("ct.dcm", ct);
    const std::string eight = Image("sc.dcm", Ramp(40, 30, 8, 3));
    int stored = 0;
    for (const FilmRow& row : rows) {
        SCOPED_TRACE(row.format);
        PrintParam param;
        std::snprintf(param.imageDisplayFormat, sizeof param.imageDisplayFormat, "%s", row.format);
        std::snprintf(param.filmOrientation, sizeof param.filmOrientation, "%s", row.orientation);
        std::snprintf(param.filmSizeId, sizeof param.filmSizeId, "14INX17IN");
        std::snprintf(param.magnificationType, sizeof param.magnificationType, "BILINEAR");
        param.bitDepth = row.bitDepth;
        void* job = CreatePrint(&param);
        ASSERT_NE(job, nullptr);
        for (int i = 0; i < row.images; ++i) {
            ASSERT_EQ(SetPrintImage(job, i, (i % 2 == 0 ? twelve : eight).c_str(), 0), 1);
            if (row.labels) {
                PrintLabel label{};
                label.x = 2, label.y = 2;
                std::snprintf(label.text, sizeof label.text, "R%d", i);
                ASSERT_EQ(AddPrintLabel(job, i, &label), 1);
                ASSERT_EQ(SetPrintRuler(job, i, 1), 1);
            }
        }
        if (row.lut) SetPrintLut(job, 0);
        if (row.turn) {
            ASSERT_EQ(SetPrintOrient(job, 0), 1);
        }
        // Our rendering of each box, made from a twin job before the job runs.
        void* twin = CreatePrint(&param);
        for (int i = 0; i < row.images; ++i) {
            SetPrintImage(twin, i, (i % 2 == 0 ? twelve : eight).c_str(), 0);
            for (const PrintLabel& l : FindPrintJob(job)->boxes[static_cast<size_t>(i)].labels) AddPrintLabel(twin, i, const_cast<PrintLabel*>(&l));
            SetPrintRuler(twin, i, row.labels ? 1 : 0);
        }
        if (row.lut) SetPrintLut(twin, 0);
        if (row.turn) SetPrintOrient(twin, 0);
        std::vector<ComposedBox> expected(static_cast<size_t>(row.images));
        for (int i = 0; i < row.images; ++i) ASSERT_TRUE(ComposeBox(*FindPrintJob(twin), i, expected[static_cast<size_t>(i)]));
        DestroyPrintJob(FindPrintJob(twin));

        Reports reports;
        ASSERT_NE(PrintAndWait(job, port, reports, 1, "PRINTSCP"), 0u);
        const auto texts = reports.Texts();
        EXPECT_TRUE(texts.empty()) << texts.front();
        ASSERT_FALSE(reports.Steps().empty());
        EXPECT_EQ(reports.Steps().back(), kPrintFinished);
        ASSERT_TRUE(testenv::WaitUntil([&] { return static_cast<int>(Stored("1.2.840.10008.5.1.1.29").size()) >= stored + row.images; }));
        const auto images = Stored("1.2.840.10008.5.1.1.29");
        std::vector<std::vector<uint32_t>> got;
        for (const auto& path : images) {
            int columns = 0, rowsOf = 0, bits = 0;
            got.push_back(PixelsOf(path, columns, rowsOf, bits));
        }
        // Every box we composed is among the stored images, pixel for pixel.
        for (int i = 0; i < row.images; ++i) {
            const auto& want = expected[static_cast<size_t>(i)].planes[0];
            EXPECT_NE(std::find(got.begin(), got.end(), want), got.end()) << "box " << i;
        }
        stored += row.images;
    }
}

TEST_F(DcmtkPrinter, StoredPrintHoldsTheFilmBoxWeAskedFor) {
    const std::string path = Image("sc.dcm", Ramp(40, 30, 8, 3));
    PrintParam param;
    std::snprintf(param.imageDisplayFormat, sizeof param.imageDisplayFormat, "STANDARD\\2,1");
    std::snprintf(param.filmOrientation, sizeof param.filmOrientation, "LANDSCAPE");
    std::snprintf(param.filmSizeId, sizeof param.filmSizeId, "8INX10IN");
    std::snprintf(param.magnificationType, sizeof param.magnificationType, "CUBIC");
    std::snprintf(param.smoothingType, sizeof param.smoothingType, "MEDIUM");
    std::snprintf(param.borderDensity, sizeof param.borderDensity, "BLACK");
    param.minDensity = 30, param.maxDensity = 300, param.trim = 1;
    void* job = CreatePrint(&param);
    ASSERT_EQ(SetPrintImage(job, 0, path.c_str(), 0), 1);
    ASSERT_EQ(SetPrintImage(job, 1, path.c_str(), 0), 1);
    Reports reports;
    ASSERT_NE(PrintAndWait(job, port, reports, 0, "PRINTSCP"), 0u);
    ASSERT_EQ(reports.Steps().back(), kPrintFinished);
    ASSERT_TRUE(testenv::WaitUntil([&] { return !Stored("1.2.840.10008.5.1.1.27").empty(); }));
    std::string dump;
    storetest::Shell("dcmdump -q " + storetest::Quote(Stored("1.2.840.10008.5.1.1.27")[0]), &dump);
    for (const char* line : {"(2010,0010) ST [STANDARD\\2,1]", "(2010,0040) CS [LANDSCAPE]", "(2010,0050) CS [8INX10IN]",
                             "(2010,0060) CS [CUBIC]", "(2010,0080) CS [MEDIUM]", "(2010,0100) CS [BLACK]", "(2010,0120) US 30",
                             "(2010,0130) US 300", "(2010,0140) CS [YES]"})
        EXPECT_NE(dump.find(line), std::string::npos) << line << "\n" << dump;
}

TEST_F(DcmtkPrinter, FilmSizeRefused) {
    const std::string path = Image("sc.dcm", Ramp(40, 30, 8, 3));
    PrintParam param;
    std::snprintf(param.filmSizeId, sizeof param.filmSizeId, "A4");
    void* job = CreatePrint(&param);
    ASSERT_EQ(SetPrintImage(job, 0, path.c_str(), 0), 1);
    Reports reports;
    ASSERT_NE(PrintAndWait(job, port, reports, 1, "PRINTSCP"), 0u);
    const auto texts = reports.Texts();
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.back().rfind("Print fails.", 0), 0u) << texts.back();
    EXPECT_NE(reports.Steps().back(), kPrintFinished);
    EXPECT_EQ(reports.All().back().code, 8);  // released after the failure
}

TEST_F(DcmtkPrinter, KilledPartWay) {
    const std::string path = Image("sc.dcm", Ramp(40, 30, 8, 3));
    PrintParam param;
    void* job = CreatePrint(&param);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(SetPrintImage(job, i, path.c_str(), 0), 1);
    Reports reports;
    // The printer goes away as soon as the first film box exists.
    struct Killer {
        Peer* peer;
        Reports* reports;
    } killer{peer.get(), &reports};
    AEUnit printer("PRINTSCP", "127.0.0.1", static_cast<unsigned short>(port), 0, 16384);
    const uint32_t handle = StartDICOMPrint(
        job, &printer,
        [](SCUParam* p, void* user) {
            auto* k = static_cast<Killer*>(user);
            Reports::Callback(p, k->reports);
            if (p->extra != nullptr && static_cast<PrintStatus*>(p->extra)->step == kPrintCreateFilmBox) k->peer->Stop(SIGKILL);
        },
        &killer, 1);
    ASSERT_NE(handle, 0u);
    WaitComm(handle);
    const auto codes = reports.Codes();
    ASSERT_FALSE(codes.empty());
    EXPECT_NE(codes.back(), 8);
    EXPECT_NE(reports.Steps().back(), kPrintFinished);
}

}  // namespace

namespace {

TEST_F(DcmtkPrinter, MwprintReportsEachStep) {
    TestImage three = Ramp(40, 30, 8, 3);
    three.frames = 3;
    three.spacing = "0.5\\0.5";
    const std::string path = Image("multi.dcm", three);
    const std::string tool = std::string(MW_BIN_DIR) + "/mwprint";
    std::string out;
    const int rc = storetest::Shell(tool + " -aec PRINTSCP -format 'STANDARD\\2,1' -film 14INX17IN -copies 2 -label TEST -ruler 127.0.0.1 " +
                                        std::to_string(port) + " " + path + " " + path + ":2",
                                    &out);
    EXPECT_EQ(rc, 0) << out;
    for (const char* line : {"PRINTSCP: connected\n", "step 1\n", "step 2\n", "step 4\n", "step 6\n", "step 7\n", "printed\n",
                             "PRINTSCP: released\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    EXPECT_NE(out.find("  image box: " + path + " frame 2\n"), std::string::npos) << out;
    // Both stored images carry the ruler: white along the left and bottom edges.
    ASSERT_TRUE(testenv::WaitUntil([&] { return Stored("1.2.840.10008.5.1.1.29").size() == 2; }));
    for (const auto& stored : Stored("1.2.840.10008.5.1.1.29")) {
        int columns = 0, rows = 0, bits = 0;
        const auto pixels = PixelsOf(stored, columns, rows, bits);
        ASSERT_EQ(pixels.size(), 40u * 30u) << stored;
        for (int y = 0; y < rows; ++y) EXPECT_EQ(pixels[static_cast<size_t>(y * columns)], 255u) << "row " << y;
        for (int x = 0; x < columns; ++x) EXPECT_EQ(pixels[static_cast<size_t>((rows - 1) * columns + x)], 255u) << "column " << x;
    }

    peer->Stop(SIGTERM);  // nobody listens now
    EXPECT_EQ(storetest::Shell(tool + " 127.0.0.1 " + std::to_string(port) + " " + path, &out), 1);
    EXPECT_NE(out.find("cannot connect"), std::string::npos) << out;
    EXPECT_EQ(storetest::Shell(tool + " -format 'STANDARD\\0,1' 127.0.0.1 " + std::to_string(port) + " " + path, &out), 2);
}

}  // namespace
