// mwconv: writes a DICOM file in another transfer syntax, decompressing,
// compressing or transcoding its pixel data as needed.
//
//   mwconv [-t UID] [-q QUALITY] [-lossless] IN OUT
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "medwire/image.h"
#include "medwire/medwire.h"

#include "shown_message.h"
#include "value_text.h"

namespace {

// These are the transfer syntaxes mwconv reads and writes, named as Usage describes them.
constexpr char kImplicitLittle[] = "1.2.840.10008.1.2";
constexpr char kExplicitLittle[] = "1.2.840.10008.1.2.1";
constexpr char kBigEndianUID[] = "1.2.840.10008.1.2.2";
constexpr char kDeflatedUID[] = "1.2.840.10008.1.2.1.99";
constexpr char kRle[] = "1.2.840.10008.1.2.5";
constexpr char kBaseline[] = "1.2.840.10008.1.2.4.50";
constexpr char kExtended[] = "1.2.840.10008.1.2.4.51";
constexpr char kLossless[] = "1.2.840.10008.1.2.4.70";

// Usage is printed for -h and --help (exit 0) and for any bad argument list (exit 2).
void Usage() {
    std::fprintf(stderr,
                 "usage: mwconv [-t UID] [-q QUALITY] [-lossless] IN OUT\n"
                 "Writes IN to OUT in the transfer syntax UID, decompressing or compressing the\n"
                 "pixel data as needed. UID is one of\n"
                 "  %s (implicit VR little endian), %s (explicit VR little endian),\n"
                 "  %s (explicit VR big endian), %s (deflated),\n"
                 "  %s (RLE lossless), %s (JPEG baseline, 8 bits),\n"
                 "  %s (JPEG extended, 12 bits), %s (JPEG lossless SV1).\n"
                 "Without -t: -lossless gives JPEG lossless, -q JPEG baseline or extended by the\n"
                 "bits allocated, otherwise explicit VR little endian. QUALITY: 1 to 100 (lossy JPEG).\n"
                 "OUT is replaced only by a complete file.\n",
                 kImplicitLittle, kExplicitLittle, kBigEndianUID, kDeflatedUID, kRle, kBaseline, kExtended, kLossless);
}

// Each format takes up to two %s. `b` defaults to empty, so a format whose second %s ends the text
// prints nothing there. Refuse returns 1 so callers can return it as the exit status. For example,
// Refuse("%s: already lossless JPEG (%s)", in, source) prints "mwconv: IN: already lossless JPEG
// (UID)".
int Refuse(const char* format, const std::string& a, const std::string& b = {}) {
    std::fprintf(stderr, "mwconv: ");
    std::fprintf(stderr, format, a.c_str(), b.c_str());
    std::fprintf(stderr, "\n");
    return 1;
}

// Deflated output is not counted as native here; main handles it on its own path.
bool IsNative(const std::string& uid) { return uid == kImplicitLittle || uid == kExplicitLittle || uid == kBigEndianUID; }
bool IsJpegTarget(const std::string& uid) { return uid == kBaseline || uid == kExtended || uid == kLossless; }

// A refusal with the reason the library showed, when it showed one.
int RefuseWithReason(const char* what, const std::string& name) {
    // The message is whatever KeepShownMessage kept from the library, which main installs. An
    // empty message leaves out the ": reason" part. For example, a refused read gives "IN: not a
    // DICOM file this library reads: item length 1200 ...".
    if (LastShownMessage().empty()) return Refuse("%s: %s", name, what);
    return Refuse("%s: %s", name, std::string(what) + ": " + LastShownMessage());
}

int Save(DICOMObject* ds, const char* out, const char* uid) {
    TDicomData writer;
    // Prompting is on so the writer shows its reason through the message hook. The kept message is
    // cleared first so a message left from reading is not reported as the reason for a failed
    // write.
    writer.SetPrompt(true);
    LastShownMessage().clear();
    if (!writer.SaveData(out, ds, uid, nullptr)) return RefuseWithReason("cannot write this file", out);
    return 0;
}

// Decompresses (or byte-swaps) into a native syntax through the frame decoder.
int Decode(const char* in, const char* out, const std::string& uid) {
    // SaveImageAsRAW takes the input path rather than the data set read in main, so it reads IN
    // again by itself.
    if (!SaveImageAsRAW(in, out, uid.c_str()))
        return Refuse("%s: the pixel data could not be decoded into %s", in, uid);
    return 0;
}

// Deflated output of compressed input: native first, then deflated.
int DecodeDeflated(const char* in, const char* out) {
    // mkstemp replaces the XXXXXX with a unique suffix and creates the file beside OUT. The
    // descriptor is closed at once because Decode writes by path.
    std::string temp = std::string(out) + ".mwconvXXXXXX";
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) return Refuse("%s: cannot create a temporary file beside it", out);
    ::close(fd);
    // The input is first decoded to explicit VR little endian in the temporary file. That file is
    // then read back and saved deflated to OUT.
    int status = Decode(in, temp.c_str(), kExplicitLittle);
    if (status == 0) {
        TDicomData reader;
        reader.SetPrompt(false);
        std::unique_ptr<DICOMObject> ds(reader.ReadData(temp.c_str(), nullptr));
        status = ds == nullptr ? Refuse("%s: cannot read back the decoded file", temp) : Save(ds.get(), out, kDeflatedUID);
    }
    ::unlink(temp.c_str());
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    std::string uid;
    int quality = 0;
    bool lossless = false;
    const char* files[2] = {nullptr, nullptr};
    int fileCount = 0;
    // Options may come in any order. Other arguments become IN and then OUT, and a lone "-" counts
    // as a file name. A third file name is a usage error.
    for (int i = 1; i < argc; ++i) {
        // A -t or -q given as the last argument has no value, so it falls through to the option
        // test and gives usage.
        if (std::strcmp(argv[i], "-t") == 0 && i + 1 < argc) {
            uid = argv[++i];
        } else if (std::strcmp(argv[i], "-q") == 0 && i + 1 < argc) {
            char* end = nullptr;
            // strtol with the end pointer check refuses "" and "85x", and the range check refuses
            // 0 and 101. A quality of 0 therefore always means -q was not given.
            const long q = std::strtol(argv[++i], &end, 10);
            if (end == argv[i] || *end != '\0' || q < 1 || q > 100) {
                std::fprintf(stderr, "mwconv: quality must be 1 to 100\n");
                return 2;
            }
            quality = static_cast<int>(q);
        } else if (std::strcmp(argv[i], "-lossless") == 0) {
            lossless = true;
        } else if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
            Usage();
            return 0;
        } else if (argv[i][0] == '-' && argv[i][1] != '\0') {
            Usage();
            return 2;
        } else if (fileCount < 2) {
            files[fileCount++] = argv[i];
        } else {
            Usage();
            return 2;
        }
    }
    if (fileCount != 2) {
        Usage();
        return 2;
    }
    const char* in = files[0];
    const char* out = files[1];

    // The hook is installed before the first read so that a read refusal can report the library's
    // reason.
    SetShowMsgProc(KeepShownMessage);
    TDicomData reader;
    reader.SetPrompt(true);
    std::unique_ptr<DICOMObject> ds(reader.ReadData(in, nullptr));
    if (ds == nullptr) return RefuseWithReason("not a DICOM file this library reads", in);
    const std::string source = reader.GetTransferUID();
    const bool hasPixels = ds->GetVR(0x7FE0, 0x0010) != nullptr;
    uint16_t bitsAllocated = 0, highBit = 0, samples = 1;
    // Each US value is taken little endian from its first two bytes; for example, bytes 10 00 give
    // 16. Samples stay 1 when the element is missing or short.
    if (VR* vr = ds->GetVR(0x0028, 0x0100); vr != nullptr && vr->data != nullptr && vr->length >= 2)
        bitsAllocated = static_cast<uint16_t>(vr->data[0] | (vr->data[1] << 8));
    if (VR* vr = ds->GetVR(0x0028, 0x0102); vr != nullptr && vr->data != nullptr && vr->length >= 2)
        highBit = static_cast<uint16_t>(vr->data[0] | (vr->data[1] << 8));
    if (VR* vr = ds->GetVR(0x0028, 0x0002); vr != nullptr && vr->data != nullptr && vr->length >= 2)
        samples = static_cast<uint16_t>(vr->data[0] | (vr->data[1] << 8));

    // Without -t, -lossless picks JPEG lossless. -q picks extended for more than 8 bits allocated
    // (for example 16) and baseline otherwise. With neither, the result is explicit little endian.
    if (uid.empty()) uid = lossless ? kLossless : quality != 0 ? (bitsAllocated > 8 ? kExtended : kBaseline) : kExplicitLittle;
    // Option combinations are checked before the pixel data is looked at. For example, "-lossless
    // -t 1.2.840.10008.1.2.5" is refused by the check on the -lossless line.
    if (!IsNative(uid) && uid != kDeflatedUID && uid != kRle && !IsJpegTarget(uid))
        return Refuse("transfer syntax %s is not one mwconv writes", uid);
    if (lossless && uid != kLossless) return Refuse("-lossless asks for %s, not %s", kLossless, uid);
    if (quality != 0 && uid != kBaseline && uid != kExtended)
        return Refuse("-q applies to lossy JPEG (%s, %s) only", kBaseline, kExtended);

    const int sourceKind = HowCompress(source.c_str());
    // Big endian and deflated sources are not counted as native, so a native target reaches them
    // through Decode rather than a plain save.
    const bool sourceNative = sourceKind == kNativePixels && source != kBigEndianUID && source != kDeflatedUID;
    // Without pixel data only the encoding of the data set can change, so only native or deflated
    // targets are possible.
    if (!hasPixels) {
        if (IsNative(uid) || uid == kDeflatedUID) return Save(ds.get(), out, uid.c_str());
        return Refuse("%s: no pixel data to compress as %s", in, uid);
    }
    // When the target syntax equals the source, the frames are written back unchanged.
    if (uid == source) {
        // The pixel data stay as they are; a quality would ask for lossy coding again.
        if (quality != 0) return Refuse("%s: lossy input (%s) is not compressed lossy again", in, source);
        return Save(ds.get(), out, uid.c_str());
    }
    if (sourceKind == kUnknownPixels)
        return Refuse("%s: cannot decode pixel data in transfer syntax %s", in, source);
    // Only 8-bit and 16-bit samples are decoded or compressed; every path below this line needs
    // that.
    const bool decodable = bitsAllocated == 8 || bitsAllocated == 16;
    if (IsNative(uid)) {
        // A native little endian source written to implicit or explicit little endian needs no
        // decoding. A big endian target always goes through Decode.
        if (sourceNative && uid != kBigEndianUID) return Save(ds.get(), out, uid.c_str());
        if (!decodable)
            return Refuse("%s: %s bits allocated: only 8 and 16-bit samples are decoded", in, std::to_string(bitsAllocated));
        return Decode(in, out, uid);
    }
    if (uid == kDeflatedUID) {
        if (sourceNative) return Save(ds.get(), out, uid.c_str());
        if (!decodable)
            return Refuse("%s: %s bits allocated: only 8 and 16-bit samples are decoded", in, std::to_string(bitsAllocated));
        return DecodeDeflated(in, out);
    }
    // The remaining targets are RLE and the three JPEG syntaxes.
    if (!decodable)
        return Refuse("%s: %s bits allocated cannot be compressed", in, std::to_string(bitsAllocated));
    if (uid == kRle) {
        if (!SaveImageAsRLE(ds.get(), out)) return Refuse("%s: could not write %s as RLE", in, out);
        return 0;
    }
    const std::string photometric = TextOf(ds.get(), 0x0028, 0x0004);
    if (uid != kLossless) {
        if (sourceKind == kLossyJPEGPixels) return Refuse("%s: lossy input (%s) is not compressed lossy again", in, source);
        // rfind at position 0 is a prefix test, so any photometric value starting with PALETTE is
        // refused for lossy output.
        if (photometric.rfind("PALETTE", 0) == 0) return Refuse("%s: palette images are compressed lossless only%s", in);
        if (uid == kBaseline && bitsAllocated != 8)
            return Refuse("%s: %s needs 8 bits allocated; use 1.2.840.10008.1.2.4.51 or -lossless", in, kBaseline);
        // For example, highBit 11 means bits 0 to 11, that is 12 stored bits, and is accepted;
        // highBit 15 is refused.
        if (uid == kExtended && (bitsAllocated != 16 || highBit > 11))
            return Refuse("%s: %s needs 16 bits allocated with at most 12 bits stored", in, kExtended);
        if (samples != 1 && samples != 3) return Refuse("%s: lossy JPEG takes 1 or 3 samples per pixel%s", in);
        // The quality is set only when -q was given; otherwise it is left as the library has it.
        if (quality != 0 && !SetJpegQuality(quality)) return Refuse("cannot set the JPEG quality%s%s", "");
    } else if (sourceKind == kLosslessJPEGPixels) {
        return Refuse("%s: already lossless JPEG (%s)", in, source);
    }
    // The lossless flag is passed only for the JPEG lossless target; baseline and extended get 0.
    if (!SaveImageAsJPG(ds.get(), out, uid == kLossless ? kSaveJpgLossless : 0))
        return Refuse("%s: could not write %s as JPEG", in, out);
    return 0;
}
