// Re-encoding of a data set's pixel data as RLE, JPEG or native data. The
// Part 10 writer writes everything up to the pixel data header; the frames,
// one at a time through the frame decoder, and the elements after the pixel
// data are appended here. The output is written under a new name and takes
// the requested one only when it is complete.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "data/data_dependent_vr.h"
#include "data/element_codec.h"
#include "data/output_file.h"
#include "data/vr_code.h"
#include "image/image_internal.h"
#include "medwire/dicomdata.h"
#include "medwire/front.h"
#include "medwire/helpers.h"
#include "medwire/image.h"
#include "medwire/jpeg.h"
#include "medwire/transfer_syntax.h"

using namespace medwire;

namespace {

constexpr char kRleUID[] = "1.2.840.10008.1.2.5";
constexpr char kBaselineUID[] = "1.2.840.10008.1.2.4.50";
constexpr char kExtendedUID[] = "1.2.840.10008.1.2.4.51";
constexpr char kLosslessUID[] = "1.2.840.10008.1.2.4.70";
constexpr char kBigEndianUID[] = "1.2.840.10008.1.2.2";

struct Edit {
    uint16_t group, element;
    std::string value;  // empty: remove the element
};

bool PutAt(int fd, off_t at, uint32_t v) {
    uint8_t bytes[4];
    PutLe32(bytes, v);
    return ::pwrite(fd, bytes, 4, at) == 4;
}

// Image Type with ORIGINAL made DERIVED and PRIMARY made SECONDARY; empty when unchanged.
std::string DerivedImageType(const VR* vr) {
    std::string text = ValueText(vr);
    if (text.empty()) return {};
    if (text.size() > 127) text.resize(127);
    const std::string before = text;
    if (size_t at = text.find("ORIGINAL"); at != std::string::npos) text.replace(at, 8, "DERIVED");
    if (size_t at = text.find("PRIMARY"); at != std::string::npos) text.replace(at, 7, "SECONDARY");
    while (!text.empty() && text.back() == ' ') text.pop_back();
    if (text.size() & 1u) text.push_back(' ');
    return text == before ? std::string{} : text;
}

bool IsMaskedInput(DICOMObject* ds) {
    VR* record = ds->GetVR(0x0002, 0x1111);
    return record != nullptr && record->data != nullptr && record->length == 28 &&
           std::memcmp(record->data, "CODED", 5) == 0;
}

// Appends the frames of one image to a file whose header is written.
using FrameEncoder = std::function<bool(int fd, const uint8_t* frame)>;

struct Job {
    DICOMObject* dataset = nullptr;
    ImageInfo* image = nullptr;
    std::string target;
    std::string uid;
    std::vector<Edit> edits;
    unsigned getDataFlags = 0;
    bool encapsulated = true;
    FrameEncoder encode;
};

// The elements before the pixel data with the edits applied, and a pixel data
// element that tells the writer the frame count (and, for native data, the size).
std::unique_ptr<DICOMObject> HeaderOf(const Job& job, uint32_t nativeFrameBytes) {
    // Values left in the input file (large unknown elements) are copied from there.
    auto header = std::make_unique<DICOMObject>(job.dataset->fileName);
    header->endianType = EncodingOf(job.uid.c_str());  // group lengths count in the output's encoding
    for (VR* vr : job.dataset->elements) {
        if (vr->group > 0x7FE0 || (vr->group == 0x7FE0 && vr->element >= 0x0010)) break;
        if (vr->group == 0x0028 && vr->element == 0x0060) continue;  // Compression Code: no longer true
        if (vr->group == 0x7FE0) continue;  // its group length told the old pixel data's size
        header->Push(new VR(*vr));
    }
    for (const Edit& e : job.edits) {
        if (e.value.empty()) header->Remove(e.group, e.element);
        else header->SetVR(e.group, e.element, static_cast<uint32_t>(e.value.size()), e.value.data());
    }
    std::vector<uint16_t> groups;
    for (VR* vr : header->elements)
        if (vr->element == 0 && vr->group > 0x0002) groups.push_back(vr->group);
    for (uint16_t g : groups) header->ResetGroupLen(g);
    auto* frames = new DICOMObject();
    for (int32_t i = 0; i < job.image->FrameCount; ++i)
        frames->Push(new VR(0xFFFE, 0xE000, int32_t{0}, static_cast<int32_t>(nativeFrameBytes)));
    auto* pixels = new VR();
    pixels->group = 0x7FE0;
    pixels->element = 0x0010;
    pixels->AddSQItem(frames);
    header->Push(pixels);
    return header;
}

std::unique_ptr<DICOMObject> TrailerOf(DICOMObject* ds) {
    auto trailer = std::make_unique<DICOMObject>(ds->fileName);
    for (VR* vr : ds->elements)
        if (vr->group > 0x7FE0 || (vr->group == 0x7FE0 && vr->element > 0x0010)) trailer->Push(new VR(*vr));
    return trailer;
}

// Native frames are one value: in big endian the 16-bit words of OW are
// swapped, across frame boundaries when a frame has an odd size.
class NativeAppender {
public:
    NativeAppender(int fd, bool swap) : fd_(fd), swap_(swap) {}
    bool Append(const uint8_t* data, size_t n) {
        if (!swap_) return WriteAll(fd_, data, n);
        buffer_.clear();
        if (pending_) buffer_.push_back(carry_);
        buffer_.insert(buffer_.end(), data, data + n);
        pending_ = (buffer_.size() & 1u) != 0;
        if (pending_) {
            carry_ = buffer_.back();
            buffer_.pop_back();
        }
        SwapWord(buffer_.data(), static_cast<int>(buffer_.size()));
        return WriteAll(fd_, buffer_.data(), buffer_.size());
    }
    // The value is padded to an even length.
    bool Finish(uint64_t total) {
        if (pending_) {
            const uint8_t pair[2] = {0, carry_};
            return WriteAll(fd_, pair, 2);
        }
        if (!swap_ && (total & 1u)) return WriteAll(fd_, "", 1);
        return true;
    }

private:
    int fd_;
    bool swap_;
    bool pending_ = false;
    uint8_t carry_ = 0;
    std::vector<uint8_t> buffer_;
};

bool AppendFrames(const Job& job, TDicomData& codec, int fd) {
    ImageInfo& image = *job.image;
    // The frame buffer is sized by the header: frames the decoder would refuse get none.
    const uint64_t claimed = static_cast<uint64_t>(image.Columns) * image.Rows * (image.BitsAllocated / 8) *
                             std::max<uint16_t>(1, image.SamplesPerPixel);
    if (claimed == 0 || claimed > 0x7FFFFFFF) return false;
    const uint32_t frameBytes = image.GetFrameDataSize();
    std::vector<uint8_t> frame(frameBytes);
    const off_t tableAt = ::lseek(fd, 0, SEEK_END) - 4 * static_cast<off_t>(image.FrameCount);
    const off_t firstItem = tableAt + 4 * static_cast<off_t>(image.FrameCount);
    // The writer gave the pixel data OW above 8 bits allocated (swapped words in
    // big endian) and OB up to 8 (bytes in order).
    const bool words = NativePixelVR(*job.dataset, 0) == VRCode("OW");
    NativeAppender native(fd, !job.encapsulated && job.uid == kBigEndianUID && words);
    for (int32_t i = 0; i < image.FrameCount; ++i) {
        if (!image.GetData(frame.data(), static_cast<unsigned short>(i), job.getDataFlags)) return false;
        if (!job.encapsulated) {
            if (!native.Append(frame.data(), frame.size())) return false;
            continue;
        }
        const off_t itemAt = ::lseek(fd, 0, SEEK_END);
        if (itemAt < 0) return false;
        if (image.FrameCount > 1 && !PutAt(fd, tableAt + 4 * i, static_cast<uint32_t>(itemAt - firstItem)))
            return false;
        const uint8_t itemHeader[8] = {0xFE, 0xFF, 0x00, 0xE0, 0, 0, 0, 0};
        if (!WriteAll(fd, itemHeader, 8) || !job.encode(fd, frame.data())) return false;
        off_t end = ::lseek(fd, 0, SEEK_END);
        if ((end - itemAt) & 1) {
            if (!WriteAll(fd, "", 1)) return false;
            ++end;
        }
        const off_t length = end - itemAt - 8;
        if (length <= 0 || length > 0xFFFFFFFE || !PutAt(fd, itemAt + 4, static_cast<uint32_t>(length))) return false;
    }
    if (!job.encapsulated) {
        if (!native.Finish(static_cast<uint64_t>(frameBytes) * image.FrameCount)) return false;
    } else {
        const uint8_t delimiter[8] = {0xFE, 0xFF, 0xDD, 0xE0, 0, 0, 0, 0};
        if (::lseek(fd, 0, SEEK_END) < 0 || !WriteAll(fd, delimiter, 8)) return false;
    }
    std::unique_ptr<DICOMObject> trailer = TrailerOf(job.dataset);
    if (trailer->elements.Empty()) return true;
    FileStream stream;
    stream.Assign(fd, 2, false);
    if (!stream.Seek(0, kSeekEnd)) return false;
    return codec.SaveData(trailer.get(), &stream, nullptr);
}

// Writes the job's output as every file is written (OutputFile): a complete
// new file takes the name, and the data set's values kept in a file it
// replaces are read in first.
bool WriteImageFile(const Job& job) {
    OutputFile target;
    if (!target.Open(job.target.c_str())) {
        ReportWriteFailure(job.target.c_str(), target.Failure(), false, kMsgCaution);
        return false;
    }
    bool ok = false;
    try {
        const uint32_t nativeBytes = job.encapsulated ? 0 : job.image->GetFrameDataSize();
        std::unique_ptr<DICOMObject> header = HeaderOf(job, nativeBytes);
        TDicomData codec;
        codec.SetPrompt(false);
        codec.NotSaveImage();
        if (IsMaskedInput(job.dataset)) codec.EncryptImage(true);
        codec.SetTransferUID(job.uid.c_str());
        {
            FileStream file;
            file.Assign(target.Handle(), 1, false);
            ok = WritePart10(codec, &file, header.get(), job.uid.c_str(), nullptr, nullptr);
        }
        ok = ok && AppendFrames(job, codec, target.Handle());
    } catch (...) {
        ok = false;
    }
    if (ok && target.Finish(job.dataset, {})) return true;
    if (!target.Failure().empty()) ReportWriteFailure(job.target.c_str(), target.Failure(), false, kMsgError);
    target.Discard();
    return false;
}

bool Usable(DICOMObject* ds, const char* fileName) {
    return ds != nullptr && fileName != nullptr && fileName[0] != '\0' && ds->GetVR(0x7FE0, 0x0010) != nullptr;
}

std::unique_ptr<DICOMObject> ReadInput(const char* fileName, const char** syntax, TDicomData& codec) {
    if (fileName == nullptr || fileName[0] == '\0') return nullptr;
    codec.SetPrompt(false);
    std::unique_ptr<DICOMObject> ds(codec.ReadData(fileName, nullptr));
    if (syntax != nullptr) *syntax = codec.GetTransferUID();
    return ds;
}

}  // namespace

void ChangeImageType(DICOMObject* dataset) {
    if (dataset == nullptr) return;
    const std::string text = DerivedImageType(dataset->GetVR(0x0008, 0x0008));
    if (!text.empty()) dataset->SetVR(0x0008, 0x0008, static_cast<uint32_t>(text.size()), text.data());
}

bool SaveImageAsRLE(DICOMObject* dataset, const char* fileName) {
    if (!Usable(dataset, fileName)) return false;
    try {
        ImageInfo image(dataset, nullptr);
        if (image.BitsAllocated != 8 && image.BitsAllocated != 16) return false;
        Job job;
        job.dataset = dataset;
        job.image = &image;
        job.target = fileName;
        job.uid = kRleUID;
        // Lossless coding keeps YBR samples as they are (no rounding through RGB);
        // subsampled native YBR comes out in full.
        job.getDataFlags = kGetDataKeepYBR;
        if (image.SamplesPerPixel > 1) {
            job.edits.push_back({0x0028, 0x0006, std::string("\x01\x00", 2)});
            if (image.PhotoKind == kPhotoYBRFull) job.edits.push_back({0x0028, 0x0004, "YBR_FULL"});
        }
        job.encode = [&image](int fd, const uint8_t* frame) {
            return CompressToRLE(const_cast<uint8_t*>(frame), image.Columns, image.Rows, image.BitsAllocated,
                                 image.SamplesPerPixel, image.GetPlaneConfig(), fd);
        };
        return WriteImageFile(job);
    } catch (...) {
        return false;
    }
}

bool SaveImageAsRLE(const char* inputFile, const char* outputFile) {
    TDicomData codec;
    std::unique_ptr<DICOMObject> ds = ReadInput(inputFile, nullptr, codec);
    return ds != nullptr && SaveImageAsRLE(ds.get(), outputFile);
}

bool SaveImageAsJPG(DICOMObject* dataset, const char* fileName, int flags) {
    if (!Usable(dataset, fileName)) return false;
    try {
        ImageInfo image(dataset, nullptr);
        if (image.BitsAllocated != 8 && image.BitsAllocated != 16) return false;
        const bool palette = image.PhotoKind == kPhotoPalette || image.PhotoKind == kPhotoPalette16;
        // Stored bits above 12 and palette indices can only be kept exactly.
        const bool lossless = (flags & kSaveJpgLossless) != 0 || image.HighBit > 11 || palette;
        Job job;
        job.dataset = dataset;
        job.image = &image;
        job.target = fileName;
        const bool colour = image.PhotoKind != kPhotoMonochrome1 && image.PhotoKind != kPhotoMonochrome2 && !palette;
        if (!lossless) {
            if (image.CompressKind == 3) return false;  // never lossy twice
            job.uid = image.BitsAllocated == 8 ? kBaselineUID : kExtendedUID;
            if (std::string t = DerivedImageType(dataset->GetVR(0x0008, 0x0008)); !t.empty())
                job.edits.push_back({0x0008, 0x0008, t});
            job.edits.push_back({0x0028, 0x2110, "01"});
            if (colour) job.edits.push_back({0x0028, 0x0004, "YBR_FULL"});
            job.getDataFlags = 0;  // YBR samples become RGB: the encoder makes its own YCbCr
        } else {
            if (image.CompressKind == 2) return false;
            job.uid = kLosslessUID;
            job.getDataFlags = kGetDataKeepYBR;  // no colour transform: the samples stay exact
            if (image.PhotoKind == kPhotoYBRFull) job.edits.push_back({0x0028, 0x0004, "YBR_FULL"});
        }
        // The JPEG stream orders the components itself: Planar Configuration is 0.
        if (image.SamplesPerPixel > 1) job.edits.push_back({0x0028, 0x0006, std::string("\x00\x00", 2)});
        const int bits = image.BitsAllocated == 8 ? 8 : 12;
        // Lossy 12-bit coding takes the stored bit pattern, never sign-extended values.
        const uint16_t keep = static_cast<uint16_t>((1u << (image.HighBit + 1)) - 1);
        std::vector<uint8_t> masked;
        job.encode = [&image, bits, lossless, keep, &masked](int fd, const uint8_t* frame) {
            const uint8_t* pixels = frame;
            if (!lossless && image.BitsAllocated == 16) {
                const size_t n = image.GetFrameDataSize();
                masked.assign(frame, frame + n);
                for (size_t i = 0; i + 1 < n; i += 2) {
                    const uint16_t v = static_cast<uint16_t>((masked[i] | (masked[i + 1] << 8)) & keep);
                    masked[i] = static_cast<uint8_t>(v);
                    masked[i + 1] = static_cast<uint8_t>(v >> 8);
                }
                pixels = masked.data();
            }
            int jpegFlags = lossless ? kJpgLossless : 0;
            if (image.GetPlaneConfig() != 0) jpegFlags |= kJpgPlanar;
            if (::lseek(fd, 0, SEEK_END) < 0) return false;
            return CompressJpg(fd, pixels, image.Columns, image.Rows, image.SamplesPerPixel, bits, 0, jpegFlags);
        };
        return WriteImageFile(job);
    } catch (...) {
        return false;
    }
}

bool SaveImageAsJPG(const char* inputFile, const char* outputFile, int flags) {
    TDicomData codec;
    std::unique_ptr<DICOMObject> ds = ReadInput(inputFile, nullptr, codec);
    return ds != nullptr && SaveImageAsJPG(ds.get(), outputFile, flags);
}

bool SaveImageAsRAW(const char* inputFile, const char* outputFile, const char* transferSyntax) {
    if (inputFile == nullptr || outputFile == nullptr || inputFile[0] == '\0' || outputFile[0] == '\0') return false;
    std::string uid = transferSyntax != nullptr && transferSyntax[0] != '\0' ? transferSyntax : kExplicitLittleUID;
    if (uid != kBigEndianUID && uid != kImplicitLittleUID && uid != kExplicitLittleUID) return false;
    try {
        TDicomData codec;
        const char* inputSyntax = nullptr;
        std::unique_ptr<DICOMObject> ds = ReadInput(inputFile, &inputSyntax, codec);
        if (ds == nullptr) return false;
        const std::string from = inputSyntax != nullptr ? inputSyntax : "";
        const int kind = HowCompress(from.c_str());
        const bool pixels = ds->GetVR(0x7FE0, 0x0010) != nullptr;
        if (!pixels || (kind == kNativePixels && from != kBigEndianUID && uid != kBigEndianUID)) {
            if (from == uid && std::strcmp(inputFile, outputFile) == 0) return true;
            TDicomData writer;
            writer.SetPrompt(false);
            return writer.SaveData(outputFile, ds.get(), uid.c_str(), nullptr);
        }
        ImageInfo image(ds.get(), from.c_str());
        if (image.BitsAllocated != 8 && image.BitsAllocated != 16) return false;
        Job job;
        job.dataset = ds.get();
        job.image = &image;
        job.target = outputFile;
        job.uid = uid;
        job.encapsulated = false;
        job.getDataFlags = kGetDataKeepYBR;  // stored values as they are
        if (image.CompressKind == kLossyJPEGPixels) {
            const std::string t = DerivedImageType(ds->GetVR(0x0008, 0x0008));
            if (!t.empty()) job.edits.push_back({0x0008, 0x0008, t});
            else if (ValueText(ds->GetVR(0x0008, 0x0008)).empty()) job.edits.push_back({0x0008, 0x0008, "DERIVED "});
            job.edits.push_back({0x0028, 0x2110, "01"});
        }
        std::vector<uint8_t> first(image.GetFrameDataSize());
        if (!image.GetData(first.data(), 0, job.getDataFlags)) return false;
        if (image.SamplesPerPixel > 1) {
            const uint16_t planar = image.GetPlaneConfig();
            job.edits.push_back({0x0028, 0x0006, std::string(1, static_cast<char>(planar)) + std::string(1, '\0')});
            // The JPEG decoder delivers RGB; native YBR_FULL_422 comes out as full YBR.
            if (image.CompressKind == kLosslessJPEGPixels || image.CompressKind == kLossyJPEGPixels) {
                if (image.PhotoKind != kPhotoRGB) job.edits.push_back({0x0028, 0x0004, "RGB "});
            } else if (ValueText(ds->GetVR(0x0028, 0x0004)).rfind("YBR_FULL_422", 0) == 0) {
                job.edits.push_back({0x0028, 0x0004, "YBR_FULL"});
            }
        }
        return WriteImageFile(job);
    } catch (...) {
        return false;
    }
}
