// The image object: one image with all its frames and its display state, the
// frame decoder that hands out a frame in stored form, and the re-encoders
// that write a data set's pixel data as RLE, JPEG or native data.
//
// Stored form of a frame: the raw stored values, rows from the top without
// padding, 1 byte per sample (Bits Allocated 8) or 2 little-endian bytes (16);
// samples of a pixel side by side (PlanarConfig 0) or in planes (1).
#pragma once

#include <cstdint>
#include <string>

#include "medwire/containers.h"
#include "medwire/dataset.h"
#include "medwire/dib.h"
#include "medwire/export.h"
#include "medwire/stream.h"

// Owning array of pointers in insertion order, as the image object keeps its lists.
template <class T>
using Array = IArray<T>;

// Where the image came from.
enum : uint8_t { kSourceNone = 0, kSourceDicom = 1, kSourceInterfile = 2, kSourcePet = 3, kSourcePicture = 4, kSourceSca = 5 };

// Photometric interpretation as a small number.
enum : uint8_t {
    kPhotoMonochrome1 = 1,
    kPhotoMonochrome2 = 2,
    kPhotoPalette = 3,
    kPhotoPalette16 = 4,
    kPhotoRGB = 5,
    kPhotoHSV = 6,
    kPhotoARGB = 7,
    kPhotoCMYK = 8,
    kPhotoYBRFull = 9,
    kPhotoYBRPartial = 11,
    kPhotoOther = 12,
};

// Picture files as image sources.
enum : uint8_t { kPictureBMP = 1, kPictureTIFF = 2, kPictureJPEG = 3, kPictureAVI = 4 };

// Last decoding error of an image.
enum : uint8_t { kImageNoError = 0, kImageJpegError = 2, kImageFormatError = 3, kImageNoMemory = 4 };

// Flags of GetData.
enum : unsigned { kGetDataMaskBits = 1, kGetDataKeepYBR = 2 };

// Flags of SaveImageAsJPG.
enum : int { kSaveJpgLossless = 2 };

// One frame: where its pixel data lie and its cached picture.
struct CPicInfo {
    uint32_t size = 0;       // bytes of the frame's data in the source; 0: no data
    int32_t offset = -1;     // where they start in the file or stream; -1 unknown
    void* picture = nullptr; // cached frame picture (movable memory block), owned
};

// Lookup table or rescale (window/level behaviour comes with the display pipeline).
struct CLutData {
    char kind = 0;          // 'M' modality, 'V' VOI, 0 presentation
    bool rescale = false;   // the modality output is slope × value + intercept
    double slope = 1;
    double intercept = 0;
    uint32_t count = 0;     // LUT entries
    int32_t first = 0;      // first mapped value
    uint16_t bits = 0;
    uint16_t* table = nullptr;  // owned
    int32_t item = -1;      // index of the sequence item it came from
    CLutData() = default;
    explicit CLutData(char k) : kind(k) {}
    CLutData(const CLutData&) = delete;
    CLutData& operator=(const CLutData&) = delete;
    ~CLutData() { delete[] table; }
};

struct CShutter {
    uint8_t shape = 0;  // bits: 1 rectangular, 2 circular, 4 polygonal, 8 bitmap
    int32_t left = 0, right = 0, top = 0, bottom = 0;
    int32_t centerX = 0, centerY = 0, radius = 0;
    uint16_t presentationValue = 0;
};

struct COverlay {
    uint16_t group = 0;
    uint16_t rows = 0, columns = 0;
    int16_t originX = 1, originY = 1;
    uint16_t bitPosition = 0;
    uint8_t* data = nullptr;  // owned bit plane
    COverlay() = default;
    COverlay(const COverlay&) = delete;
    COverlay& operator=(const COverlay&) = delete;
    ~COverlay() { delete[] data; }
};

// A calibrated region (ultrasound region, pixel spacing).
struct Region {
    int32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    uint16_t unitsX = 0, unitsY = 0;
    double deltaX = 0, deltaY = 0;
};

struct WLParam {
    int32_t width = 0, center = 0;
};

struct ValTable {
    int32_t first = 0;
    uint32_t count = 0;
};

struct CurveData;
struct PRParam;
class TIntensityFilter;
class AviReader;

class MW_API ImageInfo {
public:
    uint8_t Flags = 0;  // bit 0: pixel data VR is OW; bit 1: auto-level modality
    bool ShowOverlay = false;
    bool ShowShutter = true;
    bool QuarterTurn = false;
    bool Reversed = false;
    uint8_t PlaybackSequencing = 0;
    int32_t RepresentativeFrame = -1;
    int32_t SelectedLut = -1;
    int32_t AspectX = 1, AspectY = 1;
    int32_t SeriesNumber = -1;
    int32_t InstanceNumber = -1;
    int32_t FrameCount = 1;
    int32_t StartTrim = 0, StopTrim = 0;
    uint16_t Columns = 0, Rows = 0;
    uint16_t SamplesPerPixel = 1;
    uint16_t BitsAllocated = 8;
    uint16_t BitsStored = 8;
    uint16_t HighBit = 7;
    uint16_t PlanarConfig = 0;
    uint16_t PixelRepresentation = 0;
    int32_t LargestPixel = -65536;
    int32_t SmallestPixel = 65536;
    int32_t WindowWidth = 0, WindowCenter = 0;
    int16_t Brightness = 0, Contrast = 0;
    float PrimaryAngle = -360, SecondaryAngle = -360;
    float FrameTime = 100;
    float SliceThickness = 0;
    double ImagePosition[3] = {};
    double ImageOrientation[6] = {};
    uint16_t* PaletteData[3] = {};  // blue, green, red
    char DirLabels[4][4] = {};
    char OrigDirLabels[4][4] = {};
    struct {
        uint32_t count;
        uint16_t first;
        uint16_t bits;
    } PaletteDescr[3] = {};
    uint8_t CompressKind = 0;
    void* BigThumbnail = nullptr;
    void* IconImage = nullptr;
    CLutData ModalityLut{'M'};
    CLutData PresentationLut;
    CLutData SelectedVoiLut;
    CurveData* Curve = nullptr;
    CPicInfo* Frames = nullptr;
    uint8_t PhotoKind = kPhotoMonochrome2;
    RGBQUAD* Palette = nullptr;  // 256 entries
    CShutter Shutter;
    uint8_t PictureType = 0;
    std::string StudyUid, SeriesUid, SopInstanceUid;
    std::string StudyDate, StudyTime, SeriesDescription;
    uint8_t SourceKind = kSourceNone;
    std::string WaveFile;
    std::string WidthList, CenterList;
    std::string FileName;
    std::string PixelFileName;
    std::string Modality, BodyPart;
    std::string TransferSyntax = "1.2.840.10008.1.2";
    Array<Region> Regions;
    Array<WLParam> WindowParams;
    Array<COverlay> Overlays;
    Array<CLutData> VoiLuts;
    TIntensityFilter* Filter = nullptr;
    bool PerFrameVoi = false;
    bool StatsPending = true;
    bool PalettePending = true;
    AviReader* Avi = nullptr;
    uint8_t ErrorCode = kImageNoError;
    void* SavedPalette = nullptr;
    uint32_t FileTime = 0, FileSize = 0;
    uint8_t* RotatedData = nullptr;
    PRParam* SavedParams = nullptr;
    void* ShutterPoints = nullptr;
    MemStream* Stream = nullptr;  // owned
    Array<ValTable> ValueTables;
    Array<COverlay> SavedOverlays;
    CShutter* SavedShutter = nullptr;

    // A file: DICOM (a file without meta information is read in
    // `transferSyntax`, implicit VR little endian when empty), an SCA file,
    // or a BMP or JPEG picture. Never fails: an unreadable file leaves no image.
    ImageInfo(const char* fileName, const char* transferSyntax);
    // A DICOM stream read from its start; the object takes the stream.
    explicit ImageInfo(MemStream* stream);
    // A data set in memory (it stays the caller's). Pixel data are read from
    // the data set's file; a data set without one is copied into a stream.
    // A non-empty `transferSyntax` overrides the data set's (0002,0010).
    ImageInfo(DICOMObject* dataset, const char* transferSyntax);
    ImageInfo(const ImageInfo&) = delete;
    ImageInfo& operator=(const ImageInfo&) = delete;
    ~ImageInfo();

    // Resets every field, then reads the attributes of the data set.
    bool InitImgInfo(DICOMObject* dataset);
    // Reads the image attributes of a data set (depth 0 top level, +1 per sequence level).
    bool InitDO(DICOMObject* dataset, int depth);
    // PhotoKind from a Photometric Interpretation text.
    void SetType(const char* text);

    // StudyUid (0), SeriesUid (1), SopInstanceUid (2); empty otherwise.
    std::string GetInsUID(int which);
    // ImagePosition followed by ImageOrientation (nine doubles).
    double* GetPosOrient();

    bool IsModified();
    void ReloadFile();
    bool IsFileExists();

    // Bytes of one frame in stored form.
    unsigned GetFrameDataSize();
    // Writes frame `frame` in stored form into `buffer` (GetFrameDataSize bytes).
    // Flags: kGetDataMaskBits clears bits outside Bits Stored and sign-extends
    // signed 16-bit values; kGetDataKeepYBR leaves YBR samples unconverted.
    // False on failure; ErrorCode tells JPEG (2), format (3) and memory (4) failures apart.
    bool GetData(void* buffer, unsigned short frame, unsigned flags);
    // 0 for JPEG data (the decoder delivers interleaved samples), else PlanarConfig.
    unsigned short GetPlaneConfig();
    // File problems while reading pixel data: 0 open, 1 seek, 2 short read. Shows nothing.
    void ShowFileError(unsigned code);

    // Decodes the RLE frame at the stream's position into `buffer`.
    bool DecodeRLE(MyStream* stream, void* buffer, unsigned short frame);
    // Joins a JPEG frame that spans several fragments into a new temporary
    // file (named in `fileName`, at least 300 bytes); false when the frame is
    // one fragment or its items do not add up. The stream stands at the first
    // fragment's value; `length` is the frame record's size.
    bool LinkSegments(MyStream* stream, long length, char* fileName);

private:
    void Reset();
    void FreeFrames();
    bool AllocateFrames(int32_t count);
    void TakeAttribute(VR* vr, int depth);
    void TakePixelData(VR* vr);
    bool LoadDicom(DICOMObject* dataset, const char* syntax);
    void LoadFromStream();
    void LoadPicture(const char* fileName);
    bool LoadSca(const char* fileName);
    void WriteSoundClip(const VR* vr);
    void TakeFileStamp();
    bool ReadNative(MyStream* in, uint8_t* out, uint32_t size, unsigned frame);
    bool ReadJpeg(MyStream* in, uint8_t* out, uint32_t size, unsigned frame);
    bool CopyPicture(uint8_t* out, unsigned frame);
    void ConvertYBR(uint8_t* out);
    void MaskBits(uint8_t* out);

    uint16_t allocatedBits_ = 8;     // Bits Allocated as the data set says
    bool ybr422_ = false;            // YBR_FULL_422: native samples are subsampled
    bool quorilexCreator_ = false;   // private creators seen in this walk
    bool orvCreator_ = false;
    bool encapsulatedHint_ = false;  // the transfer syntax encapsulates pixel data
    uint64_t nativeBytes_ = 0;       // native pixel bytes the data set holds
    double posOrient_[9] = {};
};

// Appends one RLE frame (header and segments) at the end of the open file `fd`.
// planar: the samples lie in planes.
MW_API bool CompressToRLE(unsigned char* data, unsigned columns, unsigned rows, unsigned bitsAllocated,
                          unsigned samplesPerPixel, unsigned planar, int fd);
// Write a data set (or a file) with RLE Lossless pixel data.
MW_API bool SaveImageAsRLE(DICOMObject* dataset, const char* fileName);
MW_API bool SaveImageAsRLE(const char* inputFile, const char* outputFile);
// Write with JPEG pixel data: baseline (8 bits) or extended (12 bits) unless
// flags has kSaveJpgLossless (lossless SV1). Lossy input is never made lossy again.
MW_API bool SaveImageAsJPG(DICOMObject* dataset, const char* fileName, int flags);
MW_API bool SaveImageAsJPG(const char* inputFile, const char* outputFile, int flags);
// Write with native pixel data in one of the three native syntaxes (empty:
// explicit VR little endian).
MW_API bool SaveImageAsRAW(const char* inputFile, const char* outputFile, const char* transferSyntax);
// Marks an image as derived: ORIGINAL becomes DERIVED, PRIMARY SECONDARY.
MW_API void ChangeImageType(DICOMObject* dataset);
