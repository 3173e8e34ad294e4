// mwdump and mwconv as a user runs them: why a file is refused, on one line of
// stderr, and the file mwdump reads left exactly as it was, even when the
// reader mends it.
#include <sys/stat.h>
#include <unistd.h>

#include "codec_fixture.h"

namespace {

// kExplicit is the explicit VR little endian syntax, which is mwdump's default -t; kJpeg is the
// JPEG baseline syntax, which OneFrame declares so that its pixel data is read as encapsulated
// frames.
constexpr char kExplicit[] = "1.2.840.10008.1.2.1";
constexpr char kJpeg[] = "1.2.840.10008.1.2.4.50";

// Each test works inside the scratch folder that ScratchDir provides (dir_, Write, Path), so every
// file it makes or checks stays there.
class Mwdump : public ScratchDir {
protected:
    // Runs mwdump with its temporary folder in the test's own folder.
    std::pair<std::string, int> RunMwdump(const std::string& arguments) const {
        // Setting tmp to dir_ keeps any temporary file mwdump makes inside the test's folder. The
        // arguments are pasted in unquoted, so callers wrap each path in single quotes themselves.
        return RunCommand("env tmp='" + dir_ + "' " + MW_BIN_DIR + "/mwdump " + arguments);
    }
};

// One frame of compressed pixel data; `tail` stands where the sequence delimiter belongs.
std::vector<uint8_t> OneFrame(const std::string& tail) {
    // The SOP class value is padded with a NUL and the IS value with a space, so both reach an
    // even length.
    Enc b;
    b.ex(0x0008, 0x0016, "UI", "1.2.3.4\0").ex(0x0028, 0x0008, "IS", "1 ");
    // The pixel data has undefined length (0xFFFFFFFF). It holds an empty first item (the offset
    // table of encapsulated data), then one six-byte fragment, then `tail` bytes where the closing
    // delimiter would be.
    b.exLong(0x7FE0, 0x0010, "OB", 0xFFFFFFFF).item(0).item(6).raw("FRAME1").raw(tail);
    return Part10(kJpeg, b.b);
}

// Each case checks the exit status, a piece of the output, and that the input file's state is
// unchanged afterwards.
TEST_F(Mwdump, SaysWhyItRefusesAFileAndNeverChangesWhatItReads) {
    Enc longItem;
    // The sequence's first item claims 1200 bytes, far more than what follows, so the reader has
    // to refuse the file rather than read past its end.
    longItem.exLong(0x0008, 0x1115, "SQ", 0xFFFFFFFF).item(1200).ex(0x0008, 0x1150, "UI", "1.2\0").seqEnd();
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
        int status;
        const char* said;  // after "mwdump: FILE: " on stderr, or a line of the dump
    } cases[] = {
        {"item length", Part10(kExplicit, longItem.b), 1,
         "item length 1200 beyond the end of the data (19 bytes left) at offset 214 in (0008,1115)\n"},
        {"cut between fragments", OneFrame(""), 1,
         "data ends after a fragment: the last frame may be cut (truncated file) at offset"},
        {"final delimiter replaced, mended in memory", OneFrame(std::string(8, '\x77')), 0, "(7FE0,0010)"},
        {"final delimiter cut short, mended in memory", OneFrame(std::string("\xFE\xFF\xDD", 3)), 0, "(7FE0,0010)"},
    };
    // The counter gives each case a file of its own (in0.dcm, in1.dcm, and so on).
    int n = 0;
    for (const auto& c : cases) {
        const std::string path = Write("in" + std::to_string(n++) + ".dcm", c.bytes);
        // The state is taken before the run so the comparison below catches any write, including
        // one made while the reader mends the frames.
        const FileState before = StateOf(path);
        const auto [output, status] = RunMwdump("'" + path + "'");
        EXPECT_EQ(status, c.status) << c.name << "\n" << output;
        // A refusal is looked for with its "mwdump: PATH: " prefix. A success only needs `said` to
        // appear somewhere in the dump.
        const std::string expected = c.status == 0 ? c.said : "mwdump: " + path + ": " + c.said;
        // A substring match lets `said` stop early. For example, the cut-fragment case ends at "at
        // offset" without the number.
        EXPECT_NE(output.find(expected), std::string::npos) << c.name << "\n" << output;
        EXPECT_TRUE(StateOf(path) == before) << c.name << ": the file read was changed";
    }
}

TEST_F(Mwdump, WritingRefusesALinkAndLeavesItAndItsTargetAlone) {
    // The tail here is a full sequence delimiter (FFFE,E0DD) with zero length, so the source reads
    // cleanly and only the output is at issue.
    const std::string source = Write("in.dcm", OneFrame(std::string("\xFE\xFF\xDD\xE0\0\0\0\0", 8)));
    const std::string target = Write("target", std::vector<uint8_t>{'k', 'e', 'e', 'p'});
    const std::string link = Path("out.dcm");
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    const FileState linkBefore = StateOf(link);
    const auto [output, status] =
        RunMwdump("-o '" + link + "' -t " + std::string(kJpeg) + " '" + source + "'");
    EXPECT_EQ(status, 1) << output;
    EXPECT_NE(output.find("mwdump: " + link + ": cannot write this file: A symbolic link: not followed and not replaced"),
              std::string::npos)
        << output;
    // Three checks follow: the link itself is unchanged, its target still holds "keep", and lstat
    // (which does not follow links) still sees a symbolic link.
    EXPECT_TRUE(StateOf(link) == linkBefore);
    EXPECT_EQ(Load(target), (std::vector<uint8_t>{'k', 'e', 'e', 'p'}));
    struct stat st {};
    ASSERT_EQ(::lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

// mwconv says why it refuses its input or its output, as the library gives it.
TEST_F(Mwdump, MwconvSaysWhyItRefusesAFileOrAnOutput) {
    Enc longItem;
    // This builds the same over-long item as the first test, this time for mwconv's reading step.
    longItem.exLong(0x0008, 0x1115, "SQ", 0xFFFFFFFF).item(1200).ex(0x0008, 0x1150, "UI", "1.2\0").seqEnd();
    const std::string refused = Write("refused.dcm", Part10(kExplicit, longItem.b));
    Enc plain;
    // This data set has no pixel data, so mwconv saves it straight to OUT and any refusal comes
    // from the writer.
    plain.ex(0x0008, 0x0016, "UI", "1.2.3.4\0").ex(0x0010, 0x0010, "PN", "DOE^J ");
    const std::string readable = Write("in.dcm", Part10(kExplicit, plain.b));
    const std::string target = Write("target", std::vector<uint8_t>{'k', 'e', 'e', 'p'});
    ASSERT_EQ(::symlink(target.c_str(), Path("link.dcm").c_str()), 0);
    // A FIFO stands for an output that exists but is not a regular file.
    ASSERT_EQ(::mkfifo(Path("fifo.dcm").c_str(), 0600), 0);
    const struct {
        std::string in, out, said;  // after "mwconv: " on stderr
    } cases[] = {
        {refused, Path("out.dcm"),
         refused + ": not a DICOM file this library reads: item length 1200 beyond the end of the data"},
        {readable, Path("link.dcm"),
         Path("link.dcm") + ": cannot write this file: A symbolic link: not followed and not replaced"},
        {readable, Path("fifo.dcm"), Path("fifo.dcm") + ": cannot write this file: Not a regular file: left as it is"},
    };
    for (const auto& c : cases) {
        const auto [output, status] =
            RunCommand("env tmp='" + dir_ + "' " + MW_BIN_DIR + "/mwconv '" + c.in + "' '" + c.out + "'");
        EXPECT_EQ(status, 1) << output;
        EXPECT_NE(output.find("mwconv: " + c.said), std::string::npos) << output;
    }
    // out.dcm must not exist, because its only case was refused while reading and nothing was
    // written.
    EXPECT_FALSE(Exists(Path("out.dcm")));
    EXPECT_EQ(Load(target), (std::vector<uint8_t>{'k', 'e', 'e', 'p'}));
}

}  // namespace
