// Frame decoding: one frame of native, RLE or JPEG pixel data (or of a picture
// file) into the caller's buffer in stored form.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "image/image_internal.h"
#include "medwire/front.h"
#include "medwire/helpers.h"
#include "medwire/image.h"
#include "medwire/jpeg.h"

namespace medwire {

namespace {

// Group and element of the item tag (FFFE,E000) that opens each encapsulated fragment and each
// item of the pixel data's item list.
constexpr uint16_t kItemGroup = 0xFFFE;
constexpr uint16_t kItemTag = 0xE000;

// Compares the first four bytes, read little-endian, with the item tag; the caller must make sure
// four bytes are readable at p.
bool IsItemHeader(const uint8_t* p) { return Le16(p) == kItemGroup && Le16(p + 2) == kItemTag; }

// Reads exactly `n` bytes at `offset`; false when they are not all there.
bool ReadExactly(MyStream* in, int64_t offset, uint32_t n, std::vector<uint8_t>& out) {
    // The stream seeks with a 32-bit offset, so offsets beyond INT32_MAX are refused rather than
    // cut down.
    if (offset < 0 || offset > INT32_MAX || !in->Seek(static_cast<int32_t>(offset), kSeekBegin)) return false;
    if (static_cast<int64_t>(n) > in->GetSize()) return false;  // the bytes must exist before we allocate
    out.resize(n);
    // A zero count succeeds without reading and leaves out empty.
    return n == 0 || in->Read(out.data(), n) == n;
}

// The length in the item header before a fragment's value; 0 when there is none.
uint32_t FirstFragmentLength(MyStream* in, int32_t offset) {
    // The item header is the 8 bytes just before a fragment's value: 4 tag bytes and a 4-byte
    // little-endian length. An offset below 8 cannot have one. The stream is left after the
    // header, so callers seek again before reading.
    if (offset < 8 || !in->Seek(offset - 8, kSeekBegin)) return 0;
    uint8_t header[8];
    if (in->Read(header, 8) != 8 || !IsItemHeader(header)) return 0;
    return Le32(header + 4);
}

// The stream a frame is read from: the image's own stream or the file.
class PixelSource {
public:
    explicit PixelSource(ImageInfo& image) : image_(image) {}
    // The image's in-memory stream comes first; otherwise PixelFileName is opened when the pixel
    // data were read from another file, else FileName. A returned file stream lives only as long
    // as this PixelSource.
    MyStream* Open() {
        if (image_.Stream != nullptr) return image_.Stream;
        const std::string& name = image_.PixelFileName.empty() ? image_.FileName : image_.PixelFileName;
        if (!file_.OpenForRead(name.c_str())) return nullptr;
        return &file_;
    }

private:
    ImageInfo& image_;
    FileStream file_;
};

}  // namespace

// Inserts an Adobe APP14 segment with transform 0 right after SOI, so a decoder takes three
// components as RGB rather than YCbCr. Returns true only when it inserted the segment. Streams
// shorter than 4 bytes, without SOI, with a bad segment length or already carrying a JFIF or Adobe
// marker are left as they are.
bool MarkStreamAsRGB(std::vector<uint8_t>& stream) {
    const size_t n = stream.size();
    if (n < 4 || stream[0] != 0xFF || stream[1] != 0xD8) return false;
    // Walk the marker segments before the frame header: a JFIF or Adobe
    // marker already says what the components are.
    size_t at = 2;
    // Each segment is FF, a marker byte and a big-endian length that counts its own two bytes; the
    // walk stops at a byte other than FF or when fewer than 4 bytes remain.
    while (at + 4 <= n && stream[at] == 0xFF) {
        const uint8_t marker = stream[at + 1];
        // FF FF is fill: step one byte and read the marker again.
        if (marker == 0xFF) {
            ++at;
            continue;
        }
        // Frame headers (C0 to CF, except C4, C8 and CC) and start of scan end the area where
        // application markers may appear.
        if ((marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) ||
            marker == 0xDA)
            break;
        const size_t length = (static_cast<size_t>(stream[at + 2]) << 8) | stream[at + 3];
        // Example: at 2 in a 100-byte stream leaves 96 bytes, so a length of 120 rejects the
        // stream.
        if (length < 2 || length > n - at - 2) return false;
        const uint8_t* body = stream.data() + at + 4;
        const size_t bodyLength = length - 2;
        // Five bytes are compared, so the NUL that ends "JFIF" must be present too.
        if (marker == 0xE0 && bodyLength >= 5 && std::memcmp(body, "JFIF", 5) == 0) return false;
        if (marker == 0xEE && bodyLength >= 5 && std::memcmp(body, "Adobe", 5) == 0) return false;
        at += 2 + length;
    }
    // The length 0x000E counts 2 length bytes, "Adobe", a 2-byte version, two 2-byte flag words
    // and the 1-byte transform.
    static const uint8_t kAdobe[] = {0xFF, 0xEE, 0x00, 0x0E, 'A', 'd', 'o', 'b', 'e', 0x00,
                                     0x64, 0x00, 0x00, 0x00, 0x00, 0x00};  // transform 0: RGB
    // Inserting at offset 2 keeps SOI first and puts the segment before any frame header.
    stream.insert(stream.begin() + 2, std::begin(kAdobe), std::end(kAdobe));
    return true;
}

// Concatenates fragment values: data starts with the first fragment's value, whose header has
// already been read, followed by header and value pairs. Fails on null data, a bad item header, a
// zero length or a length running past the end.
bool JoinFragments(const uint8_t* data, size_t size, uint32_t firstLength, std::vector<uint8_t>& out) {
    if (data == nullptr) return false;
    // An unknown first length, an undefined length (all ones), or data no longer than the first
    // fragment plus one header is taken as a single fragment. Example: firstLength 100 and size
    // 108 copy all 108 bytes.
    if (firstLength == 0 || firstLength == 0xFFFFFFFF || size <= static_cast<size_t>(firstLength) + 8) {
        out.assign(data, data + size);
        return true;
    }
    out.clear();
    // The result is never larger than the input, as only the 8-byte headers are dropped.
    out.reserve(size);
    out.insert(out.end(), data, data + firstLength);
    size_t at = firstLength;
    while (at < size) {
        if (size - at < 8 || !IsItemHeader(data + at)) return false;
        const uint32_t length = Le32(data + at + 4);
        at += 8;
        // A zero-length fragment or one longer than the bytes left fails the whole join.
        if (length == 0 || length > size - at) return false;
        out.insert(out.end(), data + at, data + at + length);
        at += length;
    }
    return true;
}

}  // namespace medwire

using namespace medwire;

// Bytes per frame: columns × rows × bytes per sample (at least 1) × samples when there are 2 or
// more. Example: 512 × 512, 16 bits, 3 samples gives 1,572,864. The product is unsigned, so
// GetData checks it in 64 bits first.
unsigned ImageInfo::GetFrameDataSize() {
    unsigned size = static_cast<unsigned>(Columns) * Rows * std::max(1, BitsAllocated / 8);
    if (SamplesPerPixel >= 2) size *= SamplesPerPixel;
    return size;
}

// JPEG frames are delivered interleaved (ReadJpeg also sets PlanarConfig to 0), so they report 0
// whatever the attribute says.
unsigned short ImageInfo::GetPlaneConfig() {
    return CompressKind == 2 || CompressKind == 3 ? 0 : PlanarConfig;
}

// The body is empty: the kinds passed at the call sites have no effect here.
void ImageInfo::ShowFileError(unsigned) {}

// Fills buffer, which must hold GetFrameDataSize() bytes, with one frame in stored form, then
// converts colour, cuts overlays, optionally masks bits and builds the shutter. Returns false with
// ErrorCode set for unsupported layouts or failed decodes.
bool ImageInfo::GetData(void* buffer, unsigned short frame, unsigned flags) {
    if (buffer == nullptr || Columns == 0 || Rows == 0 || Frames == nullptr || frame >= FrameCount) return false;
    // Picture sources do not use frame records; all other sources need a non-empty record for the
    // frame.
    if (SourceKind != kSourcePicture && Frames[frame].size == 0) return false;
    // A changed file time or size re-reads the frame records first; the bounds are checked again
    // because the reload reallocates Frames and may raise FrameCount.
    if (IsModified()) ReloadFile();
    if (Frames == nullptr || frame >= FrameCount) return false;
    auto* out = static_cast<uint8_t*>(buffer);
    // Pictures go through CopyPicture and skip every step below.
    if (SourceKind == kSourcePicture) return CopyPicture(out, frame);
    const bool jpeg = CompressKind == 2 || CompressKind == 3;
    // Bits Allocated other than 8 or 16 was read as 8: the frames are not in a layout we deliver.
    if (allocatedBits_ != BitsAllocated || (!jpeg && PhotoKind == kPhotoYBRPartial) || CompressKind == 4 ||
        (ybr422_ && CompressKind == 1)) {
        // Refused: Bits Allocated other than 8 or 16 (allocatedBits_ keeps the raw value), native
        // YBR_PARTIAL data, CompressKind 4, and RLE frames labelled YBR_FULL_422.
        ErrorCode = kImageFormatError;
        return false;
    }
    // Frames beyond 2 GiB are no frames of ours (and the size would not fit the arithmetic).
    const uint64_t wide = static_cast<uint64_t>(Columns) * Rows * std::max(1, BitsAllocated / 8) *
                          std::max<uint16_t>(1, SamplesPerPixel);
    // Example: 65535 × 65535 × 2 bytes is about 8.6e9, above 0x7FFFFFFF, so it is refused before
    // GetFrameDataSize's unsigned product would wrap.
    if (wide > 0x7FFFFFFF) {
        ErrorCode = kImageFormatError;
        return false;
    }
    const unsigned size = GetFrameDataSize();
    // Data already held in memory are copied as they are, size bytes, instead of being read.
    if (RotatedData != nullptr) {
        std::memcpy(out, RotatedData, size);
    } else {
        PixelSource source(*this);
        bool ok = false;
        try {
            // source must stay alive through the read, because for file-backed images it holds the
            // opened file.
            MyStream* in = source.Open();
            if (in == nullptr) {
                ShowFileError(0);
                return false;
            }
            // DecodeRLE reads from the current position, so the seek to the frame's offset has to
            // come first.
            if (jpeg) ok = ReadJpeg(in, out, size, frame);
            else if (CompressKind == 1) ok = in->Seek(Frames[frame].offset, kSeekBegin) && DecodeRLE(in, out, frame);
            else ok = ReadNative(in, out, size, frame);
        } catch (const std::bad_alloc&) {
            ErrorCode = kImageNoMemory;
            ok = false;
        } catch (const std::exception&) {
            ShowFileError(1);
            ok = false;
        }
        if (!ok) return false;
    }
    // Native YBR_FULL and HSV frames become RGB unless the caller asks to keep them; JPEG frames
    // are left as decoded.
    if ((PhotoKind == kPhotoYBRFull || PhotoKind == kPhotoHSV) && !jpeg && (flags & kGetDataKeepYBR) == 0)
        ConvertYBR(out);
    // The steps below also run for data copied from memory, and the shutter is built only on first
    // use.
    CutOverlays(out);
    if ((flags & kGetDataMaskBits) != 0) MaskBits(out);
    if (ShutterPoints == nullptr && HasShutter()) CreateShutter();
    return true;
}

// Reads one native frame. Plain frames are read straight into out; big-endian swapped and
// YBR_FULL_422 frames are read into a scratch buffer, swapped or expanded, and then copied out.
bool ImageInfo::ReadNative(MyStream* in, uint8_t* out, uint32_t size, unsigned frame) {
    // YBR_FULL_422 keeps two luminance samples and one pair of chrominance per two pixels.
    const bool subsampled = ybr422_ && SamplesPerPixel == 3 && BitsAllocated == 8 && (Columns % 2) == 0;
    // 4:2:2 data other than 8-bit, three samples and an even width cannot be expanded and is
    // refused.
    if (ybr422_ && !subsampled) {
        ErrorCode = kImageFormatError;
        return false;
    }
    // Subsampled frames store 2 bytes per pixel: 512 × 512 takes 524,288 bytes instead of 786,432.
    const uint32_t stored = subsampled ? static_cast<uint32_t>(Columns) * Rows * 2 : size;
    // Swapping is done only for the big-endian explicit syntax with Flags bit 1, which
    // TakePixelData sets for OW pixel data.
    const bool swap = TransferSyntax == "1.2.840.10008.1.2.2" && (Flags & 1) != 0;
    // Native frames lie back to back from the first frame's offset; frame k starts k × stored
    // bytes after it.
    const int64_t base = Frames[0].offset;
    const int64_t start = static_cast<int64_t>(frame) * stored;
    // Swapped words may straddle frames: read whole words around the frame.
    const int64_t from = swap ? (start & ~int64_t{1}) : start;
    // Example: start 3 and stored 6 give from 2 and to 10, an 8-byte read of whole words around
    // the frame.
    const int64_t to = swap ? ((start + stored + 1) & ~int64_t{1}) : start + stored;
    if (base < 0 || base + from > INT32_MAX || !in->Seek(static_cast<int32_t>(base + from), kSeekBegin)) {
        ShowFileError(1);
        return false;
    }
    // Plain frames go straight into the caller's buffer; swapped and
    // subsampled ones through a buffer of the frame's own size.
    const bool direct = !swap && !subsampled;
    std::vector<uint8_t> bytes;
    if (!direct) bytes.resize(static_cast<size_t>(to - from));
    uint8_t* target = direct ? out : bytes.data();
    const size_t want = static_cast<size_t>(to - from);
    // The read length is capped at the stream's total size; a negative size counts as 0.
    const int64_t available = std::max<int32_t>(0, in->GetSize());
    const size_t got = in->Read(target, static_cast<unsigned>(std::min<int64_t>(static_cast<int64_t>(want), available)));
    // Bytes not read are zeroed, so the whole frame is always written.
    if (got < want) std::memset(target + got, 0, want - got);
    // A shortfall of a single byte is zero-filled without a report.
    if (got + 1 < want) ShowFileError(2);  // a file shorter than promised: the rest stays zero
    if (direct) return true;
    // The whole word-aligned window is swapped, then the frame is taken from it at start − from,
    // which is 0 or 1.
    if (swap) SwapWord(bytes.data(), static_cast<int>(bytes.size()));
    const uint8_t* frameBytes = bytes.data() + (start - from);
    if (!subsampled) {
        std::memcpy(out, frameBytes, size);
        return true;
    }
    const size_t pairs = static_cast<size_t>(Columns) * Rows / 2;
    // Each 4-byte group Y0 Y1 Cb Cr becomes two interleaved pixels (Y0 Cb Cr) and (Y1 Cb Cr), so
    // one chroma pair serves two pixels.
    for (size_t p = 0; p < pairs; ++p) {
        const uint8_t* q = frameBytes + 4 * p;
        uint8_t* o = out + 6 * p;
        o[0] = q[0], o[1] = q[2], o[2] = q[3];
        o[3] = q[1], o[4] = q[2], o[5] = q[3];
    }
    // The expanded frame is interleaved, so later steps such as ConvertYBR must see planar
    // configuration 0.
    PlanarConfig = 0;
    return true;
}

// Reads Frames[frame].size bytes from the stream's current position (the caller seeks to the frame
// first) and decodes them into at most GetFrameDataSize() bytes of buffer.
bool ImageInfo::DecodeRLE(MyStream* stream, void* buffer, unsigned short frame) {
    if (stream == nullptr || buffer == nullptr || Frames == nullptr || frame >= FrameCount) return false;
    std::vector<uint8_t> bytes;
    try {
        if (!ReadExactly(stream, stream->GetPos(), Frames[frame].size, bytes)) {
            ShowFileError(2);
            ErrorCode = kImageFormatError;
            return false;
        }
    } catch (const std::bad_alloc&) {
        ErrorCode = kImageNoMemory;
        return false;
    }
    RleFrameLayout layout;
    const RleStatus status = DecodeRleFrame(bytes.data(), bytes.size(), static_cast<uint8_t*>(buffer),
                                            GetFrameDataSize(), SamplesPerPixel, BitsAllocated / 8, &layout);
    // Only a bad header fails. A short segment is reported, but the partly decoded frame is still
    // returned as a success.
    if (status == RleStatus::kBadHeader) {
        ErrorCode = kImageFormatError;
        return false;
    }
    if (status == RleStatus::kShortSegment) ShowFileError(2);
    // The segment count sets the layout. Example: 8-bit RGB with 3 segments gives PlanarConfig 1;
    // a single segment gives 0; any other count leaves the value unchanged.
    if (SamplesPerPixel > 1) {
        const unsigned bytesPerSample = BitsAllocated / 8;
        if (layout.segments == 1 || layout.segments == bytesPerSample) PlanarConfig = 0;
        else if (layout.segments == SamplesPerPixel || SamplesPerPixel == layout.segments / bytesPerSample)
            PlanarConfig = 1;
    }
    return true;
}

// Reads the frame's bytes, joins its fragments, checks the stream header against the image's
// attributes, decodes into out, and clamps lossy 16-bit results to HighBit.
bool ImageInfo::ReadJpeg(MyStream* in, uint8_t* out, uint32_t size, unsigned frame) {
    const CPicInfo& record = Frames[frame];
    // The record points at the first fragment's value; the length in the header just before it
    // tells JoinFragments where the next item header lies.
    const uint32_t firstLength = FirstFragmentLength(in, record.offset);
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> joined;
    if (!ReadExactly(in, record.offset, record.size, bytes)) {
        ShowFileError(2);
        ErrorCode = kImageJpegError;
        return false;
    }
    if (!JoinFragments(bytes.data(), bytes.size(), firstLength, joined)) {
        ErrorCode = kImageJpegError;
        return false;
    }
    // The raw bytes are released before decoding, since only joined is used from here on.
    bytes.clear();
    jpeg_info info{};
    // Refused: an unreadable header, a component count other than SamplesPerPixel, a pixel count
    // other than Columns × Rows (a 256 × 512 stream passes for a 512 × 256 image), more than 8
    // bits into an 8-bit image, and a precision outside 2 to 16.
    if (!GetJpgInfo(joined.data(), static_cast<uint32_t>(joined.size()), &info, false) ||
        info.components != SamplesPerPixel ||
        static_cast<int64_t>(info.width) * info.height != static_cast<int64_t>(Columns) * Rows ||
        (info.bits > 8 && BitsAllocated == 8) || info.bits < 2 || info.bits > 16) {
        ErrorCode = kImageJpegError;
        return false;
    }
    PlanarConfig = 0;
    // Colour labelled RGB was coded without a colour transform (as peers read it).
    if (info.components == 3 && PhotoKind == kPhotoRGB && info.marker != 0xC3) MarkStreamAsRGB(joined);
    const uint32_t n = static_cast<uint32_t>(joined.size());
    if (info.bits <= 8 && BitsAllocated == 16) {
        // 8-bit streams in 16-bit images: decode into bytes and widen.
        std::vector<uint8_t> narrow(size / 2);
        if (!DecompressJpgBuf(joined.data(), n, narrow.data(), 8, 0, false, static_cast<uint32_t>(narrow.size()))) {
            ErrorCode = kImageJpegError;
            return false;
        }
        for (size_t i = 0; i < narrow.size(); ++i) {
            out[2 * i] = narrow[i];
            out[2 * i + 1] = 0;
        }
    } else if (!DecompressJpgBuf(joined.data(), n, out, info.bits <= 8 ? 8 : info.bits, 0, false, size)) {
        ErrorCode = kImageJpegError;
        return false;
    }
    // Lossy decoders may overshoot the stored range.
    const bool lossy = TransferSyntax.size() > 20 && TransferSyntax.compare(0, 20, "1.2.840.10008.1.2.4.") == 0 &&
                       std::atoi(TransferSyntax.c_str() + 20) >= 50 && std::atoi(TransferSyntax.c_str() + 20) <= 64;
    if (BitsAllocated == 16 && HighBit < 15 && lossy) {
        // Example: HighBit 11 gives top 4095, so a decoded 4100 becomes 4095. memcpy avoids
        // unaligned 16-bit access in the byte buffer.
        const uint16_t top = static_cast<uint16_t>((1u << (HighBit + 1)) - 1);
        auto* words = reinterpret_cast<uint16_t*>(out);
        for (size_t i = 0; i < size / 2; ++i) {
            uint16_t v;
            std::memcpy(&v, words + i, 2);
            if (v > top) std::memcpy(words + i, &top, 2);
        }
    }
    return true;
}

// Converts 8-bit, three-sample YBR_FULL in place to RGB, in either planar layout; any other depth
// or sample count is left untouched. The tables hold the truncated chroma terms, so each pixel
// needs only additions.
void ImageInfo::ConvertYBR(uint8_t* out) {
    if (SamplesPerPixel != 3 || BitsAllocated != 8) return;
    int cr_r[256], cb_g[256], cr_g[256], cb_b[256];
    for (int i = 0; i < 256; ++i) {
        // Example: Cr 255 gives trunc(1.402 × 127) = 178, so Y 100 yields R 278, which is clamped
        // to 255.
        cr_r[i] = static_cast<int>(std::trunc(1.402 * (i - 128)));
        cb_g[i] = static_cast<int>(std::trunc(-0.34414 * (i - 128)));
        cr_g[i] = static_cast<int>(std::trunc(-0.71414 * (i - 128)));
        cb_b[i] = static_cast<int>(std::trunc(1.772 * (i - 128)));
    }
    auto clamp = [](int v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); };
    const size_t pixels = static_cast<size_t>(Columns) * Rows;
    const bool planar = PlanarConfig == 1;
    for (size_t p = 0; p < pixels; ++p) {
        // Planar data hold Y, Cb and Cr planes of pixels bytes each; interleaved data hold three
        // bytes per pixel.
        uint8_t* y = planar ? out + p : out + 3 * p;
        uint8_t* cb = planar ? out + pixels + p : y + 1;
        uint8_t* cr = planar ? out + 2 * pixels + p : y + 2;
        // All three samples are read before any write, because the results overwrite them in
        // place.
        const int Y = *y, Cb = *cb, Cr = *cr;
        *y = clamp(Y + cr_r[Cr]);
        *cb = clamp(Y + cb_g[Cb] + cr_g[Cr]);
        *cr = clamp(Y + cb_b[Cb]);
    }
}

// For 16-bit data with fewer than 16 stored bits, keeps only the stored bits and sign-extends
// negative signed values; 8-bit data are left unchanged.
void ImageInfo::MaskBits(uint8_t* out) {
    if (BitsAllocated != 16 || BitsStored >= 16) return;
    uint16_t mask = static_cast<uint16_t>((1u << BitsStored) - 1);
    // Example: BitsStored 12 and HighBit 11 give mask 0x0FFF with no shift; BitsStored 8 and
    // HighBit 15 shift 0x00FF by 8 to 0xFF00.
    if (BitsStored <= HighBit) mask = static_cast<uint16_t>(mask << (HighBit + 1 - BitsStored));
    const size_t count = GetFrameDataSize() / 2;
    for (size_t i = 0; i < count; ++i) {
        uint16_t v = static_cast<uint16_t>(out[2 * i] | (out[2 * i + 1] << 8));
        // Example: with mask 0x0FFF and HighBit 11, the value 0x0800 becomes 0xF800, that is
        // −2048.
        if (PixelRepresentation == 1 && (v & (1u << HighBit)) != 0) v = static_cast<uint16_t>(v | ~mask);
        else v = static_cast<uint16_t>(v & mask);
        out[2 * i] = static_cast<uint8_t>(v);
        out[2 * i + 1] = static_cast<uint8_t>(v >> 8);
    }
}

// Joins a multi-fragment frame at the stream's position into a new temporary .jpg file and copies
// its path into fileName, which must hold up to 299 characters and a NUL. The stream position is
// restored after the initial checks, on success, failure or exception.
bool ImageInfo::LinkSegments(MyStream* stream, long length, char* fileName) {
    if (stream == nullptr || fileName == nullptr || length <= 0 || length > INT32_MAX) return false;
    const int32_t at = stream->GetPos();
    bool ok = false;
    try {
        const uint32_t firstLength = FirstFragmentLength(stream, at);
        std::vector<uint8_t> bytes;
        std::vector<uint8_t> joined;
        // Only frames longer than their first fragment plus one header are written; a
        // single-fragment frame returns false and creates no file.
        if (firstLength != 0 && static_cast<uint64_t>(length) > static_cast<uint64_t>(firstLength) + 8 &&
            ReadExactly(stream, at, static_cast<uint32_t>(length), bytes) &&
            JoinFragments(bytes.data(), bytes.size(), firstLength, joined)) {
            // Tries dcm_0.jpg to dcm_1023.jpg: an existing name moves on to the next number, and
            // any other open error ends the search.
            for (int i = 0; i < 1024 && !ok; ++i) {
                char name[300];
                std::snprintf(name, sizeof name, "%s/dcm_%d.jpg", GetTempPathA(), i);
                // O_EXCL and O_NOFOLLOW refuse existing files and symbolic links; the new file
                // gets mode 0600.
                const int fd = ::open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
                if (fd < 0) {
                    if (errno == EEXIST) continue;
                    break;
                }
                size_t done = 0;
                while (done < joined.size()) {
                    const ssize_t w = ::write(fd, joined.data() + done, std::min<size_t>(4096, joined.size() - done));
                    // An interrupted write is retried; a zero result or any other error ends the
                    // loop, and the partly written file is removed.
                    if (w < 0 && errno == EINTR) continue;
                    if (w <= 0) break;
                    done += static_cast<size_t>(w);
                }
                ::close(fd);
                ok = done == joined.size();
                if (ok) std::strcpy(fileName, name);
                else ::unlink(name);
                break;
            }
        }
    } catch (const std::exception&) {
        ok = false;
    }
    // Returns the stream to the position it had on entry.
    stream->Seek(at, kSeekBegin);
    return ok;
}
