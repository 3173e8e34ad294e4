// mwdump: prints DICOM files (meta information and data set, one element per
// line) or writes a file back in another transfer syntax.
//
//   mwdump FILE...
//   mwdump -o OUT [-t UID] FILE
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "medwire/medwire.h"
#include "shown_message.h"

namespace {

// This is the syntax Write uses when no -t is given.
constexpr char kExplicitLittle[] = "1.2.840.10008.1.2.1";

void Usage() {
    std::fprintf(stderr,
                 "usage: mwdump FILE...\n"
                 "       mwdump -o OUT [-t UID] FILE\n"
                 "Prints the meta information and the data set of each DICOM file, or writes\n"
                 "FILE to OUT in the transfer syntax UID (default %s).\n",
                 kExplicitLittle);
}

// The type holds two ASCII letters, the first in the low byte. For example, 0x4955 gives 'U' then
// 'I', so "UI". Any byte outside A to Z prints as '?'.
char VRLetter(uint16_t code, int i) {
    const char c = static_cast<char>(i == 0 ? code & 0xFF : code >> 8);
    return c >= 'A' && c <= 'Z' ? c : '?';
}

class Printer {
public:
    // The text buffer is filled by VR::ToText; Element passes it at most this size.
    explicit Printer(FILE* out) : out_(out), text_(65536 + 256) {}

    // metaOnly keeps only group 0002 and skipMeta drops it, which splits one data set into the two
    // headed parts. Sequence items pass false for both.
    void DataSet(DICOMObject* ds, int depth, bool metaOnly, bool skipMeta) {
        for (VR* vr : ds->elements) {
            if (metaOnly && vr->group != 0x0002) continue;
            if (skipMeta && vr->group == 0x0002) continue;
            Element(vr, depth);
        }
    }

private:
    void Indent(int depth) {
        for (int i = 0; i < depth; ++i) std::fputs("  ", out_);
    }

    void Element(VR* vr, int depth) {
        const uint16_t type = vr->GetType(true);
        Indent(depth);
        std::fprintf(out_, "(%04X,%04X) %c%c ", vr->group, vr->element, VRLetter(type, 0), VRLetter(type, 1));
        const char* name = vr->name != nullptr && vr->name[0] != '\0' ? vr->name : "Unknown Tag";
        const bool pixel = vr->group == 0x7FE0 && vr->element == 0x0010;
        // For pixel data with items, the first item's elements are the frames. A frame with no
        // data in memory is shown by its file offset instead.
        if (pixel && vr->items != nullptr && vr->items->Count() > 0) {
            DICOMObject* frames = vr->items->Get(0);
            const int count = frames->elements.Count();
            std::fprintf(out_, "(%d frame%s)  # %s\n", count, count == 1 ? "" : "s", name);
            int index = 1;
            for (VR* f : frames->elements) {
                Indent(depth + 1);
                if (f->data != nullptr)
                    std::fprintf(out_, "(FFFE,E000) frame %d: %u bytes in memory\n", index, f->length);
                else
                    std::fprintf(out_, "(FFFE,E000) frame %d: %u bytes at offset %d\n", index, f->length,
                                 f->fileOffset);
                ++index;
            }
            return;
        }
        // Item lines sit one level deeper than the sequence, and their elements sit two levels
        // deeper, through a recursive call to DataSet.
        if (vr->items != nullptr && vr->items->Count() > 0) {
            std::fprintf(out_, "(Sequence with %d items)  # %s\n", vr->items->Count(), name);
            int index = 1;
            for (DICOMObject* item : *vr->items) {
                Indent(depth + 1);
                std::fprintf(out_, "(FFFE,E000) na (Item #%d)\n", index++);
                DataSet(item, depth + 2, false, false);
            }
            return;
        }
        // ToText clears the whole buffer: give it what this value can need (hex
        // and numbers stop after 128 bytes of value).
        const size_t room = std::min<size_t>(text_.size(), std::max<size_t>(512, static_cast<size_t>(vr->length) + 64));
        vr->ToText(text_.data(), static_cast<int>(room), false);
        // One element per line: line breaks inside texts are shown escaped.
        std::string shown;
        for (const char* p = text_.data(); *p != '\0'; ++p) {
            if (*p == '\n') shown += "\\n";
            else if (*p == '\r') shown += "\\r";
            else shown += *p;
        }
        // No data with a nonzero length means the value was not loaded, so a placeholder is
        // printed instead of empty text.
        if (vr->data == nullptr && vr->length > 0)
            std::fprintf(out_, "(not loaded)  # %u, %s\n", vr->length, name);
        else
            std::fprintf(out_, "[%s]  # %u, %s\n", shown.c_str(), vr->length, name);
    }

    FILE* out_;
    std::vector<char> text_;
};

std::string TransferSyntaxOf(DICOMObject* ds) {
    VR* vr = ds->GetVR(0x0002, 0x0010);
    if (vr == nullptr || vr->data == nullptr) return {};
    // strnlen keeps the copy inside the value's length even if there is no NUL. Trailing NUL and
    // space padding are then dropped, so "1.2.840.10008.1.2.1\0" ends at its final "1".
    std::string uid(reinterpret_cast<const char*>(vr->data), strnlen(reinterpret_cast<const char*>(vr->data), vr->length));
    while (!uid.empty() && (uid.back() == ' ' || uid.back() == '\0')) uid.pop_back();
    return uid;
}

// The checks run in order: a missing path, then a folder, then the library's kept reason, then a
// general message. The first that applies is the one printed.
void Refuse(const char* file) {
    struct stat st {};
    if (::stat(file, &st) != 0) std::fprintf(stderr, "mwdump: %s: no such file\n", file);
    else if (S_ISDIR(st.st_mode)) std::fprintf(stderr, "mwdump: %s: is a folder\n", file);
    else if (!LastShownMessage().empty()) std::fprintf(stderr, "mwdump: %s: %s\n", file, LastShownMessage().c_str());
    else std::fprintf(stderr, "mwdump: %s: not DICOM, or truncated or malformed data\n", file);
}

// Reads a file; null (the reason shown) when it is refused.
std::unique_ptr<DICOMObject> ReadFile(TDicomData& codec, const char* file) {
    // Clearing first ties any kept message to this file alone, not to an earlier file in the list.
    LastShownMessage().clear();
    codec.SetPrompt(true);
    std::unique_ptr<DICOMObject> ds(codec.ReadData(file, nullptr));
    if (ds == nullptr) {
        // Stdout is fully buffered while dumping, so it is flushed first to keep the refusal after
        // the output of earlier files.
        std::fflush(stdout);
        Refuse(file);
    }
    return ds;
}

int Dump(const std::vector<const char*>& files) {
    // The buffer is static because setvbuf needs it to stay valid for as long as stdout uses it,
    // which is beyond this call.
    static char buffer[1 << 16];
    std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
    int status = 0;
    Printer printer(stdout);
    for (const char* file : files) {
        // A new codec for each file keeps transfer-syntax state from carrying over to the next
        // file.
        TDicomData codec(nullptr);
        std::unique_ptr<DICOMObject> ds = ReadFile(codec, file);
        // A refused file makes the exit status 1, but the remaining files are still dumped.
        if (ds == nullptr) {
            status = 1;
            continue;
        }
        std::printf("# File: %s\n", file);
        std::printf("# Transfer syntax: %s%s\n", codec.GetTransferUID(), codec.Encrypted() ? " (masked)" : "");
        // The meta heading is printed only when the file has a transfer syntax or a version
        // element in group 0002.
        if (ds->GetVR(0x0002, 0x0010) != nullptr || ds->GetVR(0x0002, 0x0001) != nullptr) {
            std::printf("# Meta information\n");
            printer.DataSet(ds.get(), 0, true, false);
        }
        std::printf("# Data set\n");
        printer.DataSet(ds.get(), 0, false, true);
        std::printf("\n");
    }
    std::fflush(stdout);
    return status;
}

int Write(const char* input, const char* output, const char* uid) {
    TDicomData codec(nullptr);
    std::unique_ptr<DICOMObject> ds = ReadFile(codec, input);
    if (ds == nullptr) return 1;
    // Frames are copied as stored: a change between compressed and native
    // pixel data, or between two compressions, needs a pixel codec.
    const std::string source = TransferSyntaxOf(ds.get());
    const bool hasPixels = ds->GetVR(0x7FE0, 0x0010) != nullptr;
    const bool deflated = std::strcmp(uid, "1.2.840.10008.1.2.1.99") == 0;
    const bool targetNative = HowCompress(uid) == 0 || deflated;
    const bool sourceNative = source.empty() || HowCompress(source.c_str()) == 0 || source == "1.2.840.10008.1.2.1.99";
    // Frames can only be copied, so this refuses any change between native and compressed and any
    // change between two compressions. For example, JPEG to explicit refuses; deflated to explicit
    // and JPEG to the same JPEG pass. A file without a transfer syntax counts as native.
    if (hasPixels && (sourceNative != targetNative || (!sourceNative && source != uid))) {
        std::fprintf(stderr, "mwdump: %s: cannot convert pixel data from %s to %s\n", input,
                     source.empty() ? "(no transfer syntax)" : source.c_str(), uid);
        return 1;
    }
    // The kept message is cleared so a message shown while reading is not reported as the reason
    // for a failed write. The link test expects "cannot write this file: A symbolic link: ...".
    LastShownMessage().clear();
    if (!codec.SaveData(output, ds.get(), uid, nullptr)) {
        if (LastShownMessage().empty()) std::fprintf(stderr, "mwdump: %s: cannot write this file\n", output);
        else std::fprintf(stderr, "mwdump: %s: cannot write this file: %s\n", output, LastShownMessage().c_str());
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // The hook is installed before any read so that refusals can carry the library's reason.
    SetShowMsgProc(KeepShownMessage);
    const char* output = nullptr;
    const char* uid = kExplicitLittle;
    std::vector<const char*> files;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-o") == 0 && i + 1 < argc) {
            output = argv[++i];
        } else if (std::strcmp(argv[i], "-t") == 0 && i + 1 < argc) {
            uid = argv[++i];
        } else if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
            Usage();
            return 0;
        } else if (argv[i][0] == '-' && argv[i][1] != '\0') {
            Usage();
            return 2;
        } else {
            files.push_back(argv[i]);
        }
    }
    // Dumping takes any number of files; -o takes exactly one input.
    if (files.empty() || (output != nullptr && files.size() != 1)) {
        Usage();
        return 2;
    }
    if (output != nullptr) return Write(files[0], output, uid);
    return Dump(files);
}
