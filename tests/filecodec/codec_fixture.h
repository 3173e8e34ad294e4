// Small builders for encoded data sets and Part 10 files, and a scratch folder.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "commands.h"
#include "medwire/dicomdata.h"

// Bytes of an encoding, built element by element.
struct Enc {
    // Bytes in the order they were appended. Each builder method appends to this vector and
    // returns *this, so calls chain.
    std::vector<uint8_t> b;
    // Read at every u16 and u32 call, so set it before appending numbers. Strings appended with
    // raw() are never reordered.
    bool big = false;

    Enc& u8(uint8_t v) {
        b.push_back(v);
        return *this;
    }
    Enc& u16(uint16_t v) {
        // For 0x0102, little endian gives 02 01 and big endian gives 01 02.
        if (big) return u8(static_cast<uint8_t>(v >> 8)).u8(static_cast<uint8_t>(v));
        return u8(static_cast<uint8_t>(v)).u8(static_cast<uint8_t>(v >> 8));
    }
    Enc& u32(uint32_t v) {
        // Built from two u16 halves, so big applies at both levels. 0x01020304 gives 01 02 03 04
        // when big and 04 03 02 01 when little.
        if (big) return u16(static_cast<uint16_t>(v >> 16)).u16(static_cast<uint16_t>(v));
        return u16(static_cast<uint16_t>(v)).u16(static_cast<uint16_t>(v >> 16));
    }
    Enc& raw(const std::string& s) {
        b.insert(b.end(), s.begin(), s.end());
        return *this;
    }
    Enc& raw(const std::vector<uint8_t>& v) {
        b.insert(b.end(), v.begin(), v.end());
        return *this;
    }
    Enc& tag(uint16_t g, uint16_t e) { return u16(g).u16(e); }
    // VRs that ex() writes with two reserved bytes and a 4-byte length. Any other VR gets a 2-byte
    // length.
    static bool LongVR(const char* vr) {
        for (const char* l : {"OB", "OW", "OF", "SQ", "UN", "UT"})
            if (std::strcmp(vr, l) == 0) return true;
        return false;
    }
    // Explicit VR element with its value as given (no padding added).
    Enc& ex(uint16_t g, uint16_t e, const char* vr, const std::string& value) {
        // Only the first two characters of vr are copied, so vr must have at least two.
        tag(g, e).raw(std::string(vr, 2));
        // The short form casts the size to 16 bits, so only values under 65536 bytes get a
        // matching length.
        if (LongVR(vr)) u16(0).u32(static_cast<uint32_t>(value.size()));
        else u16(static_cast<uint16_t>(value.size()));
        return raw(value);
    }
    // Explicit VR header with an explicit 4-byte length (sequences, pixel data).
    Enc& exLong(uint16_t g, uint16_t e, const char* vr, uint32_t length) {
        // Writes no value. The caller appends the value bytes or the items, and length may be
        // 0xFFFFFFFF for an undefined length.
        return tag(g, e).raw(std::string(vr, 2)).u16(0).u32(length);
    }
    Enc& im(uint16_t g, uint16_t e, const std::string& value) {
        // Implicit VR: tag and a 32-bit length, with no VR characters.
        return tag(g, e).u32(static_cast<uint32_t>(value.size())).raw(value);
    }
    // The default 0xFFFFFFFF marks an undefined length that itemEnd() must close. With an explicit
    // length, no delimiter follows.
    Enc& item(uint32_t length = 0xFFFFFFFF) { return tag(0xFFFE, 0xE000).u32(length); }
    Enc& itemEnd() { return tag(0xFFFE, 0xE00D).u32(0); }
    Enc& seqEnd() { return tag(0xFFFE, 0xE0DD).u32(0); }
};

// Always little endian, whatever Enc::big says: US(0x0102) is "\x02\x01". Big-endian builders
// spell their value bytes out instead.
inline std::string US(uint16_t v) { return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }

// Preamble, "DICM" and meta information naming `uid`, then `body`.
inline std::vector<uint8_t> Part10(const std::string& uid, const std::vector<uint8_t>& body,
                                   const std::string& implementation = "1.2.3.4") {
    // The meta information is explicit VR little endian, because a default Enc has big false.
    Enc meta;
    std::string ts = uid;
    // UI values are padded with NUL to an even length: the 17-character "1.2.840.10008.1.2"
    // becomes 18 bytes.
    if (ts.size() % 2) ts.push_back('\0');
    std::string impl = implementation;
    if (impl.size() % 2) impl.push_back('\0');
    // Meta information version (OB 00 01), then the transfer syntax UID, then the implementation
    // UID.
    meta.ex(0x0002, 0x0001, "OB", std::string("\0\1", 2)).ex(0x0002, 0x0010, "UI", ts).ex(0x0002, 0x0012, "UI", impl);
    Enc file;
    // The 128-byte preamble is all zeros.
    file.b.assign(128, 0);
    // Group length element, with four zero bytes held until the meta length is known.
    file.raw("DICM").ex(0x0002, 0x0000, "UL", std::string(4, '\0'));
    const uint32_t n = static_cast<uint32_t>(meta.b.size());
    // Offset 140 is 128 preamble bytes, 4 bytes of "DICM" and the 8-byte element header, so it is
    // the UL value. memcpy stores n in host byte order.
    std::memcpy(&file.b[140], &n, 4);
    // The body follows in whatever encoding the caller built, which should match uid.
    file.raw(meta.b).raw(body);
    return file.b;
}

// A file's bytes and modification time (of a link itself, not its target):
// equal states mean the file was left alone.
struct FileState {
    std::vector<uint8_t> bytes;
    timespec modified{};
    bool operator==(const FileState& o) const {
        return bytes == o.bytes && modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec;
    }
};

inline FileState StateOf(const std::string& path) {
    FileState state;
    std::ifstream in(path, std::ios::binary);
    // If the file cannot be opened, bytes stays empty.
    state.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    struct stat st {};
    // lstat reads a symlink's own time. On failure, modified stays zero.
    if (::lstat(path.c_str(), &st) == 0) state.modified = st.st_mtim;
    return state;
}

class ScratchDir : public ::testing::Test {
protected:
    // mkdtemp fills in the XXXXXX in place. The ASSERT stops the test before dir_ is used if that
    // fails.
    void SetUp() override {
        char pattern[] = "/tmp/mwcodecXXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    // Removes the whole folder and everything written into it through the shell, with the path in
    // single quotes.
    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

    std::string Path(const std::string& name) const { return dir_ + "/" + name; }
    // Replaces any file of that name and returns its full path.
    std::string Write(const std::string& name, const std::vector<uint8_t>& bytes) const {
        const std::string path = Path(name);
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                    static_cast<std::streamsize>(bytes.size()));
        return path;
    }
    // Gives an empty vector when the file cannot be opened.
    static std::vector<uint8_t> Load(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    // stat follows links, so a dangling link counts as missing.
    static bool Exists(const std::string& path) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0;
    }

    std::string dir_;
};

// Empty when the element is absent or its value is not in memory. Otherwise the stored bytes are
// returned, padding included, for vr->length bytes.
inline std::string Text(DICOMObject* ds, uint16_t g, uint16_t e) {
    VR* vr = ds->GetVR(g, e);
    if (vr == nullptr || vr->data == nullptr) return {};
    return std::string(reinterpret_cast<const char*>(vr->data), vr->length);
}

// The pixel data element's first item holds one element per frame. Null when there is no pixel
// data or it has no items.
inline DICOMObject* FramesOf(DICOMObject* ds) {
    VR* pd = ds->GetVR(0x7FE0, 0x0010);
    return pd != nullptr && pd->items != nullptr ? pd->items->Get(0) : nullptr;
}

// Runs a command (bounded in time); its standard output and error, and its exit status.
inline std::pair<std::string, int> RunCommand(const std::string& command) {
    std::string output;
    // The output carries standard output and error together. The status is returned as testenv
    // gives it.
    const int status = testenv::RunCommand(command, &output);
    return {output, status};
}
