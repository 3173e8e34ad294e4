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
#include <utility>
#include <vector>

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

// One lookup table: modality ('M'), VOI ('V') or presentation ('P'), or the
// modality rescale by slope and intercept.
struct MW_API CLutData {
    uint16_t entries = 0;     // 0 means 65536
    int32_t first = 0;        // first stored value mapped
    uint16_t bits = 0;        // bits per entry, 8 to 16
    uint32_t dataSize = 0;    // bytes in data
    uint8_t* data = nullptr;  // one byte per entry when bits is 8, else 16-bit words; owned
    float intercept = 0;
    float slope = 1;
    uint8_t mode = 0;         // 0 nothing, 1 table in data, 2 rescale
    int32_t itemIndex = 0;    // sequence item the table came from
    char explanation[128] = {};
    char kind = 0;
    std::vector<int> frames;  // one-based frames it applies to; empty: all

    CLutData() = default;
    explicit CLutData(char k) : kind(k) {}
    CLutData(const CLutData& other);
    CLutData& operator=(const CLutData& other);
    ~CLutData();
    // Frees the old data; copies `size` bytes and sets mode 1 (null: no data, mode 0).
    void SetData(const void* bytes, uint32_t size);
    // Entry i as stored (byte or word by `bits`); i must be below the entries held.
    unsigned Entry(uint32_t i) const;
    // Entries the data really hold.
    uint32_t HeldEntries() const;
};

// One window that applies to some frames.
struct WLParam {
    std::string center, width;
    std::vector<int> frames;  // one-based; empty: all
};

// One cached value table and the (window, LUT) pair it was built for.
struct ValTable {
    uint16_t* table = nullptr;     // owned
    const WLParam* window = nullptr;
    const CLutData* lut = nullptr;
    ValTable() = default;
    ValTable(const ValTable&) = delete;
    ValTable& operator=(const ValTable&) = delete;
    ~ValTable() { delete[] table; }
};

struct TPoint {
    int32_t x = 0, y = 0;
};

struct TRect {
    int32_t left = 0, top = 0, right = 0, bottom = 0;
};

// Display shutter: rectangle, circle and polygon, zero-based coordinates.
struct CShutter {
    uint8_t shapes = 0;  // bit 0 rectangle, bit 1 circle, bit 2 polygon
    int32_t left = 0, top = 0, right = 0, bottom = 0;
    int32_t value = -1;  // presentation value (16 bits); -1 none
    int32_t radius = 0;
    int32_t centerX = 0, centerY = 0;
    std::vector<TPoint> points;
};

// One row of the shutter outline: pairs [a, b) of masked columns.
struct CPoints {
    uint16_t count = 0;
    uint16_t* data = nullptr;  // owned
};

// One overlay plane.
struct MW_API COverlay {
    bool graphics = true;
    int32_t value = -1;         // display value of set bits (16 bits); -1 none
    uint16_t group = 0;
    uint16_t columns = 0, rows = 0;
    uint16_t bitPosition = 0;
    int32_t originX = 0, originY = 0;  // zero-based
    uint8_t* data = nullptr;    // bit plane, first pixel in the lowest bit; owned
    uint32_t dataSize = 0;      // bytes in data (drawing never reads past them)

    COverlay() = default;
    COverlay(const COverlay& other);
    COverlay& operator=(const COverlay& other);
    ~COverlay();
    void SetPlane(const uint8_t* bytes, uint32_t size);
};

// The curve of group 5000.
struct CurveData {
    char type[16] = {};
    float* values = nullptr;  // owned
    uint16_t dimensions = 2;
    uint16_t points = 0;
    uint16_t representation = 0;  // 0 US, 1 SS, 2 FL, 3 FD, 4 SL
    uint16_t descriptor = 1;
    uint16_t startValue = 65535;
    uint16_t stepValue = 65535;
    float minimum = -1, maximum = 1;
    CurveData() = default;
    CurveData(const CurveData&) = delete;
    CurveData& operator=(const CurveData&) = delete;
    ~CurveData() { delete[] values; }
};

// A calibrated region (ultrasound region, pixel spacing).
struct Region {
    uint32_t minX = 0, minY = 0, maxX = 0, maxY = 0;
    int32_t refX = 0, refY = 0;
    uint16_t unitsX = 0, unitsY = 0;  // 3: centimetres
    double deltaX = 0, deltaY = 0;
};

// A presentation state to show an image under (SetPRParam copies from it).
struct MW_API PRParam {
    int32_t kind = 0;                 // PhotoKind to show the image as; 0 keeps the image's
    CLutData modalityLut{'M'};        // table or rescale
    CLutData presentationLut{'P'};
    CShutter shutter;
    std::string center, width;        // window centers and widths, "\" separated
    Array<WLParam> windows;           // windows with the frames they apply to
    Array<COverlay> overlays;         // graphic overlays to show
    Array<CLutData> voiLuts;          // VOI LUTs with the frames they apply to
};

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
    CPoints* ShutterPoints = nullptr;  // Rows records while built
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
    // Image Orientation (Patient) text: the cosines and the direction labels.
    void SetDirLabel(const char* text);
    // Label of the left (0), right (1), top (2) or bottom (3) edge; "" otherwise.
    const char* GetDirLabel(int index);
    // ImagePosition followed by ImageOrientation (nine doubles).
    double* GetPosOrient();
    // Named text properties (names compared without case). Loading sets
    // "(0008,0005)", "(0008,0016)", "(0010,0010)" and "(0010,0020)" to those
    // values without padding blanks; an empty
    // value removes a property, and one never set reads as empty.
    void SetPropA(const std::string& name, const std::string& value);
    std::string GetPropA(const std::string& name);
    // How closely another image belongs with this one: -1 no image or another
    // patient (ID or name differ), 0 another study, 1 another series, 2 another
    // instance of the series, 3 the same instance. An empty UID of this image
    // counts as different.
    int LevelRelation(ImageInfo* other);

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

    // ---- Window/level and lookup tables ----
    void SetWinWidth(long width);
    void SetWinCenter(long center);
    // Chooses VOI LUT `index`, or window preset index - VOI LUT count; -1 goes
    // back to the window. True when something changed.
    bool SelLevelLut(unsigned index);
    void SetLutData(CLutData& table);
    Array<CLutData>& GetLutList() { return VoiLuts; }
    CLutData& GetSelLutData() { return SelectedVoiLut; }
    // Reads a LUT from a sequence item; false when the item holds none usable.
    bool InitLutData(DICOMObject* item, CLutData& table);
    // Value statistics and the automatic window (once); `data` may hold a frame.
    void InitImage(const char* data);
    // Adds `bytes` bytes of stored values to the statistics (histogram of 513 bins).
    void StatValue(const char* data, long bytes, int32_t* histogram, int shift);
    void GetWinLevel(int32_t* histogram, long pixels, long binWidth);
    void GetWinLevel(int32_t* histogram, long pixels, long binWidth, std::string& centers, std::string& widths);
    // A window for a rectangle of a frame in stored form.
    bool GetWinLevel(void* data, TRect rect, long& center, long& width);
    // The window presets file (level.txt in the start folder) for a data set.
    bool GetExtWinLevel(DICOMObject* dataset, int& center, int& width, bool& invert);
    // Fills a value table (256 or 65536 entries) with `bits`-bit output values.
    bool SetPrevBuf(unsigned short* table, short bits, int frame);
    bool SetWLPrevBuf(unsigned short* table, short bits, unsigned maxOut, unsigned short* modality, bool sign,
                      WLParam* window);
    bool SetLutPrevBuf(CLutData& lut, unsigned short* table, short bits, unsigned short* modality, bool sign);
    // The cached 8-bit value table of a frame, or null.
    unsigned short* GetValTable(int frame);
    int GetPrevBufBit(int bits);
    int GetRealValue(int stored);
    int GetLargePixel();
    int GetSmallPixel();
    void BufSetLUT(unsigned char* buffer, unsigned long length, bool flag);

    // ---- Palettes and rendering ----
    bool SetPalData(unsigned char* data, long length, int channel, bool segmented);
    void InitPalette();
    RGBQUAD* CreateDefaultPal();  // new[] 256 entries, caller frees with delete[]
    RGBQUAD* GetCurPalete();
    void SetReverse(bool on);
    bool SetPalette(RGBQUAD* table);
    bool SetPalette(unsigned short** tables);
    void ResetPalette();
    unsigned short* GetPalette(int channel);
    struct PalDescr {
        uint32_t count;
        uint16_t first;
        uint16_t bits;
    };
    PalDescr GetPalDescr(int channel);
    bool AdjustBright(void* bitmap);
    // Renders a frame in stored form into a new packed bitmap (caller frees
    // with GlobalFree), or null.
    void* CreatePicture(char* data, int width, int height, int frame);
    // Frees the cached picture of a frame.
    void DelPicture(unsigned frame);

    // ---- Frame pictures and thumbnails ----
    // The picture of a frame, built on first request (when `create`) from
    // GetData and CreatePicture with brightness and contrast applied, and
    // cached. At zoom 1 the cached picture itself (the object's); at any other
    // zoom a new scaled bitmap (the caller's), its height also corrected by
    // the pixel aspect ratio. Null for a frame out of range, an empty size, a
    // frame without data, or when memory is short.
    void* GetPicture(unsigned frame, float zoom, bool create);
    void* GetPicture(unsigned frame, bool create) { return GetPicture(frame, 1.0f, create); }
    // Makes `bitmap` the frame's cached picture; returns the previous one (the
    // caller's now). Nothing happens for a frame out of range or the same bitmap.
    void* SetPicture(unsigned frame, void* bitmap);
    // The 128-pixel thumbnail of XA images (big), otherwise the icon: the
    // data set's own icon or the 64-pixel thumbnail. Made on first request and
    // kept (the object's) even when the display settings change later.
    void* GetThumbnails(bool big);
    // A new square thumbnail `size` pixels wide of the representative frame
    // (else the middle one), reduced to 256 colours, centred on the darkest
    // colour of its table. The caller frees it.
    void* CreateThumbnail(int size);

    // ---- Overlays, shutters, curves, geometry ----
    bool HasOverlay() { return !Overlays.Empty(); }
    Array<COverlay>& GetOverlays() { return Overlays; }
    void SetOverlay(bool on);
    bool HasShutter();
    bool IsShuttered() { return ShowShutter && HasShutter(); }
    void SetShutter(bool on);
    bool CreateShutter();
    bool SetShutterDib(void* bitmap);
    bool SetShutterData(unsigned char* data);
    Array<Region>& GetRegions() { return Regions; }
    bool GetDelta(double& dx, double& dy, unsigned unitsX, unsigned unitsY);
    bool MirrorRotate(int operation);
    bool MirrorImage(unsigned char* data, int operation);
    bool RotateImage(unsigned char* data, int angle);
    bool MirrorOverlay(int operation);
    bool RotateOverlay(int angle);
    bool MirrorShutter(int operation);
    bool RotateShutter(int angle);
    // Draws the shown overlays into an 8- or 24-bit bitmap of the image's size.
    void DrawOverlays(void* bitmap);

    // ---- Presentation states ----
    // Shows the image under a presentation state: its modality and presentation
    // LUTs, windows and VOI LUTs per frame, overlays (the image's own after
    // them) and shutter; the image's own settings are kept aside on the first
    // call. Null goes back to the image's own settings. Palette inversion is
    // switched off either way.
    void SetPRParam(PRParam* parameters);

    // ---- Intensity filter ----
    void SetFilter(TIntensityFilter* filter);
    bool FilterDib(void* bitmap);

private:
    void DropPictures();
    void DropValueTables();
    void FreePalettes();
    void FreeShutterPoints();
    void ChooseVoi(int frame, WLParam*& window, CLutData*& lut);
    int SampleStatistics(const char* data, int32_t* histogram, int shift);
    void TakeVoiSequence(DICOMObject* dataset, VR* vr);
    // Whether the modality stage can give values below 0 (VOI LUTs then map from a signed first value).
    bool ModalityCanBeNegative() const;
    void TakeModalitySequence(VR* vr);
    void TakeOverlayAttribute(VR* vr);
    void TakeShutterAttribute(VR* vr);
    void TakeCurveAttribute(VR* vr);
    void TakeRegionAttribute(VR* vr);
    void TakePaletteDescriptor(VR* vr, int channel);
    void TakeIconImage(DICOMObject* item);
    void ApplyExternalPresets(DICOMObject* dataset);
    bool IsAutoLevelModality(DICOMObject* dataset);
    void CutOverlays(const uint8_t* frame);
    bool RenderGrey(const uint8_t* data, uint8_t* bits, int width, int height, int frame);
    bool RenderColour(const uint8_t* data, uint8_t* bits, int width, int height);

private:
    // Icons are rendered through an image object of their own, which may need a frame record.
    friend MW_API void* GetIconImage(DICOMObject* item);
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
    int shutterRows_ = 0;            // records in ShutterPoints
    Region region_;                  // ultrasound region fields carried from item to item
    uint16_t* savedTables_[3] = {};    // large palette tables before the first SetPalette
    bool ownShutterShown_ = false;     // the image's own shutter was shown when SavedParams was made
    std::vector<std::pair<std::string, std::string>> properties_;  // name, value in order set
};

// Intensity filter: a small convolution over 8-bit grey pictures.
class MW_API TIntensityFilter {
public:
    int32_t id = 0;
    std::string name;
    int32_t width = 0, height = 0;
    float factor = 1;
    int32_t** kernel = nullptr;  // height rows of width weights, row 0 on top
    bool ownsKernel = false;

    TIntensityFilter() = default;
    TIntensityFilter(const TIntensityFilter&) = delete;
    TIntensityFilter& operator=(const TIntensityFilter&) = delete;
    ~TIntensityFilter();
    void SetFilterData(int32_t w, int32_t h, float f, int32_t** rows, bool owns);
};

// Catalogue numbers of the filters (1 to 25; 7 to 25 variable sharpening).
typedef int32_t IntersityFilterID;
enum : int32_t {
    kFilterLaplace3 = 1,
    kFilterLaplace5 = 2,
    kFilterSmooth3 = 3,
    kFilterSmooth5 = 4,
    kFilterSharpen = 5,
    kFilterSharpen2 = 6,
    kFilterSharpenVariable = 7,  // 7 to 25
};
// A new filter of the catalogue (id 0 and no kernel for an unknown id).
MW_API TIntensityFilter* GetIntensityFilter(IntersityFilterID id);
// A new packed bitmap: header, colour table and (uncleared) pixels; bits 1, 4, 8 or 24.
MW_API void* CreateDib(int width, int height, int bits, int colours);
// Turns a 24-bit bitmap into an 8-bit one with at most 256 colours chosen by
// frequency (channels masked to 7, 6 or 5 bits when there are too many);
// `bitmap` is replaced by the new block. Bitmaps of 8 bits and fewer are left
// alone (true); other depths give false.
MW_API bool CovtRGBToPal(void*& bitmap);
// The picture of an Icon Image Sequence item: 8-bit, square, 64 or 128 rows,
// given as a 64-pixel bitmap the caller frees; null for anything else.
MW_API void* GetIconImage(DICOMObject* item);
// An Icon Image Sequence item made from an 8-bit uncompressed bitmap of at
// most 128 x 128 pixels (`bitmap` is the header of a packed bitmap block):
// PALETTE COLOR when its table has colours, otherwise MONOCHROME2 (pixel
// values are then turned into their grey levels in the bitmap itself). Null
// for any other bitmap. The caller owns the item.
MW_API DICOMObject* CreateThumbObject(BITMAPINFOHEADER* bitmap);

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
