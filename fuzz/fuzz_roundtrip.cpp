// Reads a file image, writes what was read as a file in each native encoding,
// reads that file back and requires the same data set: every element kept,
// every value the same (an odd value may gain its pad byte), VRs kept between
// explicit encodings, pixel data the same bytes. A difference aborts with a
// description of it.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "data/element_codec.h"
#include "data/vr_code.h"
#include "medwire/dicomdata.h"
#include "medwire/helpers.h"

using medwire::VRCode;

namespace {

struct Target {
    const char* uid;
    bool explicitVR;
};

constexpr Target kTargets[] = {
    {"1.2.840.10008.1.2", false},
    {"1.2.840.10008.1.2.1", true},
    {"1.2.840.10008.1.2.2", true},
};

// The copies go to a folder of this process, removed when it ends.
const std::string& CopyPath() {
    static const std::string path = [] {
        char pattern[] = "/tmp/fuzz_roundtrip.XXXXXX";
        const char* made = mkdtemp(pattern);
        if (made == nullptr) std::abort();
        static std::string folder = made;
        std::atexit([] {
            ::unlink((folder + "/copy.dcm").c_str());
            ::rmdir(folder.c_str());
        });
        return folder + "/copy.dcm";
    }();
    return path;
}

std::string Tag(const VR* vr) {
    char text[16];
    std::snprintf(text, sizeof text, "(%04X,%04X)", vr->group, vr->element);
    return text;
}

[[noreturn]] void Differs(const std::string& where, const std::string& what) {
    std::fprintf(stderr, "fuzz_roundtrip: %s: %s\n", where.c_str(), what.c_str());
    std::abort();
}

// Elements a file does not carry in its data set: the command and meta groups,
// and group lengths, which a writer may recompute for its encoding.
bool Compared(const VR* vr) { return vr->group != 0x0000 && vr->group != 0x0002 && vr->element != 0x0000; }

std::vector<VR*> ComparedElements(DICOMObject* ds) {
    std::vector<VR*> out;
    for (VR* vr : ds->elements)
        if (Compared(vr)) out.push_back(vr);
    return out;
}

uint16_t UShortOf(DICOMObject* ds, uint16_t group, uint16_t element) {
    VR* vr = ds->GetVR(group, element);
    if (vr == nullptr || vr->data == nullptr || vr->length < 2) return 0;
    return static_cast<uint16_t>(vr->data[0] | (vr->data[1] << 8));
}

// The bytes of a value (a frame, a large element) from memory or from the file
// of the data set that keeps it there.
std::vector<uint8_t> ValueBytes(const DICOMObject* holder, const VR* f) {
    if (f->data != nullptr) return {f->data, f->data + f->length};
    std::vector<uint8_t> bytes(f->length);
    if (holder->fileName == nullptr || f->length == 0) return bytes;
    const int fd = ::open(holder->fileName, O_RDONLY | O_CLOEXEC);
    if (fd < 0) Differs(Tag(f), "backing file cannot be opened");
    const ssize_t n = ::pread(fd, bytes.data(), bytes.size(), f->fileOffset);
    ::close(fd);
    if (n != static_cast<ssize_t>(bytes.size())) Differs(Tag(f), "value not in its file");
    return bytes;
}

// All frames one after another, in little-endian order whatever order the
// data set holds them in: big endian OW keeps its words swapped, OB never.
std::vector<uint8_t> PixelBytes(DICOMObject* ds, VR* pd) {
    if (pd->items == nullptr || pd->items->Count() == 0) return {pd->data, pd->data + pd->length};
    DICOMObject* frames = pd->items->Get(0);
    std::vector<uint8_t> all;
    for (VR* f : frames->elements) {
        const std::vector<uint8_t> bytes = ValueBytes(frames, f);
        all.insert(all.end(), bytes.begin(), bytes.end());
    }
    const bool words = pd->type == VRCode("OW") || (pd->type != VRCode("OB") && UShortOf(ds, 0x0028, 0x0100) > 8);
    if (frames->endianType == kExplicitBigEndian && words)
        for (size_t i = 0; i + 1 < all.size(); i += 2) std::swap(all[i], all[i + 1]);
    return all;
}

bool IsPixelData(const VR* vr) { return vr->group == 0x7FE0 && vr->element == 0x0010; }

bool SameValue(const DICOMObject* da, const VR* a, const DICOMObject* db, const VR* b) {
    const bool aKept = medwire::KeptInFile(*a, *da);
    const bool bKept = medwire::KeptInFile(*b, *db);
    if (aKept || bKept) return ValueBytes(da, a) == ValueBytes(db, b);
    if (a->data == nullptr || b->data == nullptr) return (a->data == nullptr) == (b->data == nullptr) && a->length == b->length;
    if (b->length == a->length) return std::memcmp(a->data, b->data, a->length) == 0;
    // An odd value is written with one pad byte.
    return (a->length & 1u) != 0 && b->length == a->length + 1 && std::memcmp(a->data, b->data, a->length) == 0 &&
           (b->data[a->length] == 0 || b->data[a->length] == ' ');
}

bool ShortLengthVR(uint16_t type) { return !medwire::HasLongLength(type); }

// VRs that an explicit copy may legitimately give an element.
bool AcceptableVR(const VR* a, const VR* b, bool sourceExplicit) {
    // An element read without a VR (implicit data, or letters that name no VR)
    // is written with the dictionary's VR, as implicit data is.
    VR probe;
    probe.group = a->group;
    probe.element = a->element;
    const uint16_t dictionary = probe.GetType(false) != 0 ? probe.GetType(false) : VRCode("UN");
    if (a->type == 0) sourceExplicit = false;
    const uint16_t was = a->type != 0 ? a->type : dictionary;
    const uint16_t now = b->type;
    if (was == now) return true;
    // A value too long for a 2-byte length travels as UN.
    if (now == VRCode("UN") && ShortLengthVR(was) && a->length > 0xFFFE) return true;
    if (sourceExplicit) return false;
    // From implicit data the writer chooses among the forms the standard allows.
    const bool words = (was == VRCode("US") || was == VRCode("SS")) && (now == VRCode("US") || now == VRCode("SS"));
    const bool other = (was == VRCode("OB") || was == VRCode("OW")) && (now == VRCode("OB") || now == VRCode("OW"));
    return words || other;
}

void CompareDataSets(DICOMObject* a, DICOMObject* b, const Target& t, bool sourceExplicit, const std::string& where);

void CompareElements(DICOMObject* a, VR* x, DICOMObject* b, VR* y, const Target& t, bool sourceExplicit,
                     const std::string& where) {
    const std::string at = where + Tag(x);
    if (IsPixelData(x)) {
        if (PixelBytes(a, x) != PixelBytes(b, y)) Differs(at, "pixel data bytes differ");
        return;
    }
    const bool xItems = medwire::HasItems(*x);
    const bool yItems = medwire::HasItems(*y);
    if (xItems && yItems) {
        if (x->items->Count() != y->items->Count()) Differs(at, "item count differs");
        for (int i = 0; i < x->items->Count(); ++i)
            CompareDataSets(x->items->Get(i), y->items->Get(i), t, sourceExplicit, at + "[" + std::to_string(i) + "]");
        return;
    }
    // Bytes that read as items in implicit VR become a sequence: the encoding
    // cannot tell them apart.
    if (!xItems && yItems && !t.explicitVR) return;
    if (xItems != yItems) Differs(at, xItems ? "sequence became bytes" : "bytes became a sequence");
    if (!SameValue(a, x, b, y))
        Differs(at, "value differs (" + std::to_string(x->length) + " bytes, now " + std::to_string(y->length) + ")");
    if (t.explicitVR && !AcceptableVR(x, y, sourceExplicit)) {
        char vrs[32];
        std::snprintf(vrs, sizeof vrs, "VR %c%c became %c%c", x->type & 0xFF, x->type >> 8, y->type & 0xFF, y->type >> 8);
        Differs(at, vrs);
    }
}

void CompareDataSets(DICOMObject* a, DICOMObject* b, const Target& t, bool sourceExplicit, const std::string& where) {
    const std::vector<VR*> xs = ComparedElements(a);
    const std::vector<VR*> ys = ComparedElements(b);
    for (size_t i = 0; i < xs.size(); ++i) {
        if (i >= ys.size()) Differs(where + Tag(xs[i]), "element lost");
        if (xs[i]->group != ys[i]->group || xs[i]->element != ys[i]->element)
            Differs(where + Tag(xs[i]), "element lost or out of order (copy has " + Tag(ys[i]) + ")");
        CompareElements(a, xs[i], b, ys[i], t, sourceExplicit, where);
    }
    if (ys.size() > xs.size()) Differs(where + Tag(ys[xs.size()]), "element added");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    MemStream stream;
    if (size > 0) stream.Write(const_cast<uint8_t*>(data), static_cast<unsigned>(size));
    stream.Seek(0, kSeekBegin);
    TDicomData reader(nullptr);
    std::unique_ptr<DICOMObject> ds(reader.ReadData(&stream, nullptr));
    if (ds == nullptr) return 0;
    const bool sourceExplicit = reader.endianType != kImplicitLittleEndian;
    const std::string& copy = CopyPath();
    for (const Target& t : kTargets) {
        ::unlink(copy.c_str());
        TDicomData writer(nullptr);
        if (!writer.SaveData(copy.c_str(), ds.get(), t.uid, nullptr)) continue;  // not every data set can be written
        TDicomData again(nullptr);
        std::unique_ptr<DICOMObject> back(again.ReadData(copy.c_str(), nullptr));
        if (back == nullptr) Differs(t.uid, "our own file cannot be read back");
        CompareDataSets(ds.get(), back.get(), t, sourceExplicit, std::string(t.uid) + " ");
    }
    ::unlink(copy.c_str());
    return 0;
}
