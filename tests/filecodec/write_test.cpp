// The writers: VRs an implicit encoding leaves to the data, values too long
// for a 2-byte length, elements of the low groups, large unknown elements,
// 8-bit pixels in big endian, and safe replacement of files. Values are judged
// by DCMTK's dcmdump, VR choices against what dcmconv writes for the same input.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <fstream>
#include <memory>
#include <sstream>

#include "codec_fixture.h"
#include "medwire/image.h"

namespace {

// The three native transfer syntaxes the writers are asked to produce.
constexpr char kImplicit[] = "1.2.840.10008.1.2";
constexpr char kExplicit[] = "1.2.840.10008.1.2.1";
constexpr char kBig[] = "1.2.840.10008.1.2.2";


// Both DCMTK tools must be on the path; the tests that compare against them skip otherwise.
bool HaveDcmtk() { return RunCommand("command -v dcmdump dcmconv").second == 0; }

// The bits of a signed 16-bit value, encoded as the fixture's US encodes an unsigned one:
// SS(-2000) carries the pattern of 63536, which DCMTK prints when it reads the value as US.
std::string SS(int16_t v) { return US(static_cast<uint16_t>(v)); }

// Each call reads with its own codec and returns null when the file is refused.
std::unique_ptr<DICOMObject> Read(const std::string& path) {
    TDicomData codec(nullptr);
    return std::unique_ptr<DICOMObject>(codec.ReadData(path.c_str(), nullptr));
}

class Writer : public ScratchDir {
protected:
    // The pixel bytes of a file as DCMTK reads them: converted to explicit little
    // endian by dcmconv and read back from there.
    static std::string PixelsAfterDcmconv(const std::string& path, const std::string& scratch) {
        // +te converts to explicit little endian, so the pixel bytes are compared in little endian
        // whatever syntax the input had.
        if (RunCommand("dcmconv +te '" + path + "' '" + scratch + "'").second != 0) return "dcmconv failed";
        auto ds = Read(scratch);
        // Failures come back as short descriptive strings that none of the pixel patterns compared
        // here equals, so the comparison fails and shows them.
        if (ds == nullptr) return "unreadable";
        DICOMObject* frames = FramesOf(ds.get());
        // Native pixel data appears in the frames list as a single frame; anything else is
        // reported.
        if (frames == nullptr || frames->elements.Count() != 1) return "no frame";
        VR* f = frames->elements.Get(0);
        // Small values are held in memory; larger ones are left in the file and read at
        // fileOffset.
        if (f->data != nullptr) return std::string(reinterpret_cast<char*>(f->data), f->length);
        const auto file = Load(scratch);
        return std::string(file.begin() + f->fileOffset, file.begin() + f->fileOffset + f->length);
    }
};

// The dcmdump lines (indentation kept, blanks at the end cut) of the elements
// whose tags start with one of `tags`, in file order.
std::string DumpLines(const std::string& path, const std::vector<std::string>& tags) {
    // Only lines with a '(' count, and a tag prefix must match at the first '(', so nested items
    // keep their indentation in the result.
    std::istringstream dump(RunCommand("dcmdump -q '" + path + "'").first);
    std::string result;
    for (std::string line; std::getline(dump, line);) {
        const size_t open = line.find('(');
        if (open == std::string::npos) continue;
        for (const std::string& tag : tags)
            if (line.compare(open, tag.size(), tag) == 0) {
                while (!line.empty() && line.back() == ' ') line.pop_back();
                result += line + "\n";
            }
    }
    return result;
}

// An implicit VR image whose data-dependent elements DCMTK resolves by the data.
std::vector<uint8_t> ImplicitImage(uint16_t pixelRepresentation, uint16_t bits, uint16_t waveformBits) {
    Enc b;
    // The SOP class UID is given an explicit length of 26, so its trailing NUL pad is part of the
    // value.
    b.im(0x0008, 0x0016, std::string("1.2.840.10008.5.1.4.1.1.2\0", 26)).im(0x0008, 0x0018, "1.2.3.4\0");
    // One sample, 2 rows by 2 columns: 4 pixels.
    b.im(0x0028, 0x0002, US(1)).im(0x0028, 0x0010, US(2)).im(0x0028, 0x0011, US(2));
    // Bits allocated and bits stored both equal `bits`, with the high bit one less, so 8-bit and
    // 16-bit images stay consistent.
    b.im(0x0028, 0x0100, US(bits)).im(0x0028, 0x0101, US(bits)).im(0x0028, 0x0102, US(bits - 1));
    // The pixel representation decides whether the elements below are signed or unsigned.
    b.im(0x0028, 0x0103, US(pixelRepresentation));
    // Negative values go in, so an unsigned reading shows a different number: -2000 read as US
    // shows 63536.
    b.im(0x0028, 0x0104, SS(-10)).im(0x0028, 0x0106, SS(-2000)).im(0x0028, 0x0107, SS(3000));
    b.im(0x0028, 0x0108, SS(-1)).im(0x0028, 0x0109, SS(2)).im(0x0028, 0x0120, SS(-2000)).im(0x0028, 0x0121, SS(-1999));
    b.im(0x0028, 0x1101, SS(256) + SS(-100) + SS(16)).im(0x0028, 0x1200, SS(-1) + SS(2));
    // Sequences of undefined length built by hand: the tag, an undefined length, then items closed
    // by delimiters.
    b.tag(0x0028, 0x3000).u32(0xFFFFFFFF).item();
    b.im(0x0028, 0x3002, SS(2) + SS(-100) + SS(16)).im(0x0028, 0x3006, SS(-1) + SS(2)).itemEnd().seqEnd();
    b.tag(0x0040, 0x9096).u32(0xFFFFFFFF).item().im(0x0040, 0x9216, SS(-500)).itemEnd().seqEnd();
    // Group 0040 elements appear both at the top level and inside an item, and (0028,0120) appears
    // again inside an item of (0054,0016).
    b.im(0x0040, 0x9211, SS(-501)).im(0x0040, 0x9216, SS(-502));
    b.tag(0x0054, 0x0016).u32(0xFFFFFFFF).item().im(0x0028, 0x0120, SS(-9)).itemEnd().seqEnd();
    b.im(0x0060, 0x3004, SS(-3)).im(0x0060, 0x3006, SS(-4));
    b.tag(0x5400, 0x0100).u32(0xFFFFFFFF).item();
    // (5400,1004) holds waveformBits, which decides whether the two-byte values around it are read
    // as one word or as two bytes in the cases below.
    b.im(0x5400, 0x0110, "\x01\x02").im(0x5400, 0x1004, US(waveformBits)).im(0x5400, 0x100A, "\x80\x80");
    b.im(0x5400, 0x1010, "\x01\x02\x03\x04").itemEnd().seqEnd();
    // bits / 2 pixel bytes: 8 for 16-bit pixels (4 pixels of 2 bytes) and 4 for 8-bit pixels (4
    // pixels of 1 byte).
    b.im(0x7FE0, 0x0010, std::string("\x01\x02\x03\x04\x05\x06\x07\x08", bits / 2));
    return Part10(kImplicit, b.b);
}

TEST_F(Writer, DataDependentVRsAreChosenFromTheDataAsDcmconvChooses) {
    if (!HaveDcmtk()) GTEST_SKIP() << "dcmtk missing";
    // Sequence lines aside: dcmconv writes their lengths, we write delimiters.
    // Channel Minimum Value comes before Waveform Bits Allocated: dcmconv has
    // not seen the bits when it meets it and writes OB; we choose by the bits.
    const std::vector<std::string> tags = {"(0028,010", "(0028,012", "(0028,1101", "(0028,1200", "(0028,3002",
                                           "(0028,3006", "(0040,92", "(0060,300", "(5400,100a", "(5400,1010"};
    struct Case {
        uint16_t pixelRepresentation, bits, waveformBits;
        const char* expected;  // one line our copy must show
    } cases[] = {
        {1, 16, 16, "(0028,0120) SS -2000"},
        {1, 16, 16, "(0060,3004) SS -3"},
        {0, 16, 8, "(0028,0120) US 63536"},
        {1, 8, 8, "(0028,0106) SS -2000"},
        {1, 16, 16, "(5400,0110) OW 0201"},
        {1, 16, 8, "(5400,0110) OB 01\\02"},
    };
    // The source is rebuilt for each case because the representation and bit depths differ; one
    // expected line per case is checked on top of the comparison with dcmconv.
    for (const Case& c : cases) {
        const std::string source = Write("implicit.dcm", ImplicitImage(c.pixelRepresentation, c.bits, c.waveformBits));
        auto ds = Read(source);
        ASSERT_NE(ds, nullptr);
        // Ours and dcmconv's output are written in the same syntax: +te is explicit little endian,
        // +tb is big endian.
        for (const auto& [uid, option] : {std::pair{kExplicit, "+te"}, std::pair{kBig, "+tb"}}) {
            SCOPED_TRACE(std::string(uid) + " PR " + std::to_string(c.pixelRepresentation) + " bits " +
                         std::to_string(c.bits));
            const std::string ours = Path("ours.dcm");
            const std::string theirs = Path("theirs.dcm");
            ::unlink(ours.c_str());
            ::unlink(theirs.c_str());
            // The previous pass's outputs were removed above, so the dumps compared come from this
            // pass alone.
            ASSERT_TRUE(TDicomData(nullptr).SaveData(ours.c_str(), ds.get(), uid, nullptr));
            ASSERT_EQ(RunCommand(std::string("dcmconv ") + option + " '" + source + "' '" + theirs + "'").second, 0);
            // Both dumps must agree, line by line, on every listed tag.
            EXPECT_EQ(DumpLines(ours, tags), DumpLines(theirs, tags));
            const std::string dump = DumpLines(ours, {c.expected});
            EXPECT_NE(dump.find(c.expected), std::string::npos) << DumpLines(ours, {"("});
        }
        // Writing chose the VRs without changing the data set.
        EXPECT_EQ(ds->endianType, kImplicitLittleEndian);
        EXPECT_EQ(ds->GetVR(0x7FE0, 0x0010)->type, 0);
    }
}

TEST(WriterVR, ElementsWithoutAVRGetTheDataDependentOneWhenWritten) {
    // The elements are set without a VR, since SetVR takes only tag, length and bytes; a pixel
    // representation of 1 makes the data signed.
    DICOMObject ds(nullptr);
    ds.SetVR(0x0028, 0x0103, 2, US(1).data());
    ds.SetVR(0x0028, 0x0120, 2, SS(-2000).data());
    ds.SetVR(0x0028, 0x3006, 4, "\x01\x00\x02\x00");
    TDicomData codec(kExplicit);
    MemStream out;
    // Writes to a memory stream, whose bytes are then searched for the encoded elements.
    ASSERT_TRUE(codec.SaveData(&ds, &out, nullptr));
    const std::string bytes(reinterpret_cast<char*>(out.memory), out.MemSize());
    // (0028,0120) must be written with VR SS and its 2-byte value -2000, following the pixel
    // representation of 1.
    EXPECT_NE(bytes.find(std::string("\x28\x00\x20\x01SS\x02\x00\x30\xF8", 10)), std::string::npos);
    // (0028,3006) gets OW, which uses the long header form: two reserved bytes and a 4-byte length
    // before the 4 value bytes.
    EXPECT_NE(bytes.find(std::string("\x28\x00\x06\x30OW\0\0\x04\0\0\0", 12)), std::string::npos);
    EXPECT_EQ(ds.GetVR(0x0028, 0x0120)->type, 0);  // chosen for the output only
}

TEST_F(Writer, ValuesTooLongForATwoByteLengthAreWrittenAsUNWhole) {
    if (!HaveDcmtk()) GTEST_SKIP() << "dcmtk missing";
    std::string pointers;
    // 20000 attribute tags of 4 bytes each make 80000 bytes, beyond the 65535 that a 2-byte length
    // can hold.
    for (int i = 0; i < 20000; ++i) pointers += std::string("\x28\x00\x34\x12", 4);  // AT (0028,1234)
    DICOMObject ds(nullptr);
    ds.SetVR(0x0008, 0x0016, 26, "1.2.840.10008.5.1.4.1.1.7\0");
    // 70001 bytes of text, an odd count, so the written value is padded to 70002.
    ds.SetVR(0x0010, 0x1000, 70001, std::string(70001, 'A').data());
    ds.SetVR(0x0028, 0x0009, static_cast<uint32_t>(pointers.size()), pointers.data());
    ds.endianType = kExplicitLittleEndian;  // group lengths count the UN header
    // 12 + 70002: UN has the 12-byte header (tag, VR, two reserved bytes, 4-byte length) plus the
    // padded value.
    EXPECT_EQ(ds.GetGroupLen(0x0010), 12u + 70002u);
    // Set back to implicit, so the file written below is the implicit input that dcmconv converts.
    ds.endianType = kImplicitLittleEndian;
    const std::string implicitCopy = Path("implicit.dcm");
    // Written once in implicit VR, where 4-byte lengths fit any size; dcmconv converts this file
    // to give the reference.
    ASSERT_TRUE(TDicomData(nullptr).SaveData(implicitCopy.c_str(), &ds, kImplicit, nullptr));
    struct Case {
        const char* uid;
        const char* option;
    } cases[] = {{kExplicit, "+te"}, {kBig, "+tb"}};
    const std::vector<std::string> tags = {"(0010,1000)", "(0028,0009)"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uid);
        const std::string ours = Path(std::string("ours") + c.option + ".dcm");
        const std::string theirs = Path(std::string("theirs") + c.option + ".dcm");
        ASSERT_TRUE(TDicomData(nullptr).SaveData(ours.c_str(), &ds, c.uid, nullptr));
        // dcmconv's conversion of the implicit copy gives the reference lines that our explicit or
        // big endian output must match.
        ASSERT_EQ(RunCommand(std::string("dcmconv ") + c.option + " '" + implicitCopy + "' '" + theirs + "'").second, 0);
        const std::string dump = DumpLines(ours, tags);
        EXPECT_EQ(dump, DumpLines(theirs, tags));
        EXPECT_NE(dump.find("(0010,1000) UN 41\\41"), std::string::npos) << dump;
        // dcmdump's length column must show 70002, the padded size, with the value kept as one
        // element.
        EXPECT_NE(dump.find("# 70002,"), std::string::npos) << dump;
        EXPECT_NE(dump.find("(0028,0009) UN 28\\00\\34\\12"), std::string::npos) << dump;
        auto back = Read(ours);
        ASSERT_NE(back, nullptr);
        // Read back, the text value carries its pad space after the 70001 bytes; the 80000 AT
        // bytes are even and come back unchanged.
        EXPECT_TRUE(Text(back.get(), 0x0010, 0x1000) == std::string(70001, 'A') + " ");  // padded as text
        EXPECT_TRUE(Text(back.get(), 0x0028, 0x0009) == pointers);
    }
    // Implicit VR has 4-byte lengths for every VR: nothing changes there.
    const std::string dump = DumpLines(implicitCopy, tags);
    EXPECT_NE(dump.find("(0010,1000) LO [AAAA"), std::string::npos) << dump;
    EXPECT_NE(dump.find("# 70002,"), std::string::npos) << dump;
}

// A value of odd length (a malformed file) of a VR that big endian swaps gets
// its pad byte inside its last unit: readers swap the padded length, and the
// value comes back whole with the pad last, in memory or copied from the file.
TEST_F(Writer, OddValuesOfSwappedVRsComeBackWholeFromBigEndian) {
    const struct {
        uint16_t element;
        const char* vr;
        std::string value;
    } cases[] = {
        {0x1010, "SS", std::string("\x01\x02\x03\x04\x05", 5)},
        {0x1011, "UL", std::string("\x01\x02\x03\x04\x05\x06\x07", 7)},
        {0x1012, "FD", std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09", 9)},
        {0x1013, "OW", std::string(4 * 1024 * 1024 + 2, '\x11') + "\x22"},  // large: kept in the file
    };
    // Values are written by hand with odd lengths, so none is a whole number of units: SS of 5, UL
    // of 7, FD of 9 and OW of 4 MiB + 3.
    Enc b;
    b.ex(0x0008, 0x0016, "UI", std::string("1.2.3.4\0", 8));
    for (const auto& c : cases) {
        if (Enc::LongVR(c.vr)) b.exLong(0x0009, c.element, c.vr, static_cast<uint32_t>(c.value.size())).raw(c.value);
        else b.ex(0x0009, c.element, c.vr, c.value);
    }
    auto ds = Read(Write("odd.dcm", Part10(kExplicit, b.b)));
    ASSERT_NE(ds, nullptr);
    EXPECT_EQ(ds->GetVR(0x0009, 0x1013)->data, nullptr) << "the large value stays in the file";
    std::string source = Path("odd.dcm");
    int n = 0;
    // Three copies in a chain, each made from the previous one: explicit to big endian, big to
    // big, then big back to explicit, so the padded values go through swapping in both directions.
    for (const char* uid : {kBig, kBig, kExplicit}) {
        SCOPED_TRACE(std::string(uid) + " from " + source);
        const std::string copy = Path("copy" + std::to_string(n++) + ".dcm");
        // The source is read anew on each pass, so each copy is made from the file just written
        // and not from the first data set.
        auto from = Read(source);
        ASSERT_NE(from, nullptr);
        ASSERT_TRUE(TDicomData(nullptr).SaveData(copy.c_str(), from.get(), uid, nullptr));
        auto back = Read(copy);
        ASSERT_NE(back, nullptr);
        const auto file = Load(copy);
        for (const auto& c : cases) {
            VR* vr = back->GetVR(0x0009, c.element);
            ASSERT_NE(vr, nullptr) << c.vr;
            // Small values come from memory, large ones from the copy at their file offset.
            const std::string value = vr->data != nullptr ? Text(back.get(), 0x0009, c.element)
                                                          : std::string(file.begin() + vr->fileOffset,
                                                                        file.begin() + vr->fileOffset + vr->length);
            // One byte longer than the original, the pad, with the original bytes first: an SS of
            // 5 bytes comes back as 6 whose first 5 are as written.
            ASSERT_EQ(value.size(), c.value.size() + 1) << c.vr;
            EXPECT_TRUE(value.compare(0, c.value.size(), c.value) == 0) << c.vr;
        }
        source = copy;
    }
}

TEST_F(Writer, ElementsOfTheLowGroupsAreKept) {
    Enc b;
    // Groups 0001, 0003 and 0005 sort before (0008,0016); a sequence in group 0001 holds a nested
    // element of the same group.
    b.im(0x0001, 0x0010, "ABCD").im(0x0003, 0x0010, "XY");
    b.tag(0x0001, 0x0001).u32(0xFFFFFFFF).item().im(0x0001, 0x0002, "NESTED").itemEnd().seqEnd();
    b.im(0x0005, 0x1000, "ODD ").im(0x0008, 0x0016, std::string("1.2.3.4\0", 8)).im(0x0010, 0x0010, "DOE^J ");
    auto ds = Read(Write("low.dcm", Part10(kImplicit, b.b)));
    ASSERT_NE(ds, nullptr);
    for (const char* uid : {kImplicit, kExplicit, kBig}) {
        SCOPED_TRACE(uid);
        const std::string copy = Path(std::string("copy") + uid + ".dcm");
        // Every syntax is written from the same data set, read once.
        ASSERT_TRUE(TDicomData(nullptr).SaveData(copy.c_str(), ds.get(), uid, nullptr));
        auto back = Read(copy);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(Text(back.get(), 0x0001, 0x0010), "ABCD");
        EXPECT_EQ(Text(back.get(), 0x0003, 0x0010), "XY");
        EXPECT_EQ(Text(back.get(), 0x0005, 0x1000), "ODD ");
        VR* seq = back->GetVR(0x0001, 0x0001);
        ASSERT_TRUE(seq != nullptr && seq->items != nullptr);
        EXPECT_EQ(Text(seq->items->Get(0), 0x0001, 0x0002), "NESTED");
        // In every syntax, dcmdump must see (0001,0001) as a sequence and must see (0005,1000) at
        // all.
        if (HaveDcmtk()) {
            const std::string dump = DumpLines(copy, {"(0001,", "(0003,", "(0005,"});
            EXPECT_NE(dump.find("(0001,0001) SQ"), std::string::npos) << dump;
            EXPECT_NE(dump.find("(0005,1000)"), std::string::npos) << dump;
        }
    }
}

// A large private value in the given encoding, between two small elements.
std::vector<uint8_t> WithLargePrivateValue(const char* uid, const char* vr, const std::string& value) {
    Enc b;
    // The UID sets the encoding: kBig selects big endian, kImplicit selects implicit VR, and
    // anything else is explicit little endian.
    b.big = std::strcmp(uid, kBig) == 0;
    const bool implicitVR = std::strcmp(uid, kImplicit) == 0;
    // Writes one element in the file's encoding: implicit VR ignores the VR, long VRs get the
    // 4-byte length header, and the rest get the short header.
    auto element = [&](uint16_t g, uint16_t e, const char* v, const std::string& bytes) {
        if (implicitVR) b.im(g, e, bytes);
        else if (Enc::LongVR(v)) b.exLong(g, e, v, static_cast<uint32_t>(bytes.size())).raw(bytes);
        else b.ex(g, e, v, bytes);
    };
    element(0x0008, 0x0016, "UI", std::string("1.2.3.4\0", 8));
    element(0x0009, 0x1010, vr, value);
    element(0x0010, 0x0010, "PN", "DOE^J ");
    return Part10(uid, b.b);
}

std::string Pattern(size_t n) {
    // Each byte is (i * 7 + i / 251) mod 256; the i / 251 term shifts the run every 251 bytes, so
    // the pattern does not repeat every 256 bytes and a shifted stretch shows. For i = 1 the byte
    // is 7; for i = 251 it is 1758 mod 256 = 222.
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    return s;
}

TEST_F(Writer, LargeUnknownElementsSurviveRewriting) {
    // 5 MiB + 2 bytes: an even size, large enough that the value may be left in the file, as the
    // branch below allows.
    const std::string blob = Pattern(5 * 1024 * 1024 + 2);
    struct Case {
        const char* source;
        const char* vr;
    } cases[] = {{kExplicit, "OB"}, {kImplicit, "UN"}, {kBig, "OB"}, {kBig, "OW"}, {kExplicit, "UN"}};
    // The source syntax and VR pairs include UN read from implicit VR and OW read from big endian.
    for (const Case& c : cases) {
        // Values are held little endian: OW words of a big endian file are swapped.
        std::string held = blob;
        if (std::strcmp(c.source, kBig) == 0 && std::strcmp(c.vr, "OW") == 0)
            for (size_t i = 0; i + 1 < held.size(); i += 2) std::swap(held[i], held[i + 1]);
        for (const char* target : {kImplicit, kExplicit, kBig}) {
            SCOPED_TRACE(std::string(c.source) + " " + c.vr + " to " + target);
            const std::string source = Write("blob.dcm", WithLargePrivateValue(c.source, c.vr, blob));
            auto ds = Read(source);
            ASSERT_NE(ds, nullptr);
            const std::string copy = Path("copy.dcm");
            ::unlink(copy.c_str());
            ASSERT_TRUE(TDicomData(nullptr).SaveData(copy.c_str(), ds.get(), target, nullptr));
            auto back = Read(copy);
            ASSERT_NE(back, nullptr);
            VR* kept = back->GetVR(0x0009, 0x1010);
            ASSERT_NE(kept, nullptr);
            // The length must survive exactly, without a pad or any header change.
            ASSERT_EQ(kept->length, blob.size());
            std::string bytes = Text(back.get(), 0x0009, 0x1010);
            if (bytes.empty()) {  // left in the file, which holds it as we would
                const auto file = Load(copy);
                bytes.assign(file.begin() + kept->fileOffset, file.begin() + kept->fileOffset + kept->length);
            }
            EXPECT_TRUE(bytes == held);
            EXPECT_EQ(Text(back.get(), 0x0010, 0x0010), "DOE^J ");
        }
    }
}

// A value as read: from memory, or from the file that keeps it.
std::string ValueOf(DICOMObject* ds, uint16_t g, uint16_t e) {
    VR* vr = ds->GetVR(g, e);
    if (vr == nullptr) return "missing";
    // Values in memory and empty values come from Text; the rest are read from the data set's own
    // file at fileOffset.
    if (vr->data != nullptr || vr->length == 0) return Text(ds, g, e);
    std::ifstream in(ds->fileName, std::ios::binary);
    std::string bytes(vr->length, '\0');
    in.seekg(vr->fileOffset).read(bytes.data(), vr->length);
    // A short read leaves the stream failed, which gives 'unreadable' instead of a truncated
    // value.
    return in ? bytes : "unreadable";
}

// A private sequence of defined length is a sequence however large: read as
// bytes it would be written back in its source encoding inside another one.
TEST_F(Writer, LargePrivateSequencesAreReadAsSequences) {
    // The 5 MiB value inside the item makes the sequence itself large.
    const std::string blob = Pattern(5 * 1024 * 1024);
    for (const char* source : {kExplicit, kBig}) {
        Enc inner;
        inner.big = std::strcmp(source, kBig) == 0;
        // The item content is a private creator, the 5 MiB OB and a name, built first so that its
        // size fixes the lengths below.
        inner.ex(0x0009, 0x0010, "LO", "ACME").exLong(0x0009, 0x1002, "OB", static_cast<uint32_t>(blob.size())).raw(blob);
        inner.ex(0x0010, 0x0010, "PN", "IN^ITEM ");
        Enc b;
        b.big = inner.big;
        b.ex(0x0008, 0x0016, "UI", std::string("1.2.3.4\0", 8)).ex(0x0009, 0x0010, "LO", "ACME");
        // The sequence length is the item content plus its 8-byte item header; the item length is
        // the content alone.
        b.exLong(0x0009, 0x1001, "SQ", static_cast<uint32_t>(inner.b.size() + 8)).item(static_cast<uint32_t>(inner.b.size()));
        // A name after the sequence shows that the reader resumes at the right place past it.
        b.raw(inner.b).ex(0x0010, 0x0010, "PN", "OUT^SIDE");
        const std::string path = Write("sequence.dcm", Part10(source, b.b));
        auto ds = Read(path);
        ASSERT_NE(ds, nullptr);
        for (const char* target : {kImplicit, kExplicit, kBig}) {
            SCOPED_TRACE(std::string(source) + " to " + target);
            const std::string copy = Path("copy.dcm");
            ::unlink(copy.c_str());
            ASSERT_TRUE(TDicomData(nullptr).SaveData(copy.c_str(), ds.get(), target, nullptr));
            auto back = Read(copy);
            ASSERT_NE(back, nullptr);
            VR* sequence = back->GetVR(0x0009, 0x1001);
            ASSERT_TRUE(sequence != nullptr && sequence->items != nullptr && sequence->items->Count() == 1);
            DICOMObject* item = sequence->items->Get(0);
            EXPECT_EQ(Text(item, 0x0010, 0x0010), "IN^ITEM ");
            // When the blob inside the item is left in the file, it is read through the item's own
            // fileName and offset.
            EXPECT_TRUE(ValueOf(item, 0x0009, 0x1002) == blob);
            EXPECT_EQ(Text(back.get(), 0x0010, 0x0010), "OUT^SIDE");
        }
    }
}

TEST_F(Writer, RunsOfLargeUnknownElementsSurviveRewritingOverTheirOwnFile) {
    Enc b;
    b.ex(0x0008, 0x0016, "UI", std::string("1.2.3.4\0", 8));
    std::vector<std::string> values;
    for (uint16_t e = 0x1000; e < 0x1000 + 300; ++e) {
        // Each value is 2 bytes longer than the one before, from 20000 up to 20598.
        values.push_back(Pattern(20000 + 2u * (e - 0x1000u)));  // even: no padding
        b.exLong(0x0009, e, "OB", static_cast<uint32_t>(values.back().size())).raw(values.back());
    }
    b.ex(0x0010, 0x0010, "PN", "DOE^J ");
    const std::string path = Write("run.dcm", Part10(kExplicit, b.b));
    auto ds = Read(path);
    ASSERT_NE(ds, nullptr);
    // Rewritten in place twice, once in another byte order: every value stays readable.
    for (const char* uid : {kImplicit, kBig}) {
        // ds keeps these values in this very file, so the writer must read them from the file it
        // is replacing.
        ASSERT_TRUE(TDicomData(nullptr).SaveData(path.c_str(), ds.get(), uid, nullptr));
        auto back = Read(path);
        ASSERT_NE(back, nullptr);
        // A copy made from ds after the overwrite checks that ds still reaches its values in the
        // rewritten file.
        ASSERT_TRUE(TDicomData(nullptr).SaveData(Path("copy.dcm").c_str(), ds.get(), kExplicit, nullptr));
        auto copy = Read(Path("copy.dcm"));
        ASSERT_NE(copy, nullptr);
        const auto file = Load(Path("copy.dcm"));
        for (uint16_t e = 0x1000; e < 0x1000 + 300; ++e) {
            VR* vr = copy->GetVR(0x0009, e);
            ASSERT_NE(vr, nullptr);
            const std::string bytes = vr->data != nullptr
                                          ? Text(copy.get(), 0x0009, e)
                                          : std::string(file.begin() + vr->fileOffset,
                                                        file.begin() + vr->fileOffset + vr->length);
            // Compared with the exact bytes built above; on failure the element number is printed
            // in hex.
            ASSERT_TRUE(bytes == values[e - 0x1000]) << std::hex << e;
        }
        ::unlink(Path("copy.dcm").c_str());
    }
}

// An RGB image of `size` pixels with 8 bits per sample, implicit VR.
std::vector<uint8_t> Rgb8(uint16_t rows, uint16_t columns, const std::string& pixels) {
    // Three 8-bit samples per pixel with planar configuration 0: 2x2 gives 12 pixel bytes and
    // 100x100 gives 30000.
    Enc b;
    b.im(0x0008, 0x0016, std::string("1.2.840.10008.5.1.4.1.1.7\0", 26)).im(0x0008, 0x0018, "1.2.3.4\0");
    b.im(0x0028, 0x0002, US(3)).im(0x0028, 0x0004, "RGB ").im(0x0028, 0x0006, US(0));
    b.im(0x0028, 0x0010, US(rows)).im(0x0028, 0x0011, US(columns));
    b.im(0x0028, 0x0100, US(8)).im(0x0028, 0x0101, US(8)).im(0x0028, 0x0102, US(7)).im(0x0028, 0x0103, US(0));
    b.im(0x7FE0, 0x0010, pixels);
    return Part10(kImplicit, b.b);
}

TEST_F(Writer, EightBitPixelsKeepTheirByteOrderInBigEndian) {
    if (!HaveDcmtk()) GTEST_SKIP() << "dcmtk missing";
    struct Case {
        uint16_t rows, columns;  // 2x2 stays in memory, 100x100 in the file
    } cases[] = {{2, 2}, {100, 100}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rows) + "x" + std::to_string(c.columns));
        // 3 bytes per pixel, matching Rgb8.
        const std::string pixels = Pattern(3u * c.rows * c.columns);
        const std::string source = Write("rgb.dcm", Rgb8(c.rows, c.columns, pixels));
        auto ds = Read(source);
        ASSERT_NE(ds, nullptr);
        // Ours in big endian, read by DCMTK.
        const std::string big = Path("big.dcm");
        ::unlink(big.c_str());
        // DCMTK judges our big endian copy: converted back to little endian, its pixel bytes must
        // be the originals, so the 8-bit bytes kept their order.
        ASSERT_TRUE(TDicomData(nullptr).SaveData(big.c_str(), ds.get(), kBig, nullptr));
        EXPECT_TRUE(PixelsAfterDcmconv(big, Path("check1.dcm")) == pixels);
        ::unlink(Path("check1.dcm").c_str());
        // DCMTK's big endian (8-bit samples in swapped words), written back by us.
        const std::string theirs = Path("theirs.dcm");
        ::unlink(theirs.c_str());
        // The reverse direction: dcmconv's big endian file is read by us and written as explicit
        // little endian, and must give the same bytes.
        ASSERT_EQ(RunCommand("dcmconv +tb '" + source + "' '" + theirs + "'").second, 0);
        auto fromTheirs = Read(theirs);
        ASSERT_NE(fromTheirs, nullptr);
        const std::string little = Path("little.dcm");
        ::unlink(little.c_str());
        ASSERT_TRUE(TDicomData(nullptr).SaveData(little.c_str(), fromTheirs.get(), kExplicit, nullptr));
        EXPECT_TRUE(PixelsAfterDcmconv(little, Path("check2.dcm")) == pixels);
        ::unlink(Path("check2.dcm").c_str());
    }
}

// ---------------------------------------------------------------- safe replacement

DICOMObject* SmallDataSet(const char* name) {
    // Allocated with new; the caller takes ownership, here through a unique_ptr.
    auto* ds = new DICOMObject(nullptr);
    ds->SetVR(0x0008, 0x0016, 26, "1.2.840.10008.5.1.4.1.1.7\0");
    // The length is taken without a terminator; the one name used, 'NEW^ONE ', has 8 bytes.
    ds->SetVR(0x0010, 0x0010, static_cast<uint32_t>(std::strlen(name)), name);
    return ds;
}

bool IsLink(const std::string& path) {
    // lstat examines the link itself, not what it points to.
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::string LinkTarget(const std::string& path) {
    char buffer[4096];
    // readlink writes no terminator, so its count sets the string's length; an error gives an
    // empty string.
    const ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

TEST_F(Writer, APlantedLinkAtTheTemporaryNameIsNeverFollowed) {
    std::unique_ptr<DICOMObject> ds(SmallDataSet("NEW^ONE "));
    const std::string target = Write("out.dcm", {1, 2, 3, 4});
    const std::string elsewhere = Write("elsewhere.txt", {9, 9});
    // Links are placed at the first two temporary names: one points to an existing file and one
    // dangles.
    ASSERT_EQ(::symlink(elsewhere.c_str(), (target + ".1.tmp").c_str()), 0);
    ASSERT_EQ(::symlink(Path("missing").c_str(), (target + ".2.tmp").c_str()), 0);  // dangling
    ASSERT_TRUE(TDicomData(nullptr).SaveData(target.c_str(), ds.get(), kExplicit, nullptr));
    // The file behind the first link keeps its bytes, and the dangling link's target is not
    // created.
    EXPECT_EQ(Load(elsewhere), (std::vector<uint8_t>{9, 9}));
    EXPECT_FALSE(Exists(Path("missing")));
    // The target ends up as a regular file holding the new data set, not as a link.
    EXPECT_FALSE(IsLink(target));
    EXPECT_EQ(Text(Read(target).get(), 0x0010, 0x0010), "NEW^ONE ");
    // Both placed links are left as they were, and no third temporary name remains.
    EXPECT_EQ(LinkTarget(target + ".1.tmp"), elsewhere);
    EXPECT_EQ(LinkTarget(target + ".2.tmp"), Path("missing"));
    EXPECT_FALSE(Exists(target + ".3.tmp"));
}

// A 2x2 8-bit image in implicit VR with a large private value before the
// pixel data and one after it: values the reader leaves in the file.
std::vector<uint8_t> ImageWithLargePrivateValues(const std::string& before, const std::string& after) {
    Enc b;
    b.im(0x0008, 0x0016, std::string("1.2.840.10008.5.1.4.1.1.7\0", 26)).im(0x0008, 0x0018, "1.2.3.4\0");
    // Private creator ACME in (0009,0010) reserves the block that (0009,1010) uses, the value
    // placed before the pixel data.
    b.im(0x0009, 0x0010, "ACME").im(0x0009, 0x1010, before).im(0x0010, 0x0010, "DOE^J ");
    b.im(0x0028, 0x0002, US(1)).im(0x0028, 0x0004, "MONOCHROME2 ").im(0x0028, 0x0010, US(2)).im(0x0028, 0x0011, US(2));
    b.im(0x0028, 0x0100, US(8)).im(0x0028, 0x0101, US(8)).im(0x0028, 0x0102, US(7)).im(0x0028, 0x0103, US(0));
    // 4 pixel bytes for a 2x2 image at 8 bits; the second private value follows in group 7FE1.
    b.im(0x7FE0, 0x0010, "\x01\x02\x03\x04");
    b.im(0x7FE1, 0x0010, "ACME").im(0x7FE1, 0x1010, after);
    return Part10(kImplicit, b.b);
}

// The library's writers of a file by name: the Part 10 writer and the re-encoders.
struct NamedWriter {
    const char* name;
    // Writes to `out` and is given both the data set and the source name, so each writer takes
    // what it needs.
    bool (*write)(DICOMObject* ds, const std::string& source, const std::string& out);
    bool writesTheDataSet;  // else it reads the source file itself
};
const NamedWriter kWriters[] = {
    {"SaveData",
     [](DICOMObject* ds, const std::string&, const std::string& out) {
         // A Part 10 file in explicit little endian, written from the data set.
         return TDicomData(nullptr).SaveData(out.c_str(), ds, kExplicit, nullptr);
     },
     true},
    {"SaveImageAsRLE",
     [](DICOMObject* ds, const std::string&, const std::string& out) { return SaveImageAsRLE(ds, out.c_str()); },
     true},
    {"SaveImageAsRAW to big endian",
     [](DICOMObject*, const std::string& source, const std::string& out) {
         // Re-encodes the source file to big endian by name and ignores the data set.
         return SaveImageAsRAW(source.c_str(), out.c_str(), kBig);
     },
     false},
};

TEST_F(Writer, EveryWriterKeepsLargeUnknownElements) {
    // Large values on both sides of the pixel data; 4 MiB + 8 is even.
    const std::string before = Pattern(5 * 1024 * 1024), after = Pattern(4 * 1024 * 1024 + 8);
    for (const NamedWriter& w : kWriters) {
        SCOPED_TRACE(w.name);
        // The source is rebuilt for each writer, because writers of the data set also write over
        // the source below.
        const std::string source = Write("image.dcm", ImageWithLargePrivateValues(before, after));
        auto ds = Read(source);
        ASSERT_NE(ds, nullptr);
        const std::string copy = Path("copy.dcm");
        ::unlink(copy.c_str());
        // Each writer must carry both large values and the name into its copy.
        ASSERT_TRUE(w.write(ds.get(), source, copy));
        auto back = Read(copy);
        ASSERT_NE(back, nullptr);
        EXPECT_TRUE(ValueOf(back.get(), 0x0009, 0x1010) == before);
        EXPECT_TRUE(ValueOf(back.get(), 0x7FE1, 0x1010) == after);
        EXPECT_EQ(Text(back.get(), 0x0010, 0x0010), "DOE^J ");
        // Only writers of the data set can be checked for writing over the file their data set
        // reads from.
        if (!w.writesTheDataSet) continue;
        // Written over the file that keeps its values, the data set still has them.
        ASSERT_TRUE(w.write(ds.get(), source, source));
        // A copy made from ds after the overwrite must still hold the values and the pixel frame.
        ASSERT_TRUE(TDicomData(nullptr).SaveData(copy.c_str(), ds.get(), kExplicit, nullptr));
        back = Read(copy);
        ASSERT_NE(back, nullptr);
        EXPECT_TRUE(ValueOf(back.get(), 0x0009, 0x1010) == before);
        EXPECT_TRUE(ValueOf(back.get(), 0x7FE1, 0x1010) == after);
        DICOMObject* frames = FramesOf(back.get());
        ASSERT_TRUE(frames != nullptr && frames->elements.Count() == 1);
        // The single frame is found by its item tag in the frames list, and its 4 pixel bytes must
        // be unchanged.
        EXPECT_EQ(ValueOf(frames, 0xFFFE, 0xE000), "\x01\x02\x03\x04");
    }
}

TEST_F(Writer, NamesThatAreNoRegularFileAreRefusedAndLeftAsTheyAre) {
    const std::string source = Write("image.dcm", ImageWithLargePrivateValues("AB", "CD"));
    std::unique_ptr<DICOMObject> ds(Read(source));
    ASSERT_NE(ds, nullptr);
    const std::string linked = Write("linked.dcm", {5, 6, 7});
    // Mode 0640 is set so the end of the test can tell whether any writer changed the file behind
    // the link.
    ASSERT_EQ(::chmod(linked.c_str(), 0640), 0);
    ASSERT_EQ(::symlink(linked.c_str(), Path("link.dcm").c_str()), 0);
    ASSERT_EQ(::symlink(Path("missing").c_str(), Path("dangling.dcm").c_str()), 0);
    // Opening a FIFO for writing with no reader would block, so each writer must refuse it before
    // writing.
    ASSERT_EQ(::mkfifo(Path("fifo.dcm").c_str(), 0600), 0);
    ASSERT_EQ(::mkdir(Path("folder.dcm").c_str(), 0700), 0);
    // Making a character device needs privileges; where mknod fails, that case is skipped.
    const bool device = ::mknod(Path("null.dcm").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
    struct Case {
        const char* name;
        mode_t type;
    } cases[] = {{"link.dcm", S_IFLNK},
                 {"dangling.dcm", S_IFLNK},
                 {"fifo.dcm", S_IFIFO},
                 {"folder.dcm", S_IFDIR},
                 {"null.dcm", S_IFCHR}};
    for (const NamedWriter& w : kWriters) {
        for (const Case& c : cases) {
            if (c.type == S_IFCHR && !device) continue;  // no right to make device nodes here
            SCOPED_TRACE(std::string(w.name) + " to " + c.name);
            const std::string path = Path(c.name);
            // Refusal is the call returning false.
            EXPECT_FALSE(w.write(ds.get(), source, path));
            struct stat st {};
            ASSERT_EQ(::lstat(path.c_str(), &st), 0);
            // The name keeps its file type: a link is not replaced by a regular file, and a folder
            // or FIFO stays as it is.
            EXPECT_EQ(st.st_mode & S_IFMT, c.type);
            // No temporary or numbered sibling may be left beside the refused name.
            EXPECT_FALSE(Exists(path + ".1.tmp"));
            EXPECT_FALSE(Exists(path + "_1"));
        }
    }
    // After all writers, the dangling link's target was never created, and the linked file keeps
    // its bytes and mode.
    EXPECT_FALSE(Exists(Path("missing")));
    EXPECT_EQ(Load(linked), (std::vector<uint8_t>{5, 6, 7}));
    struct stat st {};
    ASSERT_EQ(::stat(linked.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(Writer, AReplacedFileKeepsItsPermissions) {
    const std::string source = Write("image.dcm", ImageWithLargePrivateValues("AB", "CD"));
    std::unique_ptr<DICOMObject> ds(Read(source));
    ASSERT_NE(ds, nullptr);
    for (const NamedWriter& w : kWriters) {
        SCOPED_TRACE(w.name);
        // The target is recreated for each writer with mode 0604, which the replaced file must
        // keep.
        const std::string target = Write("out.dcm", {1, 2, 3});
        ASSERT_EQ(::chmod(target.c_str(), 0604), 0);
        ASSERT_TRUE(w.write(ds.get(), source, target));
        struct stat st {};
        ASSERT_EQ(::stat(target.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0604u);
        // The replaced file must also read back as a data set.
        EXPECT_NE(Read(target), nullptr);
    }
}

// Writes in a child whose files may not grow beyond `limit` bytes, as on a
// full disk; true when the writer reported failure there.
bool WriteFailsWithFilesLimitedTo(const NamedWriter& w, DICOMObject* ds, const std::string& source,
                                  const std::string& path, rlim_t limit) {
    // Forked so that the file size limit applies to the child alone; the child works on its own
    // copy of ds.
    const pid_t child = ::fork();
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);  // a write beyond the limit fails instead of ending the process
        const rlimit cap{limit, limit};
        // Exit code 3 marks that the limit could not be set, which the parent does not count as a
        // failed write.
        if (::setrlimit(RLIMIT_FSIZE, &cap) != 0) ::_exit(3);
        ::_exit(w.write(ds, source, path) ? 0 : 1);
    }
    int status = 0;
    // A failed fork or wait also gives false; only exit code 1, the writer reporting failure,
    // gives true.
    if (child < 0 || ::waitpid(child, &status, 0) != child) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 1;
}

TEST_F(Writer, AFullDiskLeavesTheOldFileExactlyAsItWas) {
    // The 200000-byte private value makes each writer's output exceed the 65536-byte limit used
    // below.
    const std::string source = Write("image.dcm", ImageWithLargePrivateValues(Pattern(200000), "CD"));
    std::unique_ptr<DICOMObject> ds(Read(source));
    ASSERT_NE(ds, nullptr);
    struct Case {
        const char* name;
        std::vector<uint8_t> before;
    } cases[] = {{"empty.dcm", {}}, {"full.dcm", Part10(kExplicit, Enc().ex(0x0010, 0x0010, "PN", "OLD ").b)}};
    // Two existing targets, an empty file and a small Part 10 file, and each must come through
    // byte for byte.
    for (const NamedWriter& w : kWriters) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(w.name) + " to " + c.name);
            const std::string target = Write(c.name, c.before);
            // The limit caps the size of any file the child writes, so the writer fails part way,
            // as it would on a full disk.
            EXPECT_TRUE(WriteFailsWithFilesLimitedTo(w, ds.get(), source, target, 65536));
            ASSERT_TRUE(Exists(target));
            // The old bytes must be there exactly, with no temporary file left behind.
            EXPECT_EQ(Load(target), c.before);
            EXPECT_FALSE(Exists(target + ".1.tmp"));
        }
        // A new name: the partial file goes.
        EXPECT_TRUE(WriteFailsWithFilesLimitedTo(w, ds.get(), source, Path("new.dcm"), 65536)) << w.name;
        // Where nothing stood before, nothing may be left.
        EXPECT_FALSE(Exists(Path("new.dcm"))) << w.name;
    }
}

}  // namespace
