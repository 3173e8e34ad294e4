// Test helpers: just enough DICOM to take JPEG frames out of real files, to
// read the native pixel data DCMTK writes, and to wrap our streams in a
// minimal Part 10 file for DCMTK to decode.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace codec_test {

std::string ReadFile(const std::filesystem::path& path);
void WriteFile(const std::filesystem::path& path, const std::string& bytes);

// The fragments of the encapsulated pixel data of a single-frame file, joined
// (explicit VR little endian files only). Empty when there is none.
std::string EncapsulatedFrame(const std::string& file);

// The value of (7FE0,0010) of a native explicit VR little endian Part 10 file
// with defined lengths (what dcmdjpeg writes). Empty when there is none.
std::string NativePixelData(const std::string& file);

struct ImageDescription {
    int rows = 0, columns = 0, samples = 1;
    int bitsAllocated = 8, bitsStored = 8;
    std::string photometric = "MONOCHROME2";
};

// A Secondary Capture Part 10 file holding one JPEG frame.
std::string WrapJpegFrame(const std::string& transferSyntax, const ImageDescription& image, const std::string& jpeg);

// A fresh folder below the system's temporary folder, removed with the object.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Runs a shell command; its exit status.
int Run(const std::string& command);

// Peak signal-to-noise ratio in dB of b against a, for samples up to maxValue.
double Psnr(const std::vector<uint16_t>& a, const std::vector<uint16_t>& b, double maxValue);

}  // namespace codec_test
