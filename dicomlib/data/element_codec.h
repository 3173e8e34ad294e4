// The element codec behind TDicomData: data set reading and writing in the
// three native encodings over a cursor or a sink, shared by the file level.
#pragma once

#include <cstdint>
#include <vector>

#include "data/codec_io.h"
#include "medwire/dicomdata.h"

namespace medwire {

constexpr uint32_t kUndefinedLength = 0xFFFFFFFF;
// Real files nest sequences a few levels deep; the limit keeps crafted files
// from exhausting the stack (reading recurses twice per level: a few hundred
// bytes a level, far within any thread's stack at the limit).
constexpr int kMaxNesting = 1024;
// An item or sequence whose length claims at most this many bytes more than
// its enclosing value holds is read to that end (some writers count wrong).
constexpr int64_t kLengthSlack = 64;

inline constexpr char kImplicitLittleUID[] = "1.2.840.10008.1.2";
inline constexpr char kExplicitLittleUID[] = "1.2.840.10008.1.2.1";
inline constexpr char kDeflatedUID[] = "1.2.840.10008.1.2.1.99";

// The encoding of a transfer syntax UID. Every syntax except implicit VR little
// endian and explicit VR big endian is explicit VR little endian, known or not.
ENDIANTYPE EncodingOf(const char* uid);
// Whether pixel data in this syntax is encapsulated (the deflated syntax holds native pixels).
bool IsEncapsulatedSyntax(const char* uid);

struct ElementHeader;
class LevelBuilder;
// A value copied byte for byte from the file that backs it (a frame or a large
// element kept in the file), and the stream position it was written at.
struct CopiedValue {
    VR* vr;
    int64_t position;
};

// What a writer leaves out or reports beyond the elements themselves.
struct WriteOptions {
    bool skipMetaGroup = false;                 // group 0002 of the top level goes into the meta information
    std::vector<CopiedValue>* copies = nullptr;  // receives every value copied byte for byte from a file
};

// A value left in the file that backs its data set (`ds.fileName`): no bytes,
// a length and the offset of its first byte. Large native frames and large
// elements of unknown tags are kept so; writers copy them from there.
bool KeptInFile(const VR& vr, const DICOMObject& ds);

class BackingFile;

class ElementCodec {
public:
    explicit ElementCodec(TDicomData& codec) : d_(codec) {}

    // Reads elements of `dataset` from the cursor (see TDicomData::ReadData).
    bool ReadDataSet(InputCursor& in, DICOMObject* dataset, uint32_t size, bool explicitVR);
    // Reads the data set of a file up to its end: a delimiter there closes
    // nothing and is read past (with a note), never taken as the end.
    bool ReadFileDataSet(InputCursor& in, DICOMObject* dataset, bool explicitVR);
    // Pushes the pixel data element `vr` (header read) into the data set and reads its value.
    bool ReadPixel(InputCursor& in, VR* vr, DICOMObject* dataset);
    bool WriteDataSet(OutputSink& out, DICOMObject* dataset, bool explicitVR, uint32_t* framePositions,
                      const WriteOptions& options = {});
    // Writes the length and value of the top-level pixel data of `dataset`.
    bool WritePixel(OutputSink& out, DICOMObject* dataset, uint32_t* framePositions);

private:
    // Every failing step records why (see read_report.h).
    bool ReadElements(InputCursor& in, DICOMObject* dataset, uint32_t size, bool explicitVR, int depth);
    bool ReadHeader(InputCursor& in, bool explicitVR, ElementHeader& header);
    bool ReadElement(InputCursor& in, LevelBuilder& level, DICOMObject* dataset, ElementHeader& header,
                     bool explicitVR, int depth, int64_t end);
    // Whether a value holds items, and whether they are in explicit VR.
    struct ValueForm {
        bool sequence;
        bool itemsExplicit;
    };
    VR* PlaceElement(InputCursor& in, LevelBuilder& level, ElementHeader& header, bool explicitVR);
    ValueForm FormOf(InputCursor& in, const LevelBuilder& level, VR& vr, const ElementHeader& header, bool explicitVR);
    bool FitToEnd(InputCursor& in, ElementHeader& header, bool sequence, int64_t end);
    bool ReadPlainValue(InputCursor& in, VR* vr, DICOMObject* dataset, const ElementHeader& header, bool explicitVR);
    bool IsPapyrusImageSequence(const LevelBuilder& level, const ElementHeader& header) const;
    bool GuessA170(InputCursor& in, VR* vr, uint32_t length);
    bool ReadAsPrivateSequence(InputCursor& in, VR* vr, DICOMObject* dataset, uint32_t length, int depth);
    bool ReadSequence(InputCursor& in, VR* vr, DICOMObject* dataset, uint32_t length, bool explicitVR, int depth);
    bool FitItem(InputCursor& in, int64_t at, uint32_t tag, int64_t end, bool defined, uint32_t* length, bool* overran);
    bool ReadValue(InputCursor& in, VR* vr, uint32_t length);
    bool PlainPixelValue(InputCursor& in, ElementHeader& header, int depth);
    bool ReadPixelElement(InputCursor& in, LevelBuilder& level, DICOMObject* dataset, const ElementHeader& header);
    bool ReadPixelValue(InputCursor& in, VR* vr, DICOMObject* dataset, long frameCount);
    bool ReadNativeFrames(InputCursor& in, DICOMObject& frames, uint32_t tag, long count, uint32_t length);
    bool ReadFragments(InputCursor& in, DICOMObject& frames, uint32_t tag, long count);
    bool FramesByOffsetTable(InputCursor& in, DICOMObject& frames, uint32_t tag, long count, uint32_t tableLength,
                             VR** last, bool* ignored);
    bool OneFragmentPerFrame(InputCursor& in, long count);
    bool FramesFromOffsetTable(InputCursor& in, DICOMObject& frames, uint32_t tag, long count, VR** last);
    bool FramesFromFragments(InputCursor& in, DICOMObject& frames, uint32_t tag, long count, VR** last);
    bool EndOfFragments(InputCursor& in, uint32_t tag);
    bool ReadLargeValue(InputCursor& in, VR* vr, DICOMObject* dataset, uint32_t length);

    // How pixel data is written: its VR and whether it is encapsulated.
    struct PixelForm {
        uint16_t type;
        bool encapsulated;
    };
    bool WriteElements(OutputSink& out, DICOMObject* dataset, bool explicitVR, uint32_t* framePositions, int depth);
    uint16_t OwnVR(VR& vr, DICOMObject& dataset) const;
    uint16_t WrittenVR(VR& vr, DICOMObject& dataset, uint16_t own, bool explicitVR) const;
    PixelForm PixelFormOf(DICOMObject& dataset, bool nested) const;
    void WriteTagAndVR(OutputSink& out, const VR& vr, uint16_t type, bool explicitVR);
    void WriteLength(OutputSink& out, uint16_t type, uint32_t length, bool explicitVR);
    bool WriteValueField(OutputSink& out, VR& vr, DICOMObject& dataset, uint16_t type, uint16_t own, bool explicitVR);
    bool WriteItems(OutputSink& out, VR& vr, bool explicitVR, int depth);
    bool ChangesBytes(uint16_t type) const;
    void ToOutputForm(uint8_t* bytes, size_t n, uint16_t type) const;
    void WriteBytes(OutputSink& out, const uint8_t* bytes, size_t n, uint16_t type, const uint8_t* pad = nullptr);
    bool CopyFromFile(OutputSink& out, VR& vr, const char* file, uint16_t type, int swapUnit,
                      const uint8_t* pad = nullptr);
    bool WritePixelAs(OutputSink& out, DICOMObject& dataset, PixelForm form, uint32_t* framePositions);
    bool WritePixelValue(OutputSink& out, const VR& pixels, PixelForm form);
    bool WriteNativeFrames(OutputSink& out, DICOMObject& dataset, VR& pixels, const std::vector<VR*>& frames,
                           PixelForm form, uint32_t* framePositions);
    bool WriteEncapsulatedFrames(OutputSink& out, DICOMObject& frameList, const std::vector<VR*>& frames,
                                 uint32_t* framePositions);

    uint16_t MaskHigh() const { return d_.masked ? static_cast<uint16_t>(d_.maskKey >> 16) : 0; }
    uint16_t MaskLow() const { return d_.masked ? static_cast<uint16_t>(d_.maskKey) : 0; }
    uint32_t MaskAll() const { return d_.masked ? d_.maskKey : 0; }

    TDicomData& d_;
    bool stopped_ = false;         // a PAPYRUS image was read: every level returns success
    bool sawDelimiter_ = false;    // the last data set read ended at its delimiter
    bool wholeFile_ = false;       // the top level is a file's data set, ended only by the data
    bool ended_ = false;           // notSaveImage: the write ended after the pixel data header
    WriteOptions options_;
    BackingFile* backing_ = nullptr;  // open while a data set is written
};

}  // namespace medwire
