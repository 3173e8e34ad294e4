// Data elements and data sets: ownership, tag order and group lengths.
#include <cstring>
#include <new>
#include <string>

#include "data/vr_code.h"
#include "medwire/dataset.h"
#include "medwire/transfer_syntax.h"
#include "taglex/taglex.h"

using medwire::HasItems;
using medwire::VRCode;

namespace {

constexpr uint32_t kUndefinedLength = 0xFFFFFFFF;

// A value buffer of len + 1 bytes: a copy of `src` (zeros for null) and a NUL.
unsigned char* NewValue(const void* src, size_t len) {
    auto* buf = new (std::nothrow) unsigned char[len + 1];
    if (buf == nullptr) return nullptr;
    if (src != nullptr) std::memcpy(buf, src, len);
    else std::memset(buf, 0, len);
    buf[len] = 0;
    return buf;
}

char* NewText(const char* text) {
    if (text == nullptr || text[0] == '\0') return nullptr;
    const size_t len = std::strlen(text);
    auto* copy = new (std::nothrow) char[len + 1];
    if (copy != nullptr) std::memcpy(copy, text, len + 1);
    return copy;
}

// Orders elements before the tag (group, element).
auto Before(uint16_t group, uint16_t element) {
    return [group, element](const VR& e) { return e.group < group || (e.group == group && e.element < element); };
}

}  // namespace

// ---- VR ----

VR::VR()
    : group(0), element(0), length(0), data(nullptr), fileOffset(0), ownsData(true), items(nullptr), type(0),
      name(nullptr) {}

VR::VR(const VR& other)
    : group(other.group), element(other.element), length(other.length), data(nullptr),
      fileOffset(other.fileOffset), ownsData(true), items(nullptr), type(other.type), name(other.name) {
    if (other.data != nullptr && other.length > 0) {
        data = NewValue(other.data, other.length);
        if (data == nullptr) length = 0;
    }
    if (other.items != nullptr) {
        items = new (std::nothrow) IArray<DICOMObject>;
        if (items == nullptr) return;
        for (DICOMObject* item : *other.items) {
            auto* copy = new (std::nothrow) DICOMObject(*item);
            if (copy != nullptr) AddSQItem(copy);
        }
    }
}

VR::VR(uint16_t group_, uint16_t element_, uint32_t length_, const void* value)
    : group(group_), element(element_), length(0), data(nullptr), fileOffset(0), ownsData(true), items(nullptr),
      type(0), name(nullptr) {
    if (length_ == 0) return;
    data = NewValue(value, length_);
    if (data != nullptr) length = length_;
}

VR::VR(uint16_t group_, uint16_t element_, uint32_t length_, const void* value, bool owns)
    : group(group_), element(element_), length(length_),
      data(static_cast<unsigned char*>(const_cast<void*>(value))), fileOffset(0), ownsData(owns), items(nullptr),
      type(0), name(nullptr) {}

VR::VR(uint16_t group_, uint16_t element_, int32_t fileOffset_, int32_t length_)
    : group(group_), element(element_), length(static_cast<uint32_t>(length_)), data(nullptr),
      fileOffset(fileOffset_), ownsData(true), items(nullptr), type(0), name(nullptr) {}

VR::~VR() {
    if (!ownsData) return;
    delete[] data;
    delete items;
}

uint16_t VR::GetType(bool withName) {
    if (type != 0 && (name != nullptr || !withName)) return type;
    uint16_t folded = group;
    const uint16_t high = group & 0xFF00;
    if (high == 0x5000 || high == 0x6000) folded = high;
    const char* found = nullptr;
    const uint16_t code = GetTagType(folded, element, found);
    name = found;
    if (type == 0) type = code;  // an explicit VR from a file wins over the dictionary
    return type;
}

bool VR::ResetData(const void* value, int length_) {
    if (HasItems(*this)) return false;
    unsigned char* fresh = nullptr;
    if (value != nullptr && length_ >= 1) {
        fresh = NewValue(value, static_cast<size_t>(length_));
        if (fresh == nullptr) return false;
    }
    if (ownsData) delete[] data;
    else items = nullptr;  // an item list we did not own is not ours to free later
    data = fresh;
    length = fresh != nullptr ? static_cast<uint32_t>(length_) : 0;
    ownsData = true;
    return true;
}

bool VR::AddSQItem(DICOMObject* item) {
    // An element that does not own its content would never free the item.
    if (item == nullptr || !ownsData) return false;
    if (items == nullptr) {
        items = new (std::nothrow) IArray<DICOMObject>;
        if (items == nullptr) return false;
    }
    try {
        return items->Add(item) >= 0;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

bool VR::operator<(const VR& other) const {
    return group < other.group || (group == other.group && element < other.element);
}
bool VR::operator>(const VR& other) const { return other < *this; }
bool VR::operator==(const VR& other) const { return group == other.group && element == other.element; }

// ---- DICOMObject ----

DICOMObject::DICOMObject(const char* fileName_)
    : lastVR(nullptr), fileName(NewText(fileName_)), endianType(kImplicitLittleEndian) {}

DICOMObject::DICOMObject(const DICOMObject& other)
    : lastVR(nullptr), fileName(NewText(other.fileName)), endianType(other.endianType) {
    for (VR* vr : other.elements) {
        auto* copy = new (std::nothrow) VR(*vr);
        if (copy != nullptr) Push(copy);
    }
}

DICOMObject::~DICOMObject() {
    lastVR = nullptr;
    elements.Clear();  // the last element first
    delete[] fileName;
}

void DICOMObject::SetFile(const char* name) {
    char* copy = NewText(name);
    delete[] fileName;
    fileName = copy;
}

bool DICOMObject::Push(VR* vr) {
    if (vr == nullptr) return false;
    if (vr->length == kUndefinedLength) vr->length = 0;  // undefined lengths are never stored
    try {
        elements.Add(vr);
    } catch (const std::bad_alloc&) {
        delete vr;  // ownership was handed over
        return false;
    }
    lastVR = vr;
    return true;
}

bool DICOMObject::Push(DICOMObject* other, bool asItem) {
    // A data set can be neither its own item nor merged into itself.
    if (other == nullptr || other == this) return false;
    if (asItem) return lastVR != nullptr && lastVR->AddSQItem(other);

    uint16_t previousGroup = 0;
    while (VR* vr = other->Pop()) {
        const uint16_t group = vr->group;
        const int index = elements.LowerBound(Before(group, vr->element));
        if (VR* old = elements.Get(index); old != nullptr && *old == *vr) {
            elements.Remove(index);
            if (lastVR == old) lastVR = nullptr;
            delete old;
        }
        try {
            elements.Add(vr);
        } catch (const std::bad_alloc&) {
            delete vr;
        }
        if (group != previousGroup) {
            ResetGroupLen(previousGroup);
            previousGroup = group;
        }
    }
    ResetGroupLen(previousGroup);
    return true;
}

VR* DICOMObject::Pop() {
    VR* vr = elements.Remove(0);
    if (vr != nullptr && vr == lastVR) lastVR = nullptr;
    return vr;
}

VR* DICOMObject::GetVR(uint16_t group, uint16_t element) {
    // The elements are sorted, so the first match is where the tag's run starts.
    VR* vr = elements.Get(elements.LowerBound(Before(group, element)));
    return vr != nullptr && vr->group == group && vr->element == element ? vr : nullptr;
}

bool DICOMObject::SetVR(uint16_t group, uint16_t element, uint32_t length, const void* value) {
    bool stored = false;
    if (VR* vr = GetVR(group, element)) {
        // ResetData leaves a sequence with items unchanged.
        stored = length <= INT32_MAX && vr->ResetData(value, static_cast<int>(length));
    } else {
        // Without memory for the value the element still goes in, without a value.
        auto* fresh = new (std::nothrow) VR(group, element, length, value);
        stored = Push(fresh) && (length == 0 || fresh->data != nullptr);
    }
    if (element != 0) ResetGroupLen(group);
    return stored;
}

bool DICOMObject::Remove(VR* vr) {
    if (vr == nullptr) return false;
    int index = elements.LowerBound(Before(vr->group, vr->element));
    while (elements.Get(index) != nullptr && elements.Get(index) != vr && *elements.Get(index) == *vr) ++index;
    if (elements.Get(index) != vr) index = elements.IndexOf(vr);  // its tag was changed in place
    if (index < 0) return false;
    elements.Remove(index);
    if (lastVR == vr) lastVR = nullptr;
    const uint16_t group = vr->group, element = vr->element;
    delete vr;
    if (element != 0) ResetGroupLen(group);
    return true;
}

bool DICOMObject::Remove(uint16_t group, uint16_t element) { return Remove(GetVR(group, element)); }

namespace {

// Bytes of tag, VR and length in front of an element's value.
uint32_t HeaderSize(VR& vr, ENDIANTYPE endian) {
    if (endian == kImplicitLittleEndian) return 8;
    // A value too long for a 2-byte length is written as UN, with a 4-byte one.
    return medwire::HasLongLength(vr.GetType(false)) || vr.length > 0xFFFE ? 12 : 8;
}

uint64_t EncodedSize(VR& vr, ENDIANTYPE endian) {
    return HeaderSize(vr, endian) + ((static_cast<uint64_t>(vr.length) + 1) & ~uint64_t{1});
}

uint32_t AsLength(uint64_t sum) { return sum >= kUndefinedLength ? kUndefinedLength : static_cast<uint32_t>(sum); }

}  // namespace

uint32_t DICOMObject::GetGroupLen(uint16_t group) {
    uint64_t sum = 0;
    for (int i = elements.LowerBound(Before(group, 1)); i < elements.Count(); ++i) {
        VR* vr = elements.Get(i);
        if (vr->group != group) break;
        if (vr->element == 0) continue;
        if (HasItems(*vr)) return kUndefinedLength;
        sum += EncodedSize(*vr, endianType);
    }
    return AsLength(sum);
}

void DICOMObject::ResetGroupLen(uint16_t group) {
    VR* groupLength = GetVR(group, 0);
    if (groupLength == nullptr || groupLength->data == nullptr || groupLength->length == 0) return;
    const uint32_t len = GetGroupLen(group);
    if (len == kUndefinedLength) {
        Remove(groupLength);
        return;
    }
    const unsigned char bytes[4] = {static_cast<unsigned char>(len), static_cast<unsigned char>(len >> 8),
                                    static_cast<unsigned char>(len >> 16), static_cast<unsigned char>(len >> 24)};
    // A group length is 4 bytes; a value of another size is replaced rather than overrun.
    if (groupLength->length == 4) std::memcpy(groupLength->data, bytes, 4);
    else groupLength->ResetData(bytes, 4);
}

uint32_t DICOMObject::GetLength() {
    uint64_t sum = 0;
    for (VR* vr : elements) {
        if (HasItems(*vr)) return kUndefinedLength;
        sum += EncodedSize(*vr, endianType);
    }
    return AsLength(sum);
}

int DICOMObject::GetCompress() {
    VR* syntax = GetVR(0x0002, 0x0010);
    if (syntax == nullptr) return kNativePixels;
    if (syntax->data == nullptr || syntax->length == 0) return kUnknownPixels;
    // UIDs are padded to even length with a NUL (or, from some writers, a blank).
    std::string_view uid(reinterpret_cast<const char*>(syntax->data),
                         strnlen(reinterpret_cast<const char*>(syntax->data), syntax->length));
    while (!uid.empty() && uid.back() == ' ') uid.remove_suffix(1);
    return HowCompress(std::string(uid).c_str());
}
