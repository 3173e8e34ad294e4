// Element encoding: implicit and explicit VR, sequences and items, byte
// swapping for big endian, masking, and pixel data in its frame form.
#include "data/element_codec.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "data/byte_order.h"
#include "data/data_dependent_vr.h"
#include "data/read_report.h"
#include "data/transfer_syntax.h"
#include "data/vr_code.h"
#include "medwire/front.h"
#include "medwire/helpers.h"
#include "taglex/taglex.h"

namespace medwire {

namespace {

constexpr uint16_t kItemGroup = 0xFFFE;
constexpr uint16_t kItem = 0xE000;
constexpr uint16_t kItemDelimiter = 0xE00D;
constexpr uint16_t kSequenceDelimiter = 0xE0DD;
constexpr uint32_t kLargeUnknown = 4 * 1024 * 1024;  // left in the file when possible
constexpr uint32_t kUnknownRunFloor = 16384;         // counts towards a run of unknown blobs
constexpr uint32_t kFrameInMemory = 8192;            // larger native frames stay in the file
constexpr size_t kCopyPiece = 256 * 1024;

constexpr uint16_t kSQ = VRCode("SQ");
constexpr uint16_t kUN = VRCode("UN");
constexpr uint16_t kOB = VRCode("OB");
constexpr uint16_t kOW = VRCode("OW");
constexpr uint16_t kUS = VRCode("US");
constexpr uint16_t kUI = VRCode("UI");

bool IsPixelData(uint16_t group, uint16_t element) { return group == 0x7FE0 && element == 0x0010; }

bool UnknownTag(uint16_t group, uint16_t element) { return GetTagType(group, element, nullptr) == kUN; }

// Size of the units that big endian swaps, by VR; 0 for bytes and text.
int SwapUnit(uint16_t type) {
    if (type == VRCode("US") || type == VRCode("SS") || type == VRCode("AT") || type == kOW) return 2;
    if (type == VRCode("UL") || type == VRCode("SL") || type == VRCode("FL") || type == VRCode("OF") ||
        type == VRCode("OL"))
        return 4;
    if (type == VRCode("FD") || type == VRCode("OD") || type == VRCode("SV") || type == VRCode("UV") ||
        type == VRCode("OV"))
        return 8;
    return 0;
}

void SwapBy(int unit, void* data, size_t n) {
    if (unit == 2) SwapWord(data, static_cast<int>(n));
    else if (unit == 4) SwapLong(data, static_cast<int>(n));
    else if (unit == 8) SwapDouble(data, static_cast<int>(n));
}

bool MaskedVR(uint16_t type) { return type != kOB && type != kOW && type != kSQ && type != kUN; }

uint32_t Even(uint32_t n) { return n + (n & 1u); }

}  // namespace

ENDIANTYPE EncodingOf(const char* uid) {
    if (uid == nullptr) return kImplicitLittleEndian;
    if (const TransferSyntax* ts = FindTransferSyntax(uid); ts != nullptr) return ts->endian;
    return kExplicitLittleEndian;
}

bool IsEncapsulatedSyntax(const char* uid) {
    if (uid != nullptr && std::strcmp(uid, kDeflatedUID) == 0) return false;
    return HowCompress(uid) != kNativePixels;
}

// ---------------------------------------------------------------- reading

namespace {

constexpr uint32_t TagOf(uint16_t group, uint16_t element) { return (static_cast<uint32_t>(group) << 16) | element; }
uint32_t TagOf(const VR& vr) { return TagOf(vr.group, vr.element); }

}  // namespace

struct ElementHeader {
    int64_t at = 0;  // where the tag starts
    uint16_t group = 0;
    uint16_t element = 0;
    uint16_t code = 0;  // the VR's letters in explicit VR, else 0
    uint16_t type = 0;  // the VR in force: the letters, or the dictionary's
    uint32_t length = 0;
    uint32_t Tag() const { return TagOf(group, element); }
};

// The elements of one data set as they are read. Files keep tag order as a
// rule, and appending to a sorted data set costs nothing; elements that come
// out of order wait here, sorted, and join the data set in one merge when the
// level ends (whether it succeeds or not), so that any order costs O(n log n).
// Equal tags stay in the file's order.
class LevelBuilder {
public:
    explicit LevelBuilder(DICOMObject* ds) : ds_(ds) {}
    LevelBuilder(const LevelBuilder&) = delete;
    LevelBuilder& operator=(const LevelBuilder&) = delete;
    ~LevelBuilder() { Merge(); }

    // Hands the element to the data set (at once or at the merge).
    void Place(VR* vr) {
        lastRead_ = vr;
        const int count = ds_->elements.Count();
        VR* last = count > 0 ? ds_->elements.Get(count - 1) : nullptr;
        if (last == nullptr || !(*vr < *last)) {
            ds_->Push(vr);
            return;
        }
        CurrentReadReport().reordered = true;
        try {
            late_.emplace(TagOf(*vr), vr);  // after any equal tag already waiting
        } catch (const std::bad_alloc&) {
            ds_->Push(vr);
        }
    }

    // The first element of the tag read so far at this level.
    VR* Find(uint16_t group, uint16_t element) const {
        if (VR* vr = ds_->GetVR(group, element)) return vr;
        auto it = late_.lower_bound(TagOf(group, element));
        return it != late_.end() && it->first == TagOf(group, element) ? it->second : nullptr;
    }

private:
    void Merge() noexcept {
        if (!late_.empty()) {
            std::vector<VR*> all;
            try {
                all.reserve(static_cast<size_t>(ds_->elements.Count()) + late_.size());
            } catch (const std::bad_alloc&) {
                for (auto& waiting : late_) ds_->Push(waiting.second);  // slow, but nothing is lost
                late_.clear();
                return;
            }
            while (VR* vr = ds_->Pop()) all.push_back(vr);
            const auto middle = static_cast<std::ptrdiff_t>(all.size());
            for (auto& waiting : late_) all.push_back(waiting.second);
            late_.clear();
            // Stable: of equal tags, those already in the data set were read first.
            std::inplace_merge(all.begin(), all.begin() + middle, all.end(),
                               [](const VR* a, const VR* b) { return *a < *b; });
            for (VR* vr : all) ds_->Push(vr);
        }
        if (lastRead_ != nullptr) ds_->lastVR = lastRead_;
    }

    DICOMObject* ds_;
    std::multimap<uint32_t, VR*> late_;
    VR* lastRead_ = nullptr;
};

namespace {

// The integer value of a text element (Number of Frames...), or `fallback`.
long IntegerOf(const VR* vr, long fallback) {
    if (vr == nullptr || vr->data == nullptr || vr->length == 0) return fallback;
    return std::strtol(reinterpret_cast<const char*>(vr->data), nullptr, 10);
}

const char* ItemTagName(uint16_t element) {
    switch (element) {
        case kItem: return "item";
        case kItemDelimiter: return "item delimiter";
        case kSequenceDelimiter: return "sequence delimiter";
        default: return "item group tag";
    }
}

char VRLetter(uint16_t code, int i) {
    const char c = static_cast<char>(i == 0 ? code & 0xFF : code >> 8);
    return c >= 'A' && c <= 'Z' ? c : '?';
}

// Bytes a frame held in memory costs beyond its value: the element, its
// buffer's rounding and bookkeeping, its place in the frame list.
constexpr uint64_t kFrameOverhead = sizeof(VR) + 64;
// Memory the frame list of native pixel data may take: a small multiple of
// the pixel bytes, or this much for any image.
constexpr uint64_t kFrameListFloor = 16 * 1024 * 1024;
constexpr uint64_t kFrameListFactor = 8;

}  // namespace

bool ElementCodec::ReadDataSet(InputCursor& in, DICOMObject* dataset, uint32_t size, bool explicitVR) {
    stopped_ = false;
    in.little = d_.endianType != kExplicitBigEndian;
    const bool ok = ReadElements(in, dataset, size, explicitVR, 0);
    if (ok && !explicitVR) ChooseDataDependentVRs(*dataset);
    return ok;
}

bool ElementCodec::ReadFileDataSet(InputCursor& in, DICOMObject* dataset, bool explicitVR) {
    wholeFile_ = true;
    const bool ok = ReadDataSet(in, dataset, kUndefinedLength, explicitVR);
    wholeFile_ = false;
    return ok;
}

bool ElementCodec::ReadHeader(InputCursor& in, bool explicitVR, ElementHeader& h) {
    h.at = in.Pos();
    if (in.Remaining() < 8) return Failf(h.at, 0, "element header cut short (%lld bytes left)", static_cast<long long>(in.Remaining()));
    h.group = in.U16() ^ MaskHigh();
    h.element = in.U16() ^ MaskLow();
    h.code = 0;
    h.length = 0;
    if (h.group == kItemGroup) {
        h.length = in.U32() ^ MaskAll();
        return true;
    }
    uint16_t field = 0;
    if (explicitVR) {
        uint8_t letters[2];
        in.Read(letters, 2);
        h.code = Load16(letters) ^ MaskHigh();
        field = in.U16() ^ MaskHigh();
    }
    // The pixel data reader takes its length itself.
    if (IsPixelData(h.group, h.element)) return true;
    if (!explicitVR) {
        h.length = in.U32() ^ MaskAll();
    } else if (HasLongLength(h.code)) {
        if (in.Remaining() < 4) return Fail(h.at, h.Tag(), "element header cut short");
        h.length = in.U32() ^ MaskAll();
    } else {
        h.length = field;
    }
    return true;
}

bool ElementCodec::ReadElements(InputCursor& in, DICOMObject* ds, uint32_t size, bool explicitVR, int depth) {
    sawDelimiter_ = false;
    if (depth > kMaxNesting) return Failf(in.Pos(), 0, "sequences nested deeper than %d levels", kMaxNesting);
    LevelBuilder level(ds);
    const bool defined = size != kUndefinedLength;
    // A defined size may claim more than the stream holds: reading stops at its end.
    const int64_t end = defined ? std::min(in.Pos() + static_cast<int64_t>(size), in.End()) : in.End();
    while (in.Pos() < end) {
        ElementHeader h;
        if (!ReadHeader(in, explicitVR, h)) return false;
        if (h.group == kItemGroup) {
            const bool delimiter = (h.element == kItemDelimiter || h.element == kSequenceDelimiter) && h.length == 0;
            if (!delimiter || defined) {
                return Failf(h.at, 0, "%s (FFFE,%04X) among the elements of %s", ItemTagName(h.element),
                                            h.element, depth == 0 ? "the data set" : "an item");
            }
            if (depth == 0 && wholeFile_) {
                // Nothing is open at the top of a file: the delimiter closes nothing.
                Notef(h.at, 0, "stray %s (FFFE,%04X) at the top level read past", ItemTagName(h.element), h.element);
                continue;
            }
            sawDelimiter_ = true;
            return true;
        }
        if (!ReadElement(in, level, ds, h, explicitVR, depth, end)) return false;
        if (in.Pos() > end)
            return Failf(h.at, h.Tag(), "element runs %lld bytes beyond the end of its item",
                                              static_cast<long long>(in.Pos() - end));
        if (stopped_) return true;
    }
    sawDelimiter_ = false;
    return true;
}

// Pixel data in an item (an icon, a print image box) of defined length is one
// native value kept with its bytes, like any other: only the data set's own
// pixel data (and a PAPYRUS image's) becomes a frame list, whose large frames
// may stay in the file. True, with the length taken into `h`, for such a value.
bool ElementCodec::PlainPixelValue(InputCursor& in, ElementHeader& h, int depth) {
    if (depth == 0 || d_.papyrusState == 1 || in.Remaining() < 4) return false;
    const int64_t at = in.Pos();
    const uint32_t length = in.U32();  // the length the pixel data reader would take
    if (length == kUndefinedLength) {
        in.SeekTo(at);
        return false;
    }
    h.length = length;
    return true;
}

bool ElementCodec::ReadElement(InputCursor& in, LevelBuilder& level, DICOMObject* ds, ElementHeader& h,
                               bool explicitVR, int depth, int64_t end) {
    if (IsPixelData(h.group, h.element) && !PlainPixelValue(in, h, depth)) return ReadPixelElement(in, level, ds, h);
    VR* vr = PlaceElement(in, level, h, explicitVR);
    if (vr == nullptr) return false;
    const bool undefined = h.length == kUndefinedLength;
    const ValueForm form = FormOf(in, level, *vr, h, explicitVR);
    if (!explicitVR && !form.sequence && h.type == kUN && !undefined && depth < kMaxNesting &&
        ReadAsPrivateSequence(in, vr, ds, h.length, depth))
        return true;
    if (!undefined && !FitToEnd(in, h, form.sequence, end)) return false;
    // A sequence is read as one however large: only plain values stay in the file.
    if (form.sequence) {
        vr->length = 0;
        d_.unknownRun = 0;
        const bool savedLittle = in.little;
        if (!form.itemsExplicit) in.little = true;
        const bool ok = ReadSequence(in, vr, ds, h.length, form.itemsExplicit, depth);
        in.little = savedLittle;
        return ok;
    }
    return ReadPlainValue(in, vr, ds, h, explicitVR);
}

// A new element for the header, placed in its level; its VR in force goes
// into the header. Null (the failure recorded) for an undefined length that
// only SQ and UN may have.
VR* ElementCodec::PlaceElement(InputCursor& in, LevelBuilder& level, ElementHeader& h, bool explicitVR) {
    std::unique_ptr<VR> fresh(new VR());
    fresh->group = h.group;
    fresh->element = h.element;
    fresh->type = h.code;
    h.type = explicitVR ? h.code : fresh->GetType(false);
    if (h.length == kUndefinedLength && h.type != kSQ && h.type != kUN) {
        Failf(h.at, h.Tag(), "undefined length for a value of VR %c%c", VRLetter(h.type, 0), VRLetter(h.type, 1));
        return nullptr;
    }
    VR* vr = fresh.release();
    level.Place(vr);
    vr->fileOffset = static_cast<int32_t>(in.Pos());
    return vr;
}

// Whether the value holds items, and in which encoding: SQ, undefined-length
// UN (its items in implicit VR little endian), and what the PAPYRUS and
// (0040,A170) heuristics find.
ElementCodec::ValueForm ElementCodec::FormOf(InputCursor& in, const LevelBuilder& level, VR& vr,
                                             const ElementHeader& h, bool explicitVR) {
    const bool undefined = h.length == kUndefinedLength;
    ValueForm form{h.type == kSQ || (h.type == kUN && undefined), explicitVR && !(h.type == kUN && undefined)};
    if (IsPapyrusImageSequence(level, h)) {
        d_.papyrusState = 1;
        vr.type = kSQ;
        form = {true, explicitVR};
    }
    if (!explicitVR && h.group == 0x0040 && h.element == 0xA170 && !undefined) form.sequence = GuessA170(in, &vr, h.length);
    return form;
}

// A defined length must end within what holds the element. A sequence may
// claim a few bytes more (some writers count wrong): it is read to the end,
// with a note.
bool ElementCodec::FitToEnd(InputCursor& in, ElementHeader& h, bool sequence, int64_t end) {
    const int64_t room = std::min(in.Remaining(), end - in.Pos());
    if (static_cast<int64_t>(h.length) <= room) return true;
    if (!sequence || static_cast<int64_t>(h.length) - room > kLengthSlack)
        return Failf(h.at, h.Tag(), "value length %u beyond the end of %s (%lld bytes left)", h.length,
                     end < in.End() ? "its item" : "the data", static_cast<long long>(room));
    Notef(h.at, h.Tag(), "sequence length %u overruns its end by %lld bytes; read to the end", h.length,
          static_cast<long long>(h.length - room));
    h.length = static_cast<uint32_t>(room);
    return true;
}

// A value that is no sequence: large values of unknown tags, and long runs
// of unknown values, stay in the file (ReadLargeValue); the rest is read.
bool ElementCodec::ReadPlainValue(InputCursor& in, VR* vr, DICOMObject* ds, const ElementHeader& h, bool explicitVR) {
    const bool unknown = explicitVR ? UnknownTag(h.group, h.element) : h.type == kUN;
    bool large = h.length > kLargeUnknown && unknown;
    if (!large) {
        if (h.length > kUnknownRunFloor && unknown)
            d_.unknownRun = d_.unknownRun > UINT32_MAX - h.length ? UINT32_MAX : d_.unknownRun + h.length;
        else
            d_.unknownRun = 0;
        large = d_.unknownRun > kLargeUnknown;
    }
    if (!(large ? ReadLargeValue(in, vr, ds, h.length) : ReadValue(in, vr, h.length)))
        return Failf(h.at, h.Tag(), "no memory for a value of %u bytes", h.length);
    return true;
}

// PAPYRUS files keep their images as items of (0041,1050), which they write
// without announcing it as a sequence.
bool ElementCodec::IsPapyrusImageSequence(const LevelBuilder& level, const ElementHeader& h) const {
    if (h.group != 0x0041 || h.element != 0x1050) return false;
    const VR* impl = level.Find(0x0002, 0x0012);
    return impl != nullptr && impl->data != nullptr && impl->length >= 7 && std::memcmp(impl->data, "PAPYRUS", 7) == 0;
}

// (0040,A170) is a sequence in one edition of the standard and a US or OB
// value in another: in implicit VR the value shows which.
bool ElementCodec::GuessA170(InputCursor& in, VR* vr, uint32_t length) {
    bool items = false;
    if (length >= 4 && in.Remaining() >= 4) {
        const int64_t at = in.Pos();
        const uint16_t g = in.U16() ^ MaskHigh();
        const uint16_t e = in.U16() ^ MaskLow();
        items = g == kItemGroup && e == kItem;
        in.SeekTo(at);
    }
    vr->type = items ? kSQ : (length % 2 == 0 ? kUS : kOB);
    return items;
}

// An unknown implicit element that starts with an item is most likely a
// private sequence. True when it was read as one; otherwise everything is as
// before the attempt and the element is read as plain bytes.
bool ElementCodec::ReadAsPrivateSequence(InputCursor& in, VR* vr, DICOMObject* ds, uint32_t length, int depth) {
    if (length < 8 || length > in.Remaining()) return false;
    const int64_t at = in.Pos();
    const bool item = (in.U16() ^ MaskHigh()) == kItemGroup && (in.U16() ^ MaskLow()) == kItem;
    in.SeekTo(at);
    if (!item) return false;
    const int32_t papyrus = d_.papyrusState;
    const uint32_t run = d_.unknownRun;
    const ReadReport report = CurrentReadReport();
    vr->length = 0;
    if (ReadSequence(in, vr, ds, length, false, depth) && !stopped_ && in.Pos() == at + length) {
        vr->type = kSQ;
        d_.unknownRun = 0;
        return true;
    }
    stopped_ = false;
    d_.papyrusState = papyrus;
    d_.unknownRun = run;
    CurrentReadReport() = report;
    delete vr->items;
    vr->items = nullptr;
    in.SeekTo(at);
    return false;
}

// A vendor blob (a large value of an unknown tag) stays in the file that backs
// the data set when the file holds exactly the bytes we would (no swapping or
// masking to undo): it is copied back from there when written. Otherwise it is
// read like any value.
bool ElementCodec::ReadLargeValue(InputCursor& in, VR* vr, DICOMObject* ds, uint32_t length) {
    if (length > in.Remaining()) return false;
    const uint16_t type = vr->GetType(false);
    const bool asHeld = (in.little || SwapUnit(type) == 0) && !(d_.masked && MaskedVR(type));
    if (!asHeld || ds->fileName == nullptr || ds->fileName[0] == '\0') return ReadValue(in, vr, length);
    in.Skip(length);
    vr->length = length;
    return true;
}

bool ElementCodec::ReadValue(InputCursor& in, VR* vr, uint32_t length) {
    if (length == 0) return true;
    auto* buffer = new (std::nothrow) unsigned char[static_cast<size_t>(length) + 1];
    if (buffer == nullptr) {
        vr->length = 0;
        if (d_.prompt) ShowOutMemory(nullptr);
        return false;
    }
    vr->data = buffer;
    vr->ownsData = true;
    if (!in.Read(buffer, length)) {
        delete[] buffer;
        vr->data = nullptr;
        return false;
    }
    buffer[length] = 0;
    vr->length = length;  // only a value that was read gets its length
    const uint16_t type = vr->GetType(false);
    d_.MaskData(buffer, length, type);
    // The cursor's order, not the syntax's: UN items inside big endian data are little endian.
    if (!in.little) SwapBy(SwapUnit(type), buffer, length);
    return true;
}

bool ElementCodec::ReadSequence(InputCursor& in, VR* vr, DICOMObject* ds, uint32_t length, bool explicitVR,
                                int depth) {
    const uint32_t tag = TagOf(*vr);
    if (depth + 1 > kMaxNesting) return Failf(in.Pos(), tag, "sequences nested deeper than %d levels", kMaxNesting);
    const bool defined = length != kUndefinedLength;
    const int64_t end = defined ? in.Pos() + length : in.End();
    while (in.Pos() < end) {
        const int64_t at = in.Pos();
        if (end - at < 8) return Failf(at, tag, "%lld stray bytes at the end of the sequence", static_cast<long long>(end - at));
        if (in.Remaining() < 8) return Fail(at, tag, "item header cut short");
        const uint16_t group = in.U16() ^ MaskHigh();
        const uint16_t element = in.U16() ^ MaskLow();
        uint32_t itemLength = in.U32() ^ MaskAll();
        if (group == kItemGroup && element == kSequenceDelimiter) {
            if (itemLength != 0) return Failf(at, tag, "sequence delimiter with length %u", itemLength);
            if (defined && in.Pos() != end) return Fail(at, tag, "sequence delimiter inside a sequence of defined length");
            return true;
        }
        if (group != kItemGroup || element != kItem)
            return Failf(at, tag, "(%04X,%04X) where an item belongs", group, element);
        if (itemLength == 0) continue;
        bool overran = false;
        if (itemLength != kUndefinedLength && !FitItem(in, at, tag, end, defined, &itemLength, &overran)) return false;
        auto* item = new DICOMObject(ds->fileName);
        item->endianType = d_.endianType;
        if (!vr->AddSQItem(item)) {
            delete item;
            return Fail(at, tag, "no memory for an item");
        }
        if (!ReadElements(in, item, itemLength, explicitVR, depth + 1)) return Fail(at, tag, "item unreadable");
        // The VRs an implicit encoding leaves to the data, once the item is complete.
        if (!explicitVR) ChooseDataDependentVRs(*item);
        if (stopped_ || d_.papyrusState == 3) {
            stopped_ = true;
            return true;
        }
        // An item of undefined length ends with its delimiter, not with the data.
        if (itemLength == kUndefinedLength && !sawDelimiter_)
            return Fail(in.Pos(), tag, "item without its delimiter at the end of the data");
        if (overran && in.Pos() != at + 8 + static_cast<int64_t>(itemLength))
            return Fail(at, tag, "item overrunning its sequence does not end with it");
    }
    if (defined) return true;
    return Fail(in.Pos(), tag, "sequence without its delimiter at the end of the data");
}

// An item of defined length must end within its sequence, but may claim a
// few bytes more (some writers count wrong): it is then read to the end,
// with a note, and `overran` set.
bool ElementCodec::FitItem(InputCursor& in, int64_t at, uint32_t tag, int64_t end, bool defined, uint32_t* length,
                           bool* overran) {
    const int64_t room = std::min(in.Remaining(), end - in.Pos());
    if (static_cast<int64_t>(*length) <= room) return true;
    if (static_cast<int64_t>(*length) - room > kLengthSlack)
        return Failf(at, tag, "item length %u beyond the end of the %s (%lld bytes left)", *length,
                     !defined || in.Remaining() < end - in.Pos() ? "data" : "sequence", static_cast<long long>(room));
    Notef(at, tag, "item length %u overruns the end of the sequence by %lld bytes; read to the end", *length,
          static_cast<long long>(*length - room));
    *length = static_cast<uint32_t>(room);
    *overran = true;
    return true;
}

bool ElementCodec::ReadPixelElement(InputCursor& in, LevelBuilder& level, DICOMObject* ds, const ElementHeader& h) {
    if (d_.papyrusState == 1) d_.papyrusState = 3;
    auto* vr = new VR();
    vr->group = h.group;
    vr->element = h.element;
    vr->type = h.code;
    vr->fileOffset = static_cast<int32_t>(in.Pos());
    level.Place(vr);
    if (!ReadPixelValue(in, vr, ds, IntegerOf(level.Find(0x0028, 0x0008), 1))) return false;
    // A few bytes of padding after the pixel data end some files.
    if (in.Remaining() > 0 && in.Remaining() < 5 && level.Find(0x0008, 0x0016) != nullptr) in.Skip(in.Remaining());
    return true;
}

bool ElementCodec::ReadPixel(InputCursor& in, VR* vr, DICOMObject* ds) {
    ds->Push(vr);
    return ReadPixelValue(in, vr, ds, IntegerOf(ds->GetVR(0x0028, 0x0008), 1));
}

bool ElementCodec::ReadPixelValue(InputCursor& in, VR* vr, DICOMObject* ds, long frameCount) {
    const uint32_t tag = TagOf(*vr);
    const int64_t at = in.Pos();
    if (frameCount <= 0 || frameCount > INT32_MAX / 4)
        return Failf(at, tag, "Number of Frames %ld out of range", frameCount);
    if (in.Remaining() < 4) return Fail(at, tag, "pixel data length cut short");
    const uint32_t length = in.U32();
    std::unique_ptr<DICOMObject> frames(new DICOMObject(ds->fileName));
    frames->endianType = d_.endianType;
    if (length == kUndefinedLength) {
        vr->length = 0;
        if (!ReadFragments(in, *frames, tag, frameCount)) return false;
    } else {
        if (length > in.Remaining())
            return Failf(at, tag, "pixel data length %u beyond the end of the data (%lld bytes left)", length,
                                        static_cast<long long>(in.Remaining()));
        if (!ReadNativeFrames(in, *frames, tag, frameCount, length)) return false;
        vr->length = 0;
    }
    if (!vr->AddSQItem(frames.get())) return Fail(at, tag, "no memory for the frame list");
    frames.release();
    // Encapsulated data ends with its delimiter (or what stands in for it).
    return length != kUndefinedLength || EndOfFragments(in, tag);
}

// Native pixel data: n frames of length / n bytes each. Small frames are held
// in memory, large ones stay in the file that backs the data set.
bool ElementCodec::ReadNativeFrames(InputCursor& in, DICOMObject& frames, uint32_t tag, long n, uint32_t length) {
    if (length == 0) return true;
    const int64_t start = in.Pos();
    if (static_cast<uint32_t>(n) > length)
        return Failf(start, tag, "%ld frames in %u bytes of pixel data", n, length);
    const uint32_t frameSize = length / static_cast<uint32_t>(n);
    const bool inMemory = frames.fileName == nullptr || frameSize <= kFrameInMemory;
    // Every frame is an element of its own: a table of many tiny frames would
    // cost many times the file. Real images stay far below this bound.
    const uint64_t cost = static_cast<uint64_t>(n) * (kFrameOverhead + (inMemory ? frameSize : 0));
    if (cost > kFrameListFloor && cost > kFrameListFactor * length)
        return Failf(start, tag, "%ld frames of %u bytes: the frame list would need %llu MiB for %u bytes of "
                                       "pixel data", n, frameSize, static_cast<unsigned long long>(cost >> 20), length);
    for (long i = 0; i < n; ++i) {
        const int64_t at = start + i * static_cast<int64_t>(frameSize);
        VR* frame = nullptr;
        if (inMemory) {
            auto* buffer = new (std::nothrow) unsigned char[static_cast<size_t>(frameSize) + 1];
            if (buffer == nullptr) {
                if (d_.prompt) ShowOutMemory(nullptr);
                return Failf(at, tag, "no memory for frame %ld of %u bytes", i + 1, frameSize);
            }
            in.Read(buffer, frameSize);
            buffer[frameSize] = 0;
            frame = new VR(kItemGroup, kItem, frameSize, buffer, true);
            frame->fileOffset = static_cast<int32_t>(at);
        } else {
            frame = new VR(kItemGroup, kItem, static_cast<int32_t>(at), static_cast<int32_t>(frameSize));
        }
        if (!frames.Push(frame)) return Fail(at, tag, "no memory for the frame list");
    }
    in.SeekTo(start + length);
    return true;
}

// Encapsulated pixel data: the offset table item, then the fragments. Each
// frame starts at a fragment; a frame of several fragments is kept as one
// span of the file, item headers included.
bool ElementCodec::ReadFragments(InputCursor& in, DICOMObject& frames, uint32_t tag, long n) {
    const int64_t at = in.Pos();
    if (in.Remaining() < 8) return Fail(at, tag, "offset table item cut short");
    const uint16_t g = in.U16();
    const uint16_t e = in.U16();
    const uint32_t tableLength = in.U32();
    if (g != kItemGroup || e != kItem) return Failf(at, tag, "(%04X,%04X) where the offset table belongs", g, e);
    if (tableLength > in.Remaining()) return Failf(at, tag, "offset table length %u beyond the end of the data", tableLength);
    VR* last = nullptr;
    bool fromFragments = tableLength == 0;
    if (!fromFragments && !FramesByOffsetTable(in, frames, tag, n, tableLength, &last, &fromFragments)) return false;
    if (fromFragments && !FramesFromFragments(in, frames, tag, n, &last)) return false;
    // Further fragments belong to the last frame, item headers included.
    while (last != nullptr && in.Remaining() >= 8) {
        const int64_t here = in.Pos();
        if (in.U16() != kItemGroup || in.U16() != kItem) {
            in.SeekTo(here);
            break;
        }
        const uint32_t fragment = in.U32();
        if (fragment == kUndefinedLength || fragment > in.Remaining())
            return Failf(here, tag, "fragment length %u beyond the end of the data", fragment);
        last->length += fragment + 8;
        in.Skip(fragment);
    }
    return true;
}

// Frames by the offset table after its item header. A table that does not fit
// the fragments (the wrong size, entries beside the item headers: some writers
// get it wrong) is ignored when each frame is one fragment, with a note:
// `ignored` set, the cursor after the table and no frame read. Otherwise false,
// with what is wrong with the table.
bool ElementCodec::FramesByOffsetTable(InputCursor& in, DICOMObject& frames, uint32_t tag, long n, uint32_t tableLength,
                                       VR** last, bool* ignored) {
    const int64_t tableAt = in.Pos();
    const ReadReport before = CurrentReadReport();
    const bool fits = tableLength == 4u * static_cast<uint32_t>(n);
    if (fits && FramesFromOffsetTable(in, frames, tag, n, last)) return true;
    if (!fits) Failf(tableAt - 8, tag, "offset table of %u bytes for %ld frames", tableLength, n);
    const ReadReport refused = CurrentReadReport();
    CurrentReadReport() = before;
    while (VR* f = frames.Pop()) delete f;
    *last = nullptr;
    in.SeekTo(tableAt + tableLength);
    if (!OneFragmentPerFrame(in, n)) {
        CurrentReadReport() = refused;
        return false;
    }
    Notef(tableAt - 8, tag, "offset table of %u bytes that does not fit the fragments ignored: one fragment per frame",
          tableLength);
    *ignored = true;
    return true;
}

// Whether exactly n fragments follow the cursor, then the delimiter; the cursor stays.
bool ElementCodec::OneFragmentPerFrame(InputCursor& in, long n) {
    const int64_t start = in.Pos();
    long count = 0;
    bool whole = false;
    while (in.Remaining() >= 8) {
        const uint16_t g = in.U16();
        const uint16_t e = in.U16();
        const uint32_t length = in.U32();
        if (g != kItemGroup || e != kItem) {
            whole = g == kItemGroup && e == kSequenceDelimiter;
            break;
        }
        if (length == kUndefinedLength || length > in.Remaining() || ++count > n) break;
        in.Skip(length);
    }
    in.SeekTo(start);
    return whole && count == n;
}

// Frames where the offset table says they start; `last` gets the last one.
bool ElementCodec::FramesFromOffsetTable(InputCursor& in, DICOMObject& frames, uint32_t tag, long n, VR** lastFrame) {
    const int64_t tableAt = in.Pos();
    const int64_t base = tableAt + 4 * static_cast<int64_t>(n);
    std::vector<uint32_t> offsets(static_cast<size_t>(n));
    for (uint32_t& o : offsets) o = in.U32();
    VR* last = nullptr;
    int64_t previous = -1;
    for (uint32_t o : offsets) {
        const int64_t start = base + o + 8;
        // The table must point at item headers, in order, inside the data.
        if (start > in.End() || start < previous + 8 || start <= previous) {
            return Failf(tableAt, tag, "offset table entry %u outside the fragments or out of order", o);
        }
        in.SeekTo(start - 8);
        if (in.U16() != kItemGroup || in.U16() != kItem) {
            return Failf(tableAt, tag, "offset table entry %u does not point at a fragment", o);
        }
        if (last != nullptr) last->length = static_cast<uint32_t>(start - 8 - last->fileOffset);
        last = new VR(kItemGroup, kItem, static_cast<int32_t>(start), static_cast<int32_t>(0));
        if (!frames.Push(last)) {
            return Fail(start, tag, "no memory for the frame list");
        }
        previous = start;
    }
    in.SeekTo(last->fileOffset - 4);
    const uint32_t fragment = in.U32();
    if (fragment == kUndefinedLength || fragment > in.Remaining()) {
        return Failf(last->fileOffset - 8, tag, "fragment length %u beyond the end of the data", fragment);
    }
    last->length = fragment;
    in.Skip(fragment);
    *lastFrame = last;
    return true;
}

// Without an offset table each frame starts with one fragment, up to n of
// them; `last` gets the last one (none when the delimiter comes first).
bool ElementCodec::FramesFromFragments(InputCursor& in, DICOMObject& frames, uint32_t tag, long n, VR** lastFrame) {
    VR* last = nullptr;
    for (long i = 0; i < n; ++i) {
        const int64_t at = in.Pos();
        if (in.Remaining() < 8) {
            return Failf(at, tag, "data ends after %ld of %ld frames", i, n);
        }
        const uint16_t fg = in.U16();
        const uint16_t fe = in.U16();
        const uint32_t fragment = in.U32();
        if (fg == kItemGroup && (fe == kSequenceDelimiter || fe == kItemDelimiter)) {
            in.SeekTo(at);  // fewer fragments than frames
            break;
        }
        if (fg != kItemGroup || fe != kItem) {
            return Failf(at, tag, "(%04X,%04X) where a fragment belongs", fg, fe);
        }
        if (fragment == 0 || fragment == kUndefinedLength || fragment > in.Remaining()) {
            return Failf(at, tag, "fragment length %u %s", fragment, fragment == 0 ? "for a frame" : "beyond the end of the data");
        }
        last = new VR(kItemGroup, kItem, static_cast<int32_t>(in.Pos()), static_cast<int32_t>(fragment));
        if (!frames.Push(last)) {
            return Fail(at, tag, "no memory for the frame list");
        }
        in.Skip(fragment);
    }
    *lastFrame = last;
    return true;
}

// After the last fragment comes the sequence delimiter. Some writers leave
// the file with 8 other bytes in its place, or with a delimiter cut short, at
// the very end of compressed data: the frames are whole and are accepted (the
// writer puts the delimiter back). Data that simply stops after a fragment may
// have lost further fragments of the last frame: that is a truncated file.
bool ElementCodec::EndOfFragments(InputCursor& in, uint32_t tag) {
    const int64_t at = in.Pos();
    const int64_t left = in.Remaining();
    if (left >= 8) {
        const uint16_t g = in.U16();
        const uint16_t e = in.U16();
        const uint32_t l = in.U32();
        if (g == kItemGroup && (e == kSequenceDelimiter || e == kItemDelimiter) && l == 0) return true;
    }
    // Compressed syntaxes are all little endian.
    const uint8_t delimiter[8] = {0xFE, 0xFF, 0xDD, 0xE0, 0, 0, 0, 0};
    uint8_t tail[8] = {};
    const bool cutDelimiter = left > 0 && left < 8 && in.Read(tail, static_cast<size_t>(left)) &&
                              std::memcmp(tail, delimiter, static_cast<size_t>(left)) == 0;
    if (HowCompress(d_.transferUID) != kNativePixels && in.Remaining() == 0 && (left == 8 || cutDelimiter)) {
        d_.endRepair = true;
        Note(at, tag, left == 8 ? "8 other bytes in place of the final sequence delimiter"
                                : "final sequence delimiter cut short");
        return true;
    }
    if (left == 0) return Fail(at, tag, "data ends after a fragment: the last frame may be cut (truncated file)");
    return Fail(at, tag, "no sequence delimiter after the last fragment");
}

// ---------------------------------------------------------------- writing

// Values kept in a file (large frames, large unknown elements) are read back
// from it while writing; one file stays open at a time.
class BackingFile {
public:
    // Hands `length` bytes at `offset` of `file` to `take`, piece by piece.
    template <class Take>
    bool Read(const char* file, int64_t offset, uint32_t length, Take take) {
        if (!Open(file) || offset < 0 || offset + length > stream_.GetFileSize()) return false;
        stream_.Seek(static_cast<int32_t>(offset), kSeekBegin);
        buffer_.resize(std::min<size_t>(kCopyPiece, std::max<uint32_t>(length, 1)));
        while (length > 0) {
            const unsigned n = static_cast<unsigned>(std::min<size_t>(length, buffer_.size()));
            if (stream_.Read(buffer_.data(), n) != n) return false;
            take(buffer_.data(), n);
            length -= n;
        }
        return true;
    }

    // The length in the item header before a frame's first fragment. A frame
    // kept in the file may span several fragments, headers included; writing
    // that header back keeps the fragments apart.
    bool FirstFragmentLength(const char* file, int32_t offset, uint32_t* length) {
        if (offset < 8 || !Open(file) || offset > stream_.GetFileSize()) return false;
        uint8_t header[8];
        stream_.Seek(offset - 8, kSeekBegin);
        if (stream_.Read(header, 8) != 8) return false;
        if (Load16(header) != kItemGroup || Load16(header + 2) != kItem) return false;
        *length = Load32(header + 4);
        return true;
    }

private:
    bool Open(const char* file) {
        if (file == nullptr || file[0] == '\0') return false;
        if (stream_.IsOpen() && name_ == file) return true;
        if (!stream_.OpenForRead(file)) return false;
        name_ = file;
        return true;
    }

    FileStream stream_;
    std::string name_;
    std::vector<uint8_t> buffer_;
};

namespace {

// The dictionary's VR for an element, without caching it in the element.
uint16_t DictionaryVR(const VR& vr) {
    VR probe;
    probe.group = vr.group;
    probe.element = vr.element;
    return probe.GetType(false);
}

std::vector<VR*> FramesIn(DICOMObject& frameList) {
    std::vector<VR*> frames;
    for (VR* f : frameList.elements)
        if (f->group == kItemGroup && f->element == kItem) frames.push_back(f);
    return frames;
}

// Bytes of all native frames: equal slices of one value, or, when the frames
// carry no length, what the image attributes give.
bool NativeLength(DICOMObject& ds, const std::vector<VR*>& frames, uint64_t* total) {
    const uint64_t n = frames.size();
    *total = 0;
    if (n == 0) return true;
    if (frames[0]->length != 0) {
        for (VR* f : frames)
            if (f->length != frames[0]->length) return false;
        *total = n * frames[0]->length;
        return true;
    }
    const long rows = UShortValue(ds, 0x0028, 0x0010);
    const long columns = UShortValue(ds, 0x0028, 0x0011);
    const long samples = UShortValue(ds, 0x0028, 0x0002);
    const long bits = UShortValue(ds, 0x0028, 0x0100);
    if (rows < 0 || columns < 0 || samples < 1 || samples > 4 || bits < 8 || bits > 32 || bits % 8 != 0) return false;
    *total = static_cast<uint64_t>(rows) * static_cast<uint64_t>(columns) * static_cast<uint64_t>(samples) *
             static_cast<uint64_t>(bits / 8) * n;
    return true;
}

}  // namespace

bool KeptInFile(const VR& vr, const DICOMObject& ds) {
    return vr.data == nullptr && vr.length > 0 && vr.fileOffset > 0 && !HasItems(vr) && ds.fileName != nullptr &&
           ds.fileName[0] != '\0';
}

bool ElementCodec::WriteDataSet(OutputSink& out, DICOMObject* dataset, bool explicitVR, uint32_t* framePositions,
                                const WriteOptions& options) {
    ended_ = false;
    options_ = options;
    out.little = d_.endianType != kExplicitBigEndian;
    BackingFile backing;
    backing_ = &backing;
    const bool ok = WriteElements(out, dataset, explicitVR, framePositions, 0);
    backing_ = nullptr;
    return out.Flush() && ok;
}

// The VR of an element: the one it has (read explicitly, or chosen from the
// data when read implicitly), else the dictionary's, chosen from the data set
// where the standard leaves the choice to it.
uint16_t ElementCodec::OwnVR(VR& vr, DICOMObject& ds) const {
    if (HasItems(vr)) return kSQ;  // items are written in this encoding, which only SQ announces
    const uint16_t type = vr.type != 0 ? vr.type : DataDependentVR(vr, ds, DictionaryVR(vr));
    return type != 0 ? type : kUN;
}

// The VR an element is written with: its own, except that a value too long
// for a 2-byte length is never cut: UN carries it with a 4-byte length.
uint16_t ElementCodec::WrittenVR(VR& vr, DICOMObject& ds, uint16_t own, bool explicitVR) const {
    const uint32_t length = vr.data != nullptr || KeptInFile(vr, ds) ? vr.length : 0;
    if (explicitVR && !HasLongLength(own) && Even(length) > 0xFFFF) return kUN;
    return own;
}

// Top-level pixel data is encapsulated exactly when the transfer syntax is;
// pixel data inside items (icons) is always native. Native pixels are OW above
// 8 bits allocated and OB up to 8, so that bytes are never swapped in pairs.
ElementCodec::PixelForm ElementCodec::PixelFormOf(DICOMObject& ds, bool nested) const {
    if (!nested && IsEncapsulatedSyntax(d_.transferUID)) return {kOB, true};
    VR* pixels = ds.GetVR(0x7FE0, 0x0010);
    return {NativePixelVR(ds, pixels != nullptr ? pixels->type : 0), false};
}

void ElementCodec::WriteTagAndVR(OutputSink& out, const VR& vr, uint16_t type, bool explicitVR) {
    out.U16(vr.group ^ MaskHigh());
    out.U16(vr.element ^ MaskLow());
    if (explicitVR) {
        const uint16_t code = type ^ MaskHigh();
        out.Byte(static_cast<uint8_t>(code));
        out.Byte(static_cast<uint8_t>(code >> 8));
    }
}

void ElementCodec::WriteLength(OutputSink& out, uint16_t type, uint32_t length, bool explicitVR) {
    if (explicitVR && !HasLongLength(type)) {
        out.U16(static_cast<uint16_t>(length) ^ MaskHigh());
        return;
    }
    if (explicitVR) out.U16(MaskHigh());
    out.U32(length ^ MaskAll());
}

bool ElementCodec::ChangesBytes(uint16_t type) const {
    return (d_.endianType == kExplicitBigEndian && SwapUnit(type) != 0) || (d_.masked && MaskedVR(type));
}

// Values are held little endian and unmasked; the output may want them swapped and masked.
void ElementCodec::ToOutputForm(uint8_t* bytes, size_t n, uint16_t type) const {
    if (d_.endianType == kExplicitBigEndian) SwapBy(SwapUnit(type), bytes, n);
    d_.MaskData(bytes, static_cast<unsigned>(n), type);
}

// A value's bytes and, when `pad` is given, its pad byte in the output's form.
// The pad is swapped and masked with the value, as readers undo them over the
// padded length: an odd value of a swapped VR (a malformed file) then comes
// back whole with the pad last.
void ElementCodec::WriteBytes(OutputSink& out, const uint8_t* bytes, size_t n, uint16_t type, const uint8_t* pad) {
    if (!ChangesBytes(type)) {
        out.Bytes(bytes, n);
        if (pad != nullptr) out.Byte(*pad);
        return;
    }
    // Swapped and masked only in the output: the element keeps its bytes.
    std::vector<uint8_t> copy(bytes, bytes + n);
    if (pad != nullptr) copy.push_back(*pad);
    ToOutputForm(copy.data(), copy.size(), type);
    out.Bytes(copy.data(), copy.size());
}

// Copies a value kept in `file` into the output: converted like a value held
// in memory (its pad, when given, with the last piece), or (frames) swapped in
// 2-byte units when `swapUnit` says so. Pieces are multiples of 8 bytes, so
// masking and swapping stay aligned.
bool ElementCodec::CopyFromFile(OutputSink& out, VR& vr, const char* file, uint16_t type, int swapUnit,
                                const uint8_t* pad) {
    const int64_t at = out.Pos();
    const bool verbatim = swapUnit == 0 && !ChangesBytes(type);
    uint32_t left = vr.length;
    const bool ok = backing_->Read(file, vr.fileOffset, vr.length, [&](uint8_t* bytes, size_t n) {
        left -= static_cast<uint32_t>(n);
        if (swapUnit != 0) {
            SwapBy(swapUnit, bytes, n);
            out.Bytes(bytes, n);
        } else if (left == 0) {
            WriteBytes(out, bytes, n, type, pad);
        } else {
            ToOutputForm(bytes, n, type);
            out.Bytes(bytes, n);
        }
    });
    if (ok && verbatim && options_.copies != nullptr) options_.copies->push_back({&vr, at});
    return ok;
}

// The value in the output's form with its length; an odd value gets the pad of
// its own VR (a text carried as UN keeps its blank).
bool ElementCodec::WriteValueField(OutputSink& out, VR& vr, DICOMObject& ds, uint16_t type, uint16_t own,
                                   bool explicitVR) {
    // A length without a value (an element left behind by a failed read, or
    // built so) is written empty rather than as made-up bytes.
    const bool kept = KeptInFile(vr, ds);
    const uint32_t length = vr.data != nullptr || kept ? vr.length : 0;
    const uint32_t total = Even(length);
    WriteLength(out, type, total, explicitVR);
    if (total == 0) return true;
    const uint8_t pad = (own == kOB || own == kUI || own == kUN || own == kOW) ? 0x00 : 0x20;
    const uint8_t* padding = total != length ? &pad : nullptr;
    if (kept) return CopyFromFile(out, vr, ds.fileName, type, 0, padding);
    WriteBytes(out, vr.data, length, type, padding);
    return true;
}

bool ElementCodec::WriteItems(OutputSink& out, VR& vr, bool explicitVR, int depth) {
    WriteLength(out, kSQ, kUndefinedLength, explicitVR);
    const bool saved = d_.notSaveImage;
    d_.notSaveImage = false;
    bool ok = true;
    for (DICOMObject* item : *vr.items) {
        out.U16(kItemGroup ^ MaskHigh());
        out.U16(kItem ^ MaskLow());
        out.U32(kUndefinedLength ^ MaskAll());
        if (!WriteElements(out, item, explicitVR, nullptr, depth + 1)) {
            ok = false;
            break;
        }
        out.U16(kItemGroup ^ MaskHigh());
        out.U16(kItemDelimiter ^ MaskLow());
        out.U32(MaskAll());
    }
    d_.notSaveImage = saved;
    if (!ok) return false;
    out.U16(kItemGroup ^ MaskHigh());
    out.U16(kSequenceDelimiter ^ MaskLow());
    out.U32(MaskAll());
    return true;
}

bool ElementCodec::WriteElements(OutputSink& out, DICOMObject* ds, bool explicitVR, uint32_t* framePositions,
                                 int depth) {
    if (depth > kMaxNesting) return false;
    for (VR* vr : ds->elements) {
        if (depth == 0 && options_.skipMetaGroup && vr->group == 0x0002) continue;
        if (IsPixelData(vr->group, vr->element)) {
            const PixelForm form = PixelFormOf(*ds, depth > 0);
            WriteTagAndVR(out, *vr, form.type, explicitVR);
            if (explicitVR) out.U16(MaskHigh());
            if (!WritePixelAs(out, *ds, form, framePositions)) return false;
            if (d_.notSaveImage) {
                ended_ = true;
                return true;
            }
            continue;
        }
        const uint16_t own = OwnVR(*vr, *ds);
        const uint16_t type = WrittenVR(*vr, *ds, own, explicitVR);
        WriteTagAndVR(out, *vr, type, explicitVR);
        const bool ok = HasItems(*vr) ? WriteItems(out, *vr, explicitVR, depth)
                                      : WriteValueField(out, *vr, *ds, type, own, explicitVR);
        if (!ok || !out.Ok()) return false;
    }
    return out.Ok();
}

bool ElementCodec::WritePixel(OutputSink& out, DICOMObject* ds, uint32_t* framePositions) {
    BackingFile backing;
    BackingFile* const saved = backing_;
    if (backing_ == nullptr) backing_ = &backing;
    const bool ok = WritePixelAs(out, *ds, PixelFormOf(*ds, false), framePositions);
    backing_ = saved;
    return ok;
}

bool ElementCodec::WritePixelAs(OutputSink& out, DICOMObject& ds, PixelForm form, uint32_t* framePositions) {
    VR* pd = ds.GetVR(0x7FE0, 0x0010);
    if (pd == nullptr || (pd->data == nullptr && !HasItems(*pd))) return false;
    if (pd->data != nullptr && pd->length != 0) return WritePixelValue(out, *pd, form);
    DICOMObject* frameList = pd->items->Get(0);
    const std::vector<VR*> frames = FramesIn(*frameList);
    if (form.encapsulated) return WriteEncapsulatedFrames(out, *frameList, frames, framePositions);
    return WriteNativeFrames(out, ds, *pd, frames, form, framePositions);
}

// Pixel data held as one value, little endian like every value.
bool ElementCodec::WritePixelValue(OutputSink& out, const VR& pixels, PixelForm form) {
    out.U32(Even(pixels.length));
    const bool swap = d_.endianType == kExplicitBigEndian && form.type == kOW;
    if (swap) {
        std::vector<uint8_t> copy(pixels.data, pixels.data + pixels.length);
        SwapWord(copy.data(), static_cast<int>(copy.size()));
        out.Bytes(copy.data(), copy.size());
    } else {
        out.Bytes(pixels.data, pixels.length);
    }
    if (pixels.length & 1u) out.Byte(0);
    return out.Ok();
}

// Native frames are held as the encoding they came from stores them: big
// endian OW in swapped words, OB and little endian as bytes in order. They are
// swapped when the output stores them the other way.
bool ElementCodec::WriteNativeFrames(OutputSink& out, DICOMObject& ds, VR& pixels, const std::vector<VR*>& frames,
                                     PixelForm form, uint32_t* framePositions) {
    uint64_t total = 0;
    if (!NativeLength(ds, frames, &total) || total >= kUndefinedLength) return false;
    // Frames without a length have no bytes to write after that length.
    if (!frames.empty() && frames[0]->length == 0 && !d_.notSaveImage) return false;
    out.U32(Even(static_cast<uint32_t>(total)));
    if (d_.notSaveImage) return out.Ok();
    DICOMObject* frameList = pixels.items->Get(0);
    const uint16_t sourceType = pixels.type == kOB || pixels.type == kOW ? pixels.type : NativePixelVR(ds, 0);
    const bool sourceSwapped = frameList->endianType == kExplicitBigEndian && sourceType == kOW;
    const bool targetSwapped = d_.endianType == kExplicitBigEndian && form.type == kOW;
    const int swapUnit = sourceSwapped != targetSwapped ? 2 : 0;
    for (size_t i = 0; i < frames.size(); ++i) {
        VR* f = frames[i];
        if (framePositions != nullptr) framePositions[i] = static_cast<uint32_t>(out.Pos());
        if (f->data == nullptr) {
            if (!CopyFromFile(out, *f, frameList->fileName, kOB, swapUnit)) return false;
        } else if (swapUnit != 0) {
            std::vector<uint8_t> copy(f->data, f->data + f->length);
            SwapWord(copy.data(), static_cast<int>(copy.size()));
            out.Bytes(copy.data(), copy.size());
        } else {
            out.Bytes(f->data, f->length);
        }
        if (!out.Ok()) return false;
    }
    if (total & 1u) out.Byte(0);
    return out.Ok();
}

// One fragment per frame, after an offset table; a frame is written as stored.
bool ElementCodec::WriteEncapsulatedFrames(OutputSink& out, DICOMObject& frameList, const std::vector<VR*>& frames,
                                           uint32_t* framePositions) {
    const uint64_t n = frames.size();
    out.U32(kUndefinedLength);
    out.U16(kItemGroup);
    out.U16(kItem);
    out.U32(n == 1 ? 0 : static_cast<uint32_t>(4 * n));
    if (n > 1) {
        uint32_t offset = 0;
        for (VR* f : frames) {
            out.U32(offset);
            offset += Even(f->length) + 8;
        }
    }
    if (d_.notSaveImage) return out.Ok();
    for (size_t i = 0; i < frames.size(); ++i) {
        VR* f = frames[i];
        uint32_t fragment = Even(f->length);
        uint32_t first = 0;
        if (f->data == nullptr && backing_->FirstFragmentLength(frameList.fileName, f->fileOffset, &first) &&
            first + 8 < f->length)
            fragment = first;
        out.U16(kItemGroup);
        out.U16(kItem);
        out.U32(fragment);
        if (framePositions != nullptr) framePositions[i] = static_cast<uint32_t>(out.Pos());
        if (f->data != nullptr) out.Bytes(f->data, f->length);
        else if (!CopyFromFile(out, *f, frameList.fileName, kOB, 0)) return false;
        if (f->length & 1u) out.Byte(0);
        if (!out.Ok()) return false;
    }
    out.U16(kItemGroup);
    out.U16(kSequenceDelimiter);
    out.U32(0);
    return out.Ok();
}

}  // namespace medwire

// ---------------------------------------------------------------- TDicomData: the element level

using medwire::ElementCodec;
using medwire::InputCursor;
using medwire::OutputSink;

namespace {

// Stream failures arrive as exceptions; they end the operation with false.
template <class Operation>
bool Guarded(TDicomData& codec, Operation operation) {
    try {
        return operation();
    } catch (const std::bad_alloc&) {
        if (codec.prompt) ShowOutMemory(nullptr);
    } catch (const std::exception& e) {
        if (codec.prompt) ShowMessage(e.what(), kMsgError);
    }
    return false;
}

}  // namespace

bool TDicomData::ReadData(MyStream* stream, DICOMObject* dataset, uint32_t size) {
    if (endianType == kExplicitBigEndian || endianType == kExplicitLittleEndian)
        return Explicit_ReadData(stream, dataset, size);
    return Implicit_ReadData(stream, dataset, size);
}

static bool ReadWith(TDicomData& codec, MyStream* stream, DICOMObject* dataset, uint32_t size, bool explicitVR) {
    medwire::ClearReadReport();
    if (stream == nullptr || dataset == nullptr) return false;
    codec.papyrusState = 0;
    codec.unknownRun = 0;
    stream->SetEndian(codec.endianType == kExplicitBigEndian ? kBigEndian : kLittleEndian);
    return Guarded(codec, [&] {
        InputCursor in(stream);
        ElementCodec elements(codec);
        const bool ok = elements.ReadDataSet(in, dataset, size, explicitVR);
        in.Sync();
        return ok;
    });
}

bool TDicomData::Implicit_ReadData(MyStream* stream, DICOMObject* dataset, uint32_t size) {
    return ReadWith(*this, stream, dataset, size, false);
}

bool TDicomData::Explicit_ReadData(MyStream* stream, DICOMObject* dataset, uint32_t size) {
    return ReadWith(*this, stream, dataset, size, true);
}

bool TDicomData::SaveData(DICOMObject* dataset, MyStream* stream, uint32_t* framePositions) {
    if (endianType == kExplicitBigEndian || endianType == kExplicitLittleEndian)
        return Explicit_SaveData(dataset, stream, framePositions);
    return Implicit_SaveData(dataset, stream, framePositions);
}

static bool SaveWith(TDicomData& codec, DICOMObject* dataset, MyStream* stream, uint32_t* positions, bool explicitVR) {
    if (stream == nullptr || dataset == nullptr) return false;
    stream->SetEndian(codec.endianType == kExplicitBigEndian ? kBigEndian : kLittleEndian);
    return Guarded(codec, [&] {
        OutputSink out(stream);
        ElementCodec elements(codec);
        return elements.WriteDataSet(out, dataset, explicitVR, positions);
    });
}

bool TDicomData::Implicit_SaveData(DICOMObject* dataset, MyStream* stream, uint32_t* framePositions) {
    return SaveWith(*this, dataset, stream, framePositions, false);
}

bool TDicomData::Explicit_SaveData(DICOMObject* dataset, MyStream* stream, uint32_t* framePositions) {
    return SaveWith(*this, dataset, stream, framePositions, true);
}

bool TDicomData::ReadPixelData(VR* vr, MyStream* stream, DICOMObject* dataset) {
    medwire::ClearReadReport();
    if (vr == nullptr || stream == nullptr || dataset == nullptr) return false;
    stream->SetEndian(endianType == kExplicitBigEndian ? kBigEndian : kLittleEndian);
    return Guarded(*this, [&] {
        InputCursor in(stream);
        in.little = endianType != kExplicitBigEndian;
        ElementCodec elements(*this);
        const bool ok = elements.ReadPixel(in, vr, dataset);
        in.Sync();
        return ok;
    });
}

bool TDicomData::SavePixelData(DICOMObject* dataset, MyStream* stream, uint32_t* framePositions) {
    if (dataset == nullptr || stream == nullptr) return false;
    stream->SetEndian(endianType == kExplicitBigEndian ? kBigEndian : kLittleEndian);
    return Guarded(*this, [&] {
        OutputSink out(stream);
        out.little = endianType != kExplicitBigEndian;
        ElementCodec elements(*this);
        const bool ok = elements.WritePixel(out, dataset, framePositions);
        return out.Flush() && ok;
    });
}

void TDicomData::MaskData(void* buffer, unsigned int length, unsigned short vrCode) {
    if (!masked || buffer == nullptr || length == 0 || !medwire::MaskedVR(vrCode)) return;
    auto* bytes = static_cast<uint8_t*>(buffer);
    for (unsigned int i = 0; i < length; ++i) bytes[i] ^= static_cast<uint8_t>(maskKey >> (8 * (i % 4)));
}
