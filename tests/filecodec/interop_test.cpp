// Files we write, judged by peers: DCMTK's dcmdump reads them cleanly and
// dicom3tools' dciodvfy finds no error the original did not have.
#include <memory>
#include <set>

#include "codec_fixture.h"

namespace {

// pydicom's bundled sample files, used as inputs; the tests skip when they are absent.
const char* const kTestFiles = "/usr/lib/python3/dist-packages/pydicom/data/test_files/";

// Collects the report lines that begin with 'Error' into a set, so order and repeats do not
// matter; a last line with no newline is still taken, because end falls back to the report's size.
std::set<std::string> ErrorLines(const std::string& report) {
    std::set<std::string> errors;
    size_t start = 0;
    while (start < report.size()) {
        size_t end = report.find('\n', start);
        if (end == std::string::npos) end = report.size();
        const std::string line = report.substr(start, end - start);
        if (line.rfind("Error", 0) == 0) errors.insert(line);
        start = end + 1;
    }
    return errors;
}

using Interop = ScratchDir;

TEST_F(Interop, NativeSyntaxesReadByDcmdumpAndVerifiedByDciodvfy) {
    // command -v with two names fails if either one is missing, so both tools are required.
    if (RunCommand("command -v dcmdump dciodvfy").second != 0 || !Exists(std::string(kTestFiles) + "CT_small.dcm"))
        GTEST_SKIP() << "dcmtk, dicom3tools or pydicom test files missing";
    for (const char* name : {"CT_small.dcm", "MR_small.dcm", "rtplan.dcm"}) {
        const std::string original = std::string(kTestFiles) + name;
        TDicomData reader(nullptr);
        std::unique_ptr<DICOMObject> ds(reader.ReadData(original.c_str(), nullptr));
        ASSERT_NE(ds, nullptr) << name;
        // The errors dciodvfy already reports for the original; copies may repeat them but must
        // add none.
        const std::set<std::string> before = ErrorLines(RunCommand("dciodvfy '" + original + "'").first);
        for (const char* uid : {"1.2.840.10008.1.2", "1.2.840.10008.1.2.1", "1.2.840.10008.1.2.2"}) {
            SCOPED_TRACE(std::string(name) + " in " + uid);
            const std::string copy = Path(std::string(uid) + "_" + name);
            // Each copy is written by a fresh codec from the one data set read above.
            ASSERT_TRUE(TDicomData(nullptr).SaveData(copy.c_str(), ds.get(), uid, nullptr));
            const auto dump = RunCommand("dcmdump -q '" + copy + "'");
            EXPECT_EQ(dump.second, 0) << dump.first;
            // +P 0002,0010 prints only the transfer syntax element, which must name the syntax
            // that was written.
            const auto tags = RunCommand("dcmdump -q -Un +P 0002,0010 '" + copy + "'");
            EXPECT_NE(tags.first.find(uid), std::string::npos) << tags.first;
            for (const std::string& error : ErrorLines(RunCommand("dciodvfy '" + copy + "'").first))
                EXPECT_TRUE(before.count(error)) << "new error: " << error;
        }
    }
}

TEST_F(Interop, MaskedFileShowsValidMetaInformationToDcmdump) {
    if (RunCommand("command -v dcmdump").second != 0) GTEST_SKIP() << "dcmtk missing";
    DICOMObject ds(nullptr);
    ds.SetVR(0x0008, 0x0016, 26, "1.2.840.10008.5.1.4.1.1.7\0");
    ds.SetVR(0x0008, 0x0018, 8, "1.2.3.4\0");
    ds.SetVR(0x0010, 0x0010, 8, "SECRET^P");
    TDicomData writer(nullptr);
    // With encryption on, the meta information must still parse whole for dcmdump, while the
    // patient name must not appear anywhere in its output.
    writer.EncryptImage(true);
    ASSERT_TRUE(writer.SaveData(Path("masked.dcm").c_str(), &ds, "1.2.840.10008.1.2.1", nullptr));
    // +E prints what parsed: the whole meta information, then nothing readable.
    const auto meta = RunCommand("dcmdump -q -Un +E '" + Path("masked.dcm") + "'");
    EXPECT_NE(meta.first.find("(0002,0003) UI [1.2.3.4]"), std::string::npos) << meta.first;
    EXPECT_NE(meta.first.find("(0002,0000) UL 156"), std::string::npos) << meta.first;
    EXPECT_EQ(meta.first.find("SECRET"), std::string::npos);
}

}  // namespace
