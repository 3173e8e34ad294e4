// The storage requestor against real peers: DCMTK's storescp (contents
// received, proposed contexts, conversion, rejection, a peer killed part way)
// and Orthanc (instances visible over its REST API, a warning status).
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <set>

#include "fake_peer.h"
#include "net/dimse.h"
#include "net/message_log.h"
#include "net/storage_scu.h"
#include "library_guard.h"
#include "storage_peers.h"

using namespace medwire;
using namespace storetest;

namespace {

// CT image storage class, which the filter test expects to be shown first and the fake peer's file
// carries.
constexpr char kCT[] = "1.2.840.10008.5.1.4.1.1.2";
// Ultrasound image storage class: MakeCopy sets it on some copies, and UltrasoundOnly accepts only
// files of this class.
constexpr char kUS[] = "1.2.840.10008.5.1.4.1.1.6.1";

// The library's temporary folder for this process: conversions write there, and
// every test ends by checking that nothing of theirs is left in it.
const std::string& ConversionFolder() {
    // Built once per process, by the lambda on the first call; SetUp calls it first in every test,
    // so the folder and the tmp variable exist before any FreshLibrary is made.
    static const std::string folder = [] {
        // The process ID keeps test processes running at the same time from sharing, or removing,
        // each other's folder.
        std::string f = testing::TempDir() + "/store-tmp-" + std::to_string(::getpid());
        fs::create_directories(f);
        ::setenv("tmp", f.c_str(), 1);
        // One folder per test process: it goes when the process ends. The
        // name outlives the function's own static, which is destroyed first.
        static const std::string* const removed = new std::string(f);
        std::atexit([] {
            std::error_code ignored;
            fs::remove_all(*removed, ignored);
        });
        return f;
    }();
    return folder;
}

// The transfer syntaxes storescp -d shows for each proposed context, by abstract syntax name.
struct Proposal {
    std::string abstractSyntax;
    std::vector<std::string> syntaxes;
    // Defaulted comparison: equal names and equal syntax lists in the same order, so an expected
    // list must give syntaxes in the order storescp logs them.
    bool operator==(const Proposal&) const = default;
};

// Walks a storescp -d log line by line; for example, "Context ID: 1 (Proposed)", "Abstract Syntax:
// =CTImageStorage", "Proposed Transfer Syntax(es):", "=LittleEndianExplicit",
// "=LittleEndianImplicit" give {CTImageStorage, {LittleEndianExplicit, LittleEndianImplicit}}.
std::vector<Proposal> ProposedContexts(const std::string& log) {
    std::vector<Proposal> out;
    std::stringstream in(log);
    std::string line;
    bool inSyntaxes = false;
    while (std::getline(in, line)) {
        // The "D:" prefix and the leading spaces are stripped, so the prefixes below match from
        // the start of the text.
        if (line.rfind("D:", 0) == 0) line = line.substr(2);
        const auto start = line.find_first_not_of(' ');
        line = start == std::string::npos ? "" : line.substr(start);
        // Every Context ID line opens an entry that the lines after it fill; an entry not marked
        // (Proposed) is named "-" and kept only until the erase at the end.
        if (line.rfind("Context ID:", 0) == 0) {
            inSyntaxes = false;
            if (line.find("(Proposed)") != std::string::npos) out.emplace_back();
            else out.emplace_back(), out.back().abstractSyntax = "-";  // an answer, dropped below
            continue;
        }
        // Lines before the first context are skipped, which also keeps out.back() valid below.
        if (out.empty()) continue;
        if (line.rfind("Abstract Syntax:", 0) == 0) {
            const auto eq = line.find('=');
            // Only the first abstract syntax line of an entry counts, and it never replaces the
            // "-" mark.
            if (out.back().abstractSyntax.empty() && eq != std::string::npos) out.back().abstractSyntax = line.substr(eq + 1);
        } else if (line.rfind("Proposed Transfer Syntax", 0) == 0) {
            // Opens the syntax list: each following line that starts with '=' adds one syntax, and
            // any other line closes the list.
            inSyntaxes = true;
        } else if (inSyntaxes && !line.empty() && line[0] == '=') {
            out.back().syntaxes.push_back(line.substr(1));
        } else {
            inSyntaxes = false;
        }
    }
    // Drops the entries of contexts that were not proposals, leaving the proposals in log order.
    out.erase(std::remove_if(out.begin(), out.end(), [](const Proposal& p) { return p.abstractSyntax == "-"; }), out.end());
    return out;
}

// Today's message log of the library, read whole; tests search it for result lines.
std::string TodayLog() { return ReadText(MessageLogFile(LocalClock::Now().date)); }

class StorageTest : public testing::Test {
protected:
    void SetUp() override {
        ConversionFolder();  // the temporary folder is chosen before the library looks for it
        library = std::make_unique<testenv::FreshLibrary>();  // a message log of its own
        // The library must have taken the folder made above as its temporary path, or TearDown's
        // conversion-file check would watch the wrong folder.
        ASSERT_EQ(std::string(GetTempPathA()), ConversionFolder());
        SetLocalAE("MWSTORE");
        const auto* info = testing::UnitTest::GetInstance()->current_test_info();
        // One folder per process and test name, cleared first so that files from an earlier run
        // can't be found by Received.
        folder = testing::TempDir() + "/store-" + std::to_string(::getpid()) + "-" + info->name();
        fs::remove_all(folder);
        fs::create_directories(folder + "/in");
        fs::create_directories(folder + "/out");
        // Checked only after the folders exist; gtest still runs TearDown after a skip, and
        // TearDown removes them.
        if (!Installed("storescp") || !Installed("dcmodify") || !Installed("dcmdump")) GTEST_SKIP() << "DCMTK is not installed";
    }
    void TearDown() override {
        // storescp is stopped before the checks, so it is no longer writing anything.
        peer.reset();
        // The process's temporary folder must hold no conversion file by the time each test ends.
        EXPECT_TRUE(FilesIn(ConversionFolder()).empty()) << "a conversion file was left behind";
        fs::remove_all(folder);
        library.reset();
    }
    std::unique_ptr<testenv::FreshLibrary> library;

    // storescp with `options`, storing into out/; its output goes to storescp.log.
    AEUnit StartStorescp(const std::vector<std::string>& options) {
        // Fills peer; port 0 means storescp never listened.
        const int port = storetest::StartStorescp(folder, options, peer);
        // EXPECT rather than ASSERT because this returns a value; a failed start still gives an
        // AEUnit, with port 0.
        EXPECT_NE(port, 0);
        return AEUnit("DCMTKSCP", "127.0.0.1", static_cast<unsigned short>(port), 0, 16384);
    }
    std::string In(const std::string& name) const { return folder + "/in/" + name; }
    // The file storescp wrote for an instance.
    std::string Received(const std::string& instance) {
        // The first file in out/ whose path ends with the instance UID, or "" when there is none;
        // the size check keeps compare inside the path.
        for (auto& f : FilesIn(folder + "/out"))
            if (f.size() > instance.size() && f.compare(f.size() - instance.size(), instance.size(), instance) == 0) return f;
        return "";
    }

    std::string folder;
    std::unique_ptr<Peer> peer;
};

}  // namespace

TEST_F(StorageTest, DataSetsArriveUnchanged) {
    const AEUnit scp = StartStorescp({"+xa"});
    std::vector<std::string> files, instances;
    // Eight sources: three copies of one CT, then files in other encodings; the JPEG one is given
    // kUS as its SOP class.
    const std::vector<std::pair<const char*, const char*>> sources{
        {"CT_small.dcm", nullptr},       {"CT_small.dcm", nullptr},         {"CT_small.dcm", nullptr},
        {"MR_small_implicit.dcm", nullptr}, {"SC_rgb_jpeg_dcmtk.dcm", kUS}, {"MR_small_bigendian.dcm", nullptr},
        {"SC_rgb_rle.dcm", nullptr},     {"rtplan.dcm", nullptr},
    };
    for (size_t i = 0; i < sources.size(); ++i) {
        // Instance UIDs end in 1 to 8, one per file, so each received file can be found by
        // Received.
        instances.push_back("1.2.826.0.1.3680043.99.1." + std::to_string(i + 1));
        files.push_back(MakeCopy(folder + "/in", sources[i].first, "f" + std::to_string(i), instances.back(),
                                 sources[i].second != nullptr ? sources[i].second : ""));
    }
    Events events;
    ASSERT_NE(StoreAndWait(scp, files, events), 0u);
    // 1, then one 0 per file, then 8: with eight files, {1, 0, 0, 0, 0, 0, 0, 0, 0, 8}.
    std::vector<int> expected{1};
    expected.insert(expected.end(), files.size(), 0);
    expected.push_back(8);
    EXPECT_EQ(events.Codes(), expected);
    const auto responses = events.Of(0);
    // Bounded by both sizes so that a missing response, already failed above, can't index past
    // either list; responses are matched to files in list order.
    for (size_t i = 0; i < responses.size() && i < files.size(); ++i) {
        EXPECT_EQ(responses[i].file, files[i]);
        EXPECT_EQ(responses[i].status, 0);
        const std::string received = Received(instances[i]);
        ASSERT_FALSE(received.empty()) << files[i];
        // The dumps leave out the meta group, so a file whose meta group differs still counts as
        // unchanged.
        EXPECT_EQ(FirstDifference(DataSetDump(received), DataSetDump(files[i])), "") << files[i];
    }
    // The CRLF line end is part of what the log must hold.
    EXPECT_NE(TodayLog().find("Store-SCU: Result 0000, success.\r\n"), std::string::npos);
}

// The largest PDU a peer record holds, 65535, is odd: data sets larger than one
// PDU still go in even fragments, which storescp insists on.
TEST_F(StorageTest, AnOddPduLimitStillDeliversLargeDataSets) {
    // storescp takes PDUs up to 131072 bytes, so the 65535 limit set here is the one in effect.
    AEUnit scp = StartStorescp({"+xa", "--max-pdu", "131072"});
    scp.maxPdu = 65535;
    const std::vector<std::string> instances{"1.2.826.0.1.3680043.99.12.1", "1.2.826.0.1.3680043.99.12.2"};
    const std::vector<std::string> files{MakeCopy(folder + "/in", "waveform_ecg.dcm", "ecg", instances[0]),
                                         MakeCopy(folder + "/in", "SC_rgb_jpeg_dcmd.dcm", "jpeg", instances[1])};
    Events events;
    ASSERT_NE(StoreAndWait(scp, files, events), 0u);
    EXPECT_EQ(events.Codes(), (std::vector<int>{1, 0, 0, 8}));
    for (size_t i = 0; i < files.size(); ++i) {
        const std::string received = Received(instances[i]);
        ASSERT_FALSE(received.empty()) << files[i];
        EXPECT_EQ(FirstDifference(DataSetDump(received), DataSetDump(files[i])), "") << files[i];
    }
}

// A copy of CT_small with an element of a higher tag, (7FE1,0010), written just
// before its pixel data: a data set whose elements are out of tag order.
std::string PixelsOutOfOrder(const std::string& path) {
    std::string bytes = ReadText(path);
    // rfind takes the last match in the file.
    const size_t pixels = bytes.rfind(std::string("\xE0\x7F\x10\x00OW", 6));
    if (pixels == std::string::npos) return "";
    // The length is given because the string holds zero bytes: an 8-byte element header and the
    // 8-byte value "MW TEST ".
    const std::string higher("\xE1\x7F\x10\x00LO\x08\x00MW TEST ", 16);
    // Rewrites the file in place, with the new element just before the pixel data.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes.substr(0, pixels) << higher << bytes.substr(pixels);
    return path;
}

TEST_F(StorageTest, AFileOutOfTagOrderArrivesInOrder) {
    // A peer that reads a data set as it arrives loses its place in out-of-order
    // pixel data and aborts: such a file goes out re-encoded, in tag order.
    const AEUnit scp = StartStorescp({});
    const std::string instance = "1.2.826.0.1.3680043.99.1.20";
    const std::string file = PixelsOutOfOrder(MakeCopy(folder + "/in", "CT_small.dcm", "unordered", instance));
    ASSERT_FALSE(file.empty());
    Events events;
    ASSERT_NE(StoreAndWait(scp, {file}, events), 0u);
    // The file is delivered and answered rather than aborted.
    EXPECT_EQ(events.Codes(), (std::vector<int>{1, 0, 8}));
    ASSERT_EQ(events.Of(0).size(), 1u);
    EXPECT_EQ(events.Of(0)[0].status, 0);
    const std::string received = Received(instance);
    ASSERT_FALSE(received.empty());
    EXPECT_EQ(FirstDifference(DataSetDump(received), DataSetDump(file)), "");
}

TEST_F(StorageTest, ThreeCTAndOneJpegUltrasoundProposeTwoContexts) {
    // -d makes storescp log the proposed contexts that ProposedContexts parses.
    const AEUnit scp = StartStorescp({"-d", "+xa"});
    std::vector<std::string> files;
    for (int i = 1; i <= 3; ++i)
        files.push_back(MakeCopy(folder + "/in", "CT_small.dcm", "ct" + std::to_string(i), "1.2.826.0.1.3680043.99.2." + std::to_string(i)));
    files.push_back(MakeCopy(folder + "/in", "SC_rgb_jpeg_dcmtk.dcm", "us", "1.2.826.0.1.3680043.99.2.4", kUS));
    // The retrieve service's entry: the same request with a move originator.
    Events events;
    const std::string list = FileList(files);
    // A copy, because StartStorage takes a non-const pointer and scp is const.
    AEUnit target = scp;
    // The title "MOVER " and the ID 7 reach storescp's log as the move originator fields checked
    // below.
    const uint32_t handle = StartStorage(&target, list.c_str(), Events::Callback, &events, "MOVER ", 7);
    ASSERT_NE(handle, 0u);
    WaitComm(handle);
    // All four files are answered in one association.
    EXPECT_EQ(events.Codes(), (std::vector<int>{1, 0, 0, 0, 0, 8}));
    // storescp is stopped first so that its log is complete when it is read.
    peer.reset();
    const std::string log = ReadText(folder + "/storescp.log");
    // The three CT files share one context; the JPEG file gets a context with its own syntax and
    // implicit little endian.
    const std::vector<Proposal> expected{
        {"CTImageStorage", {"LittleEndianExplicit", "LittleEndianImplicit"}},
        {"UltrasoundImageStorage", {"JPEGBaseline", "LittleEndianImplicit"}},
    };
    EXPECT_EQ(ProposedContexts(log), expected) << log;
    EXPECT_NE(log.find("Move Originator AE Title      : MOVER"), std::string::npos) << log;
    EXPECT_NE(log.find("Move Originator ID            : 7"), std::string::npos);
    EXPECT_NE(log.find("Affected SOP Instance UID     : 1.2.826.0.1.3680043.99.2.4"), std::string::npos);
}

TEST_F(StorageTest, AFileJoinsOnlyAContextMadeForItsSyntax) {
    const AEUnit scp = StartStorescp({"-d"});
    const std::vector<std::string> files{
        MakeCopy(folder + "/in", "MR_small.dcm", "explicit", "1.2.826.0.1.3680043.99.3.1"),
        MakeCopy(folder + "/in", "MR_small_implicit.dcm", "implicit", "1.2.826.0.1.3680043.99.3.2"),
        MakeCopy(folder + "/in", "MR_small.dcm", "explicit2", "1.2.826.0.1.3680043.99.3.3"),
    };
    Events events;
    ASSERT_NE(StoreAndWait(scp, files, events), 0u);
    EXPECT_EQ(events.Codes(), (std::vector<int>{1, 0, 0, 0, 8}));
    peer.reset();
    // Two MR contexts: the implicit file gets one that offers only its own syntax, and the third,
    // explicit file shares the first context with the first file.
    const std::vector<Proposal> expected{
        {"MRImageStorage", {"LittleEndianExplicit", "LittleEndianImplicit"}},
        {"MRImageStorage", {"LittleEndianImplicit"}},
    };
    EXPECT_EQ(ProposedContexts(ReadText(folder + "/storescp.log")), expected);
}

TEST_F(StorageTest, UnreadableFilesAreReportedAtOnce) {
    const std::string text = In("notes.txt");
    std::ofstream(text) << "not a DICOM file\n";
    const std::string missing = In("missing.dcm");
    {
        // Nothing readable: no association, the result 0.
        Events events;
        // Port 1 with nothing listening: these calls must fail before any connection is made.
        AEUnit nobody("NOBODY", "127.0.0.1", 1, 0, 16384);
        const std::string list = FileList({text});
        // Both calls return 0 and still report the text file, once each, as event 11.
        EXPECT_EQ(StoreFiles(&nobody, list.c_str(), Events::Callback, &events), 0u);
        EXPECT_EQ(StoreFile(&nobody, text.c_str(), Events::Callback, &events), 0u);
        ASSERT_EQ(events.Codes(), (std::vector<int>{11, 11}));
        EXPECT_EQ(events.list[0].file, text);
        // Reported from inside the call, on the test's own thread.
        EXPECT_TRUE(events.list[0].callerThread);
        // A default AEUnit, a null peer, a null list, a null callback and an empty path each
        // return 0 and add no event, as the size check below confirms.
        AEUnit noTitle;
        EXPECT_EQ(StoreFiles(&noTitle, list.c_str(), Events::Callback, &events), 0u);
        EXPECT_EQ(StoreFiles(nullptr, list.c_str(), Events::Callback, &events), 0u);
        EXPECT_EQ(StoreFiles(&nobody, nullptr, Events::Callback, &events), 0u);
        EXPECT_EQ(StoreFiles(&nobody, list.c_str(), nullptr, nullptr), 0u);
        EXPECT_EQ(StoreFile(&nobody, "", Events::Callback, &events), 0u);
        EXPECT_EQ(events.list.size(), 2u);
    }
    const AEUnit scp = StartStorescp({});
    const std::string ct = MakeCopy(folder + "/in", "CT_small.dcm", "ct", "1.2.826.0.1.3680043.99.4.1");
    Events events;
    // missing is never created.
    ASSERT_NE(StoreAndWait(scp, {missing, text, ct}, events), 0u);
    // Both unreadable files are reported as 11 before the 1, and the CT file is still sent.
    EXPECT_EQ(events.Codes(), (std::vector<int>{11, 11, 1, 0, 8}));
    const auto unreadable = events.Of(11);
    ASSERT_EQ(unreadable.size(), 2u);
    EXPECT_EQ(unreadable[0].file, missing);
    EXPECT_EQ(unreadable[1].file, text);
    EXPECT_TRUE(unreadable[0].callerThread && unreadable[1].callerThread);
    // The response comes on another thread, unlike the 11 events above.
    EXPECT_FALSE(events.Of(0).at(0).callerThread);
}

// A caller that sends only some kinds of files has each file read once: the
// filter sees the data set the preparation read, and a file it refuses is
// reported as event 11 on the caller's thread and never reaches the peer.
struct UltrasoundOnly {
    Events events;
    std::vector<std::string> seen;  // the SOP classes the filter was shown
    // Records the SOP class of each data set it is shown and accepts ultrasound files only.
    static bool Accept(DICOMObject* dataset, void* context) {
        auto* self = static_cast<UltrasoundOnly*>(context);
        self->seen.push_back(GetText(*dataset, 0x0008, 0x0016));
        return self->seen.back() == kUS;
    }
    // Forwards to the embedded Events, so the context handed to the library is the UltrasoundOnly
    // itself.
    static void Callback(SCUParam* param, void* context) { Events::Callback(param, &static_cast<UltrasoundOnly*>(context)->events); }
};

TEST_F(StorageTest, AFilterLeavesOutTheFilesItRefuses) {
    const std::string text = In("notes.txt");
    std::ofstream(text) << "not a DICOM file\n";
    const std::string ct = MakeCopy(folder + "/in", "CT_small.dcm", "ct", "1.2.826.0.1.3680043.99.4.2");
    // A CT copy given the ultrasound class, which the filter therefore accepts.
    const std::string us = MakeCopy(folder + "/in", "CT_small.dcm", "us", "1.2.826.0.1.3680043.99.4.3", kUS);
    {
        // Nothing taken: no association, the result 0.
        UltrasoundOnly only;
        AEUnit nobody("NOBODY", "127.0.0.1", 1, 0, 16384);
        const std::string list = FileList({ct, text});
        // The filter refuses the CT file and the text can't be read, so no association is made and
        // both become event 11.
        EXPECT_EQ(StoreFilesWhere(&nobody, list.c_str(), UltrasoundOnly::Accept, UltrasoundOnly::Callback, &only), 0u);
        EXPECT_EQ(only.events.Codes(), (std::vector<int>{11, 11}));
        // The text file fails before the filter, so the filter sees only the CT file.
        EXPECT_EQ(only.seen, std::vector<std::string>{kCT});  // the unreadable file is not shown
    }
    const AEUnit scp = StartStorescp({});
    UltrasoundOnly only;
    AEUnit target = scp;
    const std::string list = FileList({ct, us, text});
    const uint32_t handle = StoreFilesWhere(&target, list.c_str(), UltrasoundOnly::Accept, UltrasoundOnly::Callback, &only);
    ASSERT_NE(handle, 0u);
    WaitComm(handle);
    peer.reset();  // stopped before its folder is read
    // The refused and the unreadable file come first as 11, then one association for the
    // ultrasound copy.
    EXPECT_EQ(only.events.Codes(), (std::vector<int>{11, 11, 1, 0, 8}));
    const auto left = only.events.Of(11);
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0].file, ct);
    EXPECT_EQ(left[1].file, text);
    EXPECT_TRUE(left[0].callerThread);
    EXPECT_EQ(only.events.Of(0).at(0).file, us);
    EXPECT_EQ(only.seen, (std::vector<std::string>{kCT, kUS}));
    // The refused CT file never reached storescp; the ultrasound copy did.
    EXPECT_TRUE(Received("1.2.826.0.1.3680043.99.4.2").empty());
    EXPECT_FALSE(Received("1.2.826.0.1.3680043.99.4.3").empty());
}

TEST_F(StorageTest, ARejectedContextGivesEventFiveAndTheOthersGoOn) {
    const AEUnit scp = StartStorescp({});
    // A SOP class storescp does not accept, so this file's context is rejected.
    const std::string odd = MakeCopy(folder + "/in", "CT_small.dcm", "odd", "1.2.826.0.1.3680043.99.5.1", "1.2.826.0.1.3680043.99.77");
    const std::string ct = MakeCopy(folder + "/in", "CT_small.dcm", "ct", "1.2.826.0.1.3680043.99.5.2");
    Events events;
    ASSERT_NE(StoreAndWait(scp, {odd, ct}, events), 0u);
    // Event 5 for the rejected file comes in list order, before the CT file's response.
    EXPECT_EQ(events.Codes(), (std::vector<int>{1, 5, 0, 8}));
    ASSERT_EQ(events.Of(5).size(), 1u);
    EXPECT_EQ(events.Of(5)[0].file, odd);
    EXPECT_EQ(events.Of(0).at(0).file, ct);
    EXPECT_EQ(events.Of(0).at(0).status, 0);
}

TEST_F(StorageTest, NativeFilesAreConvertedForAnImplicitOnlyPeer) {
    // An implicit-only peer, as the test's name says, so every file here must be converted.
    const AEUnit scp = StartStorescp({"+xi"});
    const std::vector<std::string> instances{"1.2.826.0.1.3680043.99.6.1", "1.2.826.0.1.3680043.99.6.2", "1.2.826.0.1.3680043.99.6.3"};
    // Sources in explicit little endian, big endian and deflated encodings.
    const std::vector<std::string> files{
        MakeCopy(folder + "/in", "CT_small.dcm", "explicit", instances[0]),
        MakeCopy(folder + "/in", "MR_small_bigendian.dcm", "big", instances[1]),
        MakeCopy(folder + "/in", "image_dfl.dcm", "deflated", instances[2]),
    };
    Events events;
    ASSERT_NE(StoreAndWait(scp, files, events), 0u);
    EXPECT_EQ(events.Codes(), (std::vector<int>{1, 0, 0, 0, 8}));
    for (size_t i = 0; i < files.size(); ++i) {
        const std::string received = Received(instances[i]);
        ASSERT_FALSE(received.empty()) << files[i];
        std::string meta;
        Shell("dcmdump -q +P 0002,0010 " + Quote(received), &meta);
        // The received file's transfer syntax must be implicit little endian.
        EXPECT_NE(meta.find("=LittleEndianImplicit"), std::string::npos) << meta;
        // What DCMTK itself makes of the original in implicit VR little endian.
        const std::string reference = files[i] + ".implicit";
        // DCMTK's own conversion is the reference; the two data sets must dump alike line by line.
        ASSERT_EQ(Shell("dcmconv +ti " + Quote(files[i]) + " " + Quote(reference)), 0);
        EXPECT_EQ(FirstDifference(DataSetDump(received), DataSetDump(reference)), "") << files[i];
    }
}

TEST_F(StorageTest, CompressedFilesAreDecodedForAnImplicitOnlyPeer) {
    if (!Installed("dcmdjpeg") || !Installed("dcmdrle")) GTEST_SKIP() << "dcmdjpeg or dcmdrle is not installed";
    const AEUnit scp = StartStorescp({"+xi"});
    struct Case {
        const char* source;
        const char* decoder;
    };
    // JPEG and RLE sources, one with two frames, each paired with the DCMTK tool that decodes it
    // for the reference.
    const std::vector<Case> cases{{"SC_rgb_jpeg_dcmtk.dcm", "dcmdjpeg"}, {"SC_rgb_rle.dcm", "dcmdrle"}, {"MR_small_RLE.dcm", "dcmdrle"},
                                  {"JPGExtended.dcm", "dcmdjpeg"}, {"SC_rgb_rle_2frame.dcm", "dcmdrle"}};
    std::vector<std::string> files, instances;
    for (size_t i = 0; i < cases.size(); ++i) {
        instances.push_back("1.2.826.0.1.3680043.99.11." + std::to_string(i + 1));
        files.push_back(MakeCopy(folder + "/in", cases[i].source, "c" + std::to_string(i), instances.back()));
    }
    Events events;
    ASSERT_NE(StoreAndWait(scp, files, events), 0u);
    std::vector<int> expected{1};
    expected.insert(expected.end(), files.size(), 0);
    expected.push_back(8);
    EXPECT_EQ(events.Codes(), expected);
    for (size_t i = 0; i < files.size(); ++i) {
        const std::string received = Received(instances[i]);
        ASSERT_FALSE(received.empty()) << cases[i].source;
        const std::string reference = files[i] + ".decoded";
        ASSERT_EQ(Shell(std::string(cases[i].decoder) + " +te " + Quote(files[i]) + " " + Quote(reference)), 0);
        // Pixel arrays as pydicom reads them: the planar configuration may differ.
        std::string out;
        // Only pixel values are compared; the script exits 0 on a match, and its output is shown
        // otherwise.
        EXPECT_EQ(Shell("/usr/bin/python3 " MW_SOURCE_DIR "/tests/image/compare_pixels.py " + Quote(received) + " " + Quote(reference), &out), 0)
            << cases[i].source << ": " << out;
    }
}

TEST_F(StorageTest, AFileThatCannotBeConvertedGetsEventFourAndTheNextGoesOn) {
    const AEUnit scp = StartStorescp({"+xi"});
    // A file the library fails to convert for this peer; the log check below names its transfer
    // syntax and the target syntax.
    const std::string j2k = MakeCopy(folder + "/in", "693_J2KI.dcm", "j2k", "1.2.826.0.1.3680043.99.7.1");
    const std::string ct = MakeCopy(folder + "/in", "CT_small.dcm", "ct", "1.2.826.0.1.3680043.99.7.2");
    Events events;
    ASSERT_NE(StoreAndWait(scp, {j2k, ct}, events), 0u);
    // Event 4 for that file, and the CT file after it is still sent and answered.
    EXPECT_EQ(events.Codes(), (std::vector<int>{1, 4, 0, 8}));
    EXPECT_EQ(events.Of(4).at(0).file, j2k);
    EXPECT_EQ(events.Of(0).at(0).status, 0);
    EXPECT_NE(TodayLog().find("Convert transfer fails! 1.2.840.10008.1.2.4.91 -> 1.2.840.10008.1.2\r\n"), std::string::npos);
}

namespace {
// The peer to kill, and how many responses to let through before it is killed.
struct KillAfter {
    Peer* peer;
    int responses;
};
}  // namespace

TEST_F(StorageTest, APeerKilledMidBatchEndsWithOneFailureEvent) {
    const AEUnit scp = StartStorescp({"+xi", "--ignore"});
    const std::string ct = MakeCopy(folder + "/in", "CT_small.dcm", "ct", "1.2.826.0.1.3680043.99.8.1");
    std::vector<std::string> files;
    // 200 copies sharing one instance UID, far more than arrive before the kill.
    for (int i = 0; i < 200; ++i) {
        files.push_back(In("copy" + std::to_string(i)));
        fs::copy_file(ct, files.back());
    }
    Events events;
    // onEvent runs inside Events::Callback after the event is stored; the fifth response sends
    // SIGKILL to storescp.
    KillAfter kill{peer.get(), 5};
    events.user = &kill;
    events.onEvent = [](Events& e, const Event& event) {
        auto* k = static_cast<KillAfter*>(e.user);
        // Only responses count down; the count reaches zero once, so the kill is sent once.
        if (event.code == 0 && --k->responses == 0) ::kill(k->peer->Pid(), SIGKILL);
    };
    ASSERT_NE(StoreAndWait(scp, files, events), 0u);
    const auto codes = events.Codes();
    // At least the 1, five responses and a closing failure event.
    ASSERT_GE(codes.size(), 7u);
    EXPECT_EQ(codes.front(), 1);
    // Fewer than all 200, so the kill did cut the batch short.
    EXPECT_LT(events.Of(0).size(), 200u);
    EXPECT_GE(events.Of(0).size(), 5u);
    const int last = codes.back();
    // The batch must end with one of these codes, whichever way the broken connection is noticed.
    EXPECT_TRUE(last == 3 || last == 4 || last == 7 || last == 9 || last == 10 || last == 255) << last;
    // No event 8, which closes each finished batch in the other tests.
    EXPECT_TRUE(events.Of(8).empty());
}

TEST_F(StorageTest, AbortCommStopsEventsAndLeavesNoConversionFile) {
    const AEUnit scp = StartStorescp({"+xi", "--ignore"});
    const std::string ct = MakeCopy(folder + "/in", "CT_small.dcm", "ct", "1.2.826.0.1.3680043.99.9.1");
    std::vector<std::string> files;
    for (int i = 0; i < 50; ++i) {
        files.push_back(In("copy" + std::to_string(i)));
        fs::copy_file(ct, files.back());
    }
    // Shared by the test thread and onEvent, and read and written only under lock.
    struct Abort {
        std::mutex lock;
        std::condition_variable done;
        uint32_t handle = 0;
        bool aborted = false;
    } abort;
    Events events;
    events.user = &abort;
    events.onEvent = [](Events& e, const Event& event) {
        auto* a = static_cast<Abort*>(e.user);
        std::lock_guard<std::mutex> guard(a->lock);
        // Only the first response aborts; later events and other codes return at once.
        if (event.code != 0 || a->aborted) return;
        a->aborted = AbortComm(a->handle);
        a->done.notify_all();
    };
    const std::string list = FileList(files);
    AEUnit target = scp;
    {
        // Holding the lock across StoreFiles makes onEvent wait until handle is set, so the first
        // response never aborts handle 0.
        std::lock_guard<std::mutex> guard(abort.lock);  // the first response waits for the handle
        abort.handle = StoreFiles(&target, list.c_str(), Events::Callback, &events);
    }
    ASSERT_NE(abort.handle, 0u);
    {
        std::unique_lock<std::mutex> guard(abort.lock);
        // Waits up to 60 seconds for the first response to call AbortComm.
        ASSERT_TRUE(abort.done.wait_for(guard, std::chrono::seconds(60), [&] { return abort.aborted; }));
    }
    EXPECT_TRUE(WaitComm(abort.handle));
    // Only 1 and one 0: no event follows AbortComm, not even one that ends the batch.
    EXPECT_EQ(events.Codes(), (std::vector<int>{1, 0}));
}

TEST_F(StorageTest, OrthancStoresWhatWeSend) {
    if (!Installed("Orthanc") || !Installed("curl")) GTEST_SKIP() << "Orthanc or curl is not installed";
    // Two free ports, one for DICOM and one for the REST API.
    const int dicomPort = testnet::FreePort(), httpPort = testnet::FreePort();
    {
        std::ofstream config(folder + "/orthanc.json");
        // Storage and index go in the test folder; Orthanc is set not to check the called title,
        // to refuse remote HTTP and to load no plugins.
        config << "{ \"Name\": \"mwstore\", \"StorageDirectory\": \"" << folder << "/db\", \"IndexDirectory\": \"" << folder
               << "/db\", \"DicomAet\": \"ORTHANC\", \"DicomPort\": " << dicomPort << ", \"HttpPort\": " << httpPort
               << ", \"RemoteAccessAllowed\": false, \"AuthenticationEnabled\": false, \"DicomCheckCalledAet\": false, "
                  "\"Plugins\": [] }\n";
    }
    Peer orthanc({"Orthanc", folder + "/orthanc.json"}, dicomPort, folder + "/orthanc.log");
    ASSERT_TRUE(orthanc.Listening());
    std::vector<std::string> files, instances;
    for (int i = 1; i <= 3; ++i) {
        instances.push_back("1.2.826.0.1.3680043.99.10." + std::to_string(i));
        files.push_back(MakeCopy(folder + "/in", "CT_small.dcm", "ct" + std::to_string(i), instances.back()));
    }
    instances.push_back("1.2.826.0.1.3680043.99.10.4");
    files.push_back(MakeCopy(folder + "/in", "ExplVR_BigEnd.dcm", "us", instances.back()));
    instances.push_back("1.2.826.0.1.3680043.99.10.5");
    files.push_back(MakeCopy(folder + "/in", "SC_rgb_jpeg_dcmtk.dcm", "jpeg", instances.back(), kUS));
    Events events;
    // A temporary AEUnit, taken by value by StoreAndWait.
    ASSERT_NE(StoreAndWait(AEUnit("ORTHANC", "127.0.0.1", static_cast<unsigned short>(dicomPort), 0, 16384), files, events), 0u);
    EXPECT_EQ(events.Codes(), (std::vector<int>{1, 0, 0, 0, 0, 0, 8}));
    for (const Event& e : events.Of(0)) EXPECT_EQ(e.status, 0) << e.file;
    std::string answer;
    // ?expand lists each instance with its tags, so each UID must appear in quotes in the answer.
    Shell("curl -s http://127.0.0.1:" + std::to_string(httpPort) + "/instances?expand", &answer);
    for (const std::string& instance : instances) EXPECT_NE(answer.find("\"" + instance + "\""), std::string::npos) << instance;
}

TEST_F(StorageTest, AWarningStatusIsReportedAsAWarning) {
    using namespace fakepeer;
    // A small file (one P-DATA each way) to a peer that answers B000, B007 or A700.
    DICOMObject set;
    SetUID(set, 0x0008, 0x0016, kCT);
    SetUID(set, 0x0008, 0x0018, "1.2.826.0.1.3680043.99.11.1");
    SetText(set, 0x0010, 0x0010, "WARNING^TEST", ' ');
    const std::string file = In("small");
    TDicomData codec;
    // Saved in explicit little endian, the syntax the fake peer accepts for context 1, so nothing
    // needs converting.
    ASSERT_TRUE(codec.SaveData(file.c_str(), &set, "1.2.840.10008.1.2.1", nullptr));
    struct Case {
        uint16_t status;
        const char* logged;
    } cases[] = {{0xB000, "Store-SCU: Result B000, warning."}, {0xB007, "Store-SCU: Result B007, warning."},
                 {0xA700, "Store-SCU: Result A700, failed."}};
    for (const Case& c : cases) {
        // A fresh library per case gives each case its own message log, so the result line checked
        // belongs to this case.
        testenv::FreshLibrary library;
        SetLocalAE("MWSTORE");
        // The script: read the request, accept context 1, read the command and the data set,
        // answer with this case's status, read the release request and answer it.
        FakePeer fake({Read(), Send(Accept({{1, 0, "1.2.840.10008.1.2.1"}})), Read(), Read(),
                       Send(EchoResponsePdu(0, c.status, 0x8001)), Read(), Send(ReleaseRP())});
        Events events;
        ASSERT_NE(StoreAndWait(AEUnit("FAKE", "127.0.0.1", static_cast<unsigned short>(fake.port), 0, 16384), {file}, events), 0u);
        EXPECT_EQ(events.Codes(), (std::vector<int>{1, 0, 8}));
        ASSERT_EQ(events.Of(0).size(), 1u);
        // The status reaches the event unchanged, whether it is a warning or a failure.
        EXPECT_EQ(events.Of(0)[0].status, c.status);
        // PDU types the fake peer read: the associate request, two P-DATA and the release request.
        EXPECT_EQ(fake.Seen(), (std::vector<uint8_t>{0x01, 0x04, 0x04, 0x05}));
        // B000 and B007 must be logged as warnings, and A700 as failed.
        EXPECT_TRUE(testenv::FileShows(library.TodayLog(), c.logged)) << c.logged;
    }
}
