// The image object: construction from a file, a stream or a data set, the
// attributes it reads, where each frame's pixel data lie, and its lifecycle.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "data/byte_order.h"
#include "data/element_codec.h"
#include "data/library_settings.h"
#include "data/vr_code.h"
#include "image/image_internal.h"
#include "medwire/dicomdata.h"
#include "medwire/front.h"
#include "medwire/image.h"
#include "medwire/transfer_syntax.h"
#include "platform/global_memory.h"

using medwire::HasItems;

namespace medwire {

// The text up to the first NUL within length bytes, padding kept; empty for a null element, null
// data or a zero length.
std::string ValueText(const VR* vr) {
    if (vr == nullptr || vr->data == nullptr || vr->length == 0) return {};
    return std::string(reinterpret_cast<const char*>(vr->data),
                       strnlen(reinterpret_cast<const char*>(vr->data), vr->length));
}

// Strips spaces, tabs, CR and LF at both ends; text that is all blanks gives an empty string.
std::string TrimmedText(const VR* vr) {
    std::string text = ValueText(vr);
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    const size_t last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// Reads the first two bytes with Load16; with fewer than two bytes it returns false and leaves
// *out unchanged.
bool ValueU16(const VR* vr, uint16_t* out) {
    if (vr == nullptr || vr->data == nullptr || vr->length < 2) return false;
    *out = Load16(vr->data);
    return true;
}

// The first item of the pixel data, whose (FFFE,E000) elements TakePixelData reads as frames; null
// when (7FE0,0010) is missing or has no items.
DICOMObject* FrameList(DICOMObject* dataset) {
    VR* pixels = dataset != nullptr ? dataset->GetVR(0x7FE0, 0x0010) : nullptr;
    return pixels != nullptr && HasItems(*pixels) ? pixels->items->Get(0) : nullptr;
}

// The time is the seconds XORed with the shifted nanoseconds, so changes under a second alter it
// too; IsModified only compares it for equality.
bool FileStamp(const std::string& name, uint32_t* time, uint32_t* size) {
    struct stat st {};
    if (name.empty() || ::stat(name.c_str(), &st) != 0) return false;
    *time = static_cast<uint32_t>(st.st_mtim.tv_sec ^ (st.st_mtim.tv_nsec << 2));
    *size = static_cast<uint32_t>(st.st_size);
    return true;
}

// Writes a copy of the data set, with file meta information, in the syntax uid into a new
// MemStream rewound to 0; the caller owns the result. The original data set is not changed.
// Returns null if the copy or a write fails.
MemStream* SerializeDataSet(DICOMObject* dataset, const char* uid) {
    std::unique_ptr<DICOMObject> copy(new (std::nothrow) DICOMObject(*dataset));
    auto stream = std::make_unique<MemStream>();
    if (copy == nullptr) return nullptr;
    TDicomData codec(uid);
    codec.SetPrompt(false);
    if (!codec.WriteMetaInfo(stream.get(), copy.get(), codec.GetTransferUID())) return nullptr;
    while (copy->elements.Count() > 0 && copy->elements.Get(0)->group <= 0x0002) delete copy->Pop();
    copy->endianType = codec.endianType;
    // The pixel data are typed OB for encapsulated syntaxes and OW otherwise, to match how they
    // will be encoded.
    if (VR* pixels = copy->GetVR(0x7FE0, 0x0010))
        pixels->type = IsEncapsulatedSyntax(codec.GetTransferUID()) ? VRCode("OB") : VRCode("OW");
    if (!codec.SaveData(copy.get(), stream.get(), nullptr)) return nullptr;
    stream->Seek(0, kSeekBegin);
    return stream.release();
}

}  // namespace medwire

using namespace medwire;

namespace {

constexpr char kImplicitLittle[] = "1.2.840.10008.1.2";

// Parses the value at index among the backslash-separated values with atof; a missing value gives
// 0. Example: "1.5\2\3" at index 1 gives 2.
double NumberAt(const std::string& text, int index) {
    size_t start = 0;
    for (int i = 0; i < index; ++i) {
        start = text.find('\\', start);
        if (start == std::string::npos) return 0;
        ++start;
    }
    return std::atof(text.c_str() + start);
}

// The number of backslashes plus one; an empty string has none. Example: "a\\" has 3 parts.
int PartCount(const std::string& text) {
    if (text.empty()) return 0;
    int n = 1;
    for (char c : text) n += c == '\\';
    return n;
}

// Elements that carry items instead of an inline value: sequences and pixel data read as item
// lists.
bool IsSeqOrPixels(const VR* vr) { return vr->data == nullptr && HasItems(*vr); }

// "tmp", five characters and ".tmp" directly in the program's folder: a
// temporary copy the library made itself, removed with its image.
bool IsOwnTemporaryCopy(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return false;
    const std::string folder = path.substr(0, slash);
    const std::string name = path.substr(slash + 1);
    // Example: a 12-character name in the start folder such as tmp followed by five characters and
    // ".tmp" passes; the letter checks ignore case.
    if (folder != GetStartPath() || name.size() != 12) return false;
    return strncasecmp(name.c_str(), "tmp", 3) == 0 && strcasecmp(name.c_str() + 8, ".tmp") == 0;
}

}  // namespace

// Tries, in order, a DICOM data set, LoadSca and a picture file. The file stamp taken at the end
// is what IsModified compares with. A null or empty name leaves the reset state.
ImageInfo::ImageInfo(const char* fileName, const char* transferSyntax) {
    Reset();
    if (fileName == nullptr || fileName[0] == '\0') return;
    FileName = fileName;
    TDicomData codec(transferSyntax);
    codec.SetPrompt(false);
    std::unique_ptr<DICOMObject> dataset(codec.ReadData(fileName, transferSyntax));
    if (dataset != nullptr) {
        const std::string syntax = codec.GetTransferUID();
        if (syntax == kDeflatedUID) {
            // The pixel data exist only inflated: keep them in a stream of our own.
            Stream = SerializeDataSet(dataset.get(), kExplicitLittleUID);
            if (Stream != nullptr) LoadFromStream();
            FileName = fileName;
            // With Stream set, IsModified always answers false, so this image is never reloaded
            // from the file.
            TakeFileStamp();
            return;
        }
        SourceKind = kSourceDicom;
        // Must be set before InitImgInfo, because TakePixelData chooses the native or encapsulated
        // frame layout from it.
        encapsulatedHint_ = IsEncapsulatedSyntax(syntax.c_str());
        if (InitImgInfo(dataset.get())) {
            // Flags bit 2 marks modalities listed in the automatic window-level setting.
            if (IsAutoLevelModality(dataset.get())) Flags |= 2;
            TransferSyntax = syntax;
            // An empty syntax leaves CompressKind at the 0 that Reset gave it.
            if (!TransferSyntax.empty()) CompressKind = static_cast<uint8_t>(HowCompress(TransferSyntax.c_str()));
        }
        TakeFileStamp();
        return;
    }
    // The stamp is taken only when LoadSca succeeds, or when the picture load sets kSourcePicture.
    if (LoadSca(fileName)) {
        TakeFileStamp();
        return;
    }
    LoadPicture(fileName);
    if (SourceKind == kSourcePicture) TakeFileStamp();
}

// Takes ownership of stream: the destructor deletes it.
ImageInfo::ImageInfo(MemStream* stream) {
    Reset();
    Stream = stream;
    LoadFromStream();
}

// The transfer syntax comes from the argument, then (0002,0010), then implicit little endian.
ImageInfo::ImageInfo(DICOMObject* dataset, const char* transferSyntax) {
    Reset();
    if (dataset == nullptr) return;
    std::string syntax = transferSyntax != nullptr ? transferSyntax : "";
    if (syntax.empty()) syntax = TrimmedText(dataset->GetVR(0x0002, 0x0010));
    if (syntax.empty()) syntax = kImplicitLittle;
    DICOMObject* frames = FrameList(dataset);
    // File-backed means the data set names a file and, when there are pixel data, so does their
    // item list, so frames can be read from the file by offset.
    const bool fileBacked = dataset->fileName != nullptr && dataset->fileName[0] != '\0' &&
                            (frames == nullptr || (frames->fileName != nullptr && frames->fileName[0] != '\0'));
    if (!fileBacked && frames != nullptr) {
        // Frames that live only in memory are read back through a stream of their own.
        const bool encapsulated = IsEncapsulatedSyntax(syntax.c_str());
        // Encapsulated frames are written in their own syntax so their fragments stay intact;
        // native frames are written as explicit little endian.
        Stream = SerializeDataSet(dataset, encapsulated ? syntax.c_str() : kExplicitLittleUID);
        if (Stream == nullptr) return;
        LoadFromStream();
        // For encapsulated data, TransferSyntax and CompressKind are then set from the given
        // syntax.
        if (encapsulated) {
            TransferSyntax = syntax;
            CompressKind = static_cast<uint8_t>(HowCompress(syntax.c_str()));
        }
        return;
    }
    encapsulatedHint_ = IsEncapsulatedSyntax(syntax.c_str());
    if (!InitImgInfo(dataset)) return;
    if (IsAutoLevelModality(dataset)) Flags |= 2;
    FileName = dataset->fileName != nullptr ? dataset->fileName : "";
    // Only data sets with a SOP Class UID count as DICOM sources; kSourceNone is skipped by
    // IsModified and ReloadFile.
    SourceKind = dataset->GetVR(0x0008, 0x0016) != nullptr ? kSourceDicom : kSourceNone;
    TransferSyntax = syntax;
    CompressKind = static_cast<uint8_t>(HowCompress(syntax.c_str()));
    TakeFileStamp();
}

// Frees everything the image owns, including a stream handed to the MemStream constructor, and
// unlinks WaveFile when it is set.
ImageInfo::~ImageInfo() {
    FreeFrames();
    delete Stream;
    FreePalettes();
    FreeShutterPoints();
    delete Curve;
    delete Filter;
    delete[] RotatedData;
    if (IconImage != nullptr) platform::GlobalFree(IconImage);
    if (BigThumbnail != nullptr) platform::GlobalFree(BigThumbnail);
    delete SavedShutter;
    delete SavedParams;
    if (!WaveFile.empty()) ::unlink(WaveFile.c_str());
    // The file is deleted only for DICOM images without a stream whose name has the temporary-copy
    // form in the start folder.
    if (SourceKind == kSourceDicom && Stream == nullptr && IsOwnTemporaryCopy(FileName)) ::unlink(FileName.c_str());
}

// Frees each record's picture block before the array; Frames is left null, so a second call frees
// nothing more.
void ImageInfo::FreeFrames() {
    if (Frames != nullptr)
        for (int32_t i = 0; i < FrameCount; ++i)
            if (Frames[i].picture != nullptr) platform::GlobalFree(Frames[i].picture);
    delete[] Frames;
    Frames = nullptr;
}

// Always allocates at least one record; on failure Frames stays null while FrameCount keeps its
// earlier value.
bool ImageInfo::AllocateFrames(int32_t count) {
    FreeFrames();
    if (count < 1) count = 1;
    Frames = new (std::nothrow) CPicInfo[static_cast<size_t>(count)];
    if (Frames == nullptr) return false;
    FrameCount = count;
    return true;
}

// Frees the owned buffers and sets the attributes below to their defaults: one 8-bit MONOCHROME2
// sample, one frame, implicit little endian. Stream, FileName and encapsulatedHint_ are not
// touched, so they can be set before it runs.
void ImageInfo::Reset() {
    FreeFrames();
    FreePalettes();
    FreeShutterPoints();
    shutterRows_ = 0;
    delete Curve;
    Curve = nullptr;
    delete Filter;
    Filter = nullptr;
    delete SavedShutter;
    SavedShutter = nullptr;
    delete SavedParams;
    SavedParams = nullptr;
    ownShutterShown_ = false;
    region_ = Region{};
    delete[] RotatedData;
    RotatedData = nullptr;
    for (void** thumbnail : {&IconImage, &BigThumbnail}) {
        if (*thumbnail != nullptr) platform::GlobalFree(*thumbnail);
        *thumbnail = nullptr;
    }
    Flags = 0;
    ShowOverlay = false;
    ShowShutter = true;
    QuarterTurn = Reversed = false;
    PlaybackSequencing = 0;
    RepresentativeFrame = SelectedLut = -1;
    AspectX = AspectY = 1;
    SeriesNumber = InstanceNumber = -1;
    FrameCount = 1;
    StartTrim = StopTrim = 0;
    Columns = Rows = 0;
    SamplesPerPixel = 1;
    BitsAllocated = BitsStored = 8;
    HighBit = 7;
    PlanarConfig = PixelRepresentation = 0;
    LargestPixel = -65536;
    SmallestPixel = 65536;
    WindowWidth = WindowCenter = 0;
    Brightness = Contrast = 0;
    PrimaryAngle = SecondaryAngle = -360;
    FrameTime = 100;
    SliceThickness = 0;
    std::memset(ImagePosition, 0, sizeof ImagePosition);
    std::memset(ImageOrientation, 0, sizeof ImageOrientation);
    std::memset(DirLabels, 0, sizeof DirLabels);
    std::memset(OrigDirLabels, 0, sizeof OrigDirLabels);
    std::memset(PaletteDescr, 0, sizeof PaletteDescr);
    CompressKind = 0;
    ModalityLut = CLutData('M');
    PresentationLut = CLutData('P');
    SelectedVoiLut = CLutData('V');
    PhotoKind = kPhotoMonochrome2;
    Shutter = CShutter{};
    ShowShutter = Settings().shutter;
    PictureType = 0;
    StudyUid.clear();
    SeriesUid.clear();
    SopInstanceUid.clear();
    StudyDate.clear();
    StudyTime.clear();
    SeriesDescription.clear();
    WidthList.clear();
    CenterList.clear();
    PixelFileName.clear();
    Modality.clear();
    BodyPart.clear();
    properties_.clear();
    TransferSyntax = kImplicitLittle;
    Regions.Clear();
    WindowParams.Clear();
    Overlays.Clear();
    VoiLuts.Clear();
    PerFrameVoi = false;
    StatsPending = PalettePending = true;
    ErrorCode = kImageNoError;
    ValueTables.Clear();
    SavedOverlays.Clear();
    // The raw Bits Allocated; GetData refuses frames when it differs from BitsAllocated.
    allocatedBits_ = 8;
    ybr422_ = quorilexCreator_ = orvCreator_ = false;
    nativeBytes_ = 0;
}

// Reset has to come first, because InitDO only overwrites the attributes present in the data set.
bool ImageInfo::InitImgInfo(DICOMObject* dataset) {
    Reset();
    return InitDO(dataset, 0);
}

// Maps the Photometric Interpretation text to PhotoKind by prefix after leading spaces; null gives
// kPhotoOther.
void ImageInfo::SetType(const char* text) {
    if (text == nullptr) {
        PhotoKind = kPhotoOther;
        return;
    }
    while (*text == ' ') ++text;
    auto starts = [text](const char* prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; };
    // The order matters: YBR_ on a single-sample image is read as MONOCHROME2, and "YBR_FULL_422"
    // matches the "YBR_FULL" prefix, giving kPhotoYBRFull with ybr422_ set.
    if (starts("MONOCHROME1")) PhotoKind = kPhotoMonochrome1;
    else if (starts("MONOCHROME2")) PhotoKind = kPhotoMonochrome2;
    else if (starts("PALETTE COLOR")) PhotoKind = kPhotoPalette;
    else if (starts("YBR_") && SamplesPerPixel == 1) PhotoKind = kPhotoMonochrome2;
    else if (starts("RGB")) PhotoKind = kPhotoRGB;
    else if (starts("HSV")) PhotoKind = kPhotoHSV;
    else if (starts("ARGB")) PhotoKind = kPhotoARGB;
    else if (starts("CMYK")) PhotoKind = kPhotoCMYK;
    else if (starts("YBR_FULL")) PhotoKind = kPhotoYBRFull;
    else if (starts("YBR_PARTIAL_")) PhotoKind = kPhotoYBRPartial;
    else PhotoKind = kPhotoOther;
    ybr422_ = starts("YBR_FULL_422");
}

// Walks one level of a data set and recurses into sequence items with depth + 1 up to kMaxNesting.
// Image attributes are taken only at depth 0, while patient data, UIDs, frame time, overlays,
// shutters and regions are also taken from nested items, where a later value overwrites an earlier
// one.
bool ImageInfo::InitDO(DICOMObject* dataset, int depth) {
    if (dataset == nullptr) return false;
    // Levels beyond the limit are skipped but still count as success.
    if (depth > kMaxNesting) return true;
    // Read before the walk, because the Pixel Aspect Ratio handling depends on the instance UID.
    if (VR* uid = dataset->GetVR(0x0008, 0x0018)) SopInstanceUid = TrimmedText(uid);
    for (VR* vr : dataset->elements) {
        if (IsSeqOrPixels(vr)) {
            if (vr->group == 0x7FE0 && vr->element == 0x0010) {
                // Only the top-level pixel data describe frames; other (7FE0,xxxx) item lists are
                // ignored.
                if (depth == 0) TakePixelData(vr);
                continue;
            }
            if (vr->group == 0x7FE0) continue;
            // The icon sequence's first item becomes the icon once; since there is no continue,
            // its items are then walked like any other sequence.
            if (vr->group == 0x0088 && vr->element == 0x0200) TakeIconImage(vr->items->Get(0));
            if (depth == 0 && vr->group == 0x0028 && vr->element == 0x3000) {
                TakeModalitySequence(vr);
                continue;
            }
            if (depth == 0 && vr->group == 0x0028 && vr->element == 0x3010) {
                TakeVoiSequence(dataset, vr);
                continue;
            }
            // Each item is walked one level deeper, so its own image attributes are ignored.
            for (DICOMObject* item : *vr->items) InitDO(item, depth + 1);
            continue;
        }
        // Empty values are skipped, so an empty attribute keeps its default.
        if (vr->data == nullptr || vr->length == 0) continue;
        TakeAttribute(vr, depth);
    }
    if (depth == 0) {
        // Trims are stored 0-based; a StartTrim of −1 means a start of 0 was given, and both trims
        // move up by one. Both are then kept within 0 to FrameCount − 1 with StopTrim at least
        // StartTrim. Example: 0 and 9 are stored as −1 and 8 and become 0 and 9.
        if (StartTrim == -1) {
            ++StartTrim;
            ++StopTrim;
        }
        if (StartTrim < 0 || StartTrim >= FrameCount) StartTrim = 0;
        if (StopTrim < StartTrim || StopTrim >= FrameCount) StopTrim = FrameCount - 1;
    }
    // Pixel Spacing (0028,0030) is tried first, then Imager Pixel Spacing (0018,1164). The first
    // holding two numbers, row then column, adds one region covering the whole image with deltas
    // of a tenth of them: 0.2 gives 0.02. This runs at every depth.
    for (uint16_t element : {uint16_t{0x0030}, uint16_t{0x1164}}) {
        const uint16_t group = element == 0x0030 ? 0x0028 : 0x0018;
        const std::string text = ValueText(dataset->GetVR(group, element));
        double row = 0, column = 0;
        if (!text.empty() && std::sscanf(text.c_str(), "%lf\\%lf", &row, &column) == 2) {
            auto* region = new (std::nothrow) Region;
            if (region == nullptr) break;
            region->maxX = Columns;
            region->maxY = Rows;
            region->unitsX = region->unitsY = 3;
            region->deltaX = column * 0.1;
            region->deltaY = row * 0.1;
            Regions.Add(region);
            break;
        }
    }
    // Once, for the image itself: asked for every sequence item, the rules
    // that match anything would stack one copy of their preset per item.
    if (depth == 0) ApplyExternalPresets(dataset);
    return true;
}

// Only a sequence with exactly one item is used; otherwise ModalityLut keeps whatever rescale
// values were read.
void ImageInfo::TakeModalitySequence(VR* vr) {
    ModalityLut.kind = 'M';
    if (vr->items->Count() != 1) return;
    if (InitLutData(vr->items->Get(0), ModalityLut)) {
        ModalityLut.itemIndex = 0;
        return;
    }
    // A modality LUT that cannot be used leaves no modality transform at all.
    ModalityLut.SetData(nullptr, 0);
    ModalityLut.mode = 0;
}

// Each usable item becomes a VOI table that records its item index; items rejected by InitLutData
// are dropped but still advance the index, so indices keep matching positions in the sequence.
void ImageInfo::TakeVoiSequence(DICOMObject* dataset, VR* vr) {
    // The manufacturer value is compared with its padding space included.
    const bool kodak = ValueText(dataset->GetVR(0x0008, 0x0070)) == "KODAK ";
    int index = 0;
    for (DICOMObject* item : *vr->items) {
        std::unique_ptr<DICOMObject> patched;
        DICOMObject* source = item;
        if (kodak) {
            // These writers put 2 for the bits of 8- and 16-bit tables: read it as Bits Stored.
            VR* descriptor = item->GetVR(0x0028, 0x3002);
            // For that manufacturer, an item without a 6-byte descriptor is skipped entirely.
            if (descriptor == nullptr || descriptor->data == nullptr || descriptor->length < 6) {
                ++index;
                continue;
            }
            if (Le16(descriptor->data + 4) == 2) {
                // The descriptor is patched in a copy, so the data set itself is left unchanged.
                patched.reset(new (std::nothrow) DICOMObject(*item));
                VR* copy = patched != nullptr ? patched->GetVR(0x0028, 0x3002) : nullptr;
                if (copy == nullptr || copy->data == nullptr) {
                    ++index;
                    continue;
                }
                StoreLittle16(copy->data + 4, static_cast<uint16_t>(BitsStored));
                source = patched.get();
            }
        }
        auto table = std::make_unique<CLutData>('V');
        if (InitLutData(source, *table)) {
            table->itemIndex = index;
            VoiLuts.Add(table.release());
        }
        ++index;
    }
    // When the input to the VOI tables can be negative, each table's first mapped value is read as
    // signed: 0xFFF0 becomes −16.
    if (ModalityCanBeNegative())
        for (CLutData* t : VoiLuts) t->first = static_cast<int16_t>(static_cast<uint16_t>(t->first));
}

// True for signed pixels without a rescale, or when the smallest stored value after slope and
// intercept is below 0. Example: unsigned data with an intercept of −1024 give 0 × slope − 1024 <
// 0, so true.
bool ImageInfo::ModalityCanBeNegative() const {
    const double smallest = PixelRepresentation == 1 ? -std::ldexp(1.0, BitsStored - 1) : 0;
    return (PixelRepresentation == 1 && ModalityLut.mode == 0) ||
           (ModalityLut.mode == 2 && smallest * ModalityLut.slope + ModalityLut.intercept < 0);
}

// The descriptor holds entry count, first mapped value and bits per entry, each 16-bit
// little-endian; a shorter value leaves the channel unchanged. Red goes to channel 2 and blue to
// 0.
void ImageInfo::TakePaletteDescriptor(VR* vr, int channel) {
    if (vr->length < 6) return;
    PaletteDescr[channel].count = Le16(vr->data);
    PaletteDescr[channel].first = Le16(vr->data + 2);
    PaletteDescr[channel].bits = Le16(vr->data + 4);
}

void ImageInfo::TakeIconImage(DICOMObject* item) {
    if (item != nullptr && IconImage == nullptr) IconImage = GetIconImage(item);
}

// For monochrome images, applies a window preset from GetExtWinLevel and puts its values first in
// the width and center lists. With the external-level setting off, images that have their own
// window lists keep them. The invert flag swaps MONOCHROME1 and MONOCHROME2.
void ImageInfo::ApplyExternalPresets(DICOMObject* dataset) {
    if (PhotoKind != kPhotoMonochrome1 && PhotoKind != kPhotoMonochrome2) return;
    if (!Settings().useExtLevel && !WidthList.empty() && !CenterList.empty()) return;
    int center = 0, width = 0;
    bool invert = false;
    if (!GetExtWinLevel(dataset, center, width, invert)) return;
    SetWinWidth(width);
    SetWinCenter(center);
    char text[32];
    std::snprintf(text, sizeof text, "%lu", static_cast<unsigned long>(static_cast<uint32_t>(width)));
    // Example: width 400 with an existing list "350" gives "400\350".
    WidthList = WidthList.empty() ? std::string(text) : std::string(text) + "\\" + WidthList;
    std::snprintf(text, sizeof text, "%ld", static_cast<long>(center));
    CenterList = CenterList.empty() ? std::string(text) : std::string(text) + "\\" + CenterList;
    if (invert) PhotoKind = PhotoKind == kPhotoMonochrome1 ? kPhotoMonochrome2 : kPhotoMonochrome1;
}

namespace {

// Two-letter modality codes of the storage classes (after "1.2.840.10008.5.1.4.1.1.").
const char* ClassModality(const std::string& suffix) {
    static const struct {
        const char* suffix;
        const char* code;
    } kCodes[] = {{"1", "CR"},    {"1.1", "DX"},    {"1.1.1", "DX"},  {"1.2", "MG"},   {"1.2.1", "MG"},
                  {"2", "CT"},    {"3", "US"},      {"3.1", "US"},    {"4", "MR"},     {"5", "NM"},
                  {"20", "NM"},   {"6", "US"},      {"6.1", "US"},    {"7", "SC"},     {"12.1", "XA"},
                  {"12.2", "RF"}, {"77.1.4", "XC"}, {"77.1.2", "GM"}, {"77.1.3", "SM"}, {"128", "PT"},
                  {"129", "PT"},  {"481.1", "RT"}};
    // Exact match only: "12.1" gives XA, while "12.1.1" gives nothing.
    for (const auto& c : kCodes)
        if (suffix == c.suffix) return c.code;
    return nullptr;
}

}  // namespace

bool ImageInfo::IsAutoLevelModality(DICOMObject* dataset) {
    if (dataset == nullptr) return false;
    uint16_t samples = 1;
    if (VR* s = dataset->GetVR(0x0028, 0x0002); s != nullptr && ValueU16(s, &samples) && samples != 1) return false;
    VR* modalityVR = dataset->GetVR(0x0008, 0x0060);
    VR* classVR = dataset->GetVR(0x0008, 0x0016);
    if (modalityVR == nullptr || classVR == nullptr) return false;
    const std::string modality = TrimmedText(modalityVR);
    const std::string sopClass = TrimmedText(classVR);
    const std::string root = "1.2.840.10008.5.1.4.1.1.";
    std::string code = modality;
    if (sopClass.rfind(root, 0) == 0) {
        const std::string suffix = sopClass.substr(root.size());
        if (const char* c = ClassModality(suffix)) code = c;
        else if (suffix.rfind("1.3", 0) == 0 && (modality == "IO" || modality == "PT")) code = modality;
    }
    static const char* kKnown[] = {"CR", "CT", "DX", "MG", "MR", "NM", "PT", "RF", "RT", "SC", "US", "VL", "XA"};
    bool known = false;
    // Compares the first two characters, so "CTX" counts as CT while a one-letter code never
    // matches.
    for (const char* k : kKnown) known = known || code.compare(0, 2, k) == 0;
    if (!known) code = "??";
    const char* list = Settings().autoWinLevel;
    // The setting is read as consecutive two-character codes: "CTMR" enables CT and MR, and a
    // trailing odd character is ignored.
    for (size_t i = 0; i + 1 < std::strlen(list); i += 2)
        if (code.size() >= 2 && list[i] == code[0] && list[i + 1] == code[1]) return true;
    return false;
}

// Dispatches one element by its 32-bit tag. The first switch and the overlay, curve, shutter and
// region groups apply at any depth unless guarded by top; the second switch applies only at the
// top level.
void ImageInfo::TakeAttribute(VR* vr, int depth) {
    const bool top = depth == 0;
    const uint32_t tag = (static_cast<uint32_t>(vr->group) << 16) | vr->element;
    uint16_t u16 = 0;
    switch (tag) {
        case 0x00080020: if (top) StudyDate = TrimmedText(vr); return;
        case 0x00080030: if (top) StudyTime = TrimmedText(vr); return;
        case 0x00080005: if (top) SetPropA("(0008,0005)", TrimmedText(vr)); return;
        case 0x00080016: if (top) SetPropA("(0008,0016)", TrimmedText(vr)); return;
        // Patient name and ID are stored under their tag text; LevelRelation compares them.
        case 0x00100010: SetPropA("(0010,0010)", TrimmedText(vr)); return;
        case 0x00100020: SetPropA("(0010,0020)", TrimmedText(vr)); return;
        case 0x00080060: if (top) Modality = TrimmedText(vr); return;
        case 0x0008103E: if (top) SeriesDescription = TrimmedText(vr); return;
        // Stored 0-based; InitDO corrects and clamps both after the walk.
        case 0x00082142: if (top) StartTrim = static_cast<int32_t>(std::atol(ValueText(vr).c_str())) - 1; return;
        case 0x00082143: if (top) StopTrim = static_cast<int32_t>(std::atol(ValueText(vr).c_str())) - 1; return;
        case 0x00180015: BodyPart = TrimmedText(vr); return;
        case 0x00180050:
        case 0x00180088: SliceThickness = static_cast<float>(std::atof(ValueText(vr).c_str())); return;
        case 0x00181063:
            FrameTime = static_cast<float>(std::atof(ValueText(vr).c_str()));
            // Values below 2 fall back to 100.
            if (FrameTime < 2) FrameTime = 100;
            return;
        // The mean of the vector × 1000, scaled back by 0.001 when it reaches 5000. Example:
        // "40\40\40" gives 40000 and then 40; "0.04" gives 40.
        case 0x00181065: {
            const std::string text = ValueText(vr);
            const int n = PartCount(text);
            if (n == 0) return;
            double sum = 0;
            for (int i = 0; i < n; ++i) sum += NumberAt(text, i);
            double t = sum / n * 1000;
            if (t >= 5000) t *= 0.001;
            else if (t < 2) t = 100;
            FrameTime = static_cast<float>(t);
            return;
        }
        case 0x00181244: if (ValueU16(vr, &u16)) PlaybackSequencing = static_cast<uint8_t>(u16); return;
        case 0x00181510: PrimaryAngle = static_cast<float>(std::atof(ValueText(vr).c_str())); return;
        case 0x00181511: SecondaryAngle = static_cast<float>(std::atof(ValueText(vr).c_str())); return;
        case 0x0020000D: StudyUid = TrimmedText(vr); return;
        case 0x0020000E: SeriesUid = TrimmedText(vr); return;
        case 0x00200011: SeriesNumber = static_cast<int32_t>(std::atol(ValueText(vr).c_str())); return;
        case 0x00200013: InstanceNumber = static_cast<int32_t>(std::atol(ValueText(vr).c_str())); return;
        // Taken only when exactly three values are present.
        case 0x00200032: {
            const std::string text = ValueText(vr);
            if (PartCount(text) == 3)
                for (int i = 0; i < 3; ++i) ImagePosition[i] = NumberAt(text, i);
            return;
        }
        case 0x00200037: SetDirLabel(ValueText(vr).c_str()); return;
        // The creator value must match exactly, its terminating NUL included. It enables the
        // private elements below, which relies on the creator preceding its block in element
        // order.
        case 0x00290010: quorilexCreator_ = vr->length == 13 && std::memcmp(vr->data, "Quorilex Tag", 13) == 0; return;
        case 0x70010010: orvCreator_ = vr->length == 16 && std::memcmp(vr->data, "ORV Private Tag", 16) == 0; return;
        case 0x00291000: if (quorilexCreator_) WriteSoundClip(vr); return;
        case 0x00291001: if (quorilexCreator_ && ValueU16(vr, &u16)) Brightness = static_cast<int16_t>(u16); return;
        case 0x00291002: if (quorilexCreator_ && ValueU16(vr, &u16)) Contrast = static_cast<int16_t>(u16); return;
        case 0x70011000: if (orvCreator_) WriteSoundClip(vr); return;
        case 0x70011001:
            // Both values come in one 4-byte element: brightness, then contrast.
            if (orvCreator_ && vr->length == 4) {
                Brightness = static_cast<int16_t>(Load16(vr->data));
                Contrast = static_cast<int16_t>(Load16(vr->data + 2));
            }
            return;
        default: break;
    }
    // Overlay groups 6000 to 60FF, curve group 5000 only, and the shutter and region element
    // ranges go to their own handlers.
    if (vr->group >= 0x6000 && vr->group <= 0x60FF) {
        TakeOverlayAttribute(vr);
        return;
    }
    if (vr->group == 0x5000) {
        TakeCurveAttribute(vr);
        return;
    }
    if (vr->group == 0x0018 && vr->element >= 0x1600 && vr->element <= 0x1623) {
        TakeShutterAttribute(vr);
        return;
    }
    if (vr->group == 0x0018 && vr->element >= 0x6018 && vr->element <= 0x602E) {
        TakeRegionAttribute(vr);
        return;
    }
    // Everything below describes the image itself and is read only at the top level.
    if (!top) return;
    switch (tag) {
        case 0x00281101: TakePaletteDescriptor(vr, 2); return;
        case 0x00281102: TakePaletteDescriptor(vr, 1); return;
        case 0x00281103: TakePaletteDescriptor(vr, 0); return;
        case 0x00281201:
        case 0x00281202:
        // Red data (1201) go to channel 2 and blue (1203) to 0, as in the descriptors; the
        // segmented 122x forms pass true.
        case 0x00281203: SetPalData(vr->data, vr->length, 0x1203 - vr->element, false); return;
        case 0x00281221:
        case 0x00281222:
        case 0x00281223: SetPalData(vr->data, vr->length, 0x1223 - vr->element, true); return;
        case 0x00280002:
            // Zero or more than 4 samples falls back to 1.
            if (ValueU16(vr, &u16)) SamplesPerPixel = u16 == 0 || u16 > 4 ? 1 : u16;
            return;
        case 0x00280004: SetType(ValueText(vr).c_str()); return;
        case 0x00280006: if (ValueU16(vr, &u16)) PlanarConfig = u16; return;
        case 0x00280008: {
            const long n = std::atol(ValueText(vr).c_str());
            // Clamped to 1 through INT32_MAX; text that does not parse gives 1.
            FrameCount = n < 1 ? 1 : n > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int32_t>(n);
            return;
        }
        case 0x00280010: if (ValueU16(vr, &u16)) Rows = u16; return;
        case 0x00280011: if (ValueU16(vr, &u16)) Columns = u16; return;
        // Two positive integers are required. For SOP instance UIDs with the root checked below,
        // the two numbers are swapped; this depends on InitDO reading the instance UID before the
        // walk.
        case 0x00280034: {
            const std::string text = ValueText(vr);
            const long a = std::atol(text.c_str());
            const long b = PartCount(text) >= 2 ? static_cast<long>(NumberAt(text, 1)) : 0;
            if (a >= 1 && b >= 1) {
                const bool swapped = SopInstanceUid.rfind("1.2.392.200039.101.1.", 0) == 0;
                AspectX = static_cast<int32_t>(swapped ? b : a);
                AspectY = static_cast<int32_t>(swapped ? a : b);
            }
            return;
        }
        case 0x00280100:
            if (ValueU16(vr, &u16)) {
                // Unsupported depths become 8 while allocatedBits_ keeps the real value, so
                // GetData can refuse the frames.
                allocatedBits_ = u16;
                BitsAllocated = u16 == 8 || u16 == 16 ? u16 : 8;
            }
            return;
        case 0x00280101:
            // BitsStored must lie between 8 and BitsAllocated, and HighBit between 7 and
            // BitsAllocated − 1, or the maximum is used; both rely on Bits Allocated coming first
            // in tag order.
            if (ValueU16(vr, &u16)) BitsStored = u16 < 8 || u16 > BitsAllocated ? BitsAllocated : u16;
            return;
        case 0x00280102:
            if (ValueU16(vr, &u16)) HighBit = u16 < 7 || u16 > BitsAllocated - 1 ? BitsAllocated - 1 : u16;
            return;
        // Signedness is kept only for 16-bit data.
        case 0x00280103: if (BitsAllocated == 16 && ValueU16(vr, &u16)) PixelRepresentation = u16; return;
        case 0x00280106:
        case 0x00280107:
            if (ValueU16(vr, &u16)) {
                // Signed data reinterpret the 16 bits: 0xFC00 becomes −1024.
                const int32_t v = PixelRepresentation == 1 ? static_cast<int16_t>(u16) : u16;
                (vr->element == 0x0106 ? SmallestPixel : LargestPixel) = v;
            }
            return;
        case 0x00281050: CenterList = TrimmedText(vr); return;
        case 0x00281051:
            WidthList = TrimmedText(vr);
            // Width follows center in tag order, so both lists are known here; their first values
            // set the window, with a width of at least 5.
            if (!WidthList.empty() && !CenterList.empty()) {
                WindowWidth = static_cast<int32_t>(ClampedLong(std::atof(WidthList.c_str())));
                WindowCenter = static_cast<int32_t>(ClampedLong(std::atof(CenterList.c_str())));
                if (WindowWidth < 5) WindowWidth = 5;
            }
            return;
        case 0x00281052: ModalityLut.intercept = static_cast<float>(std::atof(ValueText(vr).c_str())); return;
        case 0x00281053: {
            const float slope = static_cast<float>(std::atof(ValueText(vr).c_str()));
            // Slopes outside 0.001 to 1000 reset to 1 and leave the mode unchanged.
            if (slope >= 0.001f && slope <= 1000) {
                ModalityLut.slope = slope;
                ModalityLut.mode = 2;
            } else {
                ModalityLut.slope = 1;
            }
            return;
        }
        case 0x00286010: RepresentativeFrame = static_cast<int32_t>(std::atol(ValueText(vr).c_str())); return;
        default: return;
    }
}

// Builds the frame records from the pixel data's item list. Native data become equal slices
// starting at the first value's offset; encapsulated data get one record per item, in order.
void ImageInfo::TakePixelData(VR* vr) {
    // Flags bit 1 marks OW pixel data; ReadNative swaps bytes only when it is set.
    if (vr->type == VRCode("OW")) Flags |= 1;
    if (!AllocateFrames(FrameCount)) return;
    DICOMObject* list = vr->items->Get(0);
    // A list read from another file sets PixelFileName, which PixelSource then opens instead of
    // FileName.
    if (list->fileName != nullptr && list->fileName[0] != '\0' &&
        (FileName.empty() || FileName != list->fileName))
        PixelFileName = list->fileName;
    std::vector<VR*> frames;
    for (VR* f : list->elements)
        if (f->group == 0xFFFE && f->element == 0xE000) frames.push_back(f);
    const bool encapsulated = encapsulatedHint_;
    if (!encapsulated) {
        // Native data: equal slices of one value, starting where the first frame lies.
        const uint32_t size = GetFrameDataSize();
        // Example: base 1000 and frame size 524288 put frame 2 at 1,049,576. Without items, or
        // once an offset passes INT32_MAX, the remaining records are left as allocated.
        const int64_t base = frames.empty() ? -1 : frames[0]->fileOffset;
        for (int32_t i = 0; i < FrameCount; ++i) {
            const int64_t at = base + static_cast<int64_t>(i) * size;
            if (base < 0 || at > INT32_MAX) break;
            Frames[i].size = size;
            Frames[i].offset = static_cast<int32_t>(at);
        }
        nativeBytes_ = 0;
        for (VR* f : frames) nativeBytes_ += f->length;
        return;
    }
    // Extra items are ignored, and frames without an item keep their records as allocated.
    for (int32_t i = 0; i < FrameCount && static_cast<size_t>(i) < frames.size(); ++i) {
        Frames[i].size = frames[static_cast<size_t>(i)]->length;
        Frames[i].offset = frames[static_cast<size_t>(i)]->fileOffset;
    }
}

// Stores up to six direction cosines. With all six, labels the row direction into DirLabels[0] and
// [1] and the column direction into [2] and [3], then saves them as the original labels.
void ImageInfo::SetDirLabel(const char* text) {
    if (text == nullptr) return;
    const std::string value = text;
    const int n = std::min(PartCount(value), 6);
    for (int i = 0; i < n; ++i) ImageOrientation[i] = NumberAt(value, i);
    if (n < 6) return;
    // The first cosine of a direction that reaches 0.9 names the edges it points between.
    auto label = [this](const double* cosines, int low, int high) {
        // Example: row cosines (1,0,0) put R at the low index and L at the high; (0,−1,0) give P
        // then A. A direction with no cosine of magnitude 0.9 or more keeps its old labels.
        static const char kPositive[3][2] = {{'R', 'L'}, {'A', 'P'}, {'F', 'H'}};
        for (int axis = 0; axis < 3; ++axis) {
            const double v = cosines[axis];
            if (std::fabs(v) < 0.9) continue;
            const bool positive = v > 0;
            DirLabels[low][0] = kPositive[axis][positive ? 0 : 1];
            DirLabels[high][0] = kPositive[axis][positive ? 1 : 0];
            DirLabels[low][1] = DirLabels[high][1] = '\0';
            return;
        }
    };
    label(ImageOrientation, 0, 1);
    label(ImageOrientation + 3, 2, 3);
    std::memcpy(OrigDirLabels, DirLabels, sizeof DirLabels);
}

const char* ImageInfo::GetDirLabel(int index) { return index >= 0 && index < 4 ? DirLabels[index] : ""; }

// 0 is the study, 1 the series, 2 the SOP instance; any other value gives an empty string.
std::string ImageInfo::GetInsUID(int which) {
    switch (which) {
        case 0: return StudyUid;
        case 1: return SeriesUid;
        case 2: return SopInstanceUid;
        default: return {};
    }
}

// Keys ignore case. An empty value removes the key; otherwise the value is replaced or appended,
// so each key appears once.
void ImageInfo::SetPropA(const std::string& name, const std::string& value) {
    auto same = [&name](const auto& entry) { return strcasecmp(entry.first.c_str(), name.c_str()) == 0; };
    auto found = std::find_if(properties_.begin(), properties_.end(), same);
    if (value.empty()) {
        if (found != properties_.end()) properties_.erase(found);
    } else if (found != properties_.end()) {
        found->second = value;
    } else {
        properties_.emplace_back(name, value);
    }
}

std::string ImageInfo::GetPropA(const std::string& name) {
    for (const auto& [key, value] : properties_)
        if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
    return {};
}

// Returns −1 for null or another patient (ID and name must both match, empty equal to empty).
// Otherwise returns the first level, 0 study, 1 series, 2 instance, whose UID is empty or differs,
// or 3 when all three match.
int ImageInfo::LevelRelation(ImageInfo* other) {
    if (other == nullptr) return -1;
    for (const char* patient : {"(0010,0020)", "(0010,0010)"})
        if (GetPropA(patient) != other->GetPropA(patient)) return -1;
    for (int level = 0; level < 3; ++level) {
        const std::string uid = GetInsUID(level);
        if (uid.empty() || uid != other->GetInsUID(level)) return level;
    }
    return 3;
}

// Copies position, then orientation, into one 9-double member; the pointer stays valid while the
// image lives, and the next call overwrites its values.
double* ImageInfo::GetPosOrient() {
    static_assert(sizeof(ImagePosition) + sizeof(ImageOrientation) == 9 * sizeof(double));
    std::memcpy(posOrient_, ImagePosition, sizeof ImagePosition);
    std::memcpy(posOrient_ + 3, ImageOrientation, sizeof ImageOrientation);
    return posOrient_;
}

// A file that cannot be stat'ed records 0 for both.
void ImageInfo::TakeFileStamp() {
    if (!FileStamp(FileName, &FileTime, &FileSize)) FileTime = FileSize = 0;
}

// Only file-based DICOM images are checked; a file that can no longer be stat'ed counts as
// modified.
bool ImageInfo::IsModified() {
    if (Stream != nullptr || SourceKind != kSourceDicom) return false;
    uint32_t time = 0, size = 0;
    if (!FileStamp(FileName, &time, &size)) return true;
    return time != FileTime || size != FileSize;
}

bool ImageInfo::IsFileExists() {
    if (Stream != nullptr) return true;
    struct stat st {};
    return !FileName.empty() && ::stat(FileName.c_str(), &st) == 0;
}

// Re-reads only the transfer syntax and the frame records, leaving the other attributes as loaded.
// Skipped for streams, non-DICOM sources and data held in memory, and when the file now has no
// pixel items.
void ImageInfo::ReloadFile() {
    if (SourceKind != kSourceDicom || Stream != nullptr || RotatedData != nullptr) return;
    TDicomData codec(TransferSyntax.c_str());
    codec.SetPrompt(false);
    std::unique_ptr<DICOMObject> dataset(codec.ReadData(FileName.c_str(), TransferSyntax.c_str()));
    if (dataset == nullptr) return;
    VR* pixels = dataset->GetVR(0x7FE0, 0x0010);
    if (pixels == nullptr || !HasItems(*pixels)) return;
    TransferSyntax = codec.GetTransferUID();
    CompressKind = static_cast<uint8_t>(HowCompress(TransferSyntax.c_str()));
    // Must come before TakePixelData, which chooses the frame layout from it.
    encapsulatedHint_ = IsEncapsulatedSyntax(TransferSyntax.c_str());
    const long n = std::atol(ValueText(dataset->GetVR(0x0028, 0x0008)).c_str());
    const int32_t count = n < 1 ? 1 : n > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int32_t>(n);
    // The count only grows: a larger count reallocates the records in TakePixelData, a smaller one
    // keeps the old count.
    if (count > FrameCount) FrameCount = count;
    TakePixelData(pixels);
    TakeFileStamp();
}

// Parses the data set from the start of Stream; SourceKind stays kSourceNone unless parsing and
// InitImgInfo both succeed. The stream stays with the image, and GetData reads frames from it.
void ImageInfo::LoadFromStream() {
    SourceKind = kSourceNone;
    if (Stream == nullptr) return;
    Stream->Seek(0, kSeekBegin);
    TDicomData codec;
    codec.SetPrompt(false);
    std::unique_ptr<DICOMObject> dataset(codec.ReadData(Stream, nullptr));
    if (dataset == nullptr) return;
    // Set before InitImgInfo, which reaches TakePixelData through InitDO.
    encapsulatedHint_ = IsEncapsulatedSyntax(codec.GetTransferUID());
    if (!InitImgInfo(dataset.get())) return;
    if (IsAutoLevelModality(dataset.get())) Flags |= 2;
    SourceKind = kSourceDicom;
    TransferSyntax = codec.GetTransferUID();
    CompressKind = static_cast<uint8_t>(HowCompress(TransferSyntax.c_str()));
}
