// The image object: construction from a file, a stream or a data set, the
// attributes it reads, where each frame's pixel data lie, and its lifecycle.
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "data/element_codec.h"
#include "data/vr_code.h"
#include "image/image_internal.h"
#include "medwire/dicomdata.h"
#include "medwire/front.h"
#include "medwire/image.h"
#include "medwire/transfer_syntax.h"
#include "platform/global_memory.h"

using medwire::HasItems;

namespace medwire {

std::string ValueText(const VR* vr) {
    if (vr == nullptr || vr->data == nullptr || vr->length == 0) return {};
    return std::string(reinterpret_cast<const char*>(vr->data),
                       strnlen(reinterpret_cast<const char*>(vr->data), vr->length));
}

std::string TrimmedText(const VR* vr) {
    std::string text = ValueText(vr);
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    const size_t last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

bool ValueU16(const VR* vr, uint16_t* out) {
    if (vr == nullptr || vr->data == nullptr || vr->length < 2) return false;
    *out = static_cast<uint16_t>(vr->data[0] | (vr->data[1] << 8));
    return true;
}

DICOMObject* FrameList(DICOMObject* dataset) {
    VR* pixels = dataset != nullptr ? dataset->GetVR(0x7FE0, 0x0010) : nullptr;
    return pixels != nullptr && HasItems(*pixels) ? pixels->items->Get(0) : nullptr;
}

bool FileStamp(const std::string& name, uint32_t* time, uint32_t* size) {
    struct stat st {};
    if (name.empty() || ::stat(name.c_str(), &st) != 0) return false;
    *time = static_cast<uint32_t>(st.st_mtim.tv_sec ^ (st.st_mtim.tv_nsec << 2));
    *size = static_cast<uint32_t>(st.st_size);
    return true;
}

MemStream* SerializeDataSet(DICOMObject* dataset, const char* uid) {
    std::unique_ptr<DICOMObject> copy(new (std::nothrow) DICOMObject(*dataset));
    auto stream = std::make_unique<MemStream>();
    if (copy == nullptr) return nullptr;
    TDicomData codec(uid);
    codec.SetPrompt(false);
    if (!codec.WriteMetaInfo(stream.get(), copy.get(), codec.GetTransferUID())) return nullptr;
    while (copy->elements.Count() > 0 && copy->elements.Get(0)->group <= 0x0002) delete copy->Pop();
    copy->endianType = codec.endianType;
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

double NumberAt(const std::string& text, int index) {
    size_t start = 0;
    for (int i = 0; i < index; ++i) {
        start = text.find('\\', start);
        if (start == std::string::npos) return 0;
        ++start;
    }
    return std::atof(text.c_str() + start);
}

int PartCount(const std::string& text) {
    if (text.empty()) return 0;
    int n = 1;
    for (char c : text) n += c == '\\';
    return n;
}

bool IsSeqOrPixels(const VR* vr) { return vr->data == nullptr && HasItems(*vr); }

// "tmp", five characters and ".tmp" directly in the program's folder: a
// temporary copy the library made itself, removed with its image.
bool IsOwnTemporaryCopy(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return false;
    const std::string folder = path.substr(0, slash);
    const std::string name = path.substr(slash + 1);
    if (folder != GetStartPath() || name.size() != 12) return false;
    return strncasecmp(name.c_str(), "tmp", 3) == 0 && strcasecmp(name.c_str() + 8, ".tmp") == 0;
}

}  // namespace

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
            TakeFileStamp();
            return;
        }
        SourceKind = kSourceDicom;
        encapsulatedHint_ = IsEncapsulatedSyntax(syntax.c_str());
        if (InitImgInfo(dataset.get())) {
            TransferSyntax = syntax;
            if (!TransferSyntax.empty()) CompressKind = static_cast<uint8_t>(HowCompress(TransferSyntax.c_str()));
        }
        TakeFileStamp();
        return;
    }
    if (LoadSca(fileName)) {
        TakeFileStamp();
        return;
    }
    LoadPicture(fileName);
    if (SourceKind == kSourcePicture) TakeFileStamp();
}

ImageInfo::ImageInfo(MemStream* stream) {
    Reset();
    Stream = stream;
    LoadFromStream();
}

ImageInfo::ImageInfo(DICOMObject* dataset, const char* transferSyntax) {
    Reset();
    if (dataset == nullptr) return;
    std::string syntax = transferSyntax != nullptr ? transferSyntax : "";
    if (syntax.empty()) syntax = TrimmedText(dataset->GetVR(0x0002, 0x0010));
    if (syntax.empty()) syntax = kImplicitLittle;
    DICOMObject* frames = FrameList(dataset);
    const bool fileBacked = dataset->fileName != nullptr && dataset->fileName[0] != '\0' &&
                            (frames == nullptr || (frames->fileName != nullptr && frames->fileName[0] != '\0'));
    if (!fileBacked && frames != nullptr) {
        // Frames that live only in memory are read back through a stream of their own.
        const bool encapsulated = IsEncapsulatedSyntax(syntax.c_str());
        Stream = SerializeDataSet(dataset, encapsulated ? syntax.c_str() : kExplicitLittleUID);
        if (Stream == nullptr) return;
        LoadFromStream();
        if (encapsulated) {
            TransferSyntax = syntax;
            CompressKind = static_cast<uint8_t>(HowCompress(syntax.c_str()));
        }
        return;
    }
    encapsulatedHint_ = IsEncapsulatedSyntax(syntax.c_str());
    if (!InitImgInfo(dataset)) return;
    FileName = dataset->fileName != nullptr ? dataset->fileName : "";
    SourceKind = dataset->GetVR(0x0008, 0x0016) != nullptr ? kSourceDicom : kSourceNone;
    TransferSyntax = syntax;
    CompressKind = static_cast<uint8_t>(HowCompress(syntax.c_str()));
    TakeFileStamp();
}

ImageInfo::~ImageInfo() {
    FreeFrames();
    delete Stream;
    for (uint16_t*& table : PaletteData) {
        delete[] table;
        table = nullptr;
    }
    delete[] reinterpret_cast<uint8_t*>(Palette);
    delete[] RotatedData;
    if (IconImage != nullptr) platform::GlobalFree(IconImage);
    if (BigThumbnail != nullptr) platform::GlobalFree(BigThumbnail);
    delete SavedShutter;
    if (!WaveFile.empty()) ::unlink(WaveFile.c_str());
    if (SourceKind == kSourceDicom && Stream == nullptr && IsOwnTemporaryCopy(FileName)) ::unlink(FileName.c_str());
}

void ImageInfo::FreeFrames() {
    if (Frames != nullptr)
        for (int32_t i = 0; i < FrameCount; ++i)
            if (Frames[i].picture != nullptr) platform::GlobalFree(Frames[i].picture);
    delete[] Frames;
    Frames = nullptr;
}

bool ImageInfo::AllocateFrames(int32_t count) {
    FreeFrames();
    if (count < 1) count = 1;
    Frames = new (std::nothrow) CPicInfo[static_cast<size_t>(count)];
    if (Frames == nullptr) return false;
    FrameCount = count;
    return true;
}

void ImageInfo::Reset() {
    FreeFrames();
    for (uint16_t*& table : PaletteData) {
        delete[] table;
        table = nullptr;
    }
    delete[] reinterpret_cast<uint8_t*>(Palette);
    Palette = nullptr;
    delete[] RotatedData;
    RotatedData = nullptr;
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
    ModalityLut.rescale = false;
    ModalityLut.slope = 1;
    ModalityLut.intercept = 0;
    PhotoKind = kPhotoMonochrome2;
    Shutter = CShutter{};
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
    allocatedBits_ = 8;
    ybr422_ = quorilexCreator_ = orvCreator_ = false;
    nativeBytes_ = 0;
}

bool ImageInfo::InitImgInfo(DICOMObject* dataset) {
    Reset();
    return InitDO(dataset, 0);
}

void ImageInfo::SetType(const char* text) {
    if (text == nullptr) {
        PhotoKind = kPhotoOther;
        return;
    }
    while (*text == ' ') ++text;
    auto starts = [text](const char* prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; };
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

bool ImageInfo::InitDO(DICOMObject* dataset, int depth) {
    if (dataset == nullptr) return false;
    if (depth > kMaxNesting) return true;
    if (VR* uid = dataset->GetVR(0x0008, 0x0018)) SopInstanceUid = TrimmedText(uid);
    for (VR* vr : dataset->elements) {
        if (IsSeqOrPixels(vr)) {
            if (vr->group == 0x7FE0 && vr->element == 0x0010) {
                if (depth == 0) TakePixelData(vr);
                continue;
            }
            if (vr->group == 0x7FE0) continue;
            for (DICOMObject* item : *vr->items) InitDO(item, depth + 1);
            continue;
        }
        if (vr->data == nullptr || vr->length == 0) continue;
        TakeAttribute(vr, depth);
    }
    if (depth == 0) {
        if (StartTrim == -1) {
            ++StartTrim;
            ++StopTrim;
        }
        if (StartTrim < 0 || StartTrim >= FrameCount) StartTrim = 0;
        if (StopTrim < StartTrim || StopTrim >= FrameCount) StopTrim = FrameCount - 1;
    }
    for (uint16_t element : {uint16_t{0x0030}, uint16_t{0x1164}}) {
        const uint16_t group = element == 0x0030 ? 0x0028 : 0x0018;
        const std::string text = ValueText(dataset->GetVR(group, element));
        double row = 0, column = 0;
        if (!text.empty() && std::sscanf(text.c_str(), "%lf\\%lf", &row, &column) == 2) {
            auto* region = new Region{0, 0, Columns, Rows, 3, 3, column * 0.1, row * 0.1};
            Regions.Add(region);
            break;
        }
    }
    return true;
}

void ImageInfo::TakeAttribute(VR* vr, int depth) {
    const bool top = depth == 0;
    const uint32_t tag = (static_cast<uint32_t>(vr->group) << 16) | vr->element;
    uint16_t u16 = 0;
    switch (tag) {
        case 0x00080020: if (top) StudyDate = TrimmedText(vr); return;
        case 0x00080030: if (top) StudyTime = TrimmedText(vr); return;
        case 0x00080060: if (top) Modality = TrimmedText(vr); return;
        case 0x0008103E: if (top) SeriesDescription = TrimmedText(vr); return;
        case 0x00082142: if (top) StartTrim = static_cast<int32_t>(std::atol(ValueText(vr).c_str())) - 1; return;
        case 0x00082143: if (top) StopTrim = static_cast<int32_t>(std::atol(ValueText(vr).c_str())) - 1; return;
        case 0x00180015: BodyPart = TrimmedText(vr); return;
        case 0x00180050:
        case 0x00180088: SliceThickness = static_cast<float>(std::atof(ValueText(vr).c_str())); return;
        case 0x00181063:
            FrameTime = static_cast<float>(std::atof(ValueText(vr).c_str()));
            if (FrameTime < 2) FrameTime = 100;
            return;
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
        case 0x00200032: {
            const std::string text = ValueText(vr);
            if (PartCount(text) == 3)
                for (int i = 0; i < 3; ++i) ImagePosition[i] = NumberAt(text, i);
            return;
        }
        case 0x00200037: {
            const std::string text = ValueText(vr);
            if (PartCount(text) == 6)
                for (int i = 0; i < 6; ++i) ImageOrientation[i] = NumberAt(text, i);
            return;
        }
        case 0x00290010: quorilexCreator_ = vr->length == 13 && std::memcmp(vr->data, "Quorilex Tag", 13) == 0; return;
        case 0x70010010: orvCreator_ = vr->length == 16 && std::memcmp(vr->data, "ORV Private Tag", 16) == 0; return;
        case 0x00291000: if (quorilexCreator_) WriteSoundClip(vr); return;
        case 0x00291001: if (quorilexCreator_ && ValueU16(vr, &u16)) Brightness = static_cast<int16_t>(u16); return;
        case 0x00291002: if (quorilexCreator_ && ValueU16(vr, &u16)) Contrast = static_cast<int16_t>(u16); return;
        case 0x70011000: if (orvCreator_) WriteSoundClip(vr); return;
        case 0x70011001:
            if (orvCreator_ && vr->length == 4) {
                Brightness = static_cast<int16_t>(vr->data[0] | (vr->data[1] << 8));
                Contrast = static_cast<int16_t>(vr->data[2] | (vr->data[3] << 8));
            }
            return;
        default: break;
    }
    if (!top) return;
    switch (tag) {
        case 0x00280002:
            if (ValueU16(vr, &u16)) SamplesPerPixel = u16 == 0 || u16 > 4 ? 1 : u16;
            return;
        case 0x00280004: SetType(ValueText(vr).c_str()); return;
        case 0x00280006: if (ValueU16(vr, &u16)) PlanarConfig = u16; return;
        case 0x00280008: {
            const long n = std::atol(ValueText(vr).c_str());
            FrameCount = n < 1 ? 1 : n > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int32_t>(n);
            return;
        }
        case 0x00280010: if (ValueU16(vr, &u16)) Rows = u16; return;
        case 0x00280011: if (ValueU16(vr, &u16)) Columns = u16; return;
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
                allocatedBits_ = u16;
                BitsAllocated = u16 == 8 || u16 == 16 ? u16 : 8;
            }
            return;
        case 0x00280101:
            if (ValueU16(vr, &u16)) BitsStored = u16 < 8 || u16 > BitsAllocated ? BitsAllocated : u16;
            return;
        case 0x00280102:
            if (ValueU16(vr, &u16)) HighBit = u16 < 7 || u16 > BitsAllocated - 1 ? BitsAllocated - 1 : u16;
            return;
        case 0x00280103: if (BitsAllocated == 16 && ValueU16(vr, &u16)) PixelRepresentation = u16; return;
        case 0x00280106:
        case 0x00280107:
            if (ValueU16(vr, &u16)) {
                const int32_t v = PixelRepresentation == 1 ? static_cast<int16_t>(u16) : u16;
                (vr->element == 0x0106 ? SmallestPixel : LargestPixel) = v;
            }
            return;
        case 0x00281050: CenterList = TrimmedText(vr); return;
        case 0x00281051:
            WidthList = TrimmedText(vr);
            if (!WidthList.empty() && !CenterList.empty()) {
                WindowWidth = static_cast<int32_t>(std::atof(WidthList.c_str()));
                WindowCenter = static_cast<int32_t>(std::atof(CenterList.c_str()));
                if (WindowWidth < 5) WindowWidth = 5;
            }
            return;
        case 0x00281052: ModalityLut.intercept = std::atof(ValueText(vr).c_str()); return;
        case 0x00281053: {
            const double slope = std::atof(ValueText(vr).c_str());
            if (slope >= 0.001 && slope <= 1000) {
                ModalityLut.slope = slope;
                ModalityLut.rescale = true;
            } else {
                ModalityLut.slope = 1;
            }
            return;
        }
        case 0x00286010: RepresentativeFrame = static_cast<int32_t>(std::atol(ValueText(vr).c_str())); return;
        default: return;
    }
}

void ImageInfo::TakePixelData(VR* vr) {
    if (vr->type == VRCode("OW")) Flags |= 1;
    if (!AllocateFrames(FrameCount)) return;
    DICOMObject* list = vr->items->Get(0);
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
    for (int32_t i = 0; i < FrameCount && static_cast<size_t>(i) < frames.size(); ++i) {
        Frames[i].size = frames[static_cast<size_t>(i)]->length;
        Frames[i].offset = frames[static_cast<size_t>(i)]->fileOffset;
    }
}

std::string ImageInfo::GetInsUID(int which) {
    switch (which) {
        case 0: return StudyUid;
        case 1: return SeriesUid;
        case 2: return SopInstanceUid;
        default: return {};
    }
}

double* ImageInfo::GetPosOrient() {
    static_assert(sizeof(ImagePosition) + sizeof(ImageOrientation) == 9 * sizeof(double));
    std::memcpy(posOrient_, ImagePosition, sizeof ImagePosition);
    std::memcpy(posOrient_ + 3, ImageOrientation, sizeof ImageOrientation);
    return posOrient_;
}

void ImageInfo::TakeFileStamp() {
    if (!FileStamp(FileName, &FileTime, &FileSize)) FileTime = FileSize = 0;
}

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
    encapsulatedHint_ = IsEncapsulatedSyntax(TransferSyntax.c_str());
    const long n = std::atol(ValueText(dataset->GetVR(0x0028, 0x0008)).c_str());
    const int32_t count = n < 1 ? 1 : n > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int32_t>(n);
    if (count > FrameCount) FrameCount = count;
    TakePixelData(pixels);
    TakeFileStamp();
}

void ImageInfo::LoadFromStream() {
    SourceKind = kSourceNone;
    if (Stream == nullptr) return;
    Stream->Seek(0, kSeekBegin);
    TDicomData codec;
    codec.SetPrompt(false);
    std::unique_ptr<DICOMObject> dataset(codec.ReadData(Stream, nullptr));
    if (dataset == nullptr) return;
    encapsulatedHint_ = IsEncapsulatedSyntax(codec.GetTransferUID());
    if (!InitImgInfo(dataset.get())) return;
    SourceKind = kSourceDicom;
    TransferSyntax = codec.GetTransferUID();
    CompressKind = static_cast<uint8_t>(HowCompress(TransferSyntax.c_str()));
}
