// The data model: one data element (VR) and one data set (DICOMObject).
//
// Binary values are held in little-endian byte order whatever the transfer
// syntax; text values are held as encoded, padding included. A value allocated
// by an element is `length` + 1 bytes long, the last one a NUL.
#pragma once

#include <cstdint>

#include "medwire/containers.h"
#include "medwire/export.h"

// The encoding a data set was read with or is to be written with.
enum ENDIANTYPE : uint8_t {
    kExplicitBigEndian = 0,
    kImplicitLittleEndian = 1,
    kExplicitLittleEndian = 2,
};

class DICOMObject;

// One data element.
class MW_API VR {
public:
    uint16_t group;
    uint16_t element;
    uint32_t length;               // value length; 0 for a sequence in a data set
    unsigned char* data;           // the value, or null
    int32_t fileOffset;            // where a value kept in the file starts, else 0
    bool ownsData;                 // destroying the element frees data and items
    IArray<DICOMObject>* items;    // sequence items in order, or null
    uint16_t type;                 // VR code, 0 until known
    const char* name;              // dictionary name (borrowed), null until looked up

    // Everything zero or null; owns (nothing yet).
    VR();
    // Deep copy: value, items and all; the copy owns everything.
    VR(const VR& other);
    // Copies `length` bytes of `value` (zeros when it is null) into a new buffer
    // with a NUL after it. A length of 0 or a failed allocation leaves no value.
    VR(uint16_t group, uint16_t element, uint32_t length, const void* value);
    // Stores `value` without copying; with `owns` the element frees it with delete[].
    VR(uint16_t group, uint16_t element, uint32_t length, const void* value, bool owns);
    // A value kept in the file: no data, `length` bytes at `fileOffset`.
    VR(uint16_t group, uint16_t element, int32_t fileOffset, int32_t length);
    VR& operator=(const VR&) = delete;
    ~VR();

    // The VR code; with `withName` also looks the dictionary name up. A VR
    // already set (read explicitly from a file) is never replaced.
    uint16_t GetType(bool withName);
    // Replaces the value with a copy of `length` bytes; null or a length below 1
    // leaves no value. Refused when the element has items or memory runs out.
    bool ResetData(const void* value, int length);
    // Appends a sequence item and takes ownership of it. Refused for null and
    // for elements that do not own their content (they would never free it).
    bool AddSQItem(DICOMObject* item);
    // Rewrites a DA "yyyy.mm.dd" or a TM "hh:mm:ss..." in the current form.
    bool FixDateTime();
    // Normalises the numbers of a TM, DS or IS text in place. A value with no
    // digit before its point grows by one character ("0"), so the buffer needs
    // that much room beyond the text.
    void TrimZero(char* text);
    // Renders the value as text into `buffer` of `size` bytes (always NUL-ended
    // when size >= 1). With `trim` blanks and needless zeros are removed.
    void ToText(char* buffer, int size, bool trim);

    // Elements are ordered by tag: group, then element.
    bool operator<(const VR& other) const;
    bool operator>(const VR& other) const;
    bool operator==(const VR& other) const;
};

// One data set (also a sequence item, and the frame list of pixel data).
class MW_API DICOMObject {
public:
    VR* lastVR;              // the element most recently pushed (borrowed), or null
    char* fileName;          // the file that backs values kept in it, or null
    ISArray<VR> elements;    // sorted by tag; equal tags keep their push order
    ENDIANTYPE endianType;

    explicit DICOMObject(const char* fileName = nullptr);
    // Copies the file name, the encoding and a deep copy of every element.
    DICOMObject(const DICOMObject& other);
    DICOMObject& operator=(const DICOMObject&) = delete;
    ~DICOMObject();

    // Replaces the file name; null or empty clears it.
    void SetFile(const char* name);
    // Adds an element in tag order and takes ownership; it becomes lastVR.
    // Group lengths are not touched. Null is refused.
    bool Push(VR* vr);
    // asItem: appends `other` as the next item of lastVR. Otherwise merges
    // `other` into this data set (it is left empty and stays the caller's).
    bool Push(DICOMObject* other, bool asItem);
    // Takes the lowest-tag element out; the caller owns it. Null when empty.
    VR* Pop();
    // The first element with this tag, or null.
    VR* GetVR(uint16_t group, uint16_t element);
    // Sets the value of a tag (replacing an existing value, adding an element
    // otherwise) and keeps the group length up to date. False when the value
    // could not be stored (no memory, or the element is a sequence).
    bool SetVR(uint16_t group, uint16_t element, uint32_t length, const void* value);
    // Takes this element out and destroys it; false when it is not here.
    bool Remove(VR* vr);
    bool Remove(uint16_t group, uint16_t element);
    // Encoded length of a group without its group length element;
    // 0xFFFFFFFF when it holds a sequence with items.
    uint32_t GetGroupLen(uint16_t group);
    // Updates (gggg,0000) when it exists with a value, or removes it when the
    // group's length is undefined. Never creates it.
    void ResetGroupLen(uint16_t group);
    // Encoded length of the whole data set; 0xFFFFFFFF when it holds items.
    uint32_t GetLength();
    // Compression class of the transfer syntax (0002,0010): 0 when absent,
    // 4 when it has no value, else HowCompress of its text.
    int GetCompress();
};
