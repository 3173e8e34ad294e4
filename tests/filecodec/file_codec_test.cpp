// Part 10 files: recognition, meta information, safe replacement, masked,
// PAPYRUS and deflated files, and refusal of bad input.
#include <memory>

#include "codec_fixture.h"
#include "medwire/front.h"

namespace {

// Transfer syntax UIDs passed both to the codec and to Part10. The TransferSyntax test pins down
// which byte order and VR form TDicomData picks for each one.
constexpr char kImplicit[] = "1.2.840.10008.1.2";
constexpr char kExplicit[] = "1.2.840.10008.1.2.1";
constexpr char kBig[] = "1.2.840.10008.1.2.2";
constexpr char kJpeg[] = "1.2.840.10008.1.2.4.50";
constexpr char kJ2k[] = "1.2.840.10008.1.2.4.90";

using FileCodec = ScratchDir;

// Wraps the path overload of ReadData so the returned object is owned and freed at scope end. The
// codec itself is built with no syntax and dies on return, so only the object outlives it. A
// non-null uid is the syntax the reader assumes for a file without meta information, as
// BareDataSetsUseTheDefaultSyntax shows.
std::unique_ptr<DICOMObject> Read(const std::string& path, const char* uid = nullptr) {
    TDicomData codec(nullptr);
    return std::unique_ptr<DICOMObject>(codec.ReadData(path.c_str(), uid));
}

// Each UID must give its endian type and be reported back unchanged, including one not in the list
// (ending in .99). The JPEG and J2K syntaxes give explicit little endian like the plain explicit
// one.
TEST(TransferSyntax, EncodingFollowsTheUIDAndUnknownOnesAreExplicitLittleEndian) {
    struct Case {
        const char* uid;
        ENDIANTYPE endian;
    } cases[] = {{kImplicit, kImplicitLittleEndian}, {kExplicit, kExplicitLittleEndian}, {kBig, kExplicitBigEndian},
                 {kJpeg, kExplicitLittleEndian},     {kJ2k, kExplicitLittleEndian},      {"1.2.840.10008.1.2.1.99", kExplicitLittleEndian}};
    for (const Case& c : cases) {
        TDicomData codec(c.uid);
        EXPECT_EQ(codec.endianType, c.endian) << c.uid;
        EXPECT_STREQ(codec.GetTransferUID(), c.uid);
    }
    // A null UID and an empty string both fall back to implicit little endian, so GetTransferUID
    // gives kImplicit rather than an empty value here.
    TDicomData none(nullptr);
    EXPECT_STREQ(none.GetTransferUID(), kImplicit);
    EXPECT_EQ(none.endianType, kImplicitLittleEndian);
    none.SetTransferUID("");
    EXPECT_STREQ(none.GetTransferUID(), kImplicit);
}

TEST_F(FileCodec, BigEndianDataSetAfterLittleEndianMeta) {
    // The meta information is written little endian while the body is big endian, so the reader
    // must switch byte order where group 0002 ends.
    Enc body;
    body.big = true;
    // The UI value carries its trailing NUL so its length is the even 8 bytes; the US value is the
    // big endian bytes 01 02.
    body.ex(0x0008, 0x0016, "UI", "1.2.3.4\0").ex(0x0028, 0x0010, "US", std::string("\x01\x02", 2));
    const std::string path = Write("be.dcm", Part10(kBig, body.b));
    auto ds = Read(path);
    ASSERT_NE(ds, nullptr);
    // In memory the value is kept in little endian order, so file bytes 01 02 become 02 01.
    EXPECT_EQ(Text(ds.get(), 0x0028, 0x0010), std::string("\x02\x01", 2));  // held little endian
    EXPECT_EQ(ds->endianType, kExplicitBigEndian);

    // Saving with kBig must swap back. The search pattern is the tag in big endian (00 28 00 10),
    // the VR US and the two-byte length 00 02. The 2 bytes after those 8 must be 01 02 again,
    // while the object in memory still holds 02 01.
    ASSERT_TRUE(TDicomData(nullptr).SaveData(Path("again.dcm").c_str(), ds.get(), kBig, nullptr));
    const auto bytes = Load(Path("again.dcm"));
    const std::string file(bytes.begin(), bytes.end());
    const size_t at = file.find(std::string("\x00\x28\x00\x10US\x00\x02", 8));
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(file.substr(at + 8, 2), std::string("\x01\x02", 2));
    EXPECT_EQ(Text(ds.get(), 0x0028, 0x0010), std::string("\x02\x01", 2));  // unchanged by writing
}

TEST_F(FileCodec, BareDataSetsUseTheDefaultSyntax) {
    Enc implicit;
    implicit.im(0x0008, 0x0016, "1.2.3.4\0").im(0x0010, 0x0010, "DOE^JOHN");
    const std::string bare = Write("bare.dcm", implicit.b);
    auto ds = Read(bare);
    ASSERT_NE(ds, nullptr);
    EXPECT_EQ(Text(ds.get(), 0x0010, 0x0010), "DOE^JOHN");
    // Told to expect explicit VR, the reader cannot parse implicit bytes and returns null rather
    // than a partial object.
    EXPECT_EQ(Read(bare, kExplicit), nullptr);  // the explicit reader cannot take it

    Enc explicitBody;
    explicitBody.ex(0x0008, 0x0016, "UI", "1.2.3.4\0").ex(0x0010, 0x0010, "PN", "DOE^JOHN");
    const std::string bareExplicit = Write("bare_ex.dcm", explicitBody.b);
    auto ex = Read(bareExplicit, kExplicit);
    ASSERT_NE(ex, nullptr);
    EXPECT_EQ(Text(ex.get(), 0x0010, 0x0010), "DOE^JOHN");
    // Without a default the first header shows the encoding.
    ASSERT_NE(Read(bareExplicit), nullptr);
}

TEST_F(FileCodec, RiffAndMissingFilesGiveNull) {
    Enc riff;
    // A RIFF header with DICM placed at offset 128 must still be refused, so the marker alone does
    // not make the file acceptable.
    riff.raw("RIFF").u32(100).raw("AVI ");
    // Growing the buffer to 200 bytes makes offsets 128 to 131 exist before the memcpy.
    riff.b.resize(200, 0);
    std::memcpy(&riff.b[128], "DICM", 4);
    EXPECT_EQ(Read(Write("movie.avi", riff.b)), nullptr);
    EXPECT_EQ(Read(Path("absent.dcm")), nullptr);
    TDicomData codec(nullptr);
    // The cast selects the path overload of ReadData rather than the stream overload; a null path
    // must give null.
    EXPECT_EQ(codec.ReadData(static_cast<const char*>(nullptr), nullptr), nullptr);
}

// The object has no group 0002, so SaveData builds the meta information itself. (0002,0002) comes
// from (0008,0016), (0002,0003) from (0008,0018), and (0002,0012) from the codec's implementation
// UID.
TEST_F(FileCodec, MetaInformationIsFilledFromTheDataSet) {
    DICOMObject ds(nullptr);
    ds.SetVR(0x0008, 0x0016, 26, "1.2.840.10008.5.1.4.1.1.7\0");
    ds.SetVR(0x0008, 0x0018, 8, "1.2.3.4\0");
    ds.SetVR(0x0010, 0x0010, 3, "ABC");
    ASSERT_TRUE(TDicomData(nullptr).SaveData(Path("meta.dcm").c_str(), &ds, kExplicit, nullptr));
    const auto bytes = Load(Path("meta.dcm"));
    // The 128-byte preamble is followed by DICM at 128 and by (0002,0000) at 132. Its tag, VR and
    // length take 8 bytes, so its 4-byte value sits at 140 and the next element starts at 144.
    ASSERT_GT(bytes.size(), 144u);
    EXPECT_EQ(std::string(bytes.begin() + 128, bytes.begin() + 132), "DICM");
    uint32_t groupLength = 0;
    std::memcpy(&groupLength, &bytes[140], 4);

    auto back = Read(Path("meta.dcm"));
    ASSERT_NE(back, nullptr);
    // The expected values include their NUL padding, 26 and 8 bytes.
    EXPECT_EQ(Text(back.get(), 0x0002, 0x0002), std::string("1.2.840.10008.5.1.4.1.1.7\0", 26));
    EXPECT_EQ(Text(back.get(), 0x0002, 0x0003), std::string("1.2.3.4\0", 8));
    // With no UID set on the codec, the default implementation UID is written: 16 bytes including
    // its NUL.
    EXPECT_EQ(Text(back.get(), 0x0002, 0x0012), std::string("1.2.840.999999.1\0", 16));
    // The 3-byte value is stored as 4 bytes, ending in a space.
    EXPECT_EQ(Text(back.get(), 0x0010, 0x0010), "ABC ");  // odd text padded with a blank
    // (0002,0000) counts the bytes from offset 144 to the first data set element.
    const std::string file(bytes.begin(), bytes.end());
    // The first data set element (0008,0016), whose little endian bytes are 08 00 16 00, must
    // start exactly at 144 plus the group length. For example, a group length of 100 puts it at
    // 244.
    EXPECT_EQ(file.find(std::string("\x08\x00\x16\x00", 4), 144), 144 + groupLength);

    TDicomData named(nullptr);
    named.SetImpClassUID("1.2.9");
    // The read-back (0002,0012) is removed first, so the saved file carries the UID set on this
    // codec: 6 bytes including the NUL.
    back->Remove(0x0002, 0x0012);
    ASSERT_TRUE(named.SaveData(Path("meta2.dcm").c_str(), back.get(), kExplicit, nullptr));
    EXPECT_EQ(Text(Read(Path("meta2.dcm")).get(), 0x0002, 0x0012), std::string("1.2.9\0", 6));
}

TEST_F(FileCodec, SavingOverAFileGoesThroughATemporaryFile) {
    DICOMObject ds(nullptr);
    ds.SetVR(0x0010, 0x0010, 4, "NEW ");
    const std::string target = Path("target.dcm");
    // A new name is written directly.
    ASSERT_TRUE(TDicomData(nullptr).SaveData(target.c_str(), &ds, kExplicit, nullptr));
    // A target that does not exist yet is written under its own name, so no temporary file
    // appears.
    EXPECT_FALSE(Exists(target + ".1.tmp"));
    // An existing file is replaced through name.N.tmp, skipping names in use.
    Write("target.dcm.1.tmp", {1, 2, 3});
    ds.SetVR(0x0010, 0x0010, 4, "NEXT");
    ASSERT_TRUE(TDicomData(nullptr).SaveData(target.c_str(), &ds, kExplicit, nullptr));
    EXPECT_EQ(Text(Read(target).get(), 0x0010, 0x0010), "NEXT");
    EXPECT_EQ(Load(target + ".1.tmp"), (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_FALSE(Exists(target + ".2.tmp"));
}

TEST_F(FileCodec, AFailedWriteLeavesTheOldFileAsItWas) {
    const std::string target = Write("old.dcm", Part10(kExplicit, Enc().ex(0x0010, 0x0010, "PN", "OLD ").b));
    const auto before = Load(target);
    DICOMObject ds(nullptr);
    ds.SetVR(0x0010, 0x0010, 4, "NEW ");
    // A bare VR with only group and element set is pushed directly, so nothing gives it a value or
    // frames.
    auto* pixel = new VR();  // pixel data without a value or frames cannot be written
    pixel->group = 0x7FE0;
    pixel->element = 0x0010;
    ds.Push(pixel);
    // SaveData returns false. The old file must stay byte for byte the same and no temporary file
    // may be left behind.
    EXPECT_FALSE(TDicomData(nullptr).SaveData(target.c_str(), &ds, kExplicit, nullptr));
    EXPECT_EQ(Load(target), before);
    EXPECT_FALSE(Exists(target + ".1.tmp"));
    // A direct write that fails removes its partial file.
    EXPECT_FALSE(TDicomData(nullptr).SaveData(Path("fresh.dcm").c_str(), &ds, kExplicit, nullptr));
    EXPECT_FALSE(Exists(Path("fresh.dcm")));
}

TEST_F(FileCodec, UnknownSyntaxIsWrittenExplicitWithEncapsulatedPixelsAndReadBack) {
    Enc body;
    body.ex(0x0008, 0x0016, "UI", "1.2.3.4\0").ex(0x0010, 0x0010, "PN", "J2K^FILE");
    // Encapsulated pixel data: OB of undefined length, an empty offset table item (length 0), one
    // 4-byte fragment, then the sequence delimiter. The reader must expose exactly one frame, so
    // the empty table is not counted as a frame.
    body.exLong(0x7FE0, 0x0010, "OB", 0xFFFFFFFF).item(0).item(4).raw("\xFF\x4F\xFF\x51").seqEnd();
    auto ds = Read(Write("j2k.dcm", Part10(kJ2k, body.b)));
    ASSERT_NE(ds, nullptr);
    EXPECT_EQ(Text(ds.get(), 0x0010, 0x0010), "J2K^FILE");
    ASSERT_EQ(FramesOf(ds.get())->elements.Count(), 1);

    // A null syntax keeps the one the object was read with. The copy must name kJ2k in (0002,0010)
    // and hold the PN element in explicit little endian: tag 10 00 10 00, PN, length 08 00 and the
    // 8 value bytes, 16 bytes in all.
    ASSERT_TRUE(TDicomData(nullptr).SaveData(Path("j2k_copy.dcm").c_str(), ds.get(), nullptr, nullptr));
    const auto bytes = Load(Path("j2k_copy.dcm"));
    const std::string file(bytes.begin(), bytes.end());
    EXPECT_NE(file.find(std::string("\x10\x00\x10\x00PN\x08\x00J2K^FILE", 16)), std::string::npos);  // explicit
    auto back = Read(Path("j2k_copy.dcm"));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(Text(back.get(), 0x0002, 0x0010), kJ2k);
    DICOMObject* frames = FramesOf(back.get());
    ASSERT_EQ(frames->elements.Count(), 1);
    EXPECT_EQ(frames->elements.Get(0)->length, 4u);
}

TEST_F(FileCodec, MaskedFilesRoundTrip) {
    DICOMObject ds(nullptr);
    ds.SetVR(0x0008, 0x0016, 8, "1.2.3.4\0");
    ds.SetVR(0x0010, 0x0010, 8, "SECRET^P");
    TDicomData writer(nullptr);
    // With masking switched on, SaveData hides the data set part, so the patient name text never
    // appears in the file.
    writer.EncryptImage(true);
    ASSERT_TRUE(writer.SaveData(Path("masked.dcm").c_str(), &ds, kExplicit, nullptr));
    const auto bytes = Load(Path("masked.dcm"));
    const std::string file(bytes.begin(), bytes.end());
    EXPECT_EQ(file.find("SECRET^P"), std::string::npos);
    // The meta information stays plain and its record names the masked part.
    const size_t record = file.find(std::string("CODED\0", 6));
    ASSERT_NE(record, std::string::npos);
    uint32_t start = 0;
    std::memcpy(&start, &bytes[record + 24], 4);
    uint32_t groupLength = 0;
    std::memcpy(&groupLength, &bytes[140], 4);
    EXPECT_EQ(start, 144 + groupLength);
    // The first group number of the data set is XORed with the high 16 bits of maskKey. With
    // maskKey 0xABCD0000, group 0x0008 is stored as 0xABC5.
    const uint16_t group = static_cast<uint16_t>(bytes[start] | (bytes[start + 1] << 8));
    EXPECT_EQ(group, static_cast<uint16_t>(0x0008 ^ (writer.maskKey >> 16)));

    TDicomData reader(nullptr);
    std::unique_ptr<DICOMObject> back(reader.ReadData(Path("masked.dcm").c_str(), nullptr));
    ASSERT_NE(back, nullptr);
    // After reading a masked file the codec reports Encrypted(). Saving through it again produces
    // a masked file without EncryptImage being called.
    EXPECT_TRUE(reader.Encrypted());
    EXPECT_EQ(Text(back.get(), 0x0010, 0x0010), "SECRET^P");
    // The same object writes a masked file again, with a new record.
    ASSERT_TRUE(reader.SaveData(Path("masked2.dcm").c_str(), back.get(), nullptr, nullptr));
    const auto again = Load(Path("masked2.dcm"));
    EXPECT_EQ(std::string(again.begin(), again.end()).find("SECRET^P"), std::string::npos);
    auto third = Read(Path("masked2.dcm"));
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(Text(third.get(), 0x0010, 0x0010), "SECRET^P");
}

TEST_F(FileCodec, PapyrusFileYieldsItsFirstImage) {
    Enc body;
    body.im(0x0008, 0x0016, std::string("1.2.3.4\0", 8));
    // (0041,1050) is an implicit sequence of undefined length whose two items each hold a whole
    // image. The file is built with the extra Part10 argument.
    body.tag(0x0041, 0x1050).u32(0xFFFFFFFF);
    body.item().im(0x0010, 0x0010, "FIRST ").im(0x0028, 0x0010, US(1)).im(0x0028, 0x0011, US(2));
    body.tag(0x7FE0, 0x0010).u32(2).raw("\x11\x22").itemEnd();
    body.item().im(0x0010, 0x0010, "SECOND").tag(0x7FE0, 0x0010).u32(2).raw("\x33\x44").itemEnd();
    body.seqEnd();
    auto ds = Read(Write("papyrus.dcm", Part10(kImplicit, body.b, "PAPYRUS 3.0")));
    ASSERT_NE(ds, nullptr);
    // The reader returns only the first item's contents, merged into the top level, and the
    // sequence itself is dropped.
    EXPECT_EQ(ds->GetVR(0x0041, 0x1050), nullptr);
    EXPECT_EQ(Text(ds.get(), 0x0010, 0x0010), "FIRST ");
    DICOMObject* frames = FramesOf(ds.get());
    ASSERT_NE(frames, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(frames->elements.Get(0)->data), 2), "\x11\x22");
}

TEST_F(FileCodec, DeflatedFilesAreInflatedAndWritten) {
    DICOMObject ds(nullptr);
    ds.SetVR(0x0008, 0x0016, 8, "1.2.3.4\0");
    ds.SetVR(0x0010, 0x0010, 8, "DEFLATED");
    ds.SetVR(0x0020, 0x4000, 4000, std::string(4000, 'x').c_str());
    // Saving with the .99 UID deflates the data set, so the 4000 equal bytes of (0020,4000) fit in
    // a file under 1000 bytes. Reading it back inflates them to their full length.
    ASSERT_TRUE(TDicomData(nullptr).SaveData(Path("dfl.dcm").c_str(), &ds, "1.2.840.10008.1.2.1.99", nullptr));
    EXPECT_LT(Load(Path("dfl.dcm")).size(), 1000u);  // 4000 equal bytes shrink
    auto back = Read(Path("dfl.dcm"));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(Text(back.get(), 0x0010, 0x0010), "DEFLATED");
    EXPECT_EQ(Text(back.get(), 0x0020, 0x4000), std::string(4000, 'x'));

    const char* peer = "/usr/lib/python3/dist-packages/pydicom/data/test_files/image_dfl.dcm";
    // The external sample file is optional, and the remaining checks are skipped when it is
    // absent.
    if (!Exists(peer)) GTEST_SKIP() << "pydicom test files not installed";
    auto image = Read(peer);
    ASSERT_NE(image, nullptr);
    DICOMObject* frames = FramesOf(image.get());
    ASSERT_NE(frames, nullptr);
    ASSERT_EQ(frames->elements.Count(), 1);
    // The frame's data pointer must be set, so the inflated pixel bytes are held in memory.
    EXPECT_NE(frames->elements.Get(0)->data, nullptr);  // inflated bytes live in memory
}

// Records the source argument of the last check call; -1 means the check was never called.
int32_t g_checkSource = -1;
// Returning 0 makes ReadData discard the object and return null.
int32_t RejectAll(DICOMObject*, int source) {
    g_checkSource = source;
    return 0;
}

TEST_F(FileCodec, CheckFunctionMayRejectWhatWasRead) {
    const std::string path = Write("checked.dcm", Part10(kExplicit, Enc().ex(0x0010, 0x0010, "PN", "AB").b));
    SetCheckProc(RejectAll);
    EXPECT_EQ(Read(path), nullptr);
    // A read from a file passes source 1 to the check function.
    EXPECT_EQ(g_checkSource, 1);
    // The check function is global, so it is cleared to let the last read and later tests succeed.
    SetCheckProc(nullptr);
    EXPECT_NE(Read(path), nullptr);
}

// Each of these must fail cleanly: null, nothing read outside the data.
struct BadCase {
    const char* name;
    std::vector<uint8_t> bytes;
};

// Each case is a full Part 10 file whose data set breaks exactly one encoding rule.
std::vector<BadCase> BadFiles() {
    std::vector<BadCase> cases;
    auto file = [](const char* uid, const Enc& body) { return Part10(uid, body.b); };
    {
        Enc b;
        b.ex(0x0010, 0x0010, "PN", "DOE^JOHN");
        auto bytes = file(kExplicit, b);
        // Removing the last 3 bytes cuts into the 8-byte DOE^JOHN value.
        bytes.resize(bytes.size() - 3);
        cases.push_back({"truncated value", bytes});
    }
    {
        Enc b;
        // The undefined-length sequence opens an item and the data ends with no item or sequence
        // delimiter.
        b.ex(0x0008, 0x0016, "UI", "1.2\0").exLong(0x0010, 0x1002, "SQ", 0xFFFFFFFF).item().ex(0x0010, 0x0020, "LO", "ID");
        cases.push_back({"sequence cut off inside an item", file(kExplicit, b)});
    }
    {
        Enc b;
        // The declared length of 0x7FFFFFF0 far exceeds the 4 bytes present.
        b.exLong(0x0009, 0x1010, "OB", 0x7FFFFFF0).raw("abcd");
        cases.push_back({"length beyond the end", file(kExplicit, b)});
    }
    {
        Enc b;
        // The item header takes 8 bytes, so an item of 13 needs 21 bytes, one more than the
        // sequence's 20.
        b.exLong(0x0010, 0x1002, "SQ", 20).item(13).ex(0x0010, 0x0020, "LO", "ID").raw("\x01");
        cases.push_back({"item longer than its sequence", file(kExplicit, b)});
    }
    {
        Enc b;
        b.ex(0x0010, 0x0010, "PN", "AB").itemEnd().ex(0x0010, 0x0020, "LO", "ID");
        Enc sized;
        // The LO element takes 10 of the item's 16 bytes, so an item delimiter tag is met while
        // the defined-length item still has 6 bytes to go.
        sized.exLong(0x0010, 0x1002, "SQ", 24).item(16).ex(0x0010, 0x0020, "LO", "ID").itemEnd();
        cases.push_back({"delimiter inside a defined-length item", file(kExplicit, sized)});
    }
    {
        Enc b;
        // Inside the undefined-length sequence the next tag is (0010,0010) with length 0, where
        // only item tags may appear.
        b.ex(0x0008, 0x0016, "UI", "1.2\0").exLong(0x0008, 0x1140, "SQ", 0xFFFFFFFF).tag(0x0010, 0x0010).u32(0);
        cases.push_back({"non-item tag in a sequence", file(kExplicit, b)});
    }
    {
        Enc b;
        b.ex(0x0028, 0x0008, "IS", "3 ").exLong(0x7FE0, 0x0010, "OB", 0xFFFFFFFF);
        // Three frames need a 12-byte offset table, but the table holds 8 bytes, enough for only
        // two entries.
        b.item(8).u32(0).u32(12).item(4).raw("abcd").item(4).raw("efgh").seqEnd();
        cases.push_back({"offset table size not 4 per frame", file(kJpeg, b)});
    }
    {
        Enc b;
        b.ex(0x0028, 0x0008, "IS", "2 ").exLong(0x7FE0, 0x0010, "OB", 0xFFFFFFFF);
        // The second offset, 400, points far past the three fragments, which take only 34 bytes
        // including headers.
        b.item(8).u32(0).u32(400).item(4).raw("abcd").item(4).raw("efgh").item(2).raw("ij").seqEnd();
        cases.push_back({"offset table pointing past the data before three fragments for two frames", file(kJpeg, b)});
    }
    {
        Enc b;
        // A frame count of 0 next to 4 bytes of native pixel data.
        b.ex(0x0028, 0x0008, "IS", "0 ").exLong(0x7FE0, 0x0010, "OW", 4).raw("abcd");
        cases.push_back({"frame count 0", file(kExplicit, b)});
    }
    {
        Enc b;
        // Nine frames claimed from only 4 bytes of pixel data.
        b.ex(0x0028, 0x0008, "IS", "9 ").exLong(0x7FE0, 0x0010, "OW", 4).raw("abcd");
        cases.push_back({"frame count beyond the data", file(kExplicit, b)});
    }
    {
        Enc b;
        // The value length of 400 is declared, but only 4 bytes follow.
        b.exLong(0x7FE0, 0x0010, "OW", 400).raw("abcd");
        cases.push_back({"native pixel data cut short", file(kExplicit, b)});
    }
    {
        Enc b;
        // 5000 undefined-length sequences, each opening an item and none closed, nest far beyond
        // the 60 levels read in NestingUpToTheLimitIsRead.
        for (int i = 0; i < 5000; ++i) b.exLong(0x0040, 0xA730, "SQ", 0xFFFFFFFF).item();
        cases.push_back({"thousands of nested sequences", file(kExplicit, b)});
    }
    {
        Enc b;
        b.ex(0x0010, 0x0010, "PN", "AB");
        auto bytes = file(kExplicit, b);
        // 150 bytes keep the group length element, which ends at 144, plus 6 bytes of the next
        // meta element.
        bytes.resize(150);
        cases.push_back({"meta information cut short", bytes});
    }
    return cases;
}

TEST_F(FileCodec, BadInputFailsCleanly) {
    // Each case is read both from a file and from a MemStream, so both ReadData overloads must
    // refuse it.
    for (const BadCase& c : BadFiles()) {
        const std::string path = Write("bad.dcm", c.bytes);
        EXPECT_EQ(Read(path), nullptr) << c.name;
        MemStream stream;
        // The buffer is copied into the stream; the cast only fits Write's non-const pointer and
        // unsigned length.
        stream.Write(const_cast<uint8_t*>(c.bytes.data()), static_cast<unsigned>(c.bytes.size()));
        TDicomData codec(nullptr);
        std::unique_ptr<DICOMObject> ds(codec.ReadData(&stream, nullptr));
        EXPECT_EQ(ds, nullptr) << c.name << " (from memory)";
    }
}

TEST_F(FileCodec, NestingUpToTheLimitIsRead) {
    Enc b;
    const int depth = 60;
    // Sixty sequences, each opening one item. Each level is closed below by an item end, then a
    // sequence end.
    for (int i = 0; i < depth; ++i) b.exLong(0x0040, 0xA730, "SQ", 0xFFFFFFFF).item();
    b.ex(0x0010, 0x0010, "PN", "DEEP");
    for (int i = 0; i < depth; ++i) b.itemEnd().seqEnd();
    auto ds = Read(Write("deep.dcm", Part10(kExplicit, b.b)));
    ASSERT_NE(ds, nullptr);
    DICOMObject* level = ds.get();
    // Walks down the first item of each sequence to reach the innermost element.
    for (int i = 0; i < depth; ++i) level = level->GetVR(0x0040, 0xA730)->items->Get(0);
    EXPECT_EQ(Text(level, 0x0010, 0x0010), "DEEP");
}

}  // namespace
