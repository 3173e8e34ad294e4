// The storage provider in this process, fed by a raw sender: files written as
// the fragments arrive with our meta group in place of the sender's, the
// command checks with their statuses, refusals that leave nothing on disk, and
// objects cut off in the middle.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "library_guard.h"
#include "raw_sender.h"

namespace fs = std::filesystem;
using rawsend::Bytes;

namespace {

// The CT image storage class of every object these tests send, so each command and data set
// matches the one context that Associate proposes.
constexpr char kCtClass[] = "1.2.840.10008.5.1.4.1.1.2";
constexpr char kInstance[] = "1.2.826.0.1.3680043.99.40.1";

// What the callbacks of one test see and do.
struct Provider {
    // Folder that FileProc puts its files in; SetUp fills it from the fixture's temporary folder.
    std::string folder;
    // When false, FileProc gives no path; the refusal test expects status 0xA700 and "Out of disk
    // space." in the log for that case.
    bool giveFile = true;
    // StoreProc's answer: 1 when true, 0 when false, which the refusal test expects as A700 with
    // the callback's message logged.
    bool accept = true;
    // The test thread reads these while an association may still be running (the cut-off test
    // polls files with WaitUntil), hence atomic; files also numbers the names FileProc hands out.
    std::atomic<int> files{0}, stores{0}, dones{0};
    // What the last StoreProc call saw: the file name, the in-memory bytes (empty when there were
    // none) and the move originator title.
    std::string lastName, inMemory, originator;
};
// The callbacks take no context pointer, so they reach the current test's Provider through this
// global; SetUp sets it before registering them, and TearDown clears it only after StopListen.
Provider* g_provider = nullptr;

// The post-increment numbers names from 0 in arrival order, so a fixture's first object gets
// object0.part and its second object1.part, which the tests check; snprintf writes at most 256
// bytes into path.
int32_t FileProc(char* path, int32_t) {
    if (!g_provider->giveFile) return 0;
    std::snprintf(path, 256, "%s/object%d.part", g_provider->folder.c_str(), g_provider->files++);
    return 1;
}
// Not reached for a missing instance, a wrong command or a refused file; it records what it was
// given and writes the message that the log shows when accept is false.
int32_t StoreProc(ReceiveM* received, char* message) {
    ++g_provider->stores;
    g_provider->lastName = received->fileName;
    // An object delivered in memory comes with memory set; otherwise inMemory is left empty.
    g_provider->inMemory = received->memory != nullptr ? std::string(reinterpret_cast<char*>(received->memory->memory),
                                                                      received->memory->MemSize())
                                                       : std::string();
    g_provider->originator = received->moveOriginatorAE;
    std::snprintf(message, 1024, "test store callback");
    return g_provider->accept ? 1 : 0;
}
// Counts finished objects; the refusal test expects it never to run for a refused object.
void DoneProc(ReceiveM*) { ++g_provider->dones; }

// A small data set of a CT image (no pixel data).
Bytes SmallDataSet(const char* instance = kInstance) {
    // Encoded with Encoded's default syntax, the same one Associate proposes by default, so these
    // bytes are the bytes a received file must end with.
    DICOMObject set;
    medwire::SetUID(set, 0x0008, 0x0016, kCtClass);
    medwire::SetUID(set, 0x0008, 0x0018, instance);
    medwire::SetText(set, 0x0010, 0x0010, "RAW^SENDER", ' ');
    medwire::SetUID(set, 0x0020, 0x000D, "1.2.826.0.1.3680043.99.40.2");
    medwire::SetUID(set, 0x0020, 0x000E, "1.2.826.0.1.3680043.99.40.3");
    return rawsend::Encoded(set);
}

// A file meta group as a sender might leave it before the data set.
Bytes MetaGroup() {
    // Only the SOP class and instance are set; WriteMetaInfo adds the rest of the group for the
    // syntax it is given.
    DICOMObject meta;
    medwire::SetUID(meta, 0x0002, 0x0002, kCtClass);
    medwire::SetUID(meta, 0x0002, 0x0003, kInstance);
    MemStream s;
    TDicomData codec("1.2.840.10008.1.2");
    codec.WriteMetaInfo(&s, &meta, "1.2.840.10008.1.2");
    // Skips the 128-byte preamble and the "DICM" marker, leaving only the group 0002 elements that
    // a sender might put before a data set.
    return Bytes(s.memory + 132, s.memory + s.MemSize());
}

class StorageProvider : public testing::Test {
protected:
    void SetUp() override {
        provider.folder = folder.String();
        g_provider = &provider;
        // Registered before Listen, so the first association already uses this test's callbacks.
        SetStoreSCPProc(FileProc, StoreProc, DoneProc);
        port = testnet::FreePort();
        // ASSERT, so that no test runs against a port nothing listens on.
        ASSERT_TRUE(Listen(port, 4));
    }
    void TearDown() override {
        // Stops listening before g_provider is cleared, so no callback can run against a null
        // pointer.
        StopListen();
        g_provider = nullptr;
    }
    // Every name in the folder with no filter, so an empty result means the provider left nothing
    // behind.
    std::vector<std::string> Files() {
        std::vector<std::string> names;
        for (auto& e : fs::directory_iterator(folder.Path())) names.push_back(e.path().filename().string());
        return names;
    }
    // The files the provider left, once the association's log is written.
    bool LogShows(const std::string& text) { return testenv::FileShows(library.TodayLog(), text); }

    testenv::FreshLibrary library;
    testenv::TempFolder folder{"mw-scp"};
    Provider provider;
    int port = 0;
};

}  // namespace

TEST_F(StorageProvider, FragmentsOfAnySizeBecomeOneFileWithOurMetaOnly) {
    const Bytes data = SmallDataSet();
    Bytes withMeta = MetaGroup();
    withMeta.insert(withMeta.end(), data.begin(), data.end());
    // 16000 is larger than the data set, so SendData sends it as one last fragment; 1 and 5 give
    // one P-DATA per byte or per five bytes.
    struct Case {
        const char* what;
        const Bytes& sent;
        size_t piece;
    } cases[] = {{"plain, one fragment", data, 16000}, {"plain, 1-byte fragments", data, 1},
                 {"sender's meta, one fragment", withMeta, 16000}, {"sender's meta, 5-byte fragments", withMeta, 5}};
    // files is never reset in this test and each case stores one object, so case n's object is
    // object<n>.part.
    int n = 0;
    for (const Case& c : cases) {
        rawsend::Sender sender(port);
        ASSERT_TRUE(sender.Associate({kCtClass})) << c.what;
        ASSERT_TRUE(sender.SendCommand(rawsend::StoreCommand(kCtClass, kInstance)));
        ASSERT_TRUE(sender.SendData(c.sent, c.piece));
        EXPECT_EQ(sender.ResponseStatus(), 0) << c.what;
        EXPECT_TRUE(sender.Release());
        const std::string path = folder.String() + "/object" + std::to_string(n++) + ".part";
        EXPECT_EQ(provider.lastName, path);
        const std::string bytes = testenv::ReadWholeFile(path);
        // Preamble and marker must both be present before the substr calls below.
        ASSERT_GT(bytes.size(), 132u) << c.what;
        EXPECT_EQ(bytes.substr(128, 4), "DICM");
        // The search starts at 132, after the provider's own marker.
        EXPECT_EQ(bytes.find("DICM", 132), std::string::npos) << c.what << ": a second meta group";
        // Our meta group, then the data set byte for byte as the sender's.
        EXPECT_NE(bytes.find("1.2.840.999999.10"), std::string::npos) << c.what;
        // The last data.size() bytes must be the data set exactly; in the withMeta cases, the
        // sender's meta group is not part of this tail.
        EXPECT_EQ(bytes.substr(bytes.size() - data.size()), std::string(data.begin(), data.end())) << c.what;
        TDicomData codec;
        // Reads the file back: the patient name comes from the data set, and (0002,0003) and
        // (0002,0010) from the meta group the provider wrote, the latter being the syntax
        // Associate proposed.
        std::unique_ptr<DICOMObject> read(codec.ReadData(path.c_str(), nullptr));
        ASSERT_TRUE(read) << c.what;
        EXPECT_EQ(medwire::GetText(*read, 0x0010, 0x0010), "RAW^SENDER");
        EXPECT_EQ(medwire::GetText(*read, 0x0002, 0x0003), kInstance);
        EXPECT_EQ(medwire::GetText(*read, 0x0002, 0x0010), "1.2.840.10008.1.2");
    }
    // One DoneProc call per stored object, and there are four cases.
    EXPECT_EQ(provider.dones.load(), 4);
}

TEST_F(StorageProvider, RefusalsAnswerTheirStatusAndLeaveNothing) {
    struct Case {
        const char* what;
        std::string instance;
        uint16_t field;
        bool giveFile, accept;
        int status;
        bool storeCalled;
        const char* logged;
    } cases[] = {
        {"no affected instance", "", 0x0001, true, true, 0x0120, false, "Miss attribute (0000,1000)."},
        {"another command", kInstance, 0x0021, true, true, 0x0115, false, "Invalid command."},
        {"store callback refuses", kInstance, 0x0001, true, false, 0xA700, true, "test store callback"},
        {"no place for the file", kInstance, 0x0001, false, true, 0xA700, false, "Out of disk space."},
    };
    // provider is shared by all cases, so giveFile and accept are set for each one, and stores is
    // compared as a difference.
    for (const Case& c : cases) {
        provider.giveFile = c.giveFile;
        provider.accept = c.accept;
        const int storesBefore = provider.stores;
        rawsend::Sender sender(port);
        ASSERT_TRUE(sender.Associate({kCtClass})) << c.what;
        // Message ID 7; the field argument is the command field, 0x0021 in the "another command"
        // case instead of 0x0001.
        ASSERT_TRUE(sender.SendCommand(rawsend::StoreCommand(kCtClass, c.instance, 7, c.field)));
        ASSERT_TRUE(sender.SendData(SmallDataSet(), 100));
        EXPECT_EQ(sender.ResponseStatus(), c.status) << c.what;
        EXPECT_TRUE(sender.Release());
        // StoreProc runs only in the case that refuses inside it; the other three end the object
        // before it.
        EXPECT_EQ(provider.stores - storesBefore, c.storeCalled ? 1 : 0) << c.what;
        // gtest evaluates the streamed message only on failure, so front() is called only when the
        // folder is not empty.
        EXPECT_TRUE(Files().empty()) << c.what << ": " << Files().front();
        EXPECT_TRUE(LogShows(c.logged)) << c.what;
    }
    EXPECT_EQ(provider.dones.load(), 0);
}

TEST_F(StorageProvider, AnObjectCutOffLeavesNoFile) {
    const Bytes data = SmallDataSet();
    // With false, the socket just closes without a release; with true, an A-ABORT PDU (type 0x07,
    // length 4) is sent first.
    for (const bool abort : {false, true}) {
        {
            rawsend::Sender sender(port);
            ASSERT_TRUE(sender.Associate({kCtClass}));
            ASSERT_TRUE(sender.SendCommand(rawsend::StoreCommand(kCtClass, kInstance)));
            // Part of the data set, never its last fragment; then the connection ends.
            ASSERT_TRUE(sender.Send(rawsend::PData(1, 0x00, data.data(), data.size() / 2)));
            if (abort) sender.Send({0x07, 0, 0, 0, 0, 4, 0, 0, 0, 0});
            // Waiting for FileProc makes sure a file exists before the connection ends, so the
            // check below shows that it was removed.
            ASSERT_TRUE(testenv::WaitUntil([&] { return provider.files > 0; }));
        }
        // Polled, because the provider ends the association and removes the partial file on its
        // own after the socket closes.
        EXPECT_TRUE(testenv::WaitUntil([&] { return GetCommCount() == 0 && Files().empty(); }));
        // Reset so that the next pass waits for a file of its own.
        provider.files = 0;
    }
    // Neither pass sent a last fragment, so StoreProc never ran.
    EXPECT_EQ(provider.stores.load(), 0);
}

TEST_F(StorageProvider, ANewCommandInTheMiddleOfADataSetDropsTheFirstObject) {
    const Bytes data = SmallDataSet();
    rawsend::Sender sender(port);
    ASSERT_TRUE(sender.Associate({kCtClass}));
    ASSERT_TRUE(sender.SendCommand(rawsend::StoreCommand(kCtClass, kInstance, 1)));
    // Ten bytes without the last flag: the first object has its file but is never finished.
    ASSERT_TRUE(sender.Send(rawsend::PData(1, 0x00, data.data(), 10)));
    ASSERT_TRUE(sender.SendCommand(rawsend::StoreCommand(kCtClass, kInstance, 2)));
    ASSERT_TRUE(sender.SendData(data, 16000));
    EXPECT_EQ(sender.ResponseStatus(), 0);
    EXPECT_TRUE(sender.Release());
    // The dropped first object took object0.part and left nothing; the finished second object is
    // object1.part.
    EXPECT_EQ(Files(), std::vector<std::string>{"object1.part"});
}

TEST_F(StorageProvider, ObjectsOfOurOwnMoveAreDeliveredInMemory) {
    // Giving our own title as the move originator below makes the provider deliver the object in
    // memory instead of asking FileProc for a path.
    SetLocalAE("MWTEST");
    const Bytes data = SmallDataSet();
    rawsend::Sender sender(port);
    ASSERT_TRUE(sender.Associate({kCtClass}));
    ASSERT_TRUE(sender.SendCommand(rawsend::StoreCommand(kCtClass, kInstance, 1, 0x0001, 0x0000, "MWTEST")));
    ASSERT_TRUE(sender.SendData(data, 1000));
    EXPECT_EQ(sender.ResponseStatus(), 0);
    EXPECT_TRUE(sender.Release());
    EXPECT_EQ(provider.files.load(), 0) << "a file was asked for";
    EXPECT_TRUE(Files().empty());
    EXPECT_EQ(provider.lastName, "");
    EXPECT_EQ(provider.originator, "MWTEST");
    // A Part 10 image: our meta group, then the data set as sent.
    ASSERT_GT(provider.inMemory.size(), 132 + data.size());
    EXPECT_EQ(provider.inMemory.substr(128, 4), "DICM");
    EXPECT_EQ(provider.inMemory.substr(provider.inMemory.size() - data.size()), std::string(data.begin(), data.end()));
}
