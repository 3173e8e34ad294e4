// mwscp as a receiver for real senders: DCMTK's storescu (the pydicom corpus,
// several at once), dcmsend and our own mwstore; hostile names; routes to
// DCMTK's storescp.
#include <gtest/gtest.h>

#include <condition_variable>
#include <set>

#include "library_guard.h"
#include "storage_peers.h"

using namespace storetest;

namespace {

// If this folder is missing, AllFiles yields nothing and the corpus test falls short of its
// minimum of 40 files.
constexpr char kCorpus[] = "/usr/lib/python3/dist-packages/pydicom/data/test_files";
// The study and series folders of the CT_small.dcm copies, followed by the UID prefix of those
// copies; each copy is stored at study/series/instance.
constexpr char kCtSeriesPath[] = "/1.3.6.1.4.1.5962.1.2.1.20040119072730.12322/1.3.6.1.4.1.5962.1.3.1.1.20040119072730.12322/1.2.826.0.1.3680043.99.41.";

// Every regular file below a folder (links not followed).
std::vector<std::string> AllFiles(const std::string& folder) {
    std::vector<std::string> out;
    std::error_code error;
    // With an error_code, a missing folder or a failed step ends the walk instead of throwing.
    // Sorting lines up stored files with their sources.
    for (auto it = fs::recursive_directory_iterator(folder, error); it != fs::recursive_directory_iterator(); it.increment(error))
        if (it->is_regular_file() && !it->is_symlink()) out.push_back(it->path().string());
    std::sort(out.begin(), out.end());
    return out;
}

// What storescu sends of a file: DCMTK leaves Data Set Trailing Padding out
// when it writes, chooses the length form of sequences and items (defined or
// undefined) itself and drops extra padding of texts; the elements and the
// values are the sender's. Lengths are left out of the comparison.
std::string SentPart(const std::string& dump) {
    // Trace: "(0008,1140) SQ (Sequence with undefined length #=2) # u/l, 1 Refd" becomes
    // "(0008,1140) SQ #=2 # 1 Refd". The length form and its closing parenthesis go first, then
    // everything from " # " through the next comma.
    std::stringstream in(dump), out;
    std::string line;
    while (std::getline(in, line)) {
        const size_t first = line.find_first_not_of(' ');
        // Trailing padding and delimitation lines are dropped, since whether they appear depends
        // only on the writer's choice of length form.
        if (first == std::string::npos || line.compare(first, 11, "(fffc,fffc)") == 0 ||
            line.find("DelimitationItem") != std::string::npos)
            continue;
        for (const char* form : {"(Sequence with ", "(Item with "}) {
            const size_t at = line.find(form), count = line.find("#=", at);
            if (at != std::string::npos && count != std::string::npos)
                line = line.substr(0, at) + line.substr(count, line.find_first_of(")", count) - count);
        }
        // rfind picks the last " # " on the line, the start of the dump's annotation.
        if (const size_t hash = line.rfind(" # "); hash != std::string::npos) {
            const size_t comma = line.find(',', hash);
            if (comma != std::string::npos) line.erase(hash + 2, comma + 1 - (hash + 2));
        }
        out << line << "\n";
    }
    return out.str();
}

// storescu's option that proposes a file's own transfer syntax ("" for the uncompressed ones).
std::string ProposalFor(const std::string& file) {
    std::string out;
    // Reads (0002,0010) through dcmdump and maps the first matching name to storescu's proposal
    // option. An empty result adds no option.
    Shell("dcmdump -q +P 0002,0010 " + Quote(file), &out);
    static const std::pair<const char*, const char*> options[] = {
        {"=RLELossless", "-xr"}, {"=JPEGBaseline", "-xy"}, {"=JPEGExtended", "-xx"}, {"=JPEGLossless", "-xs"}};
    for (auto& [name, option] : options)
        if (out.find(name) != std::string::npos) return option;
    return "";
}

class MwscpReceiver : public testing::Test {
protected:
    void SetUp() override {
        // Skipped when storescu or dcmodify is missing. The folder name joins the pid and the test
        // name so runs and tests never share it, and leftovers are removed first. The five
        // subfolders are exactly what the name test expects at the top level.
        if (!Installed("storescu") || !Installed("dcmodify")) GTEST_SKIP() << "DCMTK is not installed";
        const auto* info = testing::UnitTest::GetInstance()->current_test_info();
        folder = testing::TempDir() + "/mwscp-" + std::to_string(::getpid()) + "-" + info->name();
        fs::remove_all(folder);
        for (const char* sub : {"/store", "/in", "/tmp", "/route1", "/route2"}) fs::create_directories(folder + sub);
    }
    void TearDown() override {
        // Peers are stopped before the folder they write into is removed.
        routes.clear();
        receiver.reset();
        fs::remove_all(folder);
    }
    // mwscp on a free port, or on `fixedPort` when a peer was told that one.
    int StartMwscp(std::vector<std::string> options, int fixedPort = 0) {
        // `fixedPort` is for a peer that was configured with mwscp's port in advance, as Orthanc
        // is below.
        port = fixedPort != 0 ? fixedPort : testnet::FreePort();
        std::vector<std::string> args{MW_BIN_DIR "/mwscp", "-aet", "MWSCP", "-od", folder + "/store"};
        args.insert(args.end(), options.begin(), options.end());
        // The port goes last, after the options.
        args.push_back(std::to_string(port));
        receiver = std::make_unique<Peer>(args, port, folder + "/mwscp.log");
        EXPECT_TRUE(receiver->Listening());
        return port;
    }
    int StartStorescp(const std::string& out) {
        const int p = testnet::FreePort();
        // The log goes beside `out` (as out + ".log"), not inside it, so counting the files in a
        // route folder counts only received objects.
        routes.push_back(std::make_unique<Peer>(
            std::vector<std::string>{"storescp", "-aet", "ROUTE", "-ta", "20", "-td", "20", "-od", out, std::to_string(p)}, p,
            out + ".log"));
        EXPECT_TRUE(routes.back()->Listening());
        return p;
    }
    // The statuses of storescu's responses, one per file sent ("0000", "a700", ...).
    std::vector<std::string> Storescu(const std::string& files, std::string* output = nullptr) {
        std::string out;
        // -d makes storescu print the DIMSE status of each response. A file that was never sent
        // prints no status, so an empty result means nothing was sent.
        Shell("storescu -d -aec MWSCP -to 20 127.0.0.1 " + std::to_string(port) + " " + files, &out);
        if (output != nullptr) *output = out;
        std::vector<std::string> statuses;
        std::stringstream in(out);
        std::string line;
        while (std::getline(in, line)) {
            // The debug dump of each response: "DIMSE Status : 0x0000: Success".
            const size_t at = line.find("DIMSE Status");
            const size_t hex = at == std::string::npos ? at : line.find("0x", at);
            // Takes the four hex digits after "0x", so "DIMSE Status : 0x0000: Success" gives
            // "0000".
            if (hex != std::string::npos) statuses.push_back(line.substr(hex + 2, 4));
        }
        return statuses;
    }
    std::string MwscpOutput() { return ReadText(folder + "/mwscp.log"); }

    std::string folder;
    int port = 0;
    std::unique_ptr<Peer> receiver;
    std::vector<std::unique_ptr<Peer>> routes;
};

}  // namespace

TEST_F(MwscpReceiver, StorescuSendsThePydicomCorpusAndEveryDataSetArrivesUnchanged) {
    StartMwscp({});
    int sent = 0;
    std::vector<std::string> refused;
    for (const std::string& file : AllFiles(kCorpus)) {
        if (file.find("/dicomdirtests/") != std::string::npos) continue;
        // The store is emptied before each file, so a successful send leaves exactly one file to
        // compare.
        for (auto& e : fs::directory_iterator(folder + "/store")) fs::remove_all(e.path());
        // Only the file's own SOP class and syntax, so that nothing is converted on the way.
        const std::vector<std::string> statuses = Storescu("-R " + ProposalFor(file) + " " + Quote(file));
        if (statuses.empty()) {
            refused.push_back(fs::path(file).filename().string());  // storescu could not send it to us
            continue;
        }
        ASSERT_EQ(statuses, std::vector<std::string>{"0000"}) << file;
        ++sent;
        const std::vector<std::string> stored = AllFiles(folder + "/store");
        ASSERT_EQ(stored.size(), 1u) << file;
        // Compares the dumps after padding, delimitation lines and lengths are removed; an empty
        // result means they match.
        EXPECT_EQ(FirstDifference(SentPart(DataSetDump(file)), SentPart(DataSetDump(stored[0]))), "") << file << " stored as " << stored[0];
    }
    // At least 40 files must get through; the names storescu could not send are printed for
    // information only.
    EXPECT_GE(sent, 40) << "files storescu did not send: " << refused.size();
    std::cout << "storescu sent " << sent << " corpus files; not sent:";
    for (auto& r : refused) std::cout << " " << r;
    std::cout << "\n";
}

TEST_F(MwscpReceiver, SeveralStorescuAtOnceAgainstAMaximumOfFour) {
    // -max 4 allows four associations at a time, one for each sender below.
    StartMwscp({"-max", "4"});
    for (int s = 0; s < 4; ++s) {
        fs::create_directories(folder + "/in/" + std::to_string(s));
        // Four folders of six copies, each copy with instance UID suffix s*10+i; for example,
        // sender 2's file 3 ends in .23.
        for (int i = 0; i < 6; ++i)
            ASSERT_NE(MakeCopy(folder + "/in/" + std::to_string(s), "CT_small.dcm", "f" + std::to_string(i),
                               "1.2.826.0.1.3680043.99.41." + std::to_string(s * 10 + i)),
                      "");
    }
    // sh -c starts the four storescu in the background and waits for all of them, so their
    // associations overlap. 4 x 6 = 24 files must arrive.
    std::string command = "sh -c '";
    for (int s = 0; s < 4; ++s)
        command += "storescu -aec MWSCP -to 20 +sd 127.0.0.1 " + std::to_string(port) + " " + folder + "/in/" + std::to_string(s) +
                   " & ";
    command += "wait'";
    Shell(command);
    const std::vector<std::string> stored = AllFiles(folder + "/store");
    ASSERT_EQ(stored.size(), 24u) << MwscpOutput();
    // Only the instance UID differs from the original.
    auto withoutInstance = [](const std::string& dump) {
        std::stringstream in(dump), out;
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("(0008,0018)", 0) != 0) out << line << "\n";
        return out.str();
    };
    const std::string original = withoutInstance(SentPart(DataSetDump(TestFile("CT_small.dcm"))));
    for (const std::string& path : stored) {
        // Study and series folders from the data set, the instance as the file name.
        EXPECT_NE(path.find(kCtSeriesPath), std::string::npos) << path;
        EXPECT_EQ(FirstDifference(withoutInstance(SentPart(DataSetDump(path))), original), "") << path;
    }
}

TEST_F(MwscpReceiver, DcmsendAndMwstoreAsSenders) {
    if (!Installed("dcmsend")) GTEST_SKIP() << "dcmsend is not installed";
    // -flat stores each object directly in the store folder as <UID>.dcm; the comparisons below
    // rely on that path.
    StartMwscp({"-flat"});
    const std::vector<std::pair<const char*, std::string>> files = {
        {"CT_small.dcm", "1.2.826.0.1.3680043.99.42.1"}, {"MR_small.dcm", "1.2.826.0.1.3680043.99.42.2"},
        {"SC_rgb_rle.dcm", "1.2.826.0.1.3680043.99.42.3"}, {"JPEG-lossy.dcm", "1.2.826.0.1.3680043.99.42.4"}};
    // Each copy is named after its own UID, so source and stored paths line up.
    for (auto& [source, uid] : files) ASSERT_NE(MakeCopy(folder + "/in", source, uid, uid), "");
    std::string out;
    EXPECT_EQ(Shell("dcmsend -aec MWSCP +sd 127.0.0.1 " + std::to_string(port) + " " + folder + "/in", &out), 0) << out;
    for (auto& [source, uid] : files)
        EXPECT_EQ(FirstDifference(DataSetDump(folder + "/in/" + uid), DataSetDump(folder + "/store/" + uid + ".dcm")), "") << source;
    // The store is emptied so that the second round checks only what mwstore delivered.
    for (auto& e : fs::directory_iterator(folder + "/store")) fs::remove_all(e.path());
    EXPECT_EQ(Shell("env tmp=" + Quote(folder + "/tmp") + " " MW_BIN_DIR "/mwstore -aec MWSCP 127.0.0.1 " + std::to_string(port) +
                        " " + folder + "/in",
                    &out),
              0)
        << out;
    for (auto& [source, uid] : files)
        EXPECT_EQ(FirstDifference(DataSetDump(folder + "/in/" + uid), DataSetDump(folder + "/store/" + uid + ".dcm")), "") << source;
}

TEST_F(MwscpReceiver, MwcommitGetsTheReportOfWhatMwscpHolds) {
    // -commit makes mwscp answer commitment requests for the objects it stored.
    StartMwscp({"-commit"});
    const std::string held1 = "1.2.826.0.1.3680043.99.43.1", held2 = "1.2.826.0.1.3680043.99.43.2";
    const std::string other = "1.2.826.0.1.3680043.99.43.3";
    for (const std::string& uid : {held1, held2}) ASSERT_NE(MakeCopy(folder + "/in", "CT_small.dcm", uid, uid), "");
    const std::string target = " 127.0.0.1 " + std::to_string(port) + " ";
    std::string out;
    ASSERT_EQ(Shell(MW_BIN_DIR "/mwstore -aec MWSCP" + target + folder + "/in", &out), 0) << out;
    // This copy exists only in the input folder, so mwscp cannot commit it.
    ASSERT_NE(MakeCopy(folder + "/in", "CT_small.dcm", other, other), "");  // never sent
    // mwcommit exits with 1 because one of its three instances failed; -wait 20 keeps its
    // association open for the report.
    EXPECT_EQ(Shell(MW_BIN_DIR "/mwcommit -aec MWSCP -wait 20" + target + folder + "/in", &out), 1) << out;
    const std::string ct = " 1.2.840.10008.5.1.4.1.1.2 ";
    for (const std::string& line : {"committed" + ct + held1 + "\n", "committed" + ct + held2 + "\n",
                                    "failed" + ct + other + " reason 0112 (no such object instance)\n",
                                    std::string("mwcommit: 3 instances: 2 committed, 1 failed\n")})
        EXPECT_NE(out.find(line), std::string::npos) << line << out;
    // The provider's callback says why in its log and output.
    EXPECT_TRUE(testenv::FileShows(folder + "/mwscp.log",
                                   "StorageCommit-SCP: " + other + " not committed, reason 0112: not held in this store"))
        << MwscpOutput();
}

TEST_F(MwscpReceiver, NamesThatAreNoUidsNeverLeaveTheFolder) {
    StartMwscp({});
    // Each case sets one UID element to a value that is no valid UID: parent references, an
    // absolute path, an empty component, 70 digits (more than the 64 a UID may have) or a bare
    // dot.
    struct Case {
        const char* element;
        std::string value;
    } cases[] = {
        {"(0020,000D)", ".."},
        {"(0020,000D)", "../../escaped"},
        {"(0020,000E)", "/tmp/escaped"},
        {"(0020,000E)", "1..2"},
        {"(0020,000D)", std::string(70, '1')},
        {"(0008,0018)", "1.2.3/../../../escaped"},
        {"(0008,0018)", "."},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string path = folder + "/in/h" + std::to_string(n++);
        fs::copy_file(TestFile("CT_small.dcm"), path);
        // -nb stops dcmodify from leaving a backup file beside the copy.
        ASSERT_EQ(Shell("dcmodify -nb -m " + Quote(std::string(c.element) + "=" + c.value) + " " + Quote(path)), 0) << c.value;
        const std::vector<std::string> statuses = Storescu(Quote(path));
        // Every object is still accepted with status 0000.
        EXPECT_EQ(statuses, std::vector<std::string>{"0000"}) << c.value;
    }
    // Everything is below the store folder, under generated names where a UID was wrong.
    std::set<std::string> top;
    for (auto& e : fs::directory_iterator(folder)) top.insert(e.path().filename().string());
    // Nothing appears next to the known entries, so no name reached outside the store folder.
    EXPECT_EQ(top, (std::set<std::string>{"in", "store", "tmp", "route1", "route2", "mwscp.log"}));
    EXPECT_FALSE(fs::exists("/tmp/escaped"));
    const std::vector<std::string> stored = AllFiles(folder + "/store");
    // One stored file per case, so no object was dropped or overwritten.
    EXPECT_EQ(stored.size(), std::size(cases));
    for (const std::string& p : stored) EXPECT_EQ(p.find(".."), std::string::npos) << p;
    const std::string output = MwscpOutput();
    int lines = 0;
    // mwscp logs "is no UID" once per case; the count shows that each bad value was noticed.
    for (size_t at = output.find("is no UID"); at != std::string::npos; at = output.find("is no UID", at + 1)) ++lines;
    EXPECT_EQ(lines, static_cast<int>(std::size(cases))) << output;
}

TEST_F(MwscpReceiver, RoutesForwardEachObjectBeforeTheSenderIsAnswered) {
    if (!Installed("storescp")) GTEST_SKIP() << "storescp is not installed";
    // Two storescp processes on free ports serve as routes ONE and TWO.
    const int first = StartStorescp(folder + "/route1"), second = StartStorescp(folder + "/route2");
    ASSERT_NE(MakeCopy(folder + "/in", "CT_small.dcm", "a", "1.2.826.0.1.3680043.99.43.1"), "");
    {
        // Each -route takes a target as title@host:port; the routes are used in the order given.
        StartMwscp({"-route", "ONE@127.0.0.1:" + std::to_string(first), "-route", "TWO@127.0.0.1:" + std::to_string(second)});
        EXPECT_EQ(Storescu(folder + "/in/a"), std::vector<std::string>{"0000"});
        // Both routes hold the object by the time the sender has its answer.
        EXPECT_EQ(AllFiles(folder + "/route1").size(), 1u);
        EXPECT_EQ(AllFiles(folder + "/route2").size(), 1u);
        EXPECT_EQ(AllFiles(folder + "/store").size(), 1u);
        // Stops this mwscp before the second part starts another one.
        receiver.reset();
    }
    // The first route fails: the sender gets its status, the second is not tried, nothing is kept.
    for (auto& e : fs::directory_iterator(folder + "/store")) fs::remove_all(e.path());
    // A free port with nothing listening, so connecting to DEAD fails.
    const int dead = testnet::FreePort();
    StartMwscp({"-route", "DEAD@127.0.0.1:" + std::to_string(dead), "-route", "TWO@127.0.0.1:" + std::to_string(second)});
    ASSERT_NE(MakeCopy(folder + "/in", "CT_small.dcm", "b", "1.2.826.0.1.3680043.99.43.2"), "");
    // When a route fails, the sender receives status c000.
    EXPECT_EQ(Storescu(folder + "/in/b"), std::vector<std::string>{"c000"});
    // route2 still holds only the object from the first part, because TWO is not tried after DEAD
    // failed.
    EXPECT_EQ(AllFiles(folder + "/route2").size(), 1u);
    EXPECT_TRUE(AllFiles(folder + "/store").empty());
    EXPECT_TRUE(testenv::FileShows(folder + "/mwscp.log", "Route - DEAD: Connect failure."));
}

namespace {

// A DICOM file of about `megabytes` MiB (an encapsulated document of zeros).
std::string LargeFile(const std::string& path, int megabytes, const char* instance) {
    // Fixed study and series UIDs make the stored path predictable. The document holds megabytes
    // << 20 bytes of 0x5A; for 6 that is 6291456.
    DICOMObject set;
    medwire::SetUID(set, 0x0002, 0x0010, "1.2.840.10008.1.2.1");
    medwire::SetUID(set, 0x0008, 0x0016, "1.2.840.10008.5.1.4.1.1.104.1");
    medwire::SetUID(set, 0x0008, 0x0018, instance);
    medwire::SetUID(set, 0x0020, 0x000D, "1.2.826.0.1.3680043.99.44.1");
    medwire::SetUID(set, 0x0020, 0x000E, "1.2.826.0.1.3680043.99.44.2");
    std::vector<uint8_t> document(static_cast<size_t>(megabytes) << 20, 0x5A);
    set.SetVR(0x0042, 0x0011, static_cast<uint32_t>(document.size()), document.data());
    TDicomData codec;
    return codec.SaveData(path.c_str(), &set, "1.2.840.10008.1.2.1", nullptr) ? path : "";
}

}  // namespace

TEST_F(MwscpReceiver, AFullDiskSpillsAndTheObjectLandsWholeInTheOverflowFolder) {
    // The store folder becomes a 4 MiB file system of mwscp's own (a mount namespace of its own).
    if (!Installed("unshare") || Shell("unshare -rm sh -c 'mount -t tmpfs -o size=1m tmpfs " + folder + "/store'") != 0)
        GTEST_SKIP() << "no mount namespace for a small file system here";
    fs::create_directories(folder + "/overflow");
    // 6 MiB cannot fit in mwscp's 4 MiB store.
    const std::string object = LargeFile(folder + "/in/large", 6, "1.2.826.0.1.3680043.99.44.3");
    ASSERT_NE(object, "");
    auto start = [&](const std::string& overflow) {
        port = testnet::FreePort();
        // The script mounts the 4 MiB tmpfs over the store inside the new namespace and then execs
        // mwscp. mwscp keeps the pid that the Peer started and sees the small store, while the
        // test still sees the ordinary folder.
        const std::string script = "mount -t tmpfs -o size=4m tmpfs " + Quote(folder + "/store") + " && exec env tmp=" +
                                   Quote(folder + "/tmp") + " " MW_BIN_DIR "/mwscp -od " + Quote(folder + "/store") +
                                   (overflow.empty() ? "" : " -overflow " + Quote(overflow)) + " " + std::to_string(port);
        receiver = std::make_unique<Peer>(std::vector<std::string>{"unshare", "-rm", "sh", "-c", script}, port, folder + "/mwscp.log");
        ASSERT_TRUE(receiver->Listening());
    };
    // The store in mwscp's own view of the file systems.
    auto storeSeenByMwscp = [&] { return "/proc/" + std::to_string(receiver->Pid()) + "/root" + folder + "/store"; };

    start(folder + "/overflow");
    EXPECT_EQ(Storescu(Quote(object)), std::vector<std::string>{"0000"}) << MwscpOutput();
    // overflow/<study>/<series>/<instance>.dcm, built from the UIDs LargeFile wrote.
    const std::string stored = folder + "/overflow/1.2.826.0.1.3680043.99.44.1/1.2.826.0.1.3680043.99.44.2/1.2.826.0.1.3680043.99.44.3.dcm";
    ASSERT_TRUE(fs::exists(stored)) << MwscpOutput();
    EXPECT_EQ(FirstDifference(DataSetDump(object), DataSetDump(stored)), "");
    // WaitUntil polls, so the spill file may be removed after the response has been sent.
    EXPECT_TRUE(testenv::WaitUntil([&] { return FilesIn(folder + "/tmp").empty(); })) << "the spill file stayed";
    EXPECT_TRUE(AllFiles(storeSeenByMwscp()).empty()) << "the partial file stayed";
    receiver.reset();

    // No larger place: the sender gets A700 and nothing is left anywhere.
    fs::remove_all(folder + "/overflow");
    start("");
    // Without -overflow the full store leaves nowhere to put the object, and the sender gets A700.
    EXPECT_EQ(Storescu(Quote(object)), std::vector<std::string>{"a700"}) << MwscpOutput();
    EXPECT_TRUE(testenv::WaitUntil([&] { return FilesIn(folder + "/tmp").empty(); })) << "the spill file stayed";
    EXPECT_TRUE(AllFiles(storeSeenByMwscp()).empty()) << "the partial file stayed";
    EXPECT_TRUE(testenv::FileShows(folder + "/mwscp.log", "Store-SCP: Result A700, failed."));
}

namespace {

// Commits nothing; this process only asks for commitment in its test, but Listen needs a provider
// procedure installed.
int32_t NoCommitment(CommitParam*) { return 0; }

// The report Orthanc delivers on its own association; `committed` and `failed` are sorted UID
// lists taken from (0008,1199) and (0008,1198).
struct OrthancReport {
    std::mutex lock;
    std::condition_variable changed;
    bool reported = false;
    uint16_t eventType = 0;
    std::string from;
    std::vector<std::string> committed, failed;
};
OrthancReport* g_orthancReport = nullptr;

std::vector<std::string> InstancesIn(DICOMObject* report, uint16_t element) {
    std::vector<std::string> out;
    // A missing sequence or item list gives an empty result; sorting makes the comparison
    // independent of Orthanc's order.
    VR* seq = report->GetVR(0x0008, element);
    for (int i = 0; seq != nullptr && seq->items != nullptr && i < seq->items->Count(); ++i)
        out.push_back(medwire::GetText(*(*seq->items)[i], 0x0008, 0x1155));
    std::sort(out.begin(), out.end());
    return out;
}

void OnOrthancReport(const char* callingAE, uint16_t eventType, DICOMObject* report) {
    // Every field is written under the lock before the waiters are woken.
    std::lock_guard<std::mutex> guard(g_orthancReport->lock);
    g_orthancReport->from = callingAE;
    g_orthancReport->eventType = eventType;
    g_orthancReport->committed = InstancesIn(report, 0x1199);
    g_orthancReport->failed = InstancesIn(report, 0x1198);
    g_orthancReport->reported = true;
    g_orthancReport->changed.notify_all();
}

}  // namespace

TEST_F(MwscpReceiver, OrthancSendsAndAsksForCommitmentAndAnswersOurs) {
    if (!Installed("Orthanc") || !Installed("curl")) GTEST_SKIP() << "Orthanc or curl is not installed";
    // This fixture has no FreshLibrary of its own, so one is created here before the in-process
    // listener is used.
    testenv::FreshLibrary library;
    const int dicomPort = testnet::FreePort(), httpPort = testnet::FreePort(), ourPort = testnet::FreePort();
    // mwscp's port is chosen now, because Orthanc's configuration must name it before mwscp
    // starts.
    port = testnet::FreePort();
    {
        std::ofstream config(folder + "/orthanc.json");
        // Two modalities: mwscp, to store to and to ask for commitment, and MWTEST at ourPort,
        // where Orthanc delivers its report for our request.
        config << "{ \"Name\": \"mwscp\", \"StorageDirectory\": \"" << folder << "/db\", \"IndexDirectory\": \"" << folder
               << "/db\", \"DicomAet\": \"ORTHANC\", \"DicomPort\": " << dicomPort << ", \"HttpPort\": " << httpPort
               << ", \"RemoteAccessAllowed\": false, \"AuthenticationEnabled\": false, \"DicomCheckCalledAet\": false, "
                  "\"Plugins\": [], \"DicomModalities\": { \"mwscp\": [\"MWSCP\", \"127.0.0.1\", "
               << port << "], \"ours\": [\"MWTEST\", \"127.0.0.1\", " << ourPort << "] } }\n";
    }
    Peer orthanc({"Orthanc", folder + "/orthanc.json"}, dicomPort, folder + "/orthanc.log");
    ASSERT_TRUE(orthanc.Listening());
    StartMwscp({"-commit", "-peer", "ORTHANC@127.0.0.1:" + std::to_string(dicomPort)}, port);
    // `rest` begins with the curl command; rest.substr(rest.find("http")) recovers the bare base
    // URL for the POST commands.
    const std::string rest = "curl -s -f http://127.0.0.1:" + std::to_string(httpPort);
    const std::string post = "curl -s -f -X POST ";
    std::vector<std::string> instances;
    for (int i = 1; i <= 3; ++i) {
        instances.push_back("1.2.826.0.1.3680043.99.45." + std::to_string(i));
        const std::string file = MakeCopy(folder + "/in", "CT_small.dcm", "ct" + std::to_string(i), instances.back());
        ASSERT_NE(file, "");
        std::string answer;
        // Uploads each copy into Orthanc over HTTP; with -f, curl exits non-zero on an HTTP error.
        ASSERT_EQ(Shell(post + "--data-binary @" + Quote(file) + " http://127.0.0.1:" + std::to_string(httpPort) + "/instances", &answer), 0)
            << answer;
    }
    // Orthanc sends its study to mwscp over its REST API.
    std::string studies, answer;
    Shell(rest + "/studies", &studies);
    const size_t quote = studies.find('"');
    ASSERT_NE(quote, std::string::npos) << studies;
    // The study ID is the text between the first two quotes of the /studies answer, which lists
    // the single uploaded study.
    const std::string study = studies.substr(quote + 1, studies.find('"', quote + 1) - quote - 1);
    ASSERT_EQ(Shell(post + "-d " + Quote("[\"" + study + "\"]") + " " + rest.substr(rest.find("http")) + "/modalities/mwscp/store", &answer), 0)
        << answer;
    const std::vector<std::string> stored = AllFiles(folder + "/store");
    ASSERT_EQ(stored.size(), 3u) << answer << MwscpOutput();
    // The stored files sort in the order of their UIDs .1, .2 and .3, matching ct1 to ct3.
    for (size_t i = 0; i < stored.size(); ++i)
        EXPECT_EQ(FirstDifference(DataSetDump(folder + "/in/ct" + std::to_string(i + 1)), DataSetDump(stored[i])), "");

    // Orthanc asks mwscp for commitment of the three and of one mwscp never saw.
    std::string items = "{\"DicomInstances\": [";
    for (const std::string& uid : instances) items += "[\"1.2.840.10008.5.1.4.1.1.2\", \"" + uid + "\"], ";
    // .9 was never stored, so mwscp reports it as failed and the overall status is Failure.
    items += "[\"1.2.840.10008.5.1.4.1.1.2\", \"1.2.826.0.1.3680043.99.45.9\"]]}";
    ASSERT_EQ(Shell(post + "-d " + Quote(items) + " " + rest.substr(rest.find("http")) + "/modalities/mwscp/storage-commitment", &answer), 0)
        << answer;
    const size_t path = answer.find("/storage-commitment/");
    ASSERT_NE(path, std::string::npos) << answer;
    // The answer names the job path, from "/storage-commitment/" up to the next quote; it is
    // polled until it is no longer Pending and shows a Status.
    const std::string report = answer.substr(path, answer.find('"', path) - path);
    std::string status;
    EXPECT_TRUE(testenv::WaitUntil([&] {
        Shell(rest + report, &status);
        return status.find("\"Pending\"") == std::string::npos && status.find("\"Status\"") != std::string::npos;
    })) << status << MwscpOutput();
    EXPECT_NE(status.find("\"Failure\""), std::string::npos) << status;
    for (const std::string& uid : instances) EXPECT_NE(status.find(uid), std::string::npos) << status;
    EXPECT_NE(status.find("1.2.826.0.1.3680043.99.45.9"), std::string::npos) << status;

    // StorageCommit asks Orthanc; its report comes on an association Orthanc opens to us.
    OrthancReport reports;
    g_orthancReport = &reports;
    SetLocalAE("MWTEST");
    SetCommitSCPProc(NoCommitment);
    SetCommitReportProc(OnOrthancReport);
    ASSERT_TRUE(Listen(ourPort, 4));
    DICOMObject request;
    medwire::SetUID(request, 0x0008, 0x1195, "1.2.826.0.1.3680043.99.45.100");
    auto* seq = new VR();
    seq->group = 0x0008;
    seq->element = 0x1199;
    // .8 is unknown to Orthanc, so the report lists .1 and .3 as committed and .8 as failed, with
    // event type 2.
    for (const std::string& uid : {instances[0], instances[2], std::string("1.2.826.0.1.3680043.99.45.8")}) {
        auto* item = new DICOMObject;
        medwire::SetUID(*item, 0x0008, 0x1150, "1.2.840.10008.5.1.4.1.1.2");
        medwire::SetUID(*item, 0x0008, 0x1155, uid.c_str());
        seq->AddSQItem(item);
    }
    request.Push(seq);
    Events events;
    AEUnit target("ORTHANC", "127.0.0.1", static_cast<unsigned short>(dicomPort), 0, 16384);
    const uint32_t handle = StorageCommit(&target, &request, 0x0130, Events::Callback, &events);
    ASSERT_NE(handle, 0u);
    WaitComm(handle);
    // Only codes 1, 0 (the action response) and 8 come back; the report arrives instead on
    // Orthanc's own association to ourPort.
    EXPECT_EQ(events.Codes(), (std::vector<int>{1, 0, 8}));
    {
        std::unique_lock<std::mutex> guard(reports.lock);
        // Waits up to 30 s; the predicate also covers a report that arrived before the wait began.
        EXPECT_TRUE(reports.changed.wait_for(guard, std::chrono::seconds(30), [&] { return reports.reported; }));
        EXPECT_EQ(reports.from, "ORTHANC");
        EXPECT_EQ(reports.eventType, 2);
        EXPECT_EQ(reports.committed, (std::vector<std::string>{instances[0], instances[2]}));
        EXPECT_EQ(reports.failed, std::vector<std::string>{"1.2.826.0.1.3680043.99.45.8"});
    }
    // The listener stops before the global it reports into is cleared.
    StopListen();
    g_orthancReport = nullptr;
}
