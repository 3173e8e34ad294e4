// mwstore against DCMTK's storescp: folders, the line per file, the summary,
// the exit status, and a batch that needs more than one association.
#include <gtest/gtest.h>

#include "image/image_internal.h"
#include "image_fixture.h"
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
    // Runs mwstore as a child of its own and waits for it: its exit status
    // (-1 when it did not exit) and its peak resident memory in KiB.
    // Runs mwstore under time(1), which alone gives the peak resident memory of
    // the program itself (a child forked from this process would count our pages
    // too); that peak in KiB. A sanitizer build holds up to 256 MiB of freed blocks
    // back from reuse (a frame's scratch buffer per frame fills that): the hold is
    // kept small, so that what is measured is the memory the program keeps.
    int MwstoreMeasured(const std::string& arguments, std::string& output, long& peakKiB) {
        const char* sanitizer = std::getenv("ASAN_OPTIONS");
        const std::string hold = (sanitizer != nullptr ? std::string(sanitizer) + ":" : "") + "quarantine_size_mb=8";
        const std::string figures = folder + "/peak";
        const int status = Shell("env tmp=" + Quote(folder + "/tmp") + " ASAN_OPTIONS=" + Quote(hold) + " /usr/bin/time -f %M -o " +
                                     Quote(figures) + " " MW_BIN_DIR "/mwstore " + arguments,
                                 &output);
        // time(1) writes a line of its own before the figure when the program failed.
        std::stringstream lines(ReadText(figures));
        std::string line;
        while (std::getline(lines, line))
            if (!line.empty()) peakKiB = std::atol(line.c_str());
        return status;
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

namespace {

// A 16-bit 512 x 512 frame whose rows are each one value, the values shifting
// with `pattern`: RLE makes 8 KiB of each frame's 512 KiB.
std::vector<uint8_t> PatternFrame(int pattern) {
    std::vector<uint8_t> frame(512 * 512 * 2);
    for (size_t row = 0; row < 512; ++row) {
        const uint16_t value = static_cast<uint16_t>(pattern * 4099 + row * 3);
        for (size_t at = row * 1024; at < (row + 1) * 1024; at += 2) {
            frame[at] = static_cast<uint8_t>(value);
            frame[at + 1] = static_cast<uint8_t>(value >> 8);
        }
    }
    return frame;
}

constexpr int kPatterns = 16;

}  // namespace

// A compressed multi-frame file the peer takes only in implicit VR little endian
// is converted through a temporary file, frame by frame: mwstore's memory stays
// far below the image's native size, the object arrives whole and the
// temporary file goes.
TEST_F(MwstoreTest, ConvertingALargeCompressedFileKeepsMemorySmall) {
    if (!Installed("/usr/bin/time")) GTEST_SKIP() << "time(1) is not installed";
    const int port = StartStorescp({"+xi"});
    constexpr int kFrames = 400;  // 200 MiB of native pixels
    constexpr size_t kFrameBytes = 512 * 512 * 2;
    std::vector<std::vector<uint8_t>> encoded(kPatterns);
    for (int p = 0; p < kPatterns; ++p) ASSERT_TRUE(medwire::EncodeRleFrame(PatternFrame(p).data(), 512, 512, 2, 1, false, encoded[p]));
    std::vector<std::vector<std::vector<uint8_t>>> frames;
    for (int i = 0; i < kFrames; ++i) frames.push_back({encoded[i % kPatterns]});
    ImageSpec spec;
    spec.rows = spec.columns = 512;
    spec.bits = 16;
    spec.frames = kFrames;
    spec.sopInstance = "1.2.826.0.1.3680043.99.24.1";
    const std::string source = folder + "/in/large_rle.dcm";
    {
        const std::vector<uint8_t> bytes = EncapsulatedImage(spec, kRleTS, frames, true);
        std::ofstream(source, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    long peak = 0;
    std::string out;
    ASSERT_EQ(MwstoreMeasured("-aec DCMTKSCP 127.0.0.1 " + std::to_string(port) + " " + Quote(source), out, peak), 0) << out;
    EXPECT_GT(peak, 0);
    constexpr uint64_t kNative = uint64_t{kFrames} * kFrameBytes;
    RecordProperty("mwstore_peak_kib", static_cast<int>(peak));
    EXPECT_LT(peak, 64 * 1024) << "peak KiB; the native image has " << kNative / 1024 << " KiB";
    EXPECT_TRUE(FilesIn(folder + "/tmp").empty()) << "a conversion file was left behind";
    peer.reset();
    // storescp wrote the object in implicit VR little endian, its pixel data last.
    const auto received = FilesIn(folder + "/out");
    ASSERT_EQ(received.size(), 1u);
    std::ifstream in(received[0], std::ios::binary);
    ASSERT_TRUE(in.seekg(-static_cast<std::streamoff>(kNative + 8), std::ios::end));
    char header[8];
    ASSERT_TRUE(in.read(header, 8));
    const uint8_t* h = reinterpret_cast<const uint8_t*>(header);
    EXPECT_EQ(std::vector<uint8_t>(h, h + 4), (std::vector<uint8_t>{0xE0, 0x7F, 0x10, 0x00}));
    EXPECT_EQ(uint64_t{h[4]} | uint64_t{h[5]} << 8 | uint64_t{h[6]} << 16 | uint64_t{h[7]} << 24, kNative);
    std::vector<std::vector<uint8_t>> expected;
    for (int p = 0; p < kPatterns; ++p) expected.push_back(PatternFrame(p));
    std::vector<char> frame(kFrameBytes);
    int whole = 0;
    for (int i = 0; i < kFrames && in.read(frame.data(), static_cast<std::streamsize>(kFrameBytes)); ++i)
        whole += std::memcmp(frame.data(), expected[i % kPatterns].data(), kFrameBytes) == 0 ? 1 : 0;
    EXPECT_EQ(whole, kFrames) << "frames arrived unchanged";
}
