// mwstore against DCMTK's storescp: folders, the line per file, the summary,
// the exit status, and a batch that needs more than one association.
#include <gtest/gtest.h>

#include "storage_peers.h"

using namespace storetest;

namespace {

class MwstoreTest : public testing::Test {
protected:
    void SetUp() override {
        if (!Installed("storescp") || !Installed("dcmodify")) GTEST_SKIP() << "DCMTK is not installed";
        const auto* info = testing::UnitTest::GetInstance()->current_test_info();
        folder = testing::TempDir() + "/mwstore-" + std::to_string(::getpid()) + "-" + info->name();
        fs::remove_all(folder);
        fs::create_directories(folder + "/in/sub");
        fs::create_directories(folder + "/out");
        fs::create_directories(folder + "/tmp");
    }
    void TearDown() override {
        peer.reset();
        EXPECT_TRUE(FilesIn(folder + "/tmp").empty()) << "a conversion file was left behind";
        fs::remove_all(folder);
    }
    int StartStorescp(const std::vector<std::string>& options) {
        const int port = storetest::StartStorescp(folder, options, peer);
        EXPECT_NE(port, 0);
        return port;
    }
    // Runs mwstore with its temporary folder inside the test's folder.
    int Mwstore(const std::string& arguments, std::string& output) {
        return Shell("env tmp=" + Quote(folder + "/tmp") + " " + MW_BIN_DIR "/mwstore " + arguments, &output);
    }
    std::string folder;
    std::unique_ptr<Peer> peer;
};

int CountLines(const std::string& text, const std::string& start) {
    int n = 0;
    std::stringstream in(text);
    std::string line;
    while (std::getline(in, line)) n += line.rfind(start, 0) == 0 ? 1 : 0;
    return n;
}

}  // namespace

TEST_F(MwstoreTest, FoldersLinesSummaryAndExitStatus) {
    const int port = StartStorescp({"+xi"});
    MakeCopy(folder + "/in", "CT_small.dcm", "a_ct", "1.2.826.0.1.3680043.99.20.1");
    MakeCopy(folder + "/in", "SC_rgb_rle.dcm", "b_rle", "1.2.826.0.1.3680043.99.20.2");
    MakeCopy(folder + "/in/sub", "MR_small.dcm", "c_mr", "1.2.826.0.1.3680043.99.20.3");
    const std::string target = "-aec DCMTKSCP 127.0.0.1 " + std::to_string(port) + " ";
    std::string out;
    // Without -r the subfolder stays out; every file gets its line.
    EXPECT_EQ(Mwstore(target + Quote(folder + "/in"), out), 0) << out;
    EXPECT_EQ(CountLines(out, "success 0000  " + folder + "/in/"), 2) << out;
    EXPECT_NE(out.find("mwstore: 2 files: 2 success, 0 warning, 0 failed"), std::string::npos) << out;
    // With -r it goes in; a file that is not DICOM makes the exit status 1.
    std::ofstream(folder + "/in/sub/notes.txt") << "not DICOM\n";
    EXPECT_EQ(Mwstore("-r -aet MWTEST -pdu 4096 -to 30 " + target + Quote(folder + "/in"), out), 1) << out;
    EXPECT_EQ(CountLines(out, "success 0000  "), 3) << out;
    EXPECT_NE(out.find("failed  ----  " + folder + "/in/sub/notes.txt (not a readable DICOM file)"), std::string::npos) << out;
    EXPECT_NE(out.find("mwstore: 4 files: 3 success, 0 warning, 1 failed"), std::string::npos) << out;
    // Bad arguments.
    EXPECT_EQ(Mwstore("127.0.0.1", out), 2);
    EXPECT_EQ(Mwstore("-bogus 1 127.0.0.1 104 x", out), 2);
}

TEST_F(MwstoreTest, NoPeerMeansEveryFileFails) {
    MakeCopy(folder + "/in", "CT_small.dcm", "ct", "1.2.826.0.1.3680043.99.21.1");
    std::string out;
    EXPECT_EQ(Mwstore("127.0.0.1 " + std::to_string(testnet::FreePort()) + " " + Quote(folder + "/in"), out), 1) << out;
    EXPECT_NE(out.find("association: cannot connect (event 3)"), std::string::npos) << out;
    EXPECT_NE(out.find("failed  ----  " + folder + "/in/ct (not sent: cannot connect)"), std::string::npos) << out;
    EXPECT_NE(out.find("mwstore: 1 file: 0 success, 0 warning, 1 failed"), std::string::npos) << out;
}

// A file of 2 GiB or more (sparse here) is refused with its reason, and the
// files beside it still go.
TEST_F(MwstoreTest, FilesOf2GiBOrMoreAreRefusedWithTheirReason) {
    const int port = StartStorescp({});
    MakeCopy(folder + "/in", "CT_small.dcm", "ct", "1.2.826.0.1.3680043.99.23.1");
    MakeCopy(folder + "/in", "CT_small.dcm", "huge", "1.2.826.0.1.3680043.99.23.2");
    fs::resize_file(folder + "/in/huge", uint64_t{1} << 31);
    std::string out;
    EXPECT_EQ(Mwstore("-aec DCMTKSCP 127.0.0.1 " + std::to_string(port) + " " + Quote(folder + "/in"), out), 1) << out;
    EXPECT_NE(out.find("failed  ----  " + folder + "/in/huge (2 GiB or larger: not supported)"), std::string::npos) << out;
    EXPECT_NE(out.find("mwstore: 2 files: 1 success, 0 warning, 1 failed"), std::string::npos) << out;
    peer.reset();
    EXPECT_EQ(FilesIn(folder + "/out").size(), 1u);
}

TEST_F(MwstoreTest, MoreThan128ContextsTakeASecondAssociation) {
    // storescp in promiscuous mode takes storage classes it does not know.
    const int port = StartStorescp({"-v", "--promiscuous", "--ignore"});
    TDicomData codec;
    codec.SetPrompt(false);
    std::unique_ptr<DICOMObject> ct(codec.ReadData(TestFile("CT_small.dcm").c_str(), nullptr));
    ASSERT_TRUE(ct);
    for (int i = 0; i < 130; ++i) {
        const std::string sopClass = "1.2.840.10008.5.1.4.1.1.9999." + std::to_string(i + 1);
        const std::string instance = "1.2.826.0.1.3680043.99.22." + std::to_string(i + 1);
        medwire::SetUID(*ct, 0x0008, 0x0016, sopClass.c_str());
        medwire::SetUID(*ct, 0x0002, 0x0002, sopClass.c_str());
        medwire::SetUID(*ct, 0x0008, 0x0018, instance.c_str());
        medwire::SetUID(*ct, 0x0002, 0x0003, instance.c_str());
        char name[32];
        std::snprintf(name, sizeof name, "/in/f%03d", i);
        ASSERT_TRUE(TDicomData().SaveData((folder + name).c_str(), ct.get(), nullptr, nullptr));
    }
    std::string out;
    EXPECT_EQ(Mwstore("-aec DCMTKSCP 127.0.0.1 " + std::to_string(port) + " " + Quote(folder + "/in"), out), 0) << out;
    EXPECT_EQ(CountLines(out, "success 0000  "), 130) << out;
    EXPECT_NE(out.find("mwstore: 130 files: 130 success, 0 warning, 0 failed"), std::string::npos) << out;
    peer.reset();
    const std::string log = ReadText(folder + "/storescp.log");
    size_t associations = 0;
    for (size_t at = log.find("Association Acknowledged"); at != std::string::npos; at = log.find("Association Acknowledged", at + 1)) ++associations;
    EXPECT_EQ(associations, 2u) << log.substr(0, 2000);
}
