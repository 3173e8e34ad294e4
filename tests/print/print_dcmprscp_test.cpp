// Print jobs against DCMTK's print SCP: the hardcopy images it stores hold the
// pixels we composed, its stored print objects the film box we asked for;
// failures it reports reach the job's callback.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "net/print_job.h"
#include "net/print_render.h"
#include "print_support.h"
#include "storage_peers.h"

using namespace medwire;
using namespace printtest;
using storetest::Peer;

namespace {

// Each test gets its own dcmprscp, listening on a free port, with its database, spool and LUT
// folders under a new temporary folder. The test is skipped rather than failed when dcmprscp or
// dcmdump is not installed.
class DcmtkPrinter : public testing::Test {
protected:
    void SetUp() override {
        if (!storetest::Installed("dcmprscp") || !storetest::Installed("dcmdump")) GTEST_SKIP() << "DCMTK is not installed";
        SetLocalAE("MWPRINT");
        // The three folders are made before dcmprscp starts. Its configuration is written for the
        // same folder, and Stored later reads what it put under /db.
        for (const char* sub : {"/db", "/spool", "/lut"}) std::filesystem::create_directories(folder.String() + sub);
        port = testnet::FreePort();
        std::vector<std::string> command{"dcmprscp", "-c", WriteDcmprscpConfig(folder.String(), port), "-p", "PRINTER"};
        // dcmprscp's extra arguments come last. A subclass fills options in its constructor, which
        // runs before SetUp, so they are in place by now.
        command.insert(command.end(), options.begin(), options.end());
        peer = std::make_unique<Peer>(command, port, folder.String() + "/dcmprscp.log", folder.String());
        // A peer that never listens ends the test here, before any job is sent to the port.
        ASSERT_TRUE(peer->Listening());
    }
    // Writes the test image into this test's folder and returns the path WriteImage gives back.
    std::string Image(const std::string& name, const TestImage& image) { return WriteImage(folder.String() + "/" + name, image); }
    // The files dcmprscp stored, by their SOP class.
    std::vector<std::string> Stored(const char* sopClass) { return StoredObjects(folder.String() + "/db", sopClass); }
    // The hardcopy image file a stored print places at each image position.
    std::map<int, std::string> ImagesByPosition(const std::string& storedPrint) {
        // Each hardcopy file is keyed by its own instance UID, so the references inside the stored
        // print can be turned into paths.
        std::map<std::string, std::string> fileOf;  // by SOP Instance UID
        for (const auto& path : Stored(kHardcopy)) {
            TDicomData codec;
            codec.SetPrompt(false);
            std::unique_ptr<DICOMObject> image(codec.ReadData(path.c_str(), nullptr));
            // Files that do not read as DICOM are left out of the map.
            if (image) fileOf[GetText(*image, 0x0008, 0x0018)] = path;
        }
        TDicomData codec;
        codec.SetPrompt(false);
        std::unique_ptr<DICOMObject> print(codec.ReadData(storedPrint.c_str(), nullptr));
        std::map<int, std::string> out;
        // The stored print's (2130,0040) sequence has one item per image box. A print that does
        // not read, or has no items, yields an empty map.
        VR* boxes = print ? print->GetVR(0x2130, 0x0040) : nullptr;
        if (boxes == nullptr || boxes->items == nullptr) return out;
        for (DICOMObject* item : *boxes->items) {
            uint16_t position = 0;
            VR* refs = item->GetVR(0x0008, 0x1140);
            // An item counts only if it has a readable position (2020,0010) and exactly one
            // reference in (0008,1140). Other items are skipped, so a box without an image is
            // absent from the result.
            if (!GetUS(*item, 0x2020, 0x0010, position) || refs == nullptr || refs->items == nullptr || refs->items->Count() != 1) continue;
            // A referenced UID that matches no stored hardcopy file maps to an empty path, because
            // operator[] inserts an empty entry for it.
            out[position] = fileOf[GetText(*(*refs->items)[0], 0x0008, 0x1155)];
        }
        return out;
    }
    // The SOP classes used to pick files out of dcmprscp's database: hardcopy images and stored
    // prints.
    static constexpr char kHardcopy[] = "1.2.840.10008.5.1.1.29";
    static constexpr char kStoredPrint[] = "1.2.840.10008.5.1.1.27";

    testenv::FreshLibrary library;
    testenv::TempFolder folder{"mw-dcmprscp"};
    std::vector<std::string> options;  // dcmprscp's own, set before SetUp
    int port = 0;
    std::unique_ptr<Peer> peer;
};

// dcmprscp writing every DIMSE message it gets into its log.
class DcmtkPrinterDumping : public DcmtkPrinter {
protected:
    // +d is set here rather than in SetUp, so the base SetUp finds it in options and appends it to
    // dcmprscp's command line.
    DcmtkPrinterDumping() { options = {"+d"}; }
    // The log is only complete once the peer has been stopped, so read it after that.
    std::string Log() { return testenv::ReadWholeFile(folder.String() + "/dcmprscp.log"); }
};

// An image of `columns` x `rows` RGB pixels, interleaved, each sample a ramp of its own.
TestImage RgbRamp(uint16_t columns, uint16_t rows) {
    TestImage image;
    // For pixel i and sample c the value is (i·(c+1) + 40c) mod 256. For example, pixel 10 gives R
    // 10, G 60 and B 110, so the three samples of a pixel generally differ.
    image.columns = columns, image.rows = rows, image.samples = 3, image.photometric = "RGB";
    for (int i = 0; i < columns * rows; ++i)
        for (int c = 0; c < 3; ++c) image.pixels.push_back(static_cast<uint16_t>((i * (c + 1) + 40 * c) & 255));
    return image;
}

// One film job of StoredImagesHoldOurPixels: the display format and orientation as sent, the bit
// depth given to PrintParam, how many images, and whether a LUT, labels with rulers, a turn or
// colour images are used.
struct FilmRow {
    const char* format;
    const char* orientation;
    uint8_t bitDepth;
    int images;
    bool lut;
    bool labels;
    bool turn = false;    // SetPrintOrient to the other orientation
    bool colour = false;  // the odd boxes show an RGB image (printed in grey: dcmprscp prints grey only)
};

// Every film a job prints must appear in dcmprscp's database as a stored print whose image at each
// position holds exactly the pixels ComposeBox made for that box.
TEST_F(DcmtkPrinter, StoredImagesHoldOurPixels) {
    // Some rows have more images than cells and spread over several films. STANDARD\\2,1 with 3
    // images gives two films, of 2 and 1 boxes. STANDARD\\3,2 with 5 images gives one film with an
    // empty cell.
    const FilmRow rows[] = {
        {"STANDARD\\1,1", "PORTRAIT", 8, 1, false, false},
        {"STANDARD\\2,2", "PORTRAIT", 12, 4, false, true},
        {"STANDARD\\2,1", "LANDSCAPE", 0, 3, true, false},
        {"STANDARD\\3,2", "PORTRAIT", 8, 5, false, true, true},
        {"STANDARD\\1,2", "PORTRAIT", 12, 2, true, true},
        {"STANDARD\\2,2", "LANDSCAPE", 8, 4, true, true, false, true},
        {"STANDARD\\2,1", "PORTRAIT", 12, 2, false, false, false, true},
    };
    // The even boxes get a 12-bit 64x48 ramp with its own window and spacing; the odd boxes get
    // the 8-bit or RGB image.
    TestImage ct = Ramp(64, 48, 12, 7);
    ct.window = "1000\\2000";
    ct.spacing = "0.5\\0.5";
    const std::string twelve = Image("ct.dcm", ct);
    const std::string eight = Image("sc.dcm", Ramp(40, 30, 8, 3));
    const std::string rgb = Image("rgb.dcm", RgbRamp(36, 20));
    for (const FilmRow& row : rows) {
        SCOPED_TRACE(row.format);
        PrintParam param;
        std::snprintf(param.imageDisplayFormat, sizeof param.imageDisplayFormat, "%s", row.format);
        std::snprintf(param.filmOrientation, sizeof param.filmOrientation, "%s", row.orientation);
        std::snprintf(param.filmSizeId, sizeof param.filmSizeId, "14INX17IN");
        std::snprintf(param.magnificationType, sizeof param.magnificationType, "BILINEAR");
        param.bitDepth = row.bitDepth;
        // Even boxes get the 12-bit CT. Odd boxes get the RGB image on colour rows and the 8-bit
        // one otherwise. The twin uses the same mapping, so both jobs see the same files.
        auto file = [&](int i) { return (i % 2 == 0 ? twelve : row.colour ? rgb : eight).c_str(); };
        void* job = CreatePrint(&param);
        ASSERT_NE(job, nullptr);
        for (int i = 0; i < row.images; ++i) {
            ASSERT_EQ(SetPrintImage(job, i, file(i), 0), 1);
            if (row.labels) {
                PrintLabel label{};
                label.x = 2, label.y = 2;
                std::snprintf(label.text, sizeof label.text, "R%d", i);
                // Labels and rulers go together: every labelled box also asks for a ruler.
                ASSERT_EQ(AddPrintLabel(job, i, &label), 1);
                ASSERT_EQ(SetPrintRuler(job, i, 1), 1);
            }
        }
        if (row.lut) SetPrintLut(job, 0);
        // The turn applies to the whole job. The twin gets the same turn, and its turned flag
        // feeds ImagePosition below.
        if (row.turn) {
            ASSERT_EQ(SetPrintOrient(job, 0), 1);
        }
        // Our rendering of each box, made from a twin job before the job runs.
        void* twin = CreatePrint(&param);
        // The twin must match the job box for box: the same files, the labels stored in the job's
        // boxes, the rulers, the LUT and the orientation. The job itself cannot be composed from
        // afterwards, because the print thread destroys it.
        for (int i = 0; i < row.images; ++i) {
            SetPrintImage(twin, i, file(i), 0);
            // Labels are copied from the job's own boxes, so the twin carries exactly what
            // AddPrintLabel stored.
            for (const PrintLabel& l : FindPrintJob(job)->boxes[static_cast<size_t>(i)].labels) AddPrintLabel(twin, i, const_cast<PrintLabel*>(&l));
            SetPrintRuler(twin, i, row.labels ? 1 : 0);
        }
        if (row.lut) SetPrintLut(twin, 0);
        if (row.turn) SetPrintOrient(twin, 0);
        std::vector<ComposedBox> expected(static_cast<size_t>(row.images));
        std::vector<int> positions;
        // BoxesPerFilm follows the display format, for example 4 for STANDARD\\2,2. Box i sits on
        // film i / perFilm, in cell i % perFilm.
        const int perFilm = FindPrintJob(twin)->BoxesPerFilm();
        for (int i = 0; i < row.images; ++i) {
            ASSERT_TRUE(ComposeBox(*FindPrintJob(twin), i, expected[static_cast<size_t>(i)]));
            // The printer position of each box, from its cell within its film and the turned flag.
            // Stored prints are searched by this position.
            positions.push_back(ImagePosition(FindPrintJob(twin)->layout, FindPrintJob(twin)->turned, i % perFilm));
        }
        // Ceiling division: 3 images at 2 per film give (3 + 1) / 2 = 2 films.
        const size_t films = static_cast<size_t>((row.images + perFilm - 1) / perFilm);
        // Only the twin is destroyed here; the job is left to the print thread.
        DestroyPrintJob(FindPrintJob(twin));

        // Prints stored by earlier rows stay in the database, so this row's prints are found as
        // the difference from this list.
        const auto printsBefore = Stored(kStoredPrint);
        Reports reports;
        ASSERT_NE(PrintAndWait(job, port, reports, 1, "PRINTSCP"), 0u);
        const auto texts = reports.Texts();
        // texts.front() is streamed only when the expectation fails, and then texts is not empty.
        EXPECT_TRUE(texts.empty()) << texts.front();
        ASSERT_FALSE(reports.Steps().empty());
        EXPECT_EQ(reports.Steps().back(), kPrintFinished);
        // One stored print per film.
        ASSERT_TRUE(testenv::WaitUntil([&] { return Stored(kStoredPrint).size() == printsBefore.size() + films; }));
        std::vector<std::map<int, std::string>> prints;
        for (const auto& path : Stored(kStoredPrint))
            if (std::find(printsBefore.begin(), printsBefore.end(), path) == printsBefore.end()) prints.push_back(ImagesByPosition(path));
        // Each film is one of them: every box we composed is the image stored at its position, pixel for pixel.
        for (int film = 0; film * perFilm < row.images; ++film) {
            const int first = film * perFilm, end = std::min(row.images, first + perFilm);
            // Stored prints come in no set order. A film matches if any new print has exactly as
            // many boxes as the film and, at each box's position, an image equal to the composed
            // pixels.
            const bool stored = std::any_of(prints.begin(), prints.end(), [&](const std::map<int, std::string>& print) {
                if (print.size() != static_cast<size_t>(end - first)) return false;
                for (int i = first; i < end; ++i) {
                    const auto at = print.find(positions[static_cast<size_t>(i)]);
                    // Only planes[0] is compared: dcmprscp prints grey only, so colour boxes are
                    // checked against their first plane.
                    if (at == print.end() || StoredPixels(at->second).values != expected[static_cast<size_t>(i)].planes[0]) return false;
                }
                return true;
            });
            EXPECT_TRUE(stored) << "film " << film;
        }
    }
}

// The stored print must carry each film box value set in PrintParam, as dcmdump shows it; trim 1
// shows as YES.
TEST_F(DcmtkPrinter, StoredPrintHoldsTheFilmBoxWeAskedFor) {
    const std::string path = Image("sc.dcm", Ramp(40, 30, 8, 3));
    PrintParam param;
    std::snprintf(param.imageDisplayFormat, sizeof param.imageDisplayFormat, "STANDARD\\2,1");
    std::snprintf(param.filmOrientation, sizeof param.filmOrientation, "LANDSCAPE");
    std::snprintf(param.filmSizeId, sizeof param.filmSizeId, "8INX10IN");
    std::snprintf(param.magnificationType, sizeof param.magnificationType, "CUBIC");
    std::snprintf(param.smoothingType, sizeof param.smoothingType, "MEDIUM");
    std::snprintf(param.borderDensity, sizeof param.borderDensity, "BLACK");
    std::snprintf(param.emptyImageDensity, sizeof param.emptyImageDensity, "WHITE");
    // The densities 30 and 300 must come back in (2010,0120) and (2010,0130).
    param.minDensity = 30, param.maxDensity = 300, param.trim = 1;
    void* job = CreatePrint(&param);
    ASSERT_EQ(SetPrintImage(job, 0, path.c_str(), 0), 1);
    ASSERT_EQ(SetPrintImage(job, 1, path.c_str(), 0), 1);
    Reports reports;
    ASSERT_NE(PrintAndWait(job, port, reports, 0, "PRINTSCP"), 0u);
    ASSERT_EQ(reports.Steps().back(), kPrintFinished);
    // The stored print may appear after the job reports finished, hence the wait.
    ASSERT_TRUE(testenv::WaitUntil([&] { return !Stored("1.2.840.10008.5.1.1.27").empty(); }));
    std::string dump;
    // Only the first stored print is dumped. The folder is new for each test, so it belongs to
    // this job.
    storetest::Shell("dcmdump -q " + storetest::Quote(Stored("1.2.840.10008.5.1.1.27")[0]), &dump);
    for (const char* line : {"(2010,0010) ST [STANDARD\\2,1]", "(2010,0040) CS [LANDSCAPE]", "(2010,0050) CS [8INX10IN]",
                             "(2010,0060) CS [CUBIC]", "(2010,0080) CS [MEDIUM]", "(2010,0100) CS [BLACK]", "(2010,0120) US 30",
                             "(2010,0110) CS [WHITE]", "(2010,0130) US 300", "(2010,0140) CS [YES]"})
        EXPECT_NE(dump.find(line), std::string::npos) << line << "\n" << dump;
}

// The film session is not kept in dcmprscp's stored print: what it got is read
// from its dump of the film session's N-CREATE.
TEST_F(DcmtkPrinterDumping, PrinterGetsTheFilmSessionWeAskedFor) {
    const std::string path = Image("sc.dcm", Ramp(40, 30, 8, 3));
    struct PriorityGuard {
        // SetPrintPrio(-1) is called for its returned text, which is the priority in force. The
        // destructor maps that text back to 0, 1 or 2, so the setting outlives the test unchanged.
        std::string before = SetPrintPrio(-1);
        // Any text other than "LOW " or "HIGH" restores 1.
        ~PriorityGuard() { SetPrintPrio(before == "LOW " ? 0 : before == "HIGH" ? 2 : 1); }
    } guard;
    // Priority 2 must reach the film session as HIGH.
    SetPrintPrio(2);
    PrintParam param;
    std::snprintf(param.copies, sizeof param.copies, "2");
    std::snprintf(param.mediumType, sizeof param.mediumType, "BLUE FILM");
    std::snprintf(param.filmDestination, sizeof param.filmDestination, "PROCESSOR");
    std::snprintf(param.filmSessionLabel, sizeof param.filmSessionLabel, "MEDWIRE TEST");
    void* job = CreatePrint(&param);
    ASSERT_EQ(SetPrintImage(job, 0, path.c_str(), 0), 1);
    Reports reports;
    ASSERT_NE(PrintAndWait(job, port, reports, 1, "PRINTSCP"), 0u);
    ASSERT_EQ(reports.Steps().back(), kPrintFinished);
    // The log is read only after dcmprscp has ended, so it holds every message.
    peer->Stop(SIGTERM);  // its log is complete
    const std::string log = Log();
    // The dump of the film session's N-CREATE starts at the line naming its SOP class. If that
    // line is missing, the whole log is printed.
    const size_t session = log.find("Affected SOP Class UID        : BasicFilmSessionSOPClass");
    ASSERT_NE(session, std::string::npos) << log;
    // The message is cut at the next END DIMSE MESSAGE, so attributes of later messages cannot
    // satisfy the search.
    const std::string message = log.substr(session, log.find("END DIMSE MESSAGE", session) - session);
    for (const char* line : {"(2000,0010) IS [2]", "(2000,0020) CS [HIGH]", "(2000,0030) CS [BLUE FILM]", "(2000,0040) CS [PROCESSOR]",
                             "(2000,0050) LO [MEDWIRE TEST]"})
        EXPECT_NE(message.find(line), std::string::npos) << line << "\n" << message;
}

// dcmprscp refuses the A4 film size. The job must end with a "Print fails." text and without the
// finished step.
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
    // rfind at offset 0 checks that the text begins with "Print fails.".
    EXPECT_EQ(texts.back().rfind("Print fails.", 0), 0u) << texts.back();
    EXPECT_NE(reports.Steps().back(), kPrintFinished);
    EXPECT_EQ(reports.All().back().code, 8);  // released after the failure
}

// dcmprscp is killed part way through the job. The job must stop at the film box step, reporting
// only the connect event and the close or break-off event.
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
            // Every report is recorded before the kill check, so the film box step is itself
            // recorded.
            Reports::Callback(p, k->reports);
            // SIGKILL leaves dcmprscp no way to answer or release once the film box step is
            // reported.
            if (p->extra != nullptr && static_cast<PrintStatus*>(p->extra)->step == kPrintCreateFilmBox) k->peer->Stop(SIGKILL);
        },
        &killer, 1);
    ASSERT_NE(handle, 0u);
    WaitComm(handle);
    // Connected (1), then the connection closed (4) or broke off (255), and the job went no further.
    const auto codes = reports.Codes();
    ASSERT_EQ(codes.size(), 2u);
    EXPECT_EQ(codes[0], 1);
    EXPECT_TRUE(codes[1] == 4 || codes[1] == 255) << codes[1];
    // The film box step is the last one, so nothing after the kill was reported.
    EXPECT_EQ(reports.Steps().back(), kPrintCreateFilmBox);
}

}  // namespace

namespace {

// mwprint runs as a program here. Its output names each step and the chosen frame, the stored
// images carry the ruler, and it exits 1 when nothing listens and 2 for a format with a zero in
// it.
TEST_F(DcmtkPrinter, MwprintReportsEachStep) {
    TestImage three = Ramp(40, 30, 8, 3);
    three.frames = 3;
    three.spacing = "0.5\\0.5";
    const std::string path = Image("multi.dcm", three);
    const std::string tool = std::string(MW_BIN_DIR) + "/mwprint";
    std::string out;
    // "path:2" asks for frame 2 of the 3-frame file, which the output must name. The 2x1 format
    // puts both boxes on one film.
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
        const StoredPixels image(stored);
        const auto& pixels = image.values;
        // Each is 40 x 30, the size of the source.
        ASSERT_EQ(pixels.size(), 40u * 30u) << stored;
        // The left column is at offset y·columns; the bottom row is at (rows - 1)·columns + x.
        for (int y = 0; y < image.rows; ++y) EXPECT_EQ(pixels[static_cast<size_t>(y * image.columns)], 255u) << "row " << y;
        for (int x = 0; x < image.columns; ++x)
            EXPECT_EQ(pixels[static_cast<size_t>((image.rows - 1) * image.columns + x)], 255u) << "column " << x;
    }

    peer->Stop(SIGTERM);  // nobody listens now
    EXPECT_EQ(storetest::Shell(tool + " 127.0.0.1 " + std::to_string(port) + " " + path, &out), 1);
    EXPECT_NE(out.find("cannot connect"), std::string::npos) << out;
    // With the peer gone, any attempt to connect would give code 1. Getting 2 for STANDARD\\0,1
    // shows the format was rejected before connecting.
    EXPECT_EQ(storetest::Shell(tool + " -format 'STANDARD\\0,1' 127.0.0.1 " + std::to_string(port) + " " + path, &out), 2);
}

}  // namespace
