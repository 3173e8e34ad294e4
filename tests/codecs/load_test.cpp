// libmedwire.so loads only with both codec libraries beside it; the zoom
// library is optional. Each case copies the libraries into a fresh folder and
// loads medwire there in a new process.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "dicom_frames.h"

using namespace codec_test;

namespace {

struct LoadCase {
    const char* name;
    bool codecs;
    bool zoom;
    int status;  // of load_probe with IsMMXUsed
};

class MedwireLoad : public ::testing::TestWithParam<LoadCase> {};

TEST_P(MedwireLoad, NeedsTheCodecLibraries) {
    const LoadCase& c = GetParam();
    TempFolder temp;
    namespace fs = std::filesystem;
    const fs::path built = fs::path(MEDWIRE_FILE).parent_path();
    auto copy = [&](const fs::path& file) { fs::copy_file(file, temp.path() / file.filename()); };
    // Every versioned name of medwire and taglex, as the loader looks them up.
    for (const auto& entry : fs::directory_iterator(built)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("libmedwire.so") || name.starts_with("libtaglex.so")) copy(entry.path());
    }
    if (c.codecs) {
        copy(JJPEG8_FILE);
        copy(JJPEG12_FILE);
    }
    if (c.zoom) copy(ZOOM_FILE);
    const std::string output = (temp.path() / "probe.txt").string();
    const std::string command = std::string(LOAD_PROBE) + " '" + (temp.path() / "libmedwire.so").string() +
                                "' _Z9IsMMXUsedv > '" + output + "' 2>&1";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.status) << ReadFile(output);
    if (!c.codecs) {
        EXPECT_NE(ReadFile(output).find("libjjpeg8a.so"), std::string::npos) << ReadFile(output);
    }
}

INSTANTIATE_TEST_SUITE_P(Folders, MedwireLoad,
                         ::testing::Values(LoadCase{"WithoutCodecs", false, true, 1},
                                           LoadCase{"CodecsWithoutZoom", true, false, 2},
                                           LoadCase{"CodecsAndZoom", true, true, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
