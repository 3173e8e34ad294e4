// The element codec behind TDicomData: data set reading and writing in the
// three native encodings over a cursor or a sink, shared by the file level.
#pragma once

#include <cstdint>

#include "data/codec_io.h"
#include "medwire/dicomdata.h"

namespace medwire {

constexpr uint32_t kUndefinedLength = 0xFFFFFFFF;
// Sequences nest far less deeply in real files; the limit keeps crafted files
// from exhausting the stack.
constexpr int kMaxNesting = 64;

inline constexpr char kImplicitLittleUID[] = "1.2.840.10008.1.2";
inline constexpr char kExplicitLittleUID[] = "1.2.840.10008.1.2.1";
inline constexpr char kDeflatedUID[] = "1.2.840.10008.1.2.1.99";

// The encoding of a transfer syntax UID. Every syntax except implicit VR little
// endian and explicit VR big endian is explicit VR little endian, known or not.
ENDIANTYPE EncodingOf(const char* uid);
// Whether pixel data in this syntax is encapsulated (the deflated syntax holds native pixels).
bool IsEncapsulatedSyntax(const char* uid);

class ElementCodec {
public:
    explicit ElementCodec(TDicomData& codec) : d_(codec) {}

    // Reads elements of `dataset` from the cursor (see TDicomData::ReadData).
    bool ReadDataSet(InputCursor& in, DICOMObject* dataset, uint32_t size, bool explicitVR);
    bool ReadPixel(InputCursor& in, VR* vr, DICOMObject* dataset);
    bool WriteDataSet(OutputSink& out, DICOMObject* dataset, bool explicitVR, uint32_t* framePositions);
    bool WritePixel(OutputSink& out, DICOMObject* dataset, uint32_t* framePositions);

private:
    bool ReadElements(InputCursor& in, DICOMObject* dataset, uint32_t size, bool explicitVR, int depth);
    bool ReadSequence(InputCursor& in, VR* vr, DICOMObject* dataset, uint32_t length, bool explicitVR, int depth);
    bool ReadValue(InputCursor& in, VR* vr, uint32_t length);
    bool WriteElements(OutputSink& out, DICOMObject* dataset, bool explicitVR, uint32_t* framePositions, int depth);
    void WriteValue(OutputSink& out, const VR* vr, uint16_t type, uint32_t count);

    uint16_t MaskHigh() const { return d_.masked ? static_cast<uint16_t>(d_.maskKey >> 16) : 0; }
    uint16_t MaskLow() const { return d_.masked ? static_cast<uint16_t>(d_.maskKey) : 0; }
    uint32_t MaskAll() const { return d_.masked ? d_.maskKey : 0; }

    TDicomData& d_;
    bool stopped_ = false;         // a PAPYRUS image was read: every level returns success
    bool sawDelimiter_ = false;    // the last data set read ended at its delimiter
    bool ended_ = false;           // notSaveImage: the write ended after the pixel data header
};

}  // namespace medwire
