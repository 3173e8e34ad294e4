// Reading files as the peers do: what is mended, what is read on past, what
// is refused and why, and what reading costs. Reading never writes its input.
#include <pthread.h>
#include <sys/stat.h>

#include <ctime>
#include <memory>

#include "codec_fixture.h"
#include "medwire/front.h"

namespace {

// Transfer syntax UIDs used both by Part10 to build each test file's meta information and by
// SaveData to pick the output encoding; kJpeg is the syntax the encapsulated test files are
// written and copied in.
constexpr char kImplicit[] = "1.2.840.10008.1.2";
constexpr char kExplicit[] = "1.2.840.10008.1.2.1";
constexpr char kJpeg[] = "1.2.840.10008.1.2.4.50";
constexpr char kBig[] = "1.2.840.10008.1.2.2";

using FileReading = ScratchDir;

// Hands the reader's raw pointer to a unique_ptr so the tests free the data set; a refused file
// comes back null and stays null.
std::unique_ptr<DICOMObject> Read(TDicomData& codec, const std::string& path) {
    return std::unique_ptr<DICOMObject>(codec.ReadData(path.c_str(), nullptr));
}

// Encapsulated pixel data of two frames; the second has two fragments. `tail`
// follows the last fragment where the sequence delimiter belongs.
std::vector<uint8_t> TwoFrames(const std::string& tail, bool secondFragment = true) {
    // Builds the SOP class, a declared frame count of two, then pixel data of undefined length.
    Enc b;
    b.ex(0x0008, 0x0016, "UI", "1.2.3.4\0").ex(0x0028, 0x0008, "IS", "2 ");
    // The offset table item holds 8 bytes, two entries, 0 and 14: frame one is an 8-byte item
    // header plus the 6 bytes of FRAME1, so frame two starts 14 bytes after the first item that
    // follows the table.
    b.exLong(0x7FE0, 0x0010, "OB", 0xFFFFFFFF).item(8).u32(0).u32(14).item(6).raw("FRAME1");
    b.item(4).raw("FR2a");
    // Leaving out the second fragment makes the file end between the fragments of the last frame.
    if (secondFragment) b.item(4).raw("FR2b");
    // `tail` is written raw, with no header of its own, so whatever it holds stands exactly where
    // the sequence delimiter would be.
    b.raw(tail);
    return Part10(kJpeg, b.b);
}

TEST_F(FileReading, EndOfEncapsulatedDataIsMendedInMemoryOrRefusedWhenCut) {
    // The eight bytes the copies written must end with, whatever the source ended with.
    const std::string delimiter("\xFE\xFF\xDD\xE0\0\0\0\0", 8);
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        bool readable;
        uint32_t lastFrame;  // bytes of the last frame, fragment headers included
    } cases[] = {
        {"delimiter in place", TwoFrames(delimiter), true, 16},
        {"8 stray bytes in the delimiter's place", TwoFrames(std::string(8, '\x77')), true, 16},
        {"delimiter cut short at the end", TwoFrames(delimiter.substr(0, 4)), true, 16},
        {"cut after a fragment of the last frame", TwoFrames(""), false, 0},
        {"cut between the fragments of the last frame", TwoFrames("", false), false, 0},
        {"cut inside the next fragment header", TwoFrames(std::string("\xFE\xFF\x00\xE0", 4)), false, 0},
    };
    // Every case writes the same file name, so each read sees only this case's bytes.
    for (const Case& c : cases) {
        const std::string path = Write("frames.dcm", c.bytes);
        // The file's state is taken before reading so that a mend applied to the file itself, and
        // not just in memory, would show.
        const FileState before = StateOf(path);
        TDicomData codec(nullptr);
        auto ds = Read(codec, path);
        EXPECT_TRUE(StateOf(path) == before) << c.name << ": the file read was changed";
        // A refusal returns null: cases marked unreadable must be refused, and readable ones must
        // not be.
        ASSERT_EQ(ds != nullptr, c.readable) << c.name;
        if (ds == nullptr) continue;
        // The frames list has one element per frame; both frames must survive even when the end
        // had to be mended.
        DICOMObject* frames = FramesOf(ds.get());
        ASSERT_NE(frames, nullptr) << c.name;
        ASSERT_EQ(frames->elements.Count(), 2) << c.name;
        // Whatever stood in the delimiter's place, the last frame must span 16 bytes, so stray or
        // cut bytes are never taken into it.
        EXPECT_EQ(frames->elements.Get(1)->length, c.lastFrame) << c.name;
        // The copy written has its delimiter back and reads the same.
        ASSERT_TRUE(codec.SaveData(Path("copy.dcm").c_str(), ds.get(), kJpeg, nullptr)) << c.name;
        // The copy is checked as raw bytes: its last 8 must be the delimiter.
        const auto copy = Load(Path("copy.dcm"));
        EXPECT_EQ(std::string(copy.end() - 8, copy.end()), delimiter) << c.name;
        // A second codec reads the copy, so the copy is judged without the codec that wrote it.
        TDicomData again(nullptr);
        auto back = Read(again, Path("copy.dcm"));
        ASSERT_NE(back, nullptr) << c.name;
        EXPECT_EQ(FramesOf(back.get())->elements.Count(), 2) << c.name;
    }
}

// Encapsulated pixel data declaring `frames` frames, with an offset table of
// `table` entries and the given fragments.
std::vector<uint8_t> Fragments(int frames, const std::vector<uint32_t>& table, const std::vector<std::string>& fragments) {
    // Same layout as TwoFrames, but the frame count, table and fragments are given; the table item
    // is 4 bytes per entry.
    Enc b;
    b.ex(0x0008, 0x0016, "UI", "1.2.3.4\0").ex(0x0028, 0x0008, "IS", std::to_string(frames) + " ");
    b.exLong(0x7FE0, 0x0010, "OB", 0xFFFFFFFF).item(static_cast<uint32_t>(4 * table.size()));
    for (uint32_t offset : table) b.u32(offset);
    for (const std::string& f : fragments) b.item(static_cast<uint32_t>(f.size())).raw(f);
    // Unlike TwoFrames the sequence is always closed, so only the table, the frame count and the
    // fragments decide whether the file is read.
    b.seqEnd();
    return Part10(kJpeg, b.b);
}

// An offset table that does not fit the fragments (one entry too many, as in
// GDCM's own example files, or entries beside the item headers) is ignored
// when each frame is one fragment, with a note; otherwise the file is refused.
TEST_F(FileReading, OffsetTablesThatMissTheFragmentsAreIgnoredWhenEachFrameIsOneFragment) {
    // With its item header each of these fragments takes 8 + 6 = 14 bytes, so the table that fits
    // is 0, 14, 28, 42.
    const std::vector<std::string> four = {"FRAME1", "FRAME2", "FRAME3", "FRAME4"};
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        bool readable;
    } cases[] = {
        {"table as it should be", Fragments(4, {0, 14, 28, 42}, four), true},
        {"one entry too many", Fragments(4, {0, 14, 28, 42, 56}, four), true},
        {"entries beside the item headers", Fragments(4, {0, 15, 30, 44}, four), true},
        {"entry beyond the data", Fragments(2, {0, 400}, {"abcd", "efgh"}), true},
        {"two entries for three frames of two fragments", Fragments(3, {0, 12}, {"abcd", "efgh"}), false},
        {"a bad table and more fragments than frames", Fragments(2, {0, 15}, {"ab", "cd", "ef"}), false},
    };
    // In the cases, 56 points past the last of four frames, 15, 30 and 44 miss the item headers,
    // and 400 lies beyond two 12-byte fragments. Three frames over two fragments, or two frames
    // over three 10-byte fragments with a table that fits neither, cannot be one fragment per
    // frame, so those files are refused.
    for (const Case& c : cases) {
        const std::string path = Write("table.dcm", c.bytes);
        TDicomData codec(nullptr);
        auto ds = Read(codec, path);
        ASSERT_EQ(ds != nullptr, c.readable) << c.name;
        if (ds == nullptr) continue;
        DICOMObject* frames = FramesOf(ds.get());
        ASSERT_NE(frames, nullptr) << c.name;
        // n comes from the data set read, so the copy must keep the same frame count whatever
        // table the source had.
        const int n = frames->elements.Count();
        // The copy gets a table that fits and reads back with the same frames.
        ASSERT_TRUE(codec.SaveData(Path("copy.dcm").c_str(), ds.get(), kJpeg, nullptr)) << c.name;
        TDicomData again(nullptr);
        auto back = Read(again, Path("copy.dcm"));
        ASSERT_NE(back, nullptr) << c.name;
        ASSERT_EQ(FramesOf(back.get())->elements.Count(), n) << c.name;
        const auto file = Load(Path("copy.dcm"));
        // Frame bytes are taken from the copy at each frame's fileOffset and length, which must
        // therefore point at the fragment data. The expected contents are the four six-byte
        // frames, or abcd and efgh in the two-frame cases.
        for (int i = 0; i < n; ++i) {
            VR* f = FramesOf(back.get())->elements.Get(i);
            const std::string bytes(file.begin() + f->fileOffset, file.begin() + f->fileOffset + f->length);
            EXPECT_EQ(bytes, n == 4 ? four[i] : std::string(i == 0 ? "abcd" : "efgh")) << c.name << " frame " << i;
        }
    }
}

// Catches what the reader shows while prompting; restores the callback.
class ShownMessages {
public:
    // The caught text is one static string shared by every instance, so it is cleared before Keep
    // is installed to catch messages.
    ShownMessages() {
        Shown().clear();
        SetShowMsgProc(Keep);
    }
    // Sets the callback back to nullptr when the instance goes out of scope at the end of each
    // loop pass.
    ~ShownMessages() { SetShowMsgProc(nullptr); }
    // A function-local static, one buffer for the whole process, reachable from the static Keep,
    // which has no instance.
    static std::string& Shown() {
        static std::string text;
        return text;
    }

private:
    // Appends each shown text; the int argument is ignored.
    static void Keep(const char* text, int) { Shown() += text; }
};

// Today's message log, as the library names it.
std::string MessageLogText() {
    // The log name is built from the local date at the time of the call, formatted as two-digit
    // year, month and day, so the test reads the log being written today.
    const std::time_t now = std::time(nullptr);
    std::tm date{};
    localtime_r(&now, &date);
    char digits[16];
    std::strftime(digits, sizeof digits, "%y%m%d", &date);
    // A missing log opens as a failed stream, and the iterator pair then yields an empty string,
    // so the searches below find nothing.
    std::ifstream in(std::string(GetStartPath()) + "/log" + digits + "/dm" + digits + ".log", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The elements of a data set as "gggg,eeee=value" in their order.
std::vector<std::string> Listing(DICOMObject* ds) {
    // Each entry is the tag in upper-case hex with the '=', 10 characters, then the raw value
    // bytes; an element without data in memory is listed with an empty value.
    std::vector<std::string> out;
    for (VR* vr : ds->elements) {
        char tag[16];
        std::snprintf(tag, sizeof tag, "%04X,%04X=", vr->group, vr->element);
        out.push_back(tag + (vr->data != nullptr ? std::string(reinterpret_cast<char*>(vr->data), vr->length) : ""));
    }
    return out;
}

// Drops the entries whose tag starts with group 0002, the meta information, so that listings
// compare data sets alone.
std::vector<std::string> DataSetListing(DICOMObject* ds) {
    std::vector<std::string> all = Listing(ds), out;
    for (const std::string& e : all)
        if (e.compare(0, 4, "0002") != 0) out.push_back(e);
    return out;
}

TEST_F(FileReading, StrayDelimiterAtTheTopIsReadPastAndLogged) {
    struct Case {
        const char* name;
        const char* uid;  // null: a bare data set
        Enc body;
    };
    // Three cases per delimiter kind: explicit and implicit Part 10 files, and the implicit body
    // alone with no preamble or meta information.
    std::vector<Case> cases;
    // Each value is placed as a zero-length (FFFE,xxxx) element between two top-level elements,
    // where no sequence or item is open.
    for (uint16_t delimiter : {uint16_t{0xE0DD}, uint16_t{0xE00D}}) {
        Enc ex;
        ex.ex(0x0008, 0x0016, "UI", "1.2.3.44").tag(0xFFFE, delimiter).u32(0).ex(0x0010, 0x0010, "PN", "AFTER ");
        cases.push_back({"explicit", kExplicit, ex});
        Enc im;
        im.im(0x0008, 0x0016, "1.2.3.44").tag(0xFFFE, delimiter).u32(0).im(0x0010, 0x0010, "AFTER ");
        cases.push_back({"implicit", kImplicit, im});
        cases.push_back({"bare implicit", nullptr, im});
    }
    int n = 0;
    for (const Case& c : cases) {
        // Each case gets its own file name because the log is searched by path, and a reused name
        // could match an entry left by an earlier case.
        const std::string name = "stray" + std::to_string(n++) + ".dcm";
        const std::string path = Write(name, c.uid != nullptr ? Part10(c.uid, c.body.b) : c.body.b);
        TDicomData codec(nullptr);
        auto ds = Read(codec, path);
        ASSERT_NE(ds, nullptr) << c.name;
        // The stray delimiter must not appear in the data set, and reading must go on to the
        // element after it.
        EXPECT_EQ(DataSetListing(ds.get()), (std::vector<std::string>{"0008,0016=1.2.3.44",
                                                                       "0010,0010=AFTER "}))
            << c.name;
        const std::string log = MessageLogText();
        // The cause is searched for only after this file's entry, so it must be logged under this
        // path.
        const size_t at = log.find("Read past faults in " + path);
        ASSERT_NE(at, std::string::npos) << c.name;
        EXPECT_NE(log.find("at the top level read past at offset", at), std::string::npos) << c.name;
    }
}

TEST_F(FileReading, ElementsInAnyOrderAreSortedWithEqualTagsInFileOrder) {
    Enc b;
    const int n = 20000;
    // Private elements written in descending order, from 0x1000 + 20000 down to 0x1001, so the
    // reader must sort a long list that arrives reversed.
    for (int i = n; i > 0; --i) b.im(0x0009, static_cast<uint16_t>(0x1000 + i), "V" + std::to_string(i));
    // A repeated tag, out of order and in order: file order wins among equals.
    b.im(0x0008, 0x0020, "FIRST ").im(0x0008, 0x0010, "X ").im(0x0008, 0x0020, "SECOND").im(0x0008, 0x0020, "THIRD ");
    // The codec is a temporary that ends at the semicolon; the data set it returned lives on in
    // ds.
    auto ds = std::unique_ptr<DICOMObject>(TDicomData(kImplicit).ReadData(Write("order.dcm", Part10(kImplicit, b.b)).c_str(), nullptr));
    ASSERT_NE(ds, nullptr);
    const auto listing = DataSetListing(ds.get());
    // n private elements plus the four of group 0008: three repeats of (0008,0020) and one
    // (0008,0010).
    ASSERT_EQ(listing.size(), static_cast<size_t>(n + 4));
    // (0008,0010) sorts before (0008,0020) although it was read between FIRST and SECOND, while
    // the three equal tags keep their file order.
    EXPECT_EQ(listing[0], "0008,0010=X ");
    EXPECT_EQ(listing[1], "0008,0020=FIRST ");
    EXPECT_EQ(listing[2], "0008,0020=SECOND");
    EXPECT_EQ(listing[3], "0008,0020=THIRD ");
    // substr(10) skips the 'gggg,eeee=' prefix; index 3 + i holds element 0x1000 + i, so index 4
    // is V1 and the last index holds V20000.
    for (int i = 1; i <= n; ++i) ASSERT_EQ(listing[3 + i].substr(10), "V" + std::to_string(i)) << i;
    // GetVR on a repeated tag returns the first one in file order.
    EXPECT_EQ(ds->GetVR(0x0008, 0x0020)->data[0], 'F');
    // lastVR follows reading order, not sorted order: after sorting, the last element is
    // (0009,5E20), but the last one read was THIRD.
    ASSERT_NE(ds->lastVR, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(ds->lastVR->data), 6), "THIRD ") << "the last element read";
}

TEST_F(FileReading, ImplicitFilesWithARepeatedTagAreReadInFileOrder) {
    Enc b;
    // Two values under (0010,0010) must both be kept, in file order, and not be merged or reduced
    // to one.
    b.im(0x0010, 0x0010, "AB").im(0x0010, 0x0010, "CD").im(0x0010, 0x0020, "ID");
    TDicomData codec(nullptr);
    auto ds = Read(codec, Write("repeated.dcm", Part10(kImplicit, b.b)));
    ASSERT_NE(ds, nullptr);
    EXPECT_EQ(DataSetListing(ds.get()), (std::vector<std::string>{"0010,0010=AB", "0010,0010=CD", "0010,0020=ID"}));
}

// The meta information ends where its group length says: a big endian data
// set whose first tag reads as one of group 0002 in little endian
// ((0200,1000) as (0002,0010)) stays in the data set. Before a little endian
// data set a group length that ends the group too early is read past.
TEST_F(FileReading, MetaInformationEndsAtItsGroupLength) {
    struct Case {
        const char* name;
        const char* uid;
        std::vector<std::string> elements;  // the data set, groups 0002 left out
        bool lengthTooSmall;                 // the group length covers only (0002,0001)
    };
    const Case cases[] = {
        {"big endian (0200,1000)", kBig, {"0008,0016=1.2.3.44", "0200,1000="}, false},
        {"big endian (0200,0200)", kBig, {"0008,0016=1.2.3.44", "0200,0200="}, false},
        {"big endian (0200,3200)", kBig, {"0008,0016=1.2.3.44", "0200,3200="}, false},
        {"little endian, group length too small", kExplicit, {"0008,0016=1.2.3.44", "0200,1000="}, true},
    };
    for (const Case& c : cases) {
        Enc body;
        // Comparing pointers works because every case names the shared constant.
        body.big = c.uid == kBig;
        // The first data set element is taken from the expected listing: substr(5, 4) of
        // '0200,1000=' is '1000', parsed as hex 0x1000.
        const uint16_t first = static_cast<uint16_t>(std::stoul(c.elements[1].substr(5, 4), nullptr, 16));
        // A zero-length UN element of group 0200 comes first, so its tag bytes directly follow the
        // meta information.
        body.exLong(0x0200, first, "UN", 0).ex(0x0008, 0x0016, "UI", "1.2.3.44");
        std::vector<uint8_t> file = Part10(c.uid, body.b);
        // Offset 140 is the 128-byte preamble, the 4-byte prefix and the 8-byte header of
        // (0002,0000); 14 is the 12-byte header of an OB element plus its 2 bytes, so the stated
        // group ends after (0002,0001).
        if (c.lengthTooSmall) file[140] = 14;  // (0002,0001) OB of 2 bytes
        const std::string path = Write("meta.dcm", file);
        TDicomData codec(nullptr);
        auto ds = Read(codec, path);
        ASSERT_NE(ds, nullptr) << c.name;
        EXPECT_EQ(DataSetListing(ds.get()), c.elements) << c.name;
        // The meta elements past a short group length are still read: the transfer syntax and the
        // implementation UID must be present. They are compared by prefix because UIDs may carry a
        // pad byte.
        const std::string syntax = Text(ds.get(), 0x0002, 0x0010);
        EXPECT_EQ(syntax.substr(0, std::strlen(c.uid)), c.uid) << c.name;
        EXPECT_EQ(Text(ds.get(), 0x0002, 0x0012).substr(0, 7), "1.2.3.4") << c.name;
        if (c.lengthTooSmall) {
            const std::string log = MessageLogText();
            const size_t at = log.find("Read past faults in " + path);
            ASSERT_NE(at, std::string::npos) << c.name;
            EXPECT_NE(log.find("meta information group length too small", at), std::string::npos) << c.name;
        }
        // Our own copy in the same syntax reads back the same.
        ASSERT_TRUE(codec.SaveData(Path("copy.dcm").c_str(), ds.get(), c.uid, nullptr)) << c.name;
        TDicomData again(nullptr);
        auto back = Read(again, Path("copy.dcm"));
        ASSERT_NE(back, nullptr) << c.name;
        EXPECT_EQ(DataSetListing(back.get()), c.elements) << c.name;
    }
}

// A sequence of defined length whose last item claims `over` bytes more
// than remain; `junk` bytes after the last element break the item.
std::vector<uint8_t> OverrunningItem(uint32_t over, bool junk) {
    Enc item;
    item.ex(0x0004, 0x1430, "CS", "IMAGE ").ex(0x0004, 0x1500, "CS", "A\\B ");
    if (junk) item.raw("\x01\x02\x03");
    Enc b;
    b.ex(0x0004, 0x1200, "UL", std::string(4, '\0'));
    // With junk, content includes the three bytes, so the sequence length still matches its one
    // item while the item's own length exceeds it by `over`.
    const uint32_t content = static_cast<uint32_t>(item.b.size());
    // The sequence length is 8 for the item header plus content; the item claims content + over,
    // so it reaches past both the sequence and the end of the file.
    b.exLong(0x0004, 0x1220, "SQ", 8 + content).item(content + over).raw(item.b);
    return Part10(kExplicit, b.b);
}

TEST_F(FileReading, ItemsOverrunningTheirSequenceByAFewBytesAreReadWhenTheyParse) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        bool readable;
    } cases[] = {
        {"exact", OverrunningItem(0, false), true},
        {"16 bytes over", OverrunningItem(16, false), true},
        {"24 bytes over", OverrunningItem(24, false), true},
        {"200 bytes over", OverrunningItem(200, false), false},
        {"over, and the elements do not fill the item", OverrunningItem(16, true), false},
    };
    // 16 and 24 extra bytes are read past, and 200 is refused; with junk after the last element
    // the item breaks, and even 16 over is then refused.
    for (const Case& c : cases) {
        const std::string path = Write("overrun.dcm", c.bytes);
        TDicomData codec(nullptr);
        auto ds = Read(codec, path);
        ASSERT_EQ(ds != nullptr, c.readable) << c.name;
        if (ds == nullptr) continue;
        // The single item must still be read with its last element whole.
        VR* sequence = ds->GetVR(0x0004, 0x1220);
        ASSERT_TRUE(sequence != nullptr && sequence->items != nullptr) << c.name;
        ASSERT_EQ(sequence->items->Count(), 1) << c.name;
        EXPECT_EQ(Text(sequence->items->Get(0), 0x0004, 0x1500), "A\\B ") << c.name;
    }
    // A pydicom sample DICOMDIR is read when it is installed; the skip comes after the built
    // cases, so those run on any machine.
    const char* peer = "/usr/lib/python3/dist-packages/pydicom/data/test_files/dicomdirtests/DICOMDIR-nooffset";
    if (!Exists(peer)) GTEST_SKIP() << "pydicom test files not installed";
    TDicomData codec(nullptr);
    auto ds = Read(codec, peer);
    ASSERT_NE(ds, nullptr);
    VR* records = ds->GetVR(0x0004, 0x1220);
    ASSERT_TRUE(records != nullptr && records->items != nullptr);
    // The last directory record must be read with its value whole.
    EXPECT_EQ(Text(records->items->Get(records->items->Count() - 1), 0x0004, 0x1500), "98892003\\MR700\\4648 ");
    const std::string log = MessageLogText();
    const size_t at = log.find(std::string("Read past faults in ") + peer);
    ASSERT_NE(at, std::string::npos);
    EXPECT_NE(log.find("overruns the end of the sequence", at), std::string::npos);
}

// `depth` sequences, one inside the other, around a patient name.
std::vector<uint8_t> Nested(int depth) {
    Enc b;
    // Each level is an SQ of undefined length that holds one item of undefined length; the closing
    // loop writes item and sequence delimiters in pairs.
    for (int i = 0; i < depth; ++i) b.exLong(0x0040, 0xA730, "SQ", 0xFFFFFFFF).item();
    b.ex(0x0010, 0x0010, "PN", "DEEP");
    for (int i = 0; i < depth; ++i) b.itemEnd().seqEnd();
    return Part10(kExplicit, b.b);
}

// Shared between the test and the reader thread; the test reads its fields only after
// pthread_join, which orders the thread's writes before those reads.
struct DeepRead {
    std::string path;
    bool read = false;
    std::string innermost;
};

// Thread body: reads the file on the thread's own small stack, then follows the first item of each
// (0040,A730) down to the innermost level.
void* ReadDeep(void* arg) {
    auto* job = static_cast<DeepRead*>(arg);
    TDicomData codec(nullptr);
    std::unique_ptr<DICOMObject> ds(codec.ReadData(job->path.c_str(), nullptr));
    // A refused read leaves ds null, so the walk does nothing and innermost stays empty.
    job->read = ds != nullptr;
    DICOMObject* level = ds.get();
    while (level != nullptr) {
        VR* sq = level->GetVR(0x0040, 0xA730);
        if (sq == nullptr || sq->items == nullptr) break;
        level = sq->items->Get(0);
    }
    if (level != nullptr) job->innermost = Text(level, 0x0010, 0x0010);
    return nullptr;
}

TEST_F(FileReading, ThousandLevelsAreReadOnASmallStackAndDeeperIsRefused) {
    // A quarter of the default thread stack, with the sanitizers' frames: the
    // limit leaves room whatever thread reads.
    const size_t stack = 2 * 1024 * 1024;
    struct Case {
        int depth;
        bool readable;
    } cases[] = {{1000, true}, {1024, true}, {1100, false}};
    for (const Case& c : cases) {
        DeepRead job;
        job.path = Write("deep.dcm", Nested(c.depth));
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        // The reader runs on this stack, so a depth limit allowing more levels than the stack
        // holds would crash the test process rather than fail a check.
        pthread_attr_setstacksize(&attr, stack);
        pthread_t thread;
        ASSERT_EQ(pthread_create(&thread, &attr, ReadDeep, &job), 0);
        // The thread's result is in job, not in its return value, and job is read only after the
        // join.
        pthread_join(thread, nullptr);
        pthread_attr_destroy(&attr);
        EXPECT_EQ(job.read, c.readable) << c.depth;
        if (c.readable) {
            EXPECT_EQ(job.innermost, "DEEP") << c.depth;
        }
    }
}

// Each refusal says why, where and in which element.
TEST_F(FileReading, RefusalsSayWhy) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        const char* reason;
    };
    std::vector<Case> cases;
    {
        Enc b;
        // An item that claims 1200 bytes inside an undefined-length sequence, in a file far
        // shorter than that.
        b.exLong(0x0008, 0x1115, "SQ", 0xFFFFFFFF).item(1200).ex(0x0008, 0x1150, "UI", "1.2\0").seqEnd();
        cases.push_back({"item length", Part10(kExplicit, b.b),
                         "item length 1200 beyond the end of the data (19 bytes left) at offset 214 in (0008,1115)"});
    }
    {
        Enc b;
        // 0x7FFFFFF0 is 2147483632, the length named in the reason; only the 4 bytes abcd follow
        // it.
        b.exLong(0x0009, 0x1010, "OB", 0x7FFFFFF0).raw("abcd");
        cases.push_back({"value length", Part10(kExplicit, b.b),
                         "value length 2147483632 beyond the end of the data (4 bytes left) at offset 202 in (0009,1010)"});
    }
    {
        Enc b;
        // Ten million frames over a ten-million-byte value gives 1 byte per frame; the reason is
        // matched only up to 'would need'.
        b.ex(0x0028, 0x0008, "IS", "10000000").exLong(0x7FE0, 0x0010, "OB", 10000000).raw(std::string(10000000, 'x'));
        cases.push_back({"tiny frames", Part10(kExplicit, b.b), "10000000 frames of 1 bytes: the frame list would need"});
    }
    {
        Enc b;
        // The item is opened but never closed by an item delimiter; the expected reason names the
        // sequence as still open at the end of the data.
        b.exLong(0x0040, 0xA730, "SQ", 0xFFFFFFFF).item().ex(0x0010, 0x0010, "PN", "AB").seqEnd();
        cases.push_back({"sequence left open", Part10(kExplicit, b.b),
                         "sequence without its delimiter at the end of the data at offset 240 in (0040,A730)"});
    }
    // Nested(1100) is the refused depth from the stack test; the reason names the 1024-level
    // limit.
    cases.push_back({"deep", Nested(1100), "sequences nested deeper than 1024 levels"});
    // TwoFrames without the second fragment and with nothing after it: the file ends between
    // fragments.
    cases.push_back({"cut between fragments", TwoFrames("", false), "truncated file"});
    for (const Case& c : cases) {
        const std::string path = Write("refused.dcm", c.bytes);
        // Declared inside the loop, so each case starts with an empty buffer and the callback is
        // reset at the end of the pass.
        ShownMessages shown;
        TDicomData codec(nullptr);
        // With prompting on, the reason is also shown, which is what ShownMessages catches.
        codec.SetPrompt(true);
        EXPECT_EQ(Read(codec, path), nullptr) << c.name;
        EXPECT_NE(ShownMessages::Shown().find(c.reason), std::string::npos) << c.name << ": " << ShownMessages::Shown();
        const std::string log = MessageLogText();
        // Every case writes refused.dcm, so the log holds one entry per case under the same path;
        // rfind takes the latest one, which is this case's.
        const size_t line = log.rfind("Cannot read " + path + ": ");
        ASSERT_NE(line, std::string::npos) << c.name;
        // The reason must be on that same log line, which ends at a carriage return; with none,
        // substr takes the rest of the log.
        EXPECT_EQ(log.substr(line, log.find('\r', line) - line).find(c.reason) != std::string::npos, true) << c.name;
    }
}

}  // namespace
