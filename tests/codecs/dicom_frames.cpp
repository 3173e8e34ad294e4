/*
 * Reads and writes just enough explicit VR little endian DICOM for the codec tests. Small
 * little-endian helpers read and emit words, longs and element headers. EncapsulatedFrame and
 * NativePixelData walk these headers to pull pixel data out of a file. WrapJpegFrame builds a Part
 * 10 file around one JPEG stream. TempFolder, Run and Psnr are separate test utilities.
 */
#include "dicom_frames.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace codec_test {

namespace {

// Little-endian 16-bit value at `at`; the caller makes sure `at + 1` is inside the string, e.g.
// bytes 10 00 give 0x0010.
uint16_t Word(const std::string& s, size_t at) {
    return static_cast<uint16_t>(static_cast<uint8_t>(s[at]) | (static_cast<uint8_t>(s[at + 1]) << 8));
}

// Low word first, so bytes FF FF FF FF give 0xFFFFFFFF, the undefined length.
uint32_t Long(const std::string& s, size_t at) { return Word(s, at) | (static_cast<uint32_t>(Word(s, at + 2)) << 16); }

// These VRs have a 12-byte header: two reserved zero bytes and then a 32-bit length. All other VRs
// have an 8-byte header with a 16-bit length.
bool LongLengthVr(const std::string& vr) {
    for (const char* v : {"OB", "OW", "OF", "OD", "OL", "OV", "SQ", "UT", "UN", "UC", "UR", "SV", "UV"})
        if (vr == v) return true;
    return false;
}

void PutWord(std::string& out, uint16_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
}

void PutLong(std::string& out, uint32_t v) {
    PutWord(out, static_cast<uint16_t>(v & 0xFFFF));
    PutWord(out, static_cast<uint16_t>(v >> 16));
}

void PutElement(std::string& out, uint16_t group, uint16_t element, const char* vr, std::string value) {
    // Values are padded to even length, UI with NUL and others with a space. For example, the
    // 25-character SOP class UID becomes 26 bytes.
    if (value.size() % 2 != 0) value.push_back(std::strcmp(vr, "UI") == 0 ? '\0' : ' ');
    PutWord(out, group);
    PutWord(out, element);
    out.append(vr, 2);
    if (LongLengthVr(vr)) {
        PutWord(out, 0);
        PutLong(out, static_cast<uint32_t>(value.size()));
    } else {
        PutWord(out, static_cast<uint16_t>(value.size()));
    }
    out += value;
}

std::string Us(uint16_t v) {
    std::string s;
    PutWord(s, v);
    return s;
}

}  // namespace

std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string EncapsulatedFrame(const std::string& file) {
    // The tag (7FE0,0010), OB, reserved zero and undefined length. rfind takes the last match in
    // the file.
    static const std::string kPixelData("\xE0\x7F\x10\x00OB\x00\x00\xFF\xFF\xFF\xFF", 12);
    size_t at = file.rfind(kPixelData);
    if (at == std::string::npos) return {};
    at += kPixelData.size();
    std::string frame;
    bool first = true;  // the offset table
    while (at + 8 <= file.size()) {
        const uint16_t group = Word(file, at), element = Word(file, at + 2);
        const uint32_t length = Long(file, at + 4);
        at += 8;
        // The walk stops at the first header that is not an item, such as the sequence delimiter
        // (FFFE,E0DD). It also stops at a length that would run past the end; comparing against
        // `file.size() - at` cannot overflow.
        if (group != 0xFFFE || element != 0xE000 || length > file.size() - at) break;
        // The first item is the offset table and is skipped; all later fragments are joined.
        if (!first) frame.append(file, at, length);
        first = false;
        at += length;
    }
    return frame;
}

std::string NativePixelData(const std::string& file) {
    // A 128-byte preamble and "DICM" come first, so elements start at offset 132.
    if (file.size() < 132 || file.compare(128, 4, "DICM") != 0) return {};
    size_t at = 132;
    while (at + 8 <= file.size()) {
        const uint16_t group = Word(file, at), element = Word(file, at + 2);
        const std::string vr = file.substr(at + 4, 2);
        uint32_t length = 0;
        if (LongLengthVr(vr)) {
            // The 32-bit length must be inside the file before it is read.
            if (at + 12 > file.size()) return {};
            length = Long(file, at + 8);
            at += 12;
        } else {
            length = Word(file, at + 6);
            at += 8;
        }
        // An undefined length cannot be skipped without parsing its items, so the search gives up
        // instead.
        if (length == 0xFFFFFFFF || length > file.size() - at) return {};
        if (group == 0x7FE0 && element == 0x0010) return file.substr(at, length);
        at += length;
    }
    return {};
}

std::string WrapJpegFrame(const std::string& transferSyntax, const ImageDescription& image, const std::string& jpeg) {
    const std::string sopClass = "1.2.840.10008.5.1.4.1.1.7";
    const std::string instance = "1.2.840.999999.77.1";
    std::string meta;
    PutElement(meta, 0x0002, 0x0001, "OB", std::string("\x00\x01", 2));
    PutElement(meta, 0x0002, 0x0002, "UI", sopClass);
    PutElement(meta, 0x0002, 0x0003, "UI", instance);
    PutElement(meta, 0x0002, 0x0010, "UI", transferSyntax);
    PutElement(meta, 0x0002, 0x0012, "UI", "1.2.840.999999.1");
    std::string out(128, '\0');
    out += "DICM";
    // The group length needs the size of the finished meta elements, so it is built after them and
    // written first.
    std::string length;
    PutLong(length, static_cast<uint32_t>(meta.size()));
    PutElement(out, 0x0002, 0x0000, "UL", length);
    out += meta;
    PutElement(out, 0x0008, 0x0016, "UI", sopClass);
    PutElement(out, 0x0008, 0x0018, "UI", instance);
    PutElement(out, 0x0028, 0x0002, "US", Us(static_cast<uint16_t>(image.samples)));
    PutElement(out, 0x0028, 0x0004, "CS", image.photometric);
    // Planar configuration 0 is written only for multi-sample images.
    if (image.samples > 1) PutElement(out, 0x0028, 0x0006, "US", Us(0));
    PutElement(out, 0x0028, 0x0010, "US", Us(static_cast<uint16_t>(image.rows)));
    PutElement(out, 0x0028, 0x0011, "US", Us(static_cast<uint16_t>(image.columns)));
    PutElement(out, 0x0028, 0x0100, "US", Us(static_cast<uint16_t>(image.bitsAllocated)));
    PutElement(out, 0x0028, 0x0101, "US", Us(static_cast<uint16_t>(image.bitsStored)));
    // High bit is bitsStored - 1, e.g. 12 stored bits give 11.
    PutElement(out, 0x0028, 0x0102, "US", Us(static_cast<uint16_t>(image.bitsStored - 1)));
    PutElement(out, 0x0028, 0x0103, "US", Us(0));
    // Written by hand because PutElement always writes a defined length.
    PutWord(out, 0x7FE0);
    PutWord(out, 0x0010);
    out += "OB";
    PutWord(out, 0);
    PutLong(out, 0xFFFFFFFF);
    PutWord(out, 0xFFFE);  // empty offset table
    PutWord(out, 0xE000);
    PutLong(out, 0);
    std::string fragment = jpeg;
    // Fragments must have even length, so a NUL pad byte is added.
    if (fragment.size() % 2 != 0) fragment.push_back('\0');
    PutWord(out, 0xFFFE);
    PutWord(out, 0xE000);
    PutLong(out, static_cast<uint32_t>(fragment.size()));
    out += fragment;
    PutWord(out, 0xFFFE);  // sequence delimiter
    PutWord(out, 0xE0DD);
    PutLong(out, 0);
    return out;
}

TempFolder::TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "mwcodecXXXXXX").string();
    // mkdtemp fills in the trailing XXXXXX inside the string itself, which is why the string's own
    // buffer is passed.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = pattern;
}

TempFolder::~TempFolder() {
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ignored);
}

int Run(const std::string& command) {
    const int status = std::system((command + " >/dev/null 2>&1").c_str());
    // Output is discarded. A command that did not exit normally, e.g. one killed by a signal,
    // gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

double Psnr(const std::vector<uint16_t>& a, const std::vector<uint16_t>& b, double maxValue) {
    // Inputs of different sizes or empty inputs give 0, and identical inputs give 999, which
    // avoids dividing by zero.
    if (a.size() != b.size() || a.empty()) return 0;
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        const double d = static_cast<double>(a[i]) - static_cast<double>(b[i]);
        sum += d * d;
    }
    if (sum == 0) return 999;
    // 10·log10(max² / mean squared error); with maxValue 255 and a mean squared error of 1 this is
    // about 48.1 dB.
    return 10 * std::log10(maxValue * maxValue / (sum / static_cast<double>(a.size())));
}

}  // namespace codec_test
