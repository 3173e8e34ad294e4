// The send queue against real peers (DCMTK's storescp, Orthanc) and a
// provider that answers each file with a chosen status: what is delivered is
// deleted with a "Success" line, what keeps failing goes to the failed folder
// after its retries, and nothing is lost on the way, whatever the folder, the
// device or the server does.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <set>

#include "filmpost/core/spool_queue.h"
#include "library_guard.h"
#include "queue_fixture.h"
#include "status_scp.h"
#include "storage_peers.h"

using namespace filmpost;
using namespace storetest;
using filmposttest::StatusScp;

namespace {

// Drives a SendQueue through QueueFixture against real store peers and against StatusScp, whose
// callback picks the status returned for each instance UID. Each test configures the queue with a
// server, puts files in the send folder and calls TickAndWait, then checks the send folder, the
// failed folder, the log lines and what the peer received. Some tests advance the fixture's manual
// clock so that files seen as too fresh become settled, or call Continue to run the next batch
// without waiting for a tick. HookedQueue lets a test act between the folder scan and the
// transfer. kUS is the SOP class that Image stamps into every copy, and it is one of those
// AcceptableSopClass accepts.
constexpr char kUS[] = "1.2.840.10008.5.1.4.1.1.6.1";

// A queue whose batch is handed over after `before` ran: the way a test
// changes a file between the look at the folder and the transfer.
class HookedQueue : public SendQueue {
public:
    using SendQueue::SendQueue;
    // Runs, when set, just before each chosen batch goes to the base StartBatch; tests reset it to
    // nullptr so later ticks are unaffected.
    std::function<void()> before;

protected:
    // The batch is already fixed when the hook runs, so a file the hook changes is still in the
    // batch and its change shows up only in the transfer; the base's return value is passed back
    // unchanged.
    uint32_t StartBatch(const std::vector<FileUnit>& batch, const AEUnit& server) override {
        if (before) before();
        return SendQueue::StartBatch(batch, server);
    }
};

class QueueTest : public filmposttest::QueueFixture<HookedQueue> {
protected:
    QueueTest() : QueueFixture("fp-queue", "send", "failed", "SCP") {}
    void SetUp() override {
        // Skipping before QueueFixture::SetUp means no queue or folders are set up for a test that
        // cannot run.
        if (!Installed("storescp") || !Installed("dcmodify")) GTEST_SKIP() << "DCMTK is not installed";
        QueueFixture::SetUp();
    }

    // An ultrasound image in the send folder with its own instance UID.
    std::string Image(const std::string& name, const std::string& instance) {
        // send ends in a slash, because the tests append file names straight to it, so the slash
        // is stripped for MakeCopy; an empty result means the copy failed, which every caller
        // asserts against.
        return MakeCopy(WithoutSlash(send), "CT_small.dcm", name, instance, kUS);
    }
    AEUnit StartStorescp(std::unique_ptr<Peer>& peer, std::vector<std::string> options = {}) {
        // The same free port goes on storescp's command line and into the returned AEUnit, so the
        // queue calls the peer that was started.
        const int port = testnet::FreePort();
        fs::create_directories(t.String() + "/out");
        // -ta and -td set storescp's association and DIMSE timeouts to 20 seconds; -od stores
        // received files under t/out, where the tests look for them by name.
        std::vector<std::string> args{"storescp", "-aet", "SCP", "-ta", "20", "-td", "20", "-od", t.String() + "/out"};
        // Extra options go in before the port, which stays the last argument.
        args.insert(args.end(), options.begin(), options.end());
        args.push_back(std::to_string(port));
        peer = std::make_unique<Peer>(args, port);
        // EXPECT rather than ASSERT because the function returns a value; a peer that is not
        // listening is reported here and the test then fails at delivery.
        EXPECT_TRUE(peer->Listening());
        // The title SCP matches the -aet given to storescp above.
        return AEUnit("SCP", "127.0.0.1", static_cast<unsigned short>(port), 0, 16384);
    }

    // Alias of the fixture's folder, ending in a slash.
    const std::string& send = folder;
};

}  // namespace

TEST_F(QueueTest, DeliversToStorescpAndGivesUpWhatIsNotAcceptable) {
    std::unique_ptr<Peer> peer;
    const AEUnit scp = StartStorescp(peer);
    queue->Configure(Server(scp.port));
    // Three ultrasound copies, each with its own instance UID ending in 1 to 3, which the loops
    // below check by the same number.
    for (int i = 1; i <= 3; ++i) ASSERT_FALSE(Image("us" + std::to_string(i) + ".dcm", "1.2.826.0.1.3680043.99.70." + std::to_string(i)).empty());
    // No SOP class is passed for this copy, so it keeps the sample's own class, which is not
    // acceptable.
    ASSERT_FALSE(MakeCopy(send, "CT_small.dcm", "ct.dcm", "1.2.826.0.1.3680043.99.70.9").empty());
    std::ofstream(send + "notes.txt") << "not DICOM\n";
    fs::create_directories(send + "sub");
    // One tick delivers the three images in a single pass; the CT copy, the text file and the
    // subfolder are all still there afterwards.
    TickAndWait();
    for (int i = 1; i <= 3; ++i) {
        EXPECT_FALSE(Exists(send + "us" + std::to_string(i) + ".dcm"));
        EXPECT_NE(Log().find(Line("us" + std::to_string(i) + ".dcm", "SCP", "Success")), std::string::npos) << Log();
        // storescp names each stored file by a modality prefix and the instance UID, so the name
        // proves which instance arrived.
        EXPECT_TRUE(Exists(t.String() + "/out/US.1.2.826.0.1.3680043.99.70." + std::to_string(i)));
    }
    // Not acceptable, but looked at again before it is given up: it may still be written.
    EXPECT_TRUE(Exists(send + "ct.dcm"));
    EXPECT_TRUE(Exists(send + "notes.txt"));
    // After one 5 s advance the text file is still kept; after the second, 10 s in all, it is
    // given up, so giving up needs more than 5 s of clock time and at most 10 s.
    clock.Advance(std::chrono::seconds(5));
    TickAndWait();
    EXPECT_TRUE(Exists(send + "notes.txt"));
    clock.Advance(std::chrono::seconds(5));
    TickAndWait();
    EXPECT_FALSE(Exists(send + "notes.txt"));
    EXPECT_TRUE(Exists(failed + "notes.txt"));
    EXPECT_TRUE(Exists(failed + "ct.dcm"));
    EXPECT_NE(Log().find(Line("notes.txt", "SCP", "Failed")), std::string::npos);
    EXPECT_NE(Log().find(Line("ct.dcm", "SCP", "Failed")), std::string::npos);
    // The subfolder is neither sent nor moved to the failed folder.
    EXPECT_TRUE(FolderExists(send + "sub"));
}

TEST_F(QueueTest, DeliversToMwscp) {
    const int port = testnet::FreePort();
    fs::create_directories(t.String() + "/mw");
    // The peer is expected to write each instance as <instance UID>.dcm directly under t/mw, which
    // the loop below checks.
    Peer scp({std::string(MW_BIN_DIR) + "/mwscp", "-aet", "MWSCP", "-od", t.String() + "/mw", "-flat", std::to_string(port)}, port);
    ASSERT_TRUE(scp.Listening());
    // The second argument is the retry count, as in the other tests, and MWSCP is the called
    // title.
    queue->Configure(Server(port, 3, "MWSCP"));
    for (int i = 1; i <= 3; ++i) ASSERT_FALSE(Image("m" + std::to_string(i) + ".dcm", "1.2.826.0.1.3680043.99.69." + std::to_string(i)).empty());
    TickAndWait();
    EXPECT_TRUE(FilesIn(send).empty());
    for (int i = 1; i <= 3; ++i) {
        EXPECT_TRUE(Exists(t.String() + "/mw/1.2.826.0.1.3680043.99.69." + std::to_string(i) + ".dcm")) << i;
        EXPECT_NE(Log().find(Line("m" + std::to_string(i) + ".dcm", "MWSCP", "Success")), std::string::npos) << Log();
    }
}

TEST_F(QueueTest, RetriesCountTriesAndAWarningIsDelivered) {
    struct Row {
        int retry;
        size_t tries;
    };
    // Retry 3 gives 4 tries, the first plus three retries, and retry 0 gives a single try; the
    // loop ticks exactly that many times and checks before each tick that refused.dcm is still
    // present.
    for (const Row row : {Row{3, 4}, Row{0, 1}}) {
        SCOPED_TRACE(row.retry);
        // Only warned.dcm's UID ends in 1, so it gets 0xB000, which Delivered accepts, and is
        // deleted on the first tick; refused.dcm gets 0xA700 on every try.
        StatusScp scp([](const std::string& instance) -> uint16_t { return instance.back() == '1' ? 0xB000 : 0xA700; });
        queue->Configure(Server(scp.port, row.retry, "STATUS"));
        ASSERT_FALSE(Image("warned.dcm", "1.2.826.0.1.3680043.99.71.1").empty());
        ASSERT_FALSE(Image("refused.dcm", "1.2.826.0.1.3680043.99.71.2").empty());
        for (size_t tick = 0; tick < row.tries; ++tick) {
            EXPECT_TRUE(Exists(send + "refused.dcm")) << tick;
            TickAndWait();
            // Going on at once never offers a file that failed before the next tick.
            queue->Continue();
            // Continue may start work on another thread, so the loop waits until the queue is idle
            // before the next tick.
            ASSERT_TRUE(testenv::WaitUntil([&] { return !queue->Busy(); }));
        }
        EXPECT_FALSE(Exists(send + "warned.dcm"));
        EXPECT_FALSE(Exists(send + "refused.dcm"));
        EXPECT_TRUE(Exists(failed + "refused.dcm"));
        size_t refused = 0;
        // Every 0xA700 answer is one try of refused.dcm, so the count equals the tries: there is
        // no extra send after it is given up and no try is skipped.
        for (auto& [instance, status] : scp.Answers()) refused += status == 0xA700;
        EXPECT_EQ(refused, row.tries);
        EXPECT_NE(Log().find(Line("warned.dcm", "STATUS", "Success")), std::string::npos);
        EXPECT_NE(Log().find(Line("refused.dcm", "STATUS", "Failed")), std::string::npos);
        EXPECT_EQ(queue->Queued(), 0u);
        // Emptied so the second row, which uses the same names, starts with no failed copy from
        // the first.
        fs::remove(failed + "refused.dcm");
    }
}

// Nothing listens on the port, so each of three ticks fails to connect, yet the entry's retries
// stays at the configured 1: a server that cannot be reached spends no retries and the file stays.
TEST_F(QueueTest, AnUnreachableServerLeavesRetriesUntouched) {
    const int port = testnet::FreePort();
    queue->Configure(Server(port, 1));
    ASSERT_FALSE(Image("a.dcm", "1.2.826.0.1.3680043.99.72.1").empty());
    for (int i = 0; i < 3; ++i) {
        TickAndWait();
        const auto entries = queue->Entries();
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].retries, 1);
        EXPECT_TRUE(Exists(send + "a.dcm"));
    }
    // The server comes up: the same batch is delivered.
    std::unique_ptr<Peer> peer;
    fs::create_directories(t.String() + "/out");
    // storescp starts on the port the queue was configured with, so the next tick reaches it
    // without reconfiguring.
    peer = std::make_unique<Peer>(std::vector<std::string>{"storescp", "-aet", "SCP", "-od", t.String() + "/out", std::to_string(port)}, port);
    ASSERT_TRUE(peer->Listening());
    TickAndWait();
    EXPECT_FALSE(Exists(send + "a.dcm"));
    EXPECT_TRUE(Exists(t.String() + "/out/US.1.2.826.0.1.3680043.99.72.1"));
}

TEST_F(QueueTest, ARefusingServerUsesUpRetries) {
    std::unique_ptr<Peer> peer;
    // With --refuse storescp refuses the association; unlike an unreachable server this spends a
    // retry, so with retry 1 the file survives one tick and is moved on the second.
    const AEUnit scp = StartStorescp(peer, {"--refuse"});
    queue->Configure(Server(scp.port, 1));
    ASSERT_FALSE(Image("a.dcm", "1.2.826.0.1.3680043.99.73.1").empty());
    TickAndWait();
    EXPECT_TRUE(Exists(send + "a.dcm"));
    TickAndWait();
    EXPECT_FALSE(Exists(send + "a.dcm"));
    EXPECT_TRUE(Exists(failed + "a.dcm"));
}

TEST_F(QueueTest, OnlyTheFileThatBecameUnreadableLeavesTheBatch) {
    std::unique_ptr<Peer> peer;
    const AEUnit scp = StartStorescp(peer);
    queue->Configure(Server(scp.port));
    for (int i = 1; i <= 3; ++i) ASSERT_FALSE(Image("f" + std::to_string(i) + ".dcm", "1.2.826.0.1.3680043.99.74." + std::to_string(i)).empty());
    // Truncating f2 after the batch is chosen makes it unreadable only during the transfer; f1 and
    // f3 in the same batch must still be delivered.
    queue->before = [&] { std::ofstream(send + "f2.dcm", std::ios::trunc) << "gone bad"; };
    TickAndWait();
    queue->before = nullptr;
    EXPECT_FALSE(Exists(send + "f1.dcm"));
    EXPECT_FALSE(Exists(send + "f3.dcm"));
    EXPECT_TRUE(Exists(send + "f2.dcm"));  // not yet given up
    EXPECT_FALSE(Exists(failed + "f1.dcm"));
    // Three 5 s advances give f2 time to be looked at again as a settled unreadable file before it
    // is given up, as notes.txt is in the first test.
    for (int i = 0; i < 3; ++i) {
        clock.Advance(std::chrono::seconds(5));
        TickAndWait();
    }
    EXPECT_TRUE(Exists(failed + "f2.dcm"));
    // Only f2 is there: delivered files never reach the failed folder.
    EXPECT_EQ(FilesIn(failed).size(), 1u);
}

TEST_F(QueueTest, AFileStillBeingWrittenIsLeftAlone) {
    std::unique_ptr<Peer> peer;
    const AEUnit scp = StartStorescp(peer);
    queue->Configure(Server(scp.port));
    // The complete image is made first and then moved out of the send folder, so its bytes can be
    // written back in two halves.
    const std::string whole = Image("whole.dcm", "1.2.826.0.1.3680043.99.75.1");
    ASSERT_FALSE(whole.empty());
    const std::string content = testenv::ReadWholeFile(whole);
    fs::rename(whole, t.String() + "/whole.dcm");
    const std::string path = send + "slow.dcm";
    // First half written just now: too fresh to look at.
    std::ofstream(path, std::ios::binary) << content.substr(0, content.size() / 2);
    // Setting the clock to real now makes the file's modification time count as fresh, so this
    // tick does not even queue it.
    clock.Set(std::chrono::system_clock::now());
    TickAndWait();
    EXPECT_TRUE(Exists(path));
    EXPECT_EQ(queue->Queued(), 0u);
    // Settled but cut short: unreadable, kept in place while it may still change.
    clock.Advance(std::chrono::seconds(5));
    // After the 5 s advance the half file is settled but unreadable; it is still kept and not
    // moved to the failed folder.
    TickAndWait();
    EXPECT_TRUE(Exists(path));
    // The device finishes the file: it is sent whole.
    {
        std::ofstream out(path, std::ios::binary | std::ios::app);
        out << content.substr(content.size() / 2);
    }
    // The append updated the modification time, so the clock is set 5 s past real now for the
    // finished file to count as settled.
    clock.Set(std::chrono::system_clock::now() + std::chrono::seconds(5));
    TickAndWait();
    EXPECT_FALSE(Exists(path));
    EXPECT_TRUE(FilesIn(failed).empty());
    const std::string received = t.String() + "/out/US.1.2.826.0.1.3680043.99.75.1";
    ASSERT_TRUE(Exists(received));
    // The dumps of the received file and the complete original show no difference, so the whole
    // data set arrived and not the first half.
    EXPECT_EQ(FirstDifference(DataSetDump(received), DataSetDump(t.String() + "/whole.dcm")), "");
}

TEST_F(QueueTest, AFileOpenForWritingWaits) {
    std::unique_ptr<Peer> peer;
    const AEUnit scp = StartStorescp(peer);
    queue->Configure(Server(scp.port));
    const std::string path = Image("open.dcm", "1.2.826.0.1.3680043.99.76.1");
    ASSERT_FALSE(path.empty());
    // The writer stays open with O_APPEND, like a device still writing the file.
    const int writer = ::open(path.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(writer, 0);
    {
        const int probe = ::open(path.c_str(), O_RDONLY);
        // On Linux a read lease fails with EAGAIN while another descriptor has the file open for
        // writing; any other outcome, success or another error, means this file system gives no
        // such signal and the test is skipped.
        const bool leases = ::fcntl(probe, F_SETLEASE, F_RDLCK) != 0 && errno == EAGAIN;
        ::close(probe);
        if (!leases) {
            ::close(writer);
            GTEST_SKIP() << "this file system does not tell who writes a file";
        }
    }
    TickAndWait();
    EXPECT_TRUE(Exists(path));
    // Not even queued while the writer is open; after it closes the next tick sends the file.
    EXPECT_EQ(queue->Queued(), 0u);
    ::close(writer);
    TickAndWait();
    EXPECT_FALSE(Exists(path));
}

TEST_F(QueueTest, AFileThatCannotBeMovedStaysAndIsMovedLater) {
    // Every try is refused, and with retry 0 the first failure gives the file up.
    StatusScp scp([](const std::string&) -> uint16_t { return 0xA700; });
    ServerSettings s = Server(scp.port, 0, "STATUS");
    // The failed folder cannot be made: a file stands where its parent would be.
    const std::string blocker = t.String() + "/blocked";
    std::ofstream(blocker) << "x";
    // The parent of the failed folder is a regular file, so creating the folder fails with
    // ENOTDIR, whose text appears in the log line checked below.
    s.failedFolder = blocker + "/failed/";
    queue->Configure(s);
    ASSERT_FALSE(Image("a.dcm", "1.2.826.0.1.3680043.99.77.1").empty());
    TickAndWait();
    EXPECT_TRUE(Exists(send + "a.dcm"));
    EXPECT_NE(Log().find(Line("a.dcm", "STATUS", "Failed")), std::string::npos);
    EXPECT_NE(Log().find(", a.dcm, STATUS, Kept in place: cannot create " + s.failedFolder + ": Not a directory\r\n"), std::string::npos)
        << Log();
    // Not sent again while it waits for the failed folder.
    TickAndWait();
    // Still one answer: a file kept in place after it was given up is not sent again.
    EXPECT_EQ(scp.Answers().size(), 1u);
    fs::remove(blocker);
    // With the blocking file gone the folder can be made, and the move happens on this tick
    // without another send.
    TickAndWait();
    EXPECT_FALSE(Exists(send + "a.dcm"));
    EXPECT_TRUE(Exists(s.failedFolder + "a.dcm"));
    EXPECT_NE(Log().find(", a.dcm, STATUS, Moved to the failed folder\r\n"), std::string::npos);
    EXPECT_EQ(scp.Answers().size(), 1u);
}

TEST_F(QueueTest, AFailedFileNeverReplacesAnotherOfTheSameName) {
    StatusScp scp([](const std::string&) -> uint16_t { return 0xA700; });
    queue->Configure(Server(scp.port, 0, "STATUS"));
    // A file already has the same name in the failed folder.
    std::ofstream(failed + "a.dcm") << "earlier failure";
    ASSERT_FALSE(Image("a.dcm", "1.2.826.0.1.3680043.99.78.1").empty());
    TickAndWait();
    EXPECT_EQ(testenv::ReadWholeFile(failed + "a.dcm"), "earlier failure");
    // The earlier file keeps its content and the new one gets ~1 before the extension.
    EXPECT_TRUE(Exists(failed + "a~1.dcm"));
}

TEST_F(QueueTest, ABatchThatEndsEmptyStartsTheNextAtOnce) {
    // Every copy is answered with status 0, so all 70 files are delivered.
    StatusScp scp([](const std::string&) -> uint16_t { return 0; });
    queue->Configure(Server(scp.port, 3, "STATUS"));
    const std::string first = Image("f0.dcm", "1.2.826.0.1.3680043.99.79.1");
    ASSERT_FALSE(first.empty());
    // The copies share one instance UID; only their file names differ.
    for (int i = 1; i < 70; ++i) fs::copy_file(first, send + "f" + std::to_string(i) + ".dcm");
    std::atomic<int> wakes{0};
    queue->SetWake([&] { ++wakes; });
    TickAndWait();
    // The first tick sends one batch of kBatchLimit files and leaves the rest in the folder.
    EXPECT_EQ(FilesIn(send).size(), 70u - SendQueue::kBatchLimit);
    // The wake callback runs once, asking for the next batch without waiting for a tick.
    EXPECT_TRUE(testenv::WaitUntil([&] { return wakes.load() == 1; }));
    queue->Continue();
    ASSERT_TRUE(testenv::WaitUntil([&] { return !queue->Busy(); }));
    EXPECT_TRUE(FilesIn(send).empty());
    // Two associations: one for each batch.
    EXPECT_EQ(scp.Associations(), 2);
}

TEST_F(QueueTest, OrthancReceivesWhatWasSent) {
    if (!Installed("Orthanc") || !Installed("curl")) GTEST_SKIP() << "Orthanc or curl is not installed";
    const int dicomPort = testnet::FreePort(), httpPort = testnet::FreePort();
    // Orthanc keeps its storage and index in the temp folder, has no plugins and no
    // authentication, and does not check the called title.
    std::ofstream(t.String() + "/orthanc.json")
        << "{ \"Name\": \"filmpost\", \"StorageDirectory\": \"" << t.String() << "/db\", \"IndexDirectory\": \"" << t.String()
        << "/db\", \"DicomAet\": \"ORTHANC\", \"DicomPort\": " << dicomPort << ", \"HttpPort\": " << httpPort
        << ", \"RemoteAccessAllowed\": false, \"AuthenticationEnabled\": false, \"DicomCheckCalledAet\": false, \"Plugins\": [] }\n";
    Peer orthanc({"Orthanc", t.String() + "/orthanc.json"}, dicomPort, t.String() + "/orthanc.log");
    ASSERT_TRUE(orthanc.Listening());
    queue->Configure(Server(dicomPort, 3, "ORTHANC"));
    for (int i = 1; i <= 3; ++i) ASSERT_FALSE(Image("o" + std::to_string(i) + ".dcm", "1.2.826.0.1.3680043.99.80." + std::to_string(i)).empty());
    TickAndWait();
    EXPECT_TRUE(FilesIn(send).empty());
    std::string answer;
    // The expanded instance list comes back as text; each instance UID must appear in it between
    // quotes.
    Shell("curl -s http://127.0.0.1:" + std::to_string(httpPort) + "/instances?expand", &answer);
    for (int i = 1; i <= 3; ++i) EXPECT_NE(answer.find("\"1.2.826.0.1.3680043.99.80." + std::to_string(i) + "\""), std::string::npos);
}

// Five 4 MB files, 20 MB in all, against a 16 MB cap: taking a 1 MB file deletes only old0, the
// oldest, leaving 16 MB of old files plus the new one, so Total reads 17 MB.
TEST(FailedFolderTest, TheCapDeletesTheOldestFirst) {
    testenv::TempFolder t("fp-cap");
    const std::string folder = t.String() + "/failed/";
    MakeFolders(folder);
    const std::string mb4(4 << 20, 'x');
    for (int i = 0; i < 5; ++i) {
        const std::string path = folder + "old" + std::to_string(i);
        std::ofstream(path, std::ios::binary) << mb4;
        // Access and modification times are 1000000 + i * 60 seconds, one minute apart, so old0 is
        // the oldest and old4 the newest.
        const timespec times[2] = {{1000000 + i * 60, 0}, {1000000 + i * 60, 0}};
        ::utimensat(AT_FDCWD, path.c_str(), times, 0);
    }
    std::ofstream(t.String() + "/new", std::ios::binary) << std::string(1 << 20, 'n');
    FailedFolder f;
    f.SetFolder(folder);
    f.SetCap(true, 16);
    const FailedFolder::Result r = f.Take(t.String() + "/new");
    ASSERT_TRUE(r.moved) << r.reason;
    EXPECT_EQ(FilesIn(folder).size(), 5u);
    EXPECT_FALSE(std::filesystem::exists(folder + "old0"));
    EXPECT_TRUE(std::filesystem::exists(folder + "old1"));
    EXPECT_EQ(f.Total(), (16 << 20) + (1 << 20));
    // Without the cap nothing is deleted, and the total still follows.
    std::ofstream(t.String() + "/more", std::ios::binary) << "abc";
    // With the cap off, the 3 byte file is added and nothing is deleted, so Total becomes 17 MB
    // plus 3 bytes and six files remain.
    f.SetCap(false, 16);
    ASSERT_TRUE(f.Take(t.String() + "/more").moved);
    EXPECT_EQ(f.Total(), (17 << 20) + 3);
    EXPECT_EQ(FilesIn(folder).size(), 6u);
}

TEST(SopClassTest, OnlyUltrasoundAndSecondaryCapture) {
    // The acceptable SOP classes are whole UIDs; a cut-off UID ending in a dot, a neighbouring
    // class or an empty string is refused.
    for (const char* uid : {"1.2.840.10008.5.1.4.1.1.6.1", "1.2.840.10008.5.1.4.1.1.3.1", "1.2.840.10008.5.1.4.1.1.7", "1.2.840.10008.5.1.4.1.1.7.4"})
        EXPECT_TRUE(AcceptableSopClass(uid)) << uid;
    for (const char* uid : {"1.2.840.10008.5.1.4.1.1.2", "1.2.840.10008.5.1.4.1.1.", "1.2.840.10008.5.1.4.1.2.6", "", "1.2.840.10008.5.1.4.1.1.4"})
        EXPECT_FALSE(AcceptableSopClass(uid)) << uid;
    // Status 0 and the range 0xB000 to 0xB00F count as delivered; 0xB010 and 0xA700 do not.
    EXPECT_TRUE(Delivered(0));
    EXPECT_TRUE(Delivered(0xB000));
    EXPECT_TRUE(Delivered(0xB00F));
    EXPECT_FALSE(Delivered(0xB010));
    EXPECT_FALSE(Delivered(0xA700));
    // A null response still yields a status, 0xA900, rather than 0.
    EXPECT_EQ(ResponseStatus(nullptr), 0xA900);
}
