// The print queue against DCMTK's print SCP and a scripted printer: a batch
// is one job whose image box keeps the last file placed, so a batch of three
// prints the last file first and the others in the jobs that follow at once;
// a file is deleted only after its film printed; a failed job costs each of
// its files one try and what keeps failing ends in the print failed folder.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>

#include "fake_printer.h"
#include "filmpost/core/spool_queue.h"
#include "library_guard.h"
#include "queue_fixture.h"
#include "net/print_job.h"
#include "net/print_render.h"
#include "print_support.h"
#include "storage_peers.h"

using namespace filmpost;
using namespace storetest;
using fakeprinter::FakePrinter;
using fakeprinter::Rule;

namespace {

constexpr char kHardcopyGrayscale[] = "1.2.840.10008.5.1.1.29";

// A queue that keeps every batch it hands to the library.
class HookedPrintQueue : public PrintQueue {
public:
    using PrintQueue::PrintQueue;
    std::vector<std::vector<FileUnit>> Batches() {
        std::lock_guard<std::mutex> guard(lock_);
        return batches_;
    }
    // Sees every event of the library before the queue does (on the library's thread).
    std::function<void(const SCUParam&)> watch;

protected:
    uint32_t StartBatch(const std::vector<FileUnit>& batch, const AEUnit& server) override {
        {
            std::lock_guard<std::mutex> guard(lock_);
            batches_.push_back(batch);
        }
        return PrintQueue::StartBatch(batch, server);
    }
    void OnEvent(const SCUParam& param) override {
        if (watch) watch(param);
        PrintQueue::OnEvent(param);
    }

private:
    std::mutex lock_;
    std::vector<std::vector<FileUnit>> batches_;
};

class PrintQueueTest : public filmposttest::QueueFixture<HookedPrintQueue> {
protected:
    PrintQueueTest() : QueueFixture("fp-print", "print", "printfailed", "PRINTSCP") {}

    std::string Image(const std::string& name, int step = 1, int frames = 1) {
        printtest::TestImage image = printtest::Ramp(32, 24, 8, step);
        image.frames = frames;
        return printtest::WriteImage(print + name, image);
    }
    // dcmprscp on a free port, its database below the test's folder.
    std::unique_ptr<Peer> StartDcmprscp(int* port) {
        if (!Installed("dcmprscp")) return nullptr;
        for (const char* sub : {"/db", "/spool", "/lut"}) fs::create_directories(t.String() + "/scp" + sub);
        *port = testnet::FreePort();
        auto peer = std::make_unique<Peer>(
            std::vector<std::string>{"dcmprscp", "-c", printtest::WriteDcmprscpConfig(t.String() + "/scp", *port), "-p", "PRINTER"},
            *port, t.String() + "/dcmprscp.log", t.String() + "/scp");
        EXPECT_TRUE(peer->Listening());
        return peer;
    }
    // The hardcopy images dcmprscp stored.
    std::vector<std::string> HardcopyFiles() { return printtest::StoredObjects(t.String() + "/scp/db", kHardcopyGrayscale); }
    size_t Hardcopies() { return HardcopyFiles().size(); }

    const std::string& print = folder;
};

}  // namespace

TEST_F(PrintQueueTest, AThreeFileBatchPrintsTheLastFileFirstAndTheOthersAtOnce) {
    int port = 0;
    auto scp = StartDcmprscp(&port);
    if (scp == nullptr) GTEST_SKIP() << "DCMTK is not installed";
    queue->Configure(Server(port));
    std::atomic<int> wakes{0};
    queue->SetWake([&] { ++wakes; });
    for (const char* name : {"a.dcm", "b.dcm", "c.dcm"}) ASSERT_FALSE(Image(name).empty());
    TickAndWait();
    const std::vector<FileUnit> batch = queue->Batches().at(0);
    ASSERT_EQ(batch.size(), 3u);
    // The box holds the last file placed: it alone is printed and deleted.
    EXPECT_FALSE(Exists(batch[2].path));
    EXPECT_TRUE(Exists(batch[0].path));
    EXPECT_TRUE(Exists(batch[1].path));
    EXPECT_EQ(RetriesOf(batch[0].path), 3);
    EXPECT_EQ(RetriesOf(batch[1].path), 3);
    // The other two go at once, one per job, the later file first.
    for (int job = 2; job <= 3; ++job) {
        ASSERT_TRUE(testenv::WaitUntil([&] { return wakes.load() == job - 1; }));
        queue->Continue();
        ASSERT_TRUE(testenv::WaitUntil([&] { return !queue->Busy(); }, std::chrono::seconds(60)));
    }
    EXPECT_FALSE(Exists(batch[1].path));
    EXPECT_FALSE(Exists(batch[0].path));
    EXPECT_EQ(queue->Queued(), 0u);
    EXPECT_EQ(queue->Batches().size(), 3u);
    const std::string text = Log();
    const size_t last = text.find(Line(NamePart(batch[2].path), "PRINTSCP", "Success"));
    const size_t middle = text.find(Line(NamePart(batch[1].path), "PRINTSCP", "Success"));
    const size_t first = text.find(Line(NamePart(batch[0].path), "PRINTSCP", "Success"));
    ASSERT_NE(first, std::string::npos) << text;
    EXPECT_LT(last, middle);
    EXPECT_LT(middle, first);
    EXPECT_EQ(Hardcopies(), 3u);
    EXPECT_TRUE(FilesIn(failed).empty());
}

TEST_F(PrintQueueTest, AMultiFrameImagePrintsTheFrameOfItsMode) {
    int port = 0;
    auto scp = StartDcmprscp(&port);
    if (scp == nullptr) GTEST_SKIP() << "DCMTK is not installed";
    queue->Configure(Server(port));
    struct Row {
        int mode;
        uint16_t frame;
    };
    std::vector<std::vector<uint32_t>> wanted;
    for (const Row row : {Row{0, 0}, Row{1, 4}, Row{2, 8}}) {
        SCOPED_TRACE(row.mode);
        PrintOptions options;
        options.multiFrame = row.mode;
        queue->SetOptions(options);
        const std::string path = Image("cine.dcm", 1, 9);
        ASSERT_FALSE(path.empty());
        // The frame of this mode as the library composes it for the printer.
        PrintParam param = PrintParamOf(options);
        void* twin = CreatePrint(&param);
        ASSERT_EQ(SetPrintImage(twin, 0, path.c_str(), row.frame), 1);
        medwire::ComposedBox box;
        ASSERT_TRUE(medwire::ComposeBox(*medwire::FindPrintJob(twin), 0, box));
        medwire::DestroyPrintJob(medwire::FindPrintJob(twin));
        wanted.push_back(box.planes[0]);
        TickAndWait();
        ASSERT_FALSE(queue->Batches().empty());
        EXPECT_EQ(queue->Batches().back().at(0).frame, row.frame);
        EXPECT_FALSE(Exists(path));
    }
    // Each frame printed is the one of its mode, the three differ.
    const auto files = HardcopyFiles();
    ASSERT_EQ(files.size(), 3u);
    std::vector<std::vector<uint32_t>> got;
    for (const auto& file : files) got.push_back(printtest::StoredPixels(file).values);
    for (size_t i = 0; i < wanted.size(); ++i) {
        EXPECT_NE(std::find(got.begin(), got.end(), wanted[i]), got.end()) << "mode " << i;
        EXPECT_NE(wanted[i], wanted[(i + 1) % wanted.size()]) << "mode " << i;
    }
}

TEST(PrintFrameTest, FrameOfEachMode) {
    struct Row {
        const char* frames;
        int mode;
        uint16_t frame;
    };
    const Row rows[] = {{"9", 0, 0}, {"9", 1, 4}, {"9", 2, 8}, {"", 2, 0}, {"1", 1, 0}, {"1", 2, 0}, {"2", 1, 1},
                        {"0", 2, 0}, {"-3", 2, 0}, {"x", 2, 0}, {"9x", 1, 0}, {"100000", 2, 65535}};
    for (const Row& r : rows) EXPECT_EQ(FrameToPrint(r.frames, r.mode), r.frame) << r.frames << " " << r.mode;
}

TEST_F(PrintQueueTest, TheJobCarriesThePrintSettings) {
    FakePrinter printer({});
    queue->Configure(Server(printer.port));
    PrintOptions options;
    options.copies = "2";
    options.mediumType = "PAPER";
    options.filmDestination = "MAGAZINE";
    options.filmOrientation = "LANDSCAPE";
    options.filmSize = "14INX17IN";
    options.magnification = "CUBIC";
    options.borderDensity = "WHITE";
    options.emptyDensity = "BLACK";
    options.configInfo = "gamma 2.2";
    options.timeoutMinutes = 2;
    queue->SetOptions(options);
    ASSERT_FALSE(Image("a.dcm").empty());
    TickAndWait();
    EXPECT_FALSE(Exists(print + "a.dcm"));
    std::map<std::pair<uint16_t, uint16_t>, std::string> sent;
    for (const auto& r : printer.Requests())
        if (r.field == 0x0140 && r.data != nullptr)
            for (auto tag : {std::make_pair(0x2000, 0x0010), std::make_pair(0x2000, 0x0030), std::make_pair(0x2000, 0x0040),
                             std::make_pair(0x2010, 0x0040), std::make_pair(0x2010, 0x0050), std::make_pair(0x2010, 0x0060),
                             std::make_pair(0x2010, 0x0100), std::make_pair(0x2010, 0x0110), std::make_pair(0x2010, 0x0150)})
                if (r.data->GetVR(static_cast<uint16_t>(tag.first), static_cast<uint16_t>(tag.second)) != nullptr)
                    sent[{static_cast<uint16_t>(tag.first), static_cast<uint16_t>(tag.second)}] =
                        medwire::GetText(*r.data, static_cast<uint16_t>(tag.first), static_cast<uint16_t>(tag.second));
    EXPECT_EQ((sent[{0x2000, 0x0010}]), "2");
    EXPECT_EQ((sent[{0x2000, 0x0030}]), "PAPER");
    EXPECT_EQ((sent[{0x2000, 0x0040}]), "MAGAZINE");
    EXPECT_EQ((sent[{0x2010, 0x0040}]), "LANDSCAPE");
    EXPECT_EQ((sent[{0x2010, 0x0050}]), "14INX17IN");
    EXPECT_EQ((sent[{0x2010, 0x0060}]), "CUBIC");
    EXPECT_EQ((sent[{0x2010, 0x0100}]), "WHITE");
    EXPECT_EQ((sent[{0x2010, 0x0110}]), "BLACK");
    EXPECT_EQ((sent[{0x2010, 0x0150}]), "gamma 2.2");
    const PrintParam p = PrintParamOf(options);
    EXPECT_EQ(p.timeoutMinutes, 2);
    EXPECT_STREQ(p.imageDisplayFormat, "STANDARD\\1,1");
}

TEST_F(PrintQueueTest, AFailedPrintActionDeletesNothingAndEndsInTheFailedFolder) {
    const std::string path = Image("a.dcm");
    ASSERT_FALSE(path.empty());
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        // The image box goes out, but the printer refuses to print the film.
        FakePrinter printer({Rule(0x0130, 1, Rule::kStatus, 0xC602)});
        queue->Configure(Server(printer.port, 1));
        TickAndWait();
        EXPECT_EQ(printer.Fields().back(), 0x0130);
    }
    EXPECT_FALSE(Exists(path));
    EXPECT_TRUE(Exists(failed + "a.dcm"));
    EXPECT_EQ(Log().find("Success"), std::string::npos);
    EXPECT_NE(Log().find(Line("a.dcm", "PRINTSCP", "Failed")), std::string::npos) << Log();
    EXPECT_EQ(queue->Queued(), 0u);
}

TEST_F(PrintQueueTest, APrinterGoingAwayMidJobCostsOneTry) {
    const std::string path = Image("a.dcm");
    ASSERT_FALSE(path.empty());
    for (const Rule::Action action : {Rule::kAbort, Rule::kHangUp}) {
        SCOPED_TRACE(action);
        const int before = queue->Queued() == 0 ? 3 : RetriesOf(path);
        FakePrinter printer({Rule(0x0120, 1, action)});
        queue->Configure(Server(printer.port));
        TickAndWait();
        EXPECT_TRUE(Exists(path));
        EXPECT_EQ(RetriesOf(path), before - 1);
    }
    EXPECT_TRUE(FilesIn(failed).empty());
}

TEST_F(PrintQueueTest, APrinterThatKeepsGoingAwaySendsTheFileToTheFailedFolder) {
    const std::string path = Image("a.dcm");
    ASSERT_FALSE(path.empty());
    // Retry 1: two tries, each ended by the printer aborting as the image box goes out.
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        EXPECT_TRUE(Exists(path));
        FakePrinter printer({Rule(0x0120, 1, Rule::kAbort)});
        queue->Configure(Server(printer.port, 1));
        TickAndWait();
        EXPECT_EQ(printer.Fields().back(), 0x0120);
    }
    EXPECT_FALSE(Exists(path));
    EXPECT_TRUE(Exists(failed + "a.dcm"));
    EXPECT_NE(Log().find(Line("a.dcm", "PRINTSCP", "Failed")), std::string::npos) << Log();
    EXPECT_EQ(Log().find("Success"), std::string::npos);
}

TEST_F(PrintQueueTest, ADcmprscpKilledMidJobCostsATryAndThenSendsTheFileToTheFailedFolder) {
    const std::string path = Image("a.dcm");
    ASSERT_FALSE(path.empty());
    // Retry 1: two tries, each ended by the printer dying once the film box is asked for.
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        int port = 0;
        auto scp = StartDcmprscp(&port);
        if (scp == nullptr) GTEST_SKIP() << "DCMTK is not installed";
        Peer* printer = scp.get();
        std::vector<int> codes;  // the association's events after the kill
        bool killed = false;
        queue->watch = [&](const SCUParam& e) {
            if (killed && e.code != 0) codes.push_back(e.code);
            const auto* status = static_cast<const PrintStatus*>(e.extra);
            if (e.code == 0 && status != nullptr && status->step == kPrintCreateFilmBox && !killed) {
                printer->Stop(SIGKILL);
                killed = true;
            }
        };
        queue->Configure(Server(port, 1));
        TickAndWait();
        queue->watch = nullptr;
        EXPECT_TRUE(killed);
        // The printer closed the connection (4) or it broke off (255): not a release (8).
        ASSERT_EQ(codes.size(), 1u);
        EXPECT_TRUE(codes[0] == 4 || codes[0] == 255) << codes[0];
        if (attempt == 0) {
            EXPECT_TRUE(Exists(path));
            EXPECT_EQ(RetriesOf(path), 0);
        }
    }
    EXPECT_FALSE(Exists(path));
    EXPECT_TRUE(Exists(failed + "a.dcm"));
    EXPECT_NE(Log().find(Line("a.dcm", "PRINTSCP", "Failed")), std::string::npos) << Log();
    EXPECT_EQ(Log().find("Success"), std::string::npos);
    EXPECT_EQ(Hardcopies(), 0u);
    EXPECT_EQ(queue->Queued(), 0u);
}

TEST_F(PrintQueueTest, AnUnreachablePrinterLeavesRetriesUntouched) {
    queue->Configure(Server(testnet::FreePort(), 1));
    const std::string path = Image("a.dcm");
    ASSERT_FALSE(path.empty());
    for (int i = 0; i < 3; ++i) {
        TickAndWait();
        EXPECT_EQ(RetriesOf(path), 1);
        EXPECT_TRUE(Exists(path));
    }
}

TEST_F(PrintQueueTest, WhatCannotBePrintedEndsInTheFailedFolder) {
    queue->Configure(Server(testnet::FreePort(), 1));
    queue->SetPatience(std::chrono::milliseconds(0), std::chrono::milliseconds(0));
    // No pixel data: not for this queue. Pixel data without rows or columns:
    // the library takes no image from it, each refusal is a try.
    DICOMObject noPixels;
    medwire::SetUID(noPixels, 0x0008, 0x0016, "1.2.840.10008.5.1.4.1.1.7");
    medwire::SetUID(noPixels, 0x0008, 0x0018, "1.2.826.0.1.3680043.99.90.1");
    TDicomData codec("1.2.840.10008.1.2.1");
    ASSERT_TRUE(codec.SaveData((print + "nopixels.dcm").c_str(), &noPixels, "1.2.840.10008.1.2.1", nullptr));
    DICOMObject shapeless;
    medwire::SetUID(shapeless, 0x0008, 0x0016, "1.2.840.10008.5.1.4.1.1.7");
    medwire::SetUID(shapeless, 0x0008, 0x0018, "1.2.826.0.1.3680043.99.90.2");
    const uint8_t pixels[4] = {1, 2, 3, 4};
    shapeless.SetVR(0x7FE0, 0x0010, 4, pixels);
    ASSERT_TRUE(codec.SaveData((print + "shapeless.dcm").c_str(), &shapeless, "1.2.840.10008.1.2.1", nullptr));
    TickAndWait();
    EXPECT_TRUE(Exists(print + "nopixels.dcm"));  // looked at again before it is given up
    EXPECT_EQ(RetriesOf(print + "shapeless.dcm"), 0);
    TickAndWait();
    EXPECT_TRUE(Exists(failed + "shapeless.dcm"));
    // The folder is looked at again once the queue is empty.
    TickAndWait();
    for (const char* name : {"nopixels.dcm", "shapeless.dcm"}) {
        EXPECT_FALSE(Exists(print + name)) << name;
        EXPECT_TRUE(Exists(failed + name)) << name;
        EXPECT_NE(Log().find(Line(name, "PRINTSCP", "Failed")), std::string::npos) << name;
    }
}

// Settings the library refuses for a job (here from a hand-edited settings
// file) leave the files where they are, say so once in the log, and the files
// print once the settings are mended.
TEST_F(PrintQueueTest, RefusedPrintSettingsAreLoggedOnceAndTheFilesWait) {
    FakePrinter printer({});
    queue->Configure(Server(printer.port));
    PrintOptions options;
    options.filmOrientation = "SIDEWAYS";
    queue->SetOptions(options);
    ASSERT_FALSE(Image("a.dcm").empty());
    const std::string refused =
        Line("", "PRINTSCP", "Not printed: the print settings were refused (Copies \"1\"; Film Orientation \"SIDEWAYS\")");
    for (int tick = 0; tick < 3; ++tick) {
        TickAndWait();
        EXPECT_TRUE(Exists(print + "a.dcm"));
    }
    EXPECT_EQ(Log(), refused);
    options.filmOrientation = "LANDSCAPE";
    queue->SetOptions(options);
    TickAndWait();
    EXPECT_FALSE(Exists(print + "a.dcm"));
    EXPECT_TRUE(FilesIn(failed).empty());
    EXPECT_EQ(Log(), refused + Line("a.dcm", "PRINTSCP", "Success"));
    // One job reached the printer: the refused ones sent nothing.
    const std::vector<uint16_t> fields = printer.Fields();
    EXPECT_EQ(std::count(fields.begin(), fields.end(), uint16_t{0x0130}), 1) << fields.size();
}
