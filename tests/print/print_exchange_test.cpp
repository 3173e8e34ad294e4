// The print exchange against a scripted printer: the requests in order, the
// step reports, every status text and failure, events and requests of the
// printer's own, aborts and hang-ups part way.
#include <gtest/gtest.h>

#include "fake_printer.h"
#include "net/library_state.h"
#include "net/print_job.h"
#include "print_support.h"

using namespace medwire;
using namespace printtest;
using fakeprinter::FakePrinter;
using fakeprinter::Rule;

namespace {

// Command fields of the requests the fake printer records, compared in order against Row::fields.
constexpr uint16_t kGet = 0x0110, kCreate = 0x0140, kSet = 0x0120, kAction = 0x0130, kDelete = 0x0150;
// The presentation LUT class. Listing it in a row's rejected makes the fake printer refuse it.
constexpr char kLut[] = "1.2.840.10008.5.1.1.23";

// A Rule's second value is the occurrence of its field that the rule applies to. {kCreate, 1, ...}
// hits the film session create; {kCreate, 2, ...} hits the first film box.
struct Row {
    const char* name;
    std::vector<Rule> rules;
    std::vector<uint16_t> fields;   // the requests the printer read, in order
    std::vector<int> codes;         // the print thread's own events
    bool finished;                  // step 9 reported
    std::string text;               // a report text that must appear ("" for none at all)
    int images = 2;
    uint8_t actionOnSession = 0;
    bool lut = false;
    std::vector<std::string> rejected = {};
};

// Two images at the default format print as two films. After the get and the session create, each
// film is create, set, action, delete.
const std::vector<uint16_t> kTwoFilms = {kGet, kCreate, kCreate, kSet, kAction, kDelete, kCreate, kSet, kAction, kDelete};

// Failure rows stop right after the failing request. The warning rows (B605, 0116), the event row
// and the printer's-own-request row run to the end. Abort and hang-up end with events 7 and 4
// instead of 8. With actionOnSession 1, both film boxes are created and set before one action and
// one delete. A refused LUT leaves out the LUT create.
const Row kRows[] = {
    {"two films", {}, kTwoFilms, {1, 8}, true, ""},
    {"action on the session", {}, {kGet, kCreate, kCreate, kSet, kCreate, kSet, kAction, kDelete}, {1, 8}, true, "", 2, 1},
    {"film session refused", {{kCreate, 1, Rule::kStatus, 0x0106}}, {kGet, kCreate}, {1, 8}, false, "Print fails. Status=0106"},
    {"queue full", {{kCreate, 1, Rule::kStatus, 0xC601}}, {kGet, kCreate}, {1, 8}, false,
     "Print fails. Failure - Unable to create Print Job SOP Instance; print queue is full Status=C601"},
    {"no memory for the image", {{kSet, 1, Rule::kStatus, 0xC605}}, {kGet, kCreate, kCreate, kSet}, {1, 8}, false,
     "Print fails. Failure - Insufficient memory in printer to store the image Status=C605"},
    {"density warning goes on", {{kSet, 1, Rule::kStatus, 0xB605}}, kTwoFilms, {1, 8}, true,
     "Warning - Requested Min Density or Max Density outside of printer's operating range Status=B605"},
    {"other warning goes on", {{kSet, 2, Rule::kStatus, 0x0116}}, kTwoFilms, {1, 8}, true, " Status=0116"},
    {"print action fails", {{kAction, 1, Rule::kStatus, 0xC000}}, {kGet, kCreate, kCreate, kSet, kAction}, {1, 8}, false,
     "Print fails. Status=C000"},
    {"printer failure", {{kGet, 1, Rule::kPrinterStatus, 0, "failure"}}, {kGet}, {1, 8}, false, "Print fails. Printer Status - failure"},
    {"printer without status", {{kGet, 1, Rule::kPrinterStatus, 0, ""}}, {kGet}, {1, 8}, false, "Print fails. Can't get status"},
    {"answer without status", {{kCreate, 1, Rule::kNoStatus}}, {kGet, kCreate}, {1, 8}, false, "Print fails. Printer doesnot return status"},
    {"film box without image boxes", {{kCreate, 2, Rule::kNoBoxes}}, {kGet, kCreate, kCreate}, {1, 8}, false,
     "\"Referenced Image Box Sequence\" is absent"},
    {"abort part way", {{kSet, 1, Rule::kAbort}}, {kGet, kCreate, kCreate, kSet}, {1, 7}, false, ""},
    {"hang-up part way", {{kAction, 1, Rule::kHangUp}}, {kGet, kCreate, kCreate, kSet, kAction}, {1, 4}, false, ""},
    {"answer of another command", {{kAction, 1, Rule::kWrongField}}, {kGet, kCreate, kCreate, kSet, kAction}, {1, 10}, false, ""},
    {"printer event first", {{kSet, 1, Rule::kEventFirst}}, kTwoFilms, {1, 8}, true, "Printer event 2 WARNING: WARNING SUPPLY LOW"},
    {"request of the printer's own", {{kSet, 1, Rule::kUnknownRequest}}, kTwoFilms, {1, 8}, true, ""},
    {"presentation LUT", {}, {kGet, kCreate, kCreate, kCreate, kSet, kAction, kDelete}, {1, 8}, true, "", 1, 0, true},
    {"presentation LUT refused", {}, {kGet, kCreate, kCreate, kSet, kAction, kDelete}, {1, 8}, true,
     "Presentation LUT not supported by the printer; film printed without it", 1, 0, true, {kLut}},
};

class PrintExchange : public testing::Test {
protected:
    void SetUp() override { SetLocalAE("MWPRINT"); }
    std::string Image(const std::string& name, const TestImage& image) { return WriteImage(folder.String() + "/" + name, image); }

    testenv::FreshLibrary library;
    testenv::Scoped<uint32_t> timeout{Settings().timeoutMs, 5000};
    testenv::TempFolder folder{"mw-print"};
};

// Each row gets a fresh fake printer with the row's rules. The requests it read, the events, the
// last step and the texts are then compared with the row.
TEST_F(PrintExchange, EachPrinterBehaviour) {
    const std::string path = Image("a.dcm", Ramp(16, 8, 12, 33));
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.name);
        FakePrinter printer(row.rules, row.rejected);
        PrintParam param;
        param.actionOnSession = row.actionOnSession;
        void* job = CreatePrint(&param);
        ASSERT_NE(job, nullptr);
        // All boxes show the same 12-bit 16x8 ramp.
        for (int i = 0; i < row.images; ++i) ASSERT_EQ(SetPrintImage(job, i, path.c_str(), 0), 1);
        if (row.lut) SetPrintLut(job, 0);
        Reports reports;
        ASSERT_NE(PrintAndWait(job, printer.port, reports), 0u);
        EXPECT_EQ(FindPrintJob(job), nullptr);  // the thread destroyed it
        EXPECT_EQ(printer.Fields(), row.fields);
        EXPECT_EQ(reports.Codes(), row.codes);
        const std::vector<int> steps = reports.Steps();
        // The job finished when the last step reported is kPrintFinished.
        EXPECT_EQ(!steps.empty() && steps.back() == kPrintFinished, row.finished);
        const std::vector<std::string> texts = reports.Texts();
        if (row.text.empty()) {
            // texts.front() is evaluated only when the expectation fails, and then texts is not
            // empty.
            EXPECT_TRUE(texts.empty()) << texts.front();
        } else {
            EXPECT_NE(std::find(texts.begin(), texts.end(), row.text), texts.end()) << (texts.empty() ? "" : texts.front());
        }
        // A "Print fails" text must appear exactly when the job did not finish and the row expects
        // one. The abort and hang-up rows fail with no text at all.
        const bool failed = std::any_of(texts.begin(), texts.end(), [](const std::string& t) { return t.rfind("Print fails", 0) == 0; });
        for (const Report& r : reports.All())
            if (r.code == 0 && r.text.rfind("Print fails", 0) == 0) {
                EXPECT_EQ(r.result, kPrintFailed);
            }
        EXPECT_EQ(failed, !row.finished && row.text.rfind("Print fails", 0) == 0);
    }
}

// A case of FilmBoxWithoutRenderableImages; each entry of printable is one box, on a film of its
// own.
struct UnprintableRow {
    const char* name;
    std::vector<bool> printable;    // per image box, one film each
    uint8_t actionOnSession;
    std::vector<uint16_t> fields;
    bool finished;
};

// A box whose image cannot be rendered is reported as skipped; a film box left
// without any image is deleted instead of staying behind empty, and a job of
// which nothing could be printed fails.
TEST_F(PrintExchange, FilmBoxWithoutRenderableImages) {
    const std::string grey = Image("a.dcm", Ramp(16, 8, 8));
    TestImage rgb = Ramp(16, 8, 8);
    // An RGB photometric with one sample per pixel cannot be read into a box, so that box is
    // reported as skipped.
    rgb.photometric = "RGB";  // with one sample per pixel
    const std::string unprintable = Image("p.dcm", rgb);
    // With only an unprintable box, the film box is created and deleted and nothing is printed.
    // With actionOnSession 1, the empty second film box is deleted before the session's action.
    const UnprintableRow rows[] = {
        {"nothing printable", {false}, 0, {kGet, kCreate, kCreate, kDelete}, false},
        {"last film unprintable", {true, false}, 0, {kGet, kCreate, kCreate, kSet, kAction, kDelete, kCreate, kDelete}, true},
        {"last film unprintable, action on the session", {true, false}, 1,
         {kGet, kCreate, kCreate, kSet, kCreate, kDelete, kAction, kDelete}, true},
    };
    for (const UnprintableRow& row : rows) {
        SCOPED_TRACE(row.name);
        FakePrinter printer({});
        PrintParam param;
        param.actionOnSession = row.actionOnSession;
        void* job = CreatePrint(&param);
        // Box i gets the grey file where printable[i] is true, and the unprintable one otherwise.
        for (size_t i = 0; i < row.printable.size(); ++i)
            ASSERT_EQ(SetPrintImage(job, static_cast<int>(i), (row.printable[i] ? grey : unprintable).c_str(), 0), 1);
        Reports reports;
        ASSERT_NE(PrintAndWait(job, printer.port, reports), 0u);
        EXPECT_EQ(printer.Fields(), row.fields);
        const auto all = reports.All();
        // Exactly one skip report, naming the unprintable file with the text the library gives.
        EXPECT_EQ(std::count_if(all.begin(), all.end(),
                                [&](const Report& r) { return r.result == kPrintImageSkipped && r.text == "Cannot retrive data" && r.file == unprintable; }),
                  1);
        EXPECT_EQ(reports.Steps().back() == kPrintFinished, row.finished);
        const auto texts = reports.Texts();
        // The "No image could be printed" failure comes exactly when the job did not finish.
        EXPECT_EQ(std::find(texts.begin(), texts.end(), "Print fails. No image could be printed") != texts.end(), !row.finished);
    }
}

// Three boxes on a turned STANDARD\\2,1 film, with density, trim and polarity set: the steps in
// order, and what each of the 12 requests carries.
TEST_F(PrintExchange, StepsAndWhatEachRequestCarries) {
    const std::string path = Image("a.dcm", Ramp(16, 8, 12, 33));
    FakePrinter printer({});
    PrintParam param;
    std::snprintf(param.imageDisplayFormat, sizeof param.imageDisplayFormat, "STANDARD\\2,1");
    std::snprintf(param.filmSizeId, sizeof param.filmSizeId, "14INX17IN");
    std::snprintf(param.copies, sizeof param.copies, "2");
    std::snprintf(param.magnificationType, sizeof param.magnificationType, "CUBIC");
    std::snprintf(param.smoothingType, sizeof param.smoothingType, "MEDIUM");
    param.minDensity = 20, param.maxDensity = 300, param.trim = 1, param.reversePolarity = 1;
    void* job = CreatePrint(&param);
    ASSERT_NE(job, nullptr);
    for (int box : {0, 1, 2}) ASSERT_EQ(SetPrintImage(job, box, path.c_str(), 0), 1);
    SetPrintLut(job, 1);
    ASSERT_EQ(SetPrintOrient(job, 0), 1);
    Reports reports;
    ASSERT_NE(PrintAndWait(job, printer.port, reports), 0u);
    // Steps from 4 on repeat once per film. The second film's run starts with 3, where its LUT
    // request comes before the film box, and the job ends with 9.
    EXPECT_EQ(reports.Steps(), (std::vector<int>{1, 2, 4, 5, 5, 5, 5, 6, 7, 3, 4, 5, 5, 6, 7, 9}));
    const auto& rq = printer.Requests();
    // Twelve requests: the get and the session create, then per film its box create, its sets,
    // action and delete, plus the LUT create before the second film box.
    ASSERT_EQ(rq.size(), 12u);
    EXPECT_EQ(rq[0].sopClass, "1.2.840.10008.5.1.1.16");
    EXPECT_EQ(rq[0].instance, "1.2.840.10008.5.1.1.17");
    // The session instance UID is generated by the job. The film boxes and the LUT are named from
    // it.
    const std::string session = rq[1].instance;
    EXPECT_EQ(session.rfind("1.2.840.999999.", 0), 0u);
    EXPECT_EQ(GetText(*rq[1].data, 0x2000, 0x0010), "2");
    // No priority was set in this test, and the session carries MED.
    EXPECT_EQ(GetText(*rq[1].data, 0x2000, 0x0020), "MED");
    // The first film box: turned format and orientation, the session referenced.
    EXPECT_EQ(rq[2].instance, session + ".1000");
    DICOMObject& box = *rq[2].data;
    // Turning swaps the format's numbers: STANDARD\\2,1 is sent as STANDARD\\1,2, and the
    // orientation becomes LANDSCAPE.
    EXPECT_EQ(GetText(box, 0x2010, 0x0010), "STANDARD\\1,2");
    EXPECT_EQ(GetText(box, 0x2010, 0x0040), "LANDSCAPE");
    EXPECT_EQ(GetText(box, 0x2010, 0x0050), "14INX17IN");
    EXPECT_EQ(GetText(box, 0x2010, 0x0080), "MEDIUM");
    EXPECT_EQ(GetText(box, 0x2010, 0x0140), "YES");
    uint16_t density = 0;
    // GetUS returning true is also the check that each density is present.
    EXPECT_TRUE(GetUS(box, 0x2010, 0x0120, density) && density == 20);
    EXPECT_TRUE(GetUS(box, 0x2010, 0x0130, density) && density == 300);
    VR* ref = box.GetVR(0x2010, 0x0500);
    ASSERT_TRUE(ref != nullptr && ref->items != nullptr && ref->items->Count() == 1);
    EXPECT_EQ(GetText(*(*ref->items)[0], 0x0008, 0x1155), session);
    // The first film carries no LUT reference.
    EXPECT_EQ(box.GetVR(0x2050, 0x0500), nullptr);
    // Image boxes of the turned 2x1 film: the left box comes to the top.
    uint16_t position = 0;
    // Box 0, on the left of the 2x1 film, goes to position 1 of the turned film, and box 1 to
    // position 2. Image box instances are the film box UID plus ".box." and the position.
    EXPECT_TRUE(GetUS(*rq[3].data, 0x2020, 0x0010, position) && position == 1);
    EXPECT_EQ(rq[3].instance, session + ".1000.box.1");
    // reversePolarity 1 is sent as REVERSE.
    EXPECT_EQ(GetText(*rq[3].data, 0x2020, 0x0020), "REVERSE");
    VR* image = rq[3].data->GetVR(0x2020, 0x0110);
    ASSERT_TRUE(image != nullptr && image->items != nullptr && image->items->Count() == 1);
    uint16_t rows = 0, columns = 0, stored = 0;
    GetUS(*(*image->items)[0], 0x0028, 0x0010, rows);
    GetUS(*(*image->items)[0], 0x0028, 0x0011, columns);
    GetUS(*(*image->items)[0], 0x0028, 0x0101, stored);
    EXPECT_EQ(rows, 16);  // turned
    EXPECT_EQ(columns, 8);
    // The 12-bit source is sent with 12 stored bits.
    EXPECT_EQ(stored, 12);
    EXPECT_TRUE(GetUS(*rq[4].data, 0x2020, 0x0010, position) && position == 2);
    EXPECT_EQ(rq[5].instance, session + ".1000");  // print
    EXPECT_EQ(rq[6].instance, session + ".1000");  // delete
    // The second film has the presentation LUT, created before its film box.
    EXPECT_EQ(rq[7].sopClass, kLut);
    EXPECT_EQ(rq[7].instance, session + ".2");
    EXPECT_EQ(GetText(*rq[7].data, 0x2050, 0x0020), "IDENTITY");
    // The LUT create travels on a presentation context of its own.
    EXPECT_NE(rq[7].contextId, rq[8].contextId);
    EXPECT_EQ(rq[8].instance, session + ".1001");
    VR* lut = rq[8].data->GetVR(0x2050, 0x0500);
    ASSERT_TRUE(lut != nullptr && lut->items != nullptr && lut->items->Count() == 1);
    // The second film box references the LUT by the UID it was created under.
    EXPECT_EQ(GetText(*(*lut->items)[0], 0x0008, 0x1155), session + ".2");
    uint16_t illumination = 0;
    EXPECT_TRUE(GetUS(*rq[8].data, 0x2010, 0x015E, illumination) && illumination == 2000);
    // Every request has a message ID of its own.
    std::set<uint16_t> ids;
    for (const auto& r : rq) ids.insert(r.messageId);
    // The set has as many entries as there were requests only if no ID repeats.
    EXPECT_EQ(ids.size(), rq.size());
    // Box reports name the file until the film is complete.
    const auto all = reports.All();
    // At least three, because each box is reported with its file while its film is still being
    // built.
    EXPECT_GE(std::count_if(all.begin(), all.end(), [&](const Report& r) { return r.step == kPrintSetImageBox && r.file == path; }), 3);
    EXPECT_TRUE(testenv::FileShows(library.TodayLog(), "Step: Create Presentation LUT"));
}

struct FormatRow {
    const char* format;
    bool turn;
    const char* sentFormat;      // as the film box carries it
    std::vector<int> positions;  // of the N-SETs, in the order sent (boxes 0, 1, ...)
};

// Row and column formats, turned or not: each image box goes to the image box
// the printer created for its position, whatever the order it is sent in.
TEST_F(PrintExchange, ImageBoxesGoToTheBoxOfTheirPosition) {
    const std::string path = Image("a.dcm", Ramp(8, 6, 8));
    // On a turned STANDARD\\2,3 (two columns, three rows), the box at row r, column c goes to row
    // c, column 2 - r of the 3x2 film. So box 0 lands at position 3, box 1 at 6 and box 2 at 2.
    const FormatRow rows[] = {
        {"ROW\\2,1", false, "ROW\\2,1", {1, 2, 3}},
        {"COL\\1,2", false, "COL\\1,2", {1, 2, 3}},
        {"ROW\\2,3,1", true, "COL\\1,3,2", {5, 6, 2, 3, 4, 1}},
        {"COL\\2,1", true, "ROW\\1,2", {2, 1, 3}},
        {"STANDARD\\2,3", true, "STANDARD\\3,2", {3, 6, 2, 5, 1, 4}},
    };
    for (const FormatRow& row : rows) {
        SCOPED_TRACE(row.format);
        FakePrinter printer({});
        PrintParam param;
        std::snprintf(param.imageDisplayFormat, sizeof param.imageDisplayFormat, "%s", row.format);
        void* job = CreatePrint(&param);
        ASSERT_NE(job, nullptr);
        for (size_t i = 0; i < row.positions.size(); ++i) ASSERT_EQ(SetPrintImage(job, static_cast<int>(i), path.c_str(), 0), 1);
        if (row.turn) {
            ASSERT_EQ(SetPrintOrient(job, 0), 1);
        }
        Reports reports;
        ASSERT_NE(PrintAndWait(job, printer.port, reports), 0u);
        EXPECT_EQ(reports.Steps().back(), kPrintFinished);
        const auto& rq = printer.Requests();
        // Five requests besides the sets: the get, the session create, the film box create, the
        // action and the delete.
        ASSERT_EQ(rq.size(), 5 + row.positions.size());
        EXPECT_EQ(GetText(*rq[2].data, 0x2010, 0x0010), row.sentFormat);
        const std::string filmBox = rq[2].instance;
        for (size_t i = 0; i < row.positions.size(); ++i) {
            const auto& set = rq[3 + i];
            uint16_t position = 0;
            EXPECT_TRUE(GetUS(*set.data, 0x2020, 0x0010, position) && position == row.positions[i]) << "box " << i << ": " << position;
            // Each set goes to the image box instance the fake printer gave for that position.
            EXPECT_EQ(set.instance, filmBox + ".box." + std::to_string(row.positions[i])) << "box " << i;
        }
    }
}

// With 0 as PrintAndWait's fourth argument, the session create carries no (0000,1000). The film
// box and image boxes then use the UIDs the fake printer answered with.
TEST_F(PrintExchange, PrinterUidsWhenWeAssignNone) {
    const std::string path = Image("a.dcm", Ramp(16, 8, 8));
    FakePrinter printer({});
    PrintParam param;
    void* job = CreatePrint(&param);
    ASSERT_EQ(SetPrintImage(job, 0, path.c_str(), 0), 1);
    Reports reports;
    ASSERT_NE(PrintAndWait(job, printer.port, reports, 0), 0u);
    const auto& rq = printer.Requests();
    ASSERT_EQ(rq.size(), 6u);
    EXPECT_EQ(rq[1].command->GetVR(0x0000, 0x1000), nullptr);  // left out, not sent empty
    const std::string session = "1.2.826.0.1.3680043.99.7.2";
    VR* ref = rq[2].data->GetVR(0x2010, 0x0500);
    ASSERT_TRUE(ref != nullptr && ref->items != nullptr && ref->items->Count() == 1);
    // The film box must reference the session UID the printer answered the session create with.
    EXPECT_EQ(GetText(*(*ref->items)[0], 0x0008, 0x1155), session);
    EXPECT_EQ(rq[4].instance, "1.2.826.0.1.3680043.99.7.3");  // the film box the printer named
    EXPECT_EQ(reports.Steps().back(), kPrintFinished);
}

// An interleaved 2x2 RGB image goes on the colour image box class in (2020,0111), with its pixels
// regrouped into planes.
TEST_F(PrintExchange, ColourImagesGoOnTheColourClass) {
    TestImage rgb;
    rgb.columns = 2, rgb.rows = 2, rgb.samples = 3, rgb.photometric = "RGB";
    rgb.pixels = {255, 0, 0, 0, 255, 0, 0, 0, 255, 9, 9, 9};
    const std::string path = Image("c.dcm", rgb);
    FakePrinter printer({});
    PrintParam param;
    void* job = CreatePrint(&param);
    ASSERT_EQ(SetPrintImage(job, 0, path.c_str(), 0), 1);
    Reports reports;
    ASSERT_NE(PrintAndWait(job, printer.port, reports), 0u);
    const auto& rq = printer.Requests();
    ASSERT_EQ(rq.size(), 6u);
    EXPECT_EQ(rq[3].sopClass, "1.2.840.10008.5.1.1.4.1");
    VR* image = rq[3].data->GetVR(0x2020, 0x0111);
    ASSERT_TRUE(image != nullptr && image->items != nullptr && image->items->Count() == 1);
    DICOMObject& item = *(*image->items)[0];
    EXPECT_EQ(GetText(item, 0x0028, 0x0004), "RGB");
    // Pixel Data (7FE0,0010) of 12 bytes, the three planes one after the other.
    VR* pixels = item.GetVR(0x7FE0, 0x0010);
    ASSERT_TRUE(pixels != nullptr && pixels->data != nullptr);
    // The interleaved 255,0,0 0,255,0 0,0,255 9,9,9 becomes the red plane 255,0,0,9, then green
    // 0,255,0,9, then blue 0,0,255,9.
    EXPECT_EQ(fakeprinter::Bytes(pixels->data, pixels->data + pixels->length),
              (fakeprinter::Bytes{255, 0, 0, 9, 0, 255, 0, 9, 0, 0, 255, 9}));
}

// With no image set, the association is opened and released but no request is sent: events 1 and
// 8, and no step.
TEST_F(PrintExchange, JobWithoutUsableImagesSendsNothing) {
    FakePrinter printer({});
    PrintParam param;
    void* job = CreatePrint(&param);
    ASSERT_NE(job, nullptr);
    Reports reports;
    ASSERT_NE(PrintAndWait(job, printer.port, reports), 0u);
    EXPECT_TRUE(printer.Fields().empty());
    // The printer still sees the association released, not dropped.
    EXPECT_TRUE(printer.Released());
    EXPECT_EQ(reports.Codes(), (std::vector<int>{1, 8}));
    EXPECT_TRUE(reports.Steps().empty());
}

// The printer sends an event before answering the get, and a request of its own before answering
// the first create. Both are answered and the job still finishes.
TEST_F(PrintExchange, EventIsAnswered) {
    const std::string path = Image("a.dcm", Ramp(4, 4, 8));
    FakePrinter printer({{kGet, 1, Rule::kEventFirst}, {kCreate, 1, Rule::kUnknownRequest}});
    PrintParam param;
    void* job = CreatePrint(&param);
    ASSERT_EQ(SetPrintImage(job, 0, path.c_str(), 0), 1);
    Reports reports;
    ASSERT_NE(PrintAndWait(job, printer.port, reports), 0u);
    const auto& answers = printer.Answers();
    ASSERT_EQ(answers.size(), 2u);
    // Answers are recorded in the order the printer's messages came: the event's answer first,
    // then the answer to the unknown request.
    EXPECT_EQ(answers[0].field, 0x8100);
    uint16_t status = 1, id = 0;
    EXPECT_TRUE(GetUS(*answers[0].command, 0x0000, 0x0900, status) && status == 0);
    EXPECT_TRUE(GetUS(*answers[0].command, 0x0000, 0x0120, id) && id == 77);
    EXPECT_EQ(answers[1].field, 0x8110);
    EXPECT_TRUE(GetUS(*answers[1].command, 0x0000, 0x0900, status) && status == 0x0211);
    EXPECT_EQ(reports.Steps().back(), kPrintFinished);
}

}  // namespace

namespace {

// A 2x2 film of three images merged into one picture: one film box of one
// image box, one N-SET at position 1 whose picture holds each image in its
// cell (scaled to 64/65 of it) and nothing in the empty cell.
TEST_F(PrintExchange, MergedFilmIsOnePicture) {
    // An all-white 16x8 image, so any scaling or offset shows as an edge between 255 and 0.
    TestImage white = Ramp(16, 8, 8, 0);
    for (auto& v : white.pixels) v = 255;
    const std::string path = Image("w.dcm", white);
    FakePrinter printer({});
    PrintParam param;
    std::snprintf(param.imageDisplayFormat, sizeof param.imageDisplayFormat, "STANDARD\\2,2");
    param.bitDepth = 8;
    void* job = CreatePrint(&param);
    for (int box : {0, 1, 2}) ASSERT_EQ(SetPrintImage(job, box, path.c_str(), 0), 1);
    // The three boxes are composed into one picture, sent as a single 1x1 film box with one set.
    ASSERT_EQ(UseMergePrint(job, 8, 0), 1);
    Reports reports;
    ASSERT_NE(PrintAndWait(job, printer.port, reports), 0u);
    EXPECT_EQ(printer.Fields(), (std::vector<uint16_t>{kGet, kCreate, kCreate, kSet, kAction, kDelete}));
    const auto& rq = printer.Requests();
    ASSERT_EQ(rq.size(), 6u);
    EXPECT_EQ(GetText(*rq[2].data, 0x2010, 0x0010), "STANDARD\\1,1");
    uint16_t position = 0, rows = 0, columns = 0;
    EXPECT_TRUE(GetUS(*rq[3].data, 0x2020, 0x0010, position) && position == 1);
    VR* sequence = rq[3].data->GetVR(0x2020, 0x0110);
    ASSERT_TRUE(sequence != nullptr && sequence->items != nullptr && sequence->items->Count() == 1);
    DICOMObject& item = *(*sequence->items)[0];
    GetUS(item, 0x0028, 0x0010, rows);
    GetUS(item, 0x0028, 0x0011, columns);
    EXPECT_EQ(rows, 16);
    // Two cells across and two down, each 16x8, give 32 columns and 16 rows.
    EXPECT_EQ(columns, 32);
    EXPECT_EQ(GetText(item, 0x0028, 0x0034), "1\\1");
    const fakeprinter::Bytes tag = {0xE0, 0x7F, 0x10, 0x00};
    auto at = std::search(rq[3].raw.begin(), rq[3].raw.end(), tag.begin(), tag.end());
    // There must be room for 8 bytes after the tag, plus 32 × 16 one-byte pixels.
    ASSERT_GE(rq[3].raw.end() - at, 8 + 32 * 16);
    const uint8_t* picture = &*at + 8;
    // Each image of 16 x 8 pixels prints as 15 x 7 at the top left of its cell.
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 32; ++x) {
            const int cell = (y / 8) * 2 + x / 16;
            // For example, (20,3) is in cell 1 with x%16 = 4 and y%8 = 3, so it is white. (15,0)
            // has x%16 = 15 and (20,10) is in the empty cell 3, so both are black. The image's 16
            // × 64/65 ≈ 15.75 and 8 × 64/65 ≈ 7.9 print as 15 and 7.
            const bool inside = cell < 3 && x % 16 < 15 && y % 8 < 7;
            ASSERT_EQ(picture[y * 32 + x], inside ? 255 : 0) << x << "," << y;
        }
    // Every box is reported once its picture went out.
    const auto all = reports.All();
    // Exactly three reports, one per box, even though a single set carried all of them.
    EXPECT_EQ(std::count_if(all.begin(), all.end(), [&](const Report& r) { return r.step == kPrintSetImageBox && r.file == path; }), 3);
    EXPECT_EQ(reports.Steps().back(), kPrintFinished);
}

}  // namespace
