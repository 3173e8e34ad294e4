// The file codec: DICOM Part 10 files, bare data sets and the element encoding
// of the three native encodings (implicit VR little endian, explicit VR little
// and big endian), with sequences, pixel data frames and masked files.
#pragma once

#include <cstdint>

#include "medwire/dataset.h"
#include "medwire/export.h"
#include "medwire/stream.h"
#include "medwire/transfer_syntax.h"

class MW_API TDicomData {
public:
    bool prompt;             // failures are shown through ShowMessage
    bool endRepair;          // encapsulated pixel data ended at the end of the file without its delimiter
    bool notSaveImage;       // writers stop after the pixel data length (and offset table)
    bool masked;             // the file read or to be written is a masked file
    int32_t papyrusState;    // 0; 1 after a PAPYRUS image sequence; 3 once its pixel data was read
    uint32_t maskKey;        // XOR key of a masked file
    uint32_t maskStart;      // file offset where the masked part begins
    uint32_t unknownRun;     // bytes of consecutive large unknown elements read so far
    char transferUID[65];    // the transfer syntax in force
    char impClassUID[65];    // implementation class UID to write; empty by default
    ENDIANTYPE endianType;   // the encoding in force

    // Default transfer syntax: `uid` when neither null nor empty, else implicit VR little endian.
    explicit TDicomData(const char* uid = nullptr);
    TDicomData(const TDicomData&) = delete;
    TDicomData& operator=(const TDicomData&) = delete;
    ~TDicomData();

    // Keeps a non-empty UID (at most 64 characters) and takes its encoding.
    void SetTransferUID(const char* uid);
    const char* GetTransferUID();
    // Sets the encoding without touching the UID.
    void SetEndianType(ENDIANTYPE type);
    void SetPrompt(bool on);
    void NotSaveImage();
    // The next file written is masked.
    void EncryptImage(bool on);
    // Whether the last file read was masked (or the next one written will be).
    bool Encrypted();
    // Implementation class UID to write (at most 64 characters); null clears it.
    void SetImpClassUID(const char* uid);

    // Reads a file: Part 10, or a bare data set in `defaultUID`, never a RIFF
    // file. Without a `defaultUID` (null or empty) the bare data set's first
    // element header decides: VR letters after the tag mean explicit VR (big
    // endian when its group reads smaller so), else implicit VR little endian.
    // A new data set for the caller, or null; why a file was refused goes to
    // the message log (and to ShowMessage with SetPrompt). The file is never written.
    DICOMObject* ReadData(const char* fileName, const char* defaultUID);
    // Recognises and reads a stream from its start; `fileName` (may be null) is
    // recorded in the data set and backs the frames left in the file.
    DICOMObject* ReadData(MyStream* stream, const char* fileName);
    // Reads the meta information and the data set, the stream standing just after "DICM".
    bool ReadData0(MyStream* stream, DICOMObject* dataset);
    // Writes the preamble, "DICM" and the meta information for `uid` (null: transferUID).
    bool WriteMetaInfo(MyStream* stream, DICOMObject* dataset, const char* uid);
    // Writes a Part 10 file in `uid` (null: the data set's (0002,0010), else implicit
    // VR little endian). A new name is created exclusively; an existing regular file
    // is replaced only by a complete new one and is left exactly as it was on any
    // failure; a symbolic link or anything else that is not a regular file is refused.
    // `framePositions`, when given, receives the file position of each frame.
    // The data set keeps its elements, values, VRs and encoding; only values it
    // keeps in the file being replaced (frames, large unknown elements) change
    // form: they point into the new file, or are read into memory first when the
    // new file does not hold them byte for byte (deflated, pixel data left out,
    // byte order, masking).
    bool SaveData(const char* fileName, DICOMObject* dataset, const char* uid, uint32_t* framePositions);

    // Reads elements into `dataset`: `size` bytes, or 0xFFFFFFFF for up to the
    // end of the stream or a delimiter that closes the data set.
    bool ReadData(MyStream* stream, DICOMObject* dataset, uint32_t size);
    // Writes the elements of `dataset` in the encoding in force.
    bool SaveData(DICOMObject* dataset, MyStream* stream, uint32_t* framePositions);
    bool Implicit_ReadData(MyStream* stream, DICOMObject* dataset, uint32_t size);
    bool Explicit_ReadData(MyStream* stream, DICOMObject* dataset, uint32_t size);
    bool Implicit_SaveData(DICOMObject* dataset, MyStream* stream, uint32_t* framePositions);
    bool Explicit_SaveData(DICOMObject* dataset, MyStream* stream, uint32_t* framePositions);
    // Reads the value of a pixel data element whose header has been read.
    bool ReadPixelData(VR* vr, MyStream* stream, DICOMObject* dataset);
    // Writes the length and value of the data set's pixel data element.
    bool SavePixelData(DICOMObject* dataset, MyStream* stream, uint32_t* framePositions);
    // Masks (or unmasks) a value in place when `masked` is on, except OB, OW, SQ and UN.
    void MaskData(void* buffer, unsigned int length, unsigned short vrCode);
};
