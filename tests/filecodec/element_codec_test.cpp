// The element codec: sequences, padding and lengths, byte order, pixel data
// frames, large unknown elements and notSaveImage.
#include <memory>

#include "codec_fixture.h"

namespace {

// Transfer syntaxes: implicit VR little endian, explicit VR little endian, explicit VR big endian
// and RLE lossless.
constexpr char kImplicit[] = "1.2.840.10008.1.2";
constexpr char kExplicit[] = "1.2.840.10008.1.2.1";
constexpr char kBig[] = "1.2.840.10008.1.2.2";
constexpr char kRle[] = "1.2.840.10008.1.2.5";

using ElementCodecTest = ScratchDir;

// Copies the bytes into a new stream and rewinds it, so reading starts at the first element. The
// caller owns the stream.
MemStream* StreamOf(const std::vector<uint8_t>& bytes) {
    auto* s = new MemStream();
    s->Write(const_cast<uint8_t*>(bytes.data()), static_cast<unsigned>(bytes.size()));
    s->Seek(0, kSeekBegin);
    return s;
}

// The whole of the stream's memory, MemSize() bytes.
std::string Contents(MemStream& s) { return std::string(reinterpret_cast<char*>(s.memory), s.MemSize()); }

// Reads a bare data set in `uid` from memory.
std::unique_ptr<DICOMObject> ReadBare(const std::vector<uint8_t>& bytes, const char* uid,
                                      const char* fileName = nullptr) {
    // The stream is freed on return. The data set must not rely on it afterwards.
    std::unique_ptr<MemStream> s(StreamOf(bytes));
    TDicomData codec(uid);
    auto ds = std::make_unique<DICOMObject>(fileName);
    // The data set takes the byte order that the codec chose from uid.
    ds->endianType = codec.endianType;
    // Any read failure becomes nullptr, so callers can ASSERT_NE before using the result.
    if (!codec.ReadData(s.get(), ds.get(), 0xFFFFFFFF)) return nullptr;
    return ds;
}

// Uses EXPECT rather than ASSERT so the test goes on to compare the bytes. The result is the bare
// data set, with no preamble or meta information.
std::string WriteBare(DICOMObject* ds, const char* uid, bool notSaveImage = false) {
    TDicomData codec(uid);
    if (notSaveImage) codec.NotSaveImage();
    MemStream out;
    EXPECT_TRUE(codec.SaveData(ds, &out, nullptr));
    return Contents(out);
}

TEST(ElementCodec, ImplicitSequencesReadBackAndWriteExplicitWithDelimiters) {
    Enc b;
    b.im(0x0008, 0x0016, std::string("1.2.3\0", 6));
    // Undefined-length sequence. The test expects the two undefined-length items to be kept and
    // the zero-length item between them to be dropped, giving a count of 2.
    b.tag(0x0008, 0x1140).u32(0xFFFFFFFF);
    b.item().im(0x0008, 0x1150, std::string("1.2\0", 4)).itemEnd();
    b.item(0);  // an empty item is dropped
    b.item().im(0x0008, 0x1155, std::string("3.4\0", 4)).itemEnd();
    b.seqEnd();
    // Rows 1 and columns 2 followed by 2 pixel bytes: the test expects a single frame.
    b.im(0x0028, 0x0010, US(1)).im(0x0028, 0x0011, US(2)).tag(0x7FE0, 0x0010).u32(2).raw("\x05\x06");
    auto ds = ReadBare(b.b, kImplicit);
    ASSERT_NE(ds, nullptr);
    VR* seq = ds->GetVR(0x0008, 0x1140);
    ASSERT_NE(seq, nullptr);
    ASSERT_EQ(seq->items->Count(), 2);
    EXPECT_EQ(Text(seq->items->Get(1), 0x0008, 0x1155), std::string("3.4\0", 4));
    ASSERT_EQ(FramesOf(ds.get())->elements.Count(), 1);

    // Rewritten as explicit VR, the sequence gets the SQ VR, an undefined length and item and
    // sequence delimiters.
    const std::string out = WriteBare(ds.get(), kExplicit);
    Enc expected;
    expected.exLong(0x0008, 0x1140, "SQ", 0xFFFFFFFF).item().ex(0x0008, 0x1150, "UI", std::string("1.2\0", 4)).itemEnd();
    expected.item().ex(0x0008, 0x1155, "UI", std::string("3.4\0", 4)).itemEnd().seqEnd();
    // A substring search, because the other elements surround the sequence in the output.
    EXPECT_NE(out.find(std::string(expected.b.begin(), expected.b.end())), std::string::npos);
    auto again = ReadBare(std::vector<uint8_t>(out.begin(), out.end()), kExplicit);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->GetVR(0x0008, 0x1140)->items->Count(), 2);
}

TEST(ElementCodec, PaddingAndLengthFields) {
    DICOMObject ds(nullptr);
    // Each value has an odd length, to show the pad byte per VR and the lengths that grow from 5
    // to 6.
    ds.SetVR(0x0008, 0x0018, 5, "1.2.3");       // UI: pad 0x00
    ds.SetVR(0x0010, 0x0020, 5, "ABCDE");       // LO: pad blank
    // 70000 bytes without data. 70000 is 0x00011170, so the expected 4-byte length below reads 70
    // 11 01 00.
    ds.SetVR(0x0018, 0x0015, 70000, nullptr);   // CS value beyond 2-byte lengths
    ds.SetVR(0x0040, 0xA160, 3, "XYZ");         // UT: 4-byte length
    const std::string out = WriteBare(&ds, kExplicit);
    EXPECT_NE(out.find(std::string("\x08\x00\x18\x00UI\x06\x00" "1.2.3\0", 14)), std::string::npos);
    EXPECT_NE(out.find(std::string("\x10\x00\x20\x00LO\x06\x00" "ABCDE ", 14)), std::string::npos);
    // Too long for a 2-byte length: UN with a 4-byte length, never cut.
    EXPECT_NE(out.find(std::string("\x18\x00\x15\x00" "UN\0\0\x70\x11\x01\x00", 12)), std::string::npos);
    // Three bytes padded with a blank to 4, under a 4-byte length after two reserved bytes.
    EXPECT_NE(out.find(std::string("\x40\x00\x60\xA1UT\0\0\x04\0\0\0XYZ ", 16)), std::string::npos);
    EXPECT_EQ(ds.GetVR(0x0008, 0x0018)->length, 5u);  // writing leaves the data set alone
}

TEST(ElementCodec, BigEndianSwapsBinaryValuesByVR) {
    DICOMObject ds(nullptr);
    // In memory, values are little endian: 02 01 is US 0x0102.
    ds.SetVR(0x0028, 0x0010, 2, "\x02\x01");             // US 0x0102
    ds.SetVR(0x0018, 0x602C, 8, "\x01\x02\x03\x04\x05\x06\x07\x08");  // FD
    ds.SetVR(0x0010, 0x0010, 4, "AB^C");
    const std::string out = WriteBare(&ds, kBig);
    // Big endian also reverses the tag: 0028,0010 becomes 00 28 00 10, and the US value becomes 01
    // 02.
    EXPECT_NE(out.find(std::string("\x00\x28\x00\x10US\x00\x02\x01\x02", 10)), std::string::npos);
    // The 8-byte FD value is reversed whole, while the PN text is copied unchanged.
    EXPECT_NE(out.find(std::string("\x00\x18\x60\x2C" "FD\x00\x08\x08\x07\x06\x05\x04\x03\x02\x01", 16)),
              std::string::npos);
    EXPECT_NE(out.find("AB^C"), std::string::npos);
    // Reading back swaps again, so memory holds the little-endian bytes first given.
    auto back = ReadBare(std::vector<uint8_t>(out.begin(), out.end()), kBig);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(Text(back.get(), 0x0028, 0x0010), std::string("\x02\x01", 2));
    EXPECT_EQ(Text(back.get(), 0x0018, 0x602C), std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8));
}

// Explicit VR gives these VRs two reserved bytes and a 4-byte length; each
// value reads back whole and the element is written back byte for byte, in
// either byte order.
TEST(ElementCodec, VRsWithFourByteLengths) {
    const std::string value("\x01\x02\x03\x04\x05\x06\x07\x08", 8);
    for (const char* vr : {"UC", "UR", "UT", "OD", "OL", "OV", "SV", "UV", "UN", "OB", "OW", "OF"}) {
        for (const char* uid : {kExplicit, kBig}) {
            SCOPED_TRACE(std::string(vr) + " in " + uid);
            Enc in;
            in.big = uid == kBig;
            // Value length 8, then a short LO element. Reading "next" proves the reader consumed
            // exactly 8 value bytes.
            in.exLong(0x0011, 0x1010, vr, 8).raw(value);
            in.tag(0x0011, 0x1011).raw("LO").u16(4).raw("next");
            auto ds = ReadBare(in.b, uid);
            ASSERT_NE(ds, nullptr);
            VR* e = ds->GetVR(0x0011, 0x1010);
            ASSERT_NE(e, nullptr);
            // The type packs the two VR characters with the first in the low byte.
            EXPECT_EQ(e->type, static_cast<uint16_t>(vr[0] | (vr[1] << 8)));
            EXPECT_EQ(e->length, 8u);
            EXPECT_EQ(Text(ds.get(), 0x0011, 0x1011), "next");
            const std::string out = WriteBare(ds.get(), uid);
            // The whole encoding must come back byte for byte: header form, length and value.
            EXPECT_EQ(out, std::string(in.b.begin(), in.b.end()));
        }
    }
}

// Encapsulated pixel data: 3 frames in 5 fragments.
Enc Encapsulated(bool withTable) {
    // Three frames. The pixel data is OB with an undefined length, and its first item is the
    // offset table.
    Enc b;
    b.ex(0x0028, 0x0008, "IS", "3 ").exLong(0x7FE0, 0x0010, "OB", 0xFFFFFFFF);
    // Each fragment item is 8 header bytes plus 4 value bytes, so offsets 0, 12 and 24 start
    // frames at fragments 1, 2 and 3, and the third frame takes CCCC, DD and EE.
    if (withTable) b.item(12).u32(0).u32(12).u32(24);
    else b.item(0);
    b.item(4).raw("AAAA").item(4).raw("BBBB").item(4).raw("CCCC").item(2).raw("DD").item(2).raw("EE").seqEnd();
    return b;
}

TEST_F(ElementCodecTest, EncapsulatedFramesWithAndWithoutOffsetTable) {
    for (const bool table : {false, true}) {
        SCOPED_TRACE(table ? "offset table" : "empty offset table");
        // Each pass overwrites enc.dcm.
        const std::string path = Write("enc.dcm", Part10(kRle, Encapsulated(table).b));
        // With no UID given, the codec takes the transfer syntax from the file's meta information.
        TDicomData codec(nullptr);
        std::unique_ptr<DICOMObject> ds(codec.ReadData(path.c_str(), nullptr));
        ASSERT_NE(ds, nullptr);
        DICOMObject* frames = FramesOf(ds.get());
        ASSERT_EQ(frames->elements.Count(), 3);
        const auto bytes = Load(path);
        // Frames stay in the file, so their bytes are read through fileOffset and length.
        auto at = [&](int i) {
            VR* f = frames->elements.Get(i);
            return std::string(bytes.begin() + f->fileOffset, bytes.begin() + f->fileOffset + f->length);
        };
        EXPECT_EQ(at(0), "AAAA");
        EXPECT_EQ(at(1), "BBBB");
        // The last frame spans fragments 3 to 5 with their item headers.
        EXPECT_EQ(at(2), std::string("CCCC\xFE\xFF\x00\xE0\x02\0\0\0" "DD\xFE\xFF\x00\xE0\x02\0\0\0" "EE", 24));

        // Written back, the frames keep their fragments apart.
        ASSERT_TRUE(TDicomData(nullptr).SaveData(Path("enc_copy.dcm").c_str(), ds.get(), kRle, nullptr));
        const auto copy = Load(Path("enc_copy.dcm"));
        const std::string file(copy.begin(), copy.end());
        // The CCCC and DD fragments are written as separate items, not merged into one.
        EXPECT_NE(file.find(std::string("\xFE\xFF\x00\xE0\x04\0\0\0" "CCCC\xFE\xFF\x00\xE0\x02\0\0\0" "DD", 22)),
                  std::string::npos);
        TDicomData reader(nullptr);
        std::unique_ptr<DICOMObject> again(reader.ReadData(Path("enc_copy.dcm").c_str(), nullptr));
        ASSERT_NE(again, nullptr);
        ASSERT_EQ(FramesOf(again.get())->elements.Count(), 3);
        // The third frame reads back with the same 24-byte span.
        EXPECT_EQ(FramesOf(again.get())->elements.Get(2)->length, 24u);
    }
}

TEST_F(ElementCodecTest, LargeNativeFramesStayInTheFileAndLoadFromMemory) {
    const uint32_t frame = 300000;
    Enc b;
    // Three 300000-byte frames of 'a', 'b' and 'c' under a single 900000-byte OW value.
    b.ex(0x0028, 0x0008, "IS", "3 ").exLong(0x7FE0, 0x0010, "OW", 3 * frame);
    for (int i = 0; i < 3; ++i) b.raw(std::string(frame, static_cast<char>('a' + i)));
    const auto bytes = Part10(kExplicit, b.b);
    const std::string path = Write("native.dcm", bytes);
    TDicomData codec(nullptr);
    std::unique_ptr<DICOMObject> ds(codec.ReadData(path.c_str(), nullptr));
    ASSERT_NE(ds, nullptr);
    DICOMObject* frames = FramesOf(ds.get());
    ASSERT_EQ(frames->elements.Count(), 3);
    for (int i = 0; i < 3; ++i) {
        VR* f = frames->elements.Get(i);
        // The frames are not loaded: data is null and each frame is found through fileOffset in
        // the file.
        EXPECT_EQ(f->data, nullptr);
        EXPECT_EQ(f->length, frame);
        // Native frames lie end to end, each one frame length after the last.
        EXPECT_EQ(f->fileOffset, frames->elements.Get(0)->fileOffset + static_cast<int32_t>(i * frame));
        EXPECT_EQ(bytes[f->fileOffset], 'a' + i);
    }
    EXPECT_STREQ(frames->fileName, path.c_str());

    // The frame position array receives where each frame lands.
    uint32_t positions[3] = {};
    ASSERT_TRUE(TDicomData(nullptr).SaveData(Path("native_copy.dcm").c_str(), ds.get(), kExplicit, positions));
    const auto copy = Load(Path("native_copy.dcm"));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(copy[positions[i]], 'a' + i);
    EXPECT_EQ(positions[1] - positions[0], frame);

    // From a stream without a file the frames are loaded.
    MemStream s;
    s.Write(const_cast<uint8_t*>(bytes.data()), static_cast<unsigned>(bytes.size()));
    TDicomData memory(nullptr);
    std::unique_ptr<DICOMObject> loaded(memory.ReadData(&s, nullptr));
    ASSERT_NE(loaded, nullptr);
    VR* last = FramesOf(loaded.get())->elements.Get(2);
    ASSERT_NE(last->data, nullptr);
    EXPECT_EQ(last->data[frame - 1], 'c');
}

// Saving a data set over the very file that keeps its frames: afterwards every
// frame still reads as it was, whether its offset moved with the new layout or
// it had to be read in first (deflated, left out, other byte order).
TEST_F(ElementCodecTest, SavingOverTheFileThatKeepsTheFramesKeepsThemReadable) {
    // The deflated explicit VR little endian UID.
    constexpr char kDeflated[] = "1.2.840.10008.1.2.1.99";
    const uint32_t frame = 20000;
    auto native = [&] {
        Enc b;
        // With 16 bits allocated, the frames hold 16-bit samples, so a change of byte order swaps
        // their bytes.
        b.ex(0x0028, 0x0008, "IS", "3 ").ex(0x0028, 0x0100, "US", US(16));
        b.exLong(0x7FE0, 0x0010, "OW", 3 * frame);
        for (int i = 0; i < 3; ++i) {
            std::string f(frame, static_cast<char>('a' + i));
            f[1] = static_cast<char>('A' + i);  // the two bytes of a sample differ, so a swap shows
            b.raw(f);
        }
        return Part10(kExplicit, b.b);
    };
    struct Case {
        const char* name;
        bool encapsulated;
        const char* uid;
        // Whether the writer leaves the pixel data out.
        bool notSaveImage;
        // Whether the test expects the save to have read the frames into memory first.
        bool inMemoryAfter;
    };
    const Case cases[] = {
        {"explicit to implicit", false, kImplicit, false, false},
        {"explicit to big endian", false, kBig, false, true},
        {"explicit to deflated", false, kDeflated, false, true},
        {"pixel data left out", false, kExplicit, true, true},
        {"encapsulated, same syntax", true, kRle, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Write("kept.dcm", c.encapsulated ? Part10(kRle, Encapsulated(true).b) : native());
        TDicomData reader(nullptr);
        std::unique_ptr<DICOMObject> ds(reader.ReadData(path.c_str(), nullptr));
        ASSERT_NE(ds, nullptr);
        DICOMObject* frames = FramesOf(ds.get());
        ASSERT_EQ(frames->elements.Count(), 3);
        // Reloads frames->fileName on every call, so it sees the file as rewritten. "(outside)"
        // stands in for an offset past the end, which fails the comparison instead of reading
        // outside the vector.
        auto contents = [&](int i) {
            VR* f = frames->elements.Get(i);
            if (f->data != nullptr) return std::string(reinterpret_cast<char*>(f->data), f->length);
            const auto bytes = Load(frames->fileName);
            if (f->fileOffset < 0 || f->fileOffset + f->length > bytes.size()) return std::string("(outside)");
            return std::string(bytes.begin() + f->fileOffset, bytes.begin() + f->fileOffset + f->length);
        };
        std::vector<std::string> before;
        for (int i = 0; i < 3; ++i) {
            // Every case starts with all frames still in the file.
            EXPECT_EQ(frames->elements.Get(i)->data, nullptr);
            before.push_back(contents(i));
        }
        // A longer element ahead of the pixel data moves them in the new file.
        ds->SetVR(0x0010, 0x0010, 40, "A MUCH LONGER NAME THAN BEFORE^FOR MOVES");
        TDicomData writer(nullptr);
        if (c.notSaveImage) writer.NotSaveImage();
        uint32_t positions[3] = {};
        // Saved to the same path the frames are read from.
        ASSERT_TRUE(writer.SaveData(path.c_str(), ds.get(), c.uid, positions));
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(frames->elements.Get(i)->data != nullptr, c.inMemoryAfter) << i;
            EXPECT_TRUE(contents(i) == before[i]) << "frame " << i << " changed";
        }
        if (!c.inMemoryAfter) {
            // When the frames stay in the file, their offsets were updated to the new layout, so
            // frame 0's offset equals the position SaveData reported.
            EXPECT_EQ(static_cast<int32_t>(positions[0]), frames->elements.Get(0)->fileOffset);
            // A further copy taken from the object still carries the original frames.
            ASSERT_TRUE(TDicomData(nullptr).SaveData(Path("copy.dcm").c_str(), ds.get(), nullptr, nullptr));
            TDicomData again(nullptr);
            std::unique_ptr<DICOMObject> copy(again.ReadData(Path("copy.dcm").c_str(), nullptr));
            ASSERT_NE(copy, nullptr);
            ASSERT_EQ(FramesOf(copy.get())->elements.Count(), 3);
        }
    }
}

TEST(ElementCodec, NotSaveImageStopsAfterThePixelDataHeader) {
    for (const bool encapsulated : {false, true}) {
        Enc b;
        if (encapsulated) b = Encapsulated(false);
        else b.ex(0x0028, 0x0008, "IS", "1 ").exLong(0x7FE0, 0x0010, "OW", 4).raw("abcd");
        b.ex(0x7FE1, 0x0010, "LO", "AFTER ");
        auto ds = ReadBare(b.b, kExplicit);
        ASSERT_NE(ds, nullptr);
        VR* pd = ds->GetVR(0x7FE0, 0x0010);
        const std::string out = WriteBare(ds.get(), encapsulated ? kRle : kExplicit, true);
        // The expected end: the encapsulated header with an undefined length plus a 12-byte item
        // header, or the OW header with length 4.
        std::string tail = encapsulated ? std::string("OB\0\0\xFF\xFF\xFF\xFF\xFE\xFF\x00\xE0\x0C\0\0\0", 16)
                                        : std::string("OW\0\0\x04\0\0\0", 8);
        (void)pd;
        ASSERT_GE(out.size(), tail.size());
        if (encapsulated) {
            // offset table for 3 frames follows the item header
            EXPECT_EQ(out.substr(out.size() - 12 - tail.size(), tail.size()), tail);
        } else {
            EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
        }
        // Elements after the pixel data are dropped too.
        EXPECT_EQ(out.find("AFTER"), std::string::npos);
    }
}

TEST_F(ElementCodecTest, LargeUnknownElementsOfStreamsWithoutAFileAreLoaded) {
    // 5 MiB is 0x500000, so the expected 4-byte length below reads 00 00 50 00.
    const uint32_t blob = 5 * 1024 * 1024;
    Enc b;
    b.ex(0x0010, 0x0010, "PN", "AB").exLong(0x0009, 0x1010, "OB", blob).raw(std::string(blob, 'z'));
    b.ex(0x0010, 0x0020, "LO", "ID");
    auto ds = ReadBare(b.b, kExplicit);
    ASSERT_NE(ds, nullptr);
    // Read from memory, the large value is loaded rather than referenced.
    EXPECT_TRUE(Text(ds.get(), 0x0009, 0x1010) == std::string(blob, 'z'));  // no file to leave it in
    EXPECT_EQ(Text(ds.get(), 0x0010, 0x0020), "ID");
    const std::string out = WriteBare(ds.get(), kExplicit);  // and it is written back
    const size_t at = out.find(std::string("\x09\x00\x10\x10OB\0\0\x00\x00\x50\x00", 12));
    ASSERT_NE(at, std::string::npos);
    // The value follows the 12-byte header unchanged.
    EXPECT_TRUE(out.substr(at + 12, blob) == std::string(blob, 'z'));
}

TEST(ElementCodec, UndefinedLengthUNHoldsImplicitItems) {
    Enc b;
    b.ex(0x0008, 0x0016, "UI", std::string("1.2\0", 4));
    // UN with an undefined length, holding an item in implicit VR.
    b.exLong(0x0009, 0x1020, "UN", 0xFFFFFFFF).item().im(0x0010, 0x0010, "INNER ").itemEnd().seqEnd();
    b.ex(0x0010, 0x0020, "LO", "ID");
    auto ds = ReadBare(b.b, kExplicit);
    ASSERT_NE(ds, nullptr);
    VR* un = ds->GetVR(0x0009, 0x1020);
    ASSERT_NE(un->items, nullptr);
    EXPECT_EQ(Text(un->items->Get(0), 0x0010, 0x0010), "INNER ");
    // Written as a sequence, so that its explicit items match what it announces.
    const std::string out = WriteBare(ds.get(), kExplicit);
    // Written as SQ with an undefined length rather than UN.
    EXPECT_NE(out.find(std::string("\x09\x00\x20\x10SQ\0\0\xFF\xFF\xFF\xFF", 12)), std::string::npos);
}

TEST(ElementCodec, UndefinedLengthUNItemsStayLittleEndianInBigEndianData) {
    Enc b;
    b.big = true;
    // Big-endian tag and length around a UN value of undefined length.
    b.tag(0x0009, 0x1020).raw("UN").u16(0).u32(0xFFFFFFFF);
    Enc inner;  // implicit VR little endian inside
    // The items inside stay implicit VR little endian, so US(0x0102) here is 02 01.
    inner.item().im(0x0028, 0x0010, US(0x0102)).itemEnd().seqEnd();
    b.raw(inner.b);
    // Back in big endian after the sequence delimiter: 01 02 is 0x0102.
    b.ex(0x0028, 0x0011, "US", std::string("\x01\x02", 2));
    auto ds = ReadBare(b.b, kBig);
    ASSERT_NE(ds, nullptr);
    VR* un = ds->GetVR(0x0009, 0x1020);
    ASSERT_NE(un->items, nullptr);
    EXPECT_EQ(Text(un->items->Get(0), 0x0028, 0x0010), US(0x0102));
    // Both values must decode to 0x0102, which shows the reader switched byte order at the UN
    // boundary and switched back after it.
    EXPECT_EQ(Text(ds.get(), 0x0028, 0x0011), US(0x0102));
}

TEST(ElementCodec, ImplicitPrivateSequencesAreRecognised) {
    Enc b;
    // Implicit VR gives no SQ. Length 24 = 8-byte item header + 16, and 16 = 8-byte element header
    // + 8-byte "PRIVATE ".
    b.im(0x0009, 0x0010, "ACME").tag(0x0009, 0x1001).u32(24).item(16).im(0x0010, 0x0010, "PRIVATE ");
    // Six bytes that begin with the item tag bytes. The test expects them to stay one plain 6-byte
    // value.
    b.im(0x0009, 0x1002, std::string("\xFE\xFF\x00\xE0\x99\x99", 6));  // looks like an item, is not
    auto ds = ReadBare(b.b, kImplicit);
    ASSERT_NE(ds, nullptr);
    VR* seq = ds->GetVR(0x0009, 0x1001);
    ASSERT_NE(seq->items, nullptr);
    EXPECT_EQ(Text(seq->items->Get(0), 0x0010, 0x0010), "PRIVATE ");
    EXPECT_EQ(ds->GetVR(0x0009, 0x1002)->length, 6u);
}

TEST_F(ElementCodecTest, BigEndianPixelWordsAreSwappedForLittleEndianFiles) {
    Enc b;
    b.big = true;
    // BitsAllocated 16 in big-endian bytes 00 10, then one OW value of two 16-bit words.
    b.ex(0x0028, 0x0100, "US", std::string("\x00\x10", 2)).exLong(0x7FE0, 0x0010, "OW", 4).raw("\x01\x02\x03\x04");
    const std::string path = Write("bepix.dcm", Part10(kBig, b.b));
    TDicomData codec(nullptr);
    std::unique_ptr<DICOMObject> ds(codec.ReadData(path.c_str(), nullptr));
    ASSERT_NE(ds, nullptr);
    ASSERT_TRUE(TDicomData(nullptr).SaveData(Path("lepix.dcm").c_str(), ds.get(), kExplicit, nullptr));
    const auto copy = Load(Path("lepix.dcm"));
    // Each 16-bit word is swapped for the little-endian file: 01 02 03 04 becomes 02 01 04 03.
    EXPECT_EQ(std::vector<uint8_t>(copy.end() - 4, copy.end()), (std::vector<uint8_t>{2, 1, 4, 3}));
}

}  // namespace

// Pixel data inside a sequence item (an icon, a print image box) read from
// memory, where no file backs the data set: its bytes are kept and written back.
TEST(ElementCodec, PixelDataInAnItemReadFromMemoryKeepsItsBytes) {
    for (const char* uid : {kImplicit, kExplicit}) {
        // Each transfer syntax is tried with a small and a larger pixel value.
        for (const size_t size : {size_t{12}, size_t{10000}}) {
            const bool explicitVR = uid == kExplicit;
            std::string pixels(size, '\0');
            // The pattern i*7+1 makes neighbouring bytes differ, so a reorder or a shift would
            // show.
            for (size_t i = 0; i < size; ++i) pixels[i] = static_cast<char>(i * 7 + 1);
            auto us = [&](Enc& b, uint16_t element, uint16_t v) -> Enc& {
                return explicitVR ? b.ex(0x0028, element, "US", US(v)) : b.im(0x0028, element, US(v));
            };
            Enc b;
            // A sequence of undefined length, written in the VR form of the transfer syntax under
            // test.
            if (explicitVR) b.ex(0x0008, 0x0016, "UI", std::string("1.2.3\0", 6)).exLong(0x2020, 0x0110, "SQ", 0xFFFFFFFF);
            else b.im(0x0008, 0x0016, std::string("1.2.3\0", 6)).tag(0x2020, 0x0110).u32(0xFFFFFFFF);
            b.item();
            us(b, 0x0010, 1);
            // Rows 1 and columns size with 8 bits allocated, so the value is exactly size bytes.
            us(b, 0x0011, static_cast<uint16_t>(size));
            us(b, 0x0100, 8);
            if (explicitVR) b.exLong(0x7FE0, 0x0010, "OB", static_cast<uint32_t>(size));
            else b.tag(0x7FE0, 0x0010).u32(static_cast<uint32_t>(size));
            b.raw(pixels).itemEnd().seqEnd();
            const std::string where = std::string(uid) + ", " + std::to_string(size) + " bytes";
            auto ds = ReadBare(b.b, uid);
            ASSERT_NE(ds, nullptr) << where;
            // The output must equal the input byte for byte, pixel value included.
            EXPECT_EQ(WriteBare(ds.get(), uid), std::string(b.b.begin(), b.b.end())) << where;
            VR* sequence = ds->GetVR(0x2020, 0x0110);
            ASSERT_TRUE(sequence != nullptr && sequence->items != nullptr && sequence->items->Count() == 1) << where;
            VR* value = sequence->items->Get(0)->GetVR(0x7FE0, 0x0010);
            ASSERT_NE(value, nullptr) << where;
            ASSERT_EQ(value->length, size) << where;
            // With no file behind the data set, the item's pixel bytes are held in memory.
            ASSERT_NE(value->data, nullptr) << where;
            EXPECT_EQ(std::string(reinterpret_cast<char*>(value->data), size), pixels) << where;
        }
    }
}
