// Element encoding: implicit and explicit VR, sequences and items, byte
// swapping for big endian, masking, and pixel data in its frame form.
#include "data/element_codec.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "data/transfer_syntax.h"
#include "data/vr_code.h"
#include "medwire/front.h"
#include "medwire/helpers.h"
#include "taglex/taglex.h"

namespace medwire {

namespace {

constexpr uint16_t kItemGroup = 0xFFFE;
constexpr uint16_t kItem = 0xE000;
constexpr uint16_t kItemDelimiter = 0xE00D;
constexpr uint16_t kSequenceDelimiter = 0xE0DD;
constexpr uint32_t kLargeUnknown = 4 * 1024 * 1024;  // skipped, never stored
constexpr uint32_t kUnknownRunFloor = 16384;         // counts towards a run of unknown blobs
constexpr uint32_t kFrameInMemory = 8192;            // larger native frames stay in the file
constexpr size_t kCopyPiece = 256 * 1024;

constexpr uint16_t kSQ = VRCode("SQ");
constexpr uint16_t kUN = VRCode("UN");
constexpr uint16_t kOB = VRCode("OB");
constexpr uint16_t kOW = VRCode("OW");
constexpr uint16_t kUS = VRCode("US");
constexpr uint16_t kUI = VRCode("UI");

bool IsPixelData(uint16_t group, uint16_t element) { return group == 0x7FE0 && element == 0x0010; }

bool UnknownTag(uint16_t group, uint16_t element) { return GetTagType(group, element, nullptr) == kUN; }

// Size of the units that big endian swaps, by VR; 0 for bytes and text.
int SwapUnit(uint16_t type) {
    if (type == VRCode("US") || type == VRCode("SS") || type == VRCode("AT") || type == kOW) return 2;
    if (type == VRCode("UL") || type == VRCode("SL") || type == VRCode("FL") || type == VRCode("OF") ||
        type == VRCode("OL"))
        return 4;
    if (type == VRCode("FD") || type == VRCode("OD") || type == VRCode("SV") || type == VRCode("UV") ||
        type == VRCode("OV"))
        return 8;
    return 0;
}

void SwapBy(int unit, void* data, size_t n) {
    if (unit == 2) SwapWord(data, static_cast<int>(n));
    else if (unit == 4) SwapLong(data, static_cast<int>(n));
    else if (unit == 8) SwapDouble(data, static_cast<int>(n));
}

bool MaskedVR(uint16_t type) { return type != kOB && type != kOW && type != kSQ && type != kUN; }

uint32_t Even(uint32_t n) { return n + (n & 1u); }

// The integer value of a text element (Number of Frames, Rows...), or `fallback`.
long IntegerOf(DICOMObject* ds, uint16_t group, uint16_t element, long fallback) {
    VR* vr = ds->GetVR(group, element);
    if (vr == nullptr || vr->data == nullptr || vr->length == 0) return fallback;
    return std::strtol(reinterpret_cast<const char*>(vr->data), nullptr, 10);
}

// A binary US value (Rows, Columns...), or -1 when absent.
long UShortOf(DICOMObject* ds, uint16_t group, uint16_t element) {
    VR* vr = ds->GetVR(group, element);
    if (vr == nullptr || vr->data == nullptr || vr->length < 2) return -1;
    return vr->data[0] | (vr->data[1] << 8);
}

// Frames are read back from the file that backs them; one file stays open
// while the frames of a data set are copied.
class FrameSource {
public:
    bool Copy(const char* file, int32_t offset, uint32_t length, OutputSink& out, int swapUnit) {
        if (file == nullptr || file[0] == '\0' || offset < 0) return false;
        if (!stream_.IsOpen() || name_ != file) {
            if (!stream_.OpenForRead(file)) return false;
            name_ = file;
        }
        if (static_cast<int64_t>(offset) + length > stream_.GetFileSize()) return false;
        stream_.Seek(offset, kSeekBegin);
        buffer_.resize(std::min<size_t>(kCopyPiece, std::max<uint32_t>(length, 1)));
        while (length > 0) {
            const unsigned n = static_cast<unsigned>(std::min<size_t>(length, buffer_.size()));
            if (stream_.Read(buffer_.data(), n) != n) return false;
            SwapBy(swapUnit, buffer_.data(), n);
            out.Bytes(buffer_.data(), n);
            length -= n;
        }
        return true;
    }

    // The length in the item header before a frame's first fragment. A frame
    // kept in the file may span several fragments, headers included; writing
    // that header back keeps the fragments apart.
    bool FirstFragmentLength(const char* file, int32_t offset, uint32_t* length) {
        if (file == nullptr || file[0] == '\0' || offset < 8) return false;
        if (!stream_.IsOpen() || name_ != file) {
            if (!stream_.OpenForRead(file)) return false;
            name_ = file;
        }
        if (offset > stream_.GetFileSize()) return false;
        uint8_t header[8];
        stream_.Seek(offset - 8, kSeekBegin);
        if (stream_.Read(header, 8) != 8) return false;
        if (header[0] != 0xFE || header[1] != 0xFF || header[2] != 0x00 || header[3] != 0xE0) return false;
        *length = static_cast<uint32_t>(header[4]) | (static_cast<uint32_t>(header[5]) << 8) |
                  (static_cast<uint32_t>(header[6]) << 16) | (static_cast<uint32_t>(header[7]) << 24);
        return true;
    }

private:
    FileStream stream_;
    std::string name_;
    std::vector<uint8_t> buffer_;
};

}  // namespace

ENDIANTYPE EncodingOf(const char* uid) {
    if (uid == nullptr) return kImplicitLittleEndian;
    if (const TransferSyntax* ts = FindTransferSyntax(uid); ts != nullptr) return ts->endian;
    return kExplicitLittleEndian;
}

bool IsEncapsulatedSyntax(const char* uid) {
    if (uid != nullptr && std::strcmp(uid, kDeflatedUID) == 0) return false;
    return HowCompress(uid) != kNativePixels;
}

// ---------------------------------------------------------------- reading

bool ElementCodec::ReadDataSet(InputCursor& in, DICOMObject* dataset, uint32_t size, bool explicitVR) {
    stopped_ = false;
    in.little = d_.endianType != kExplicitBigEndian;
    return ReadElements(in, dataset, size, explicitVR, 0);
}

bool ElementCodec::ReadElements(InputCursor& in, DICOMObject* ds, uint32_t size, bool explicitVR, int depth) {
    sawDelimiter_ = false;
    if (depth > kMaxNesting) return false;
    const bool defined = size != kUndefinedLength;
    uint32_t left = size;
    bool havePrevious = false;
    uint32_t previousTag = 0;
    while (in.Remaining() > 0 && (!defined || left > 0)) {
        const int64_t r = in.Remaining();
        if (r < 8) return false;
        const uint16_t group = in.U16() ^ MaskHigh();
        const uint16_t element = in.U16() ^ MaskLow();
        if (group == kItemGroup) {
            const uint32_t length = in.U32() ^ MaskAll();
            if ((element == kItemDelimiter || element == kSequenceDelimiter) && length == 0 && !defined) {
                sawDelimiter_ = true;
                return true;
            }
            return false;
        }
        uint16_t code = 0;
        uint16_t field = 0;
        if (explicitVR) {
            uint8_t letters[2];
            in.Read(letters, 2);
            code = static_cast<uint16_t>(letters[0] | (letters[1] << 8)) ^ MaskHigh();
            field = in.U16() ^ MaskHigh();
        }
        if (IsPixelData(group, element)) {
            if (d_.papyrusState == 1) d_.papyrusState = 3;
            auto* vr = new VR();
            vr->group = group;
            vr->element = element;
            vr->type = code;
            vr->fileOffset = static_cast<int32_t>(in.Pos());
            if (!ReadPixel(in, vr, ds)) return false;
            if (in.Remaining() > 0 && in.Remaining() < 5 && ds->GetVR(0x0008, 0x0016) != nullptr)
                in.Skip(in.Remaining());
        } else {
            uint32_t length = 0;
            if (explicitVR) {
                if (HasLongLength(code)) {
                    if (r < 12) return false;
                    length = in.U32() ^ MaskAll();
                } else {
                    length = field;
                }
            } else {
                length = in.U32() ^ MaskAll();
            }
            std::unique_ptr<VR> fresh(new VR());
            fresh->group = group;
            fresh->element = element;
            fresh->type = code;
            const uint16_t type = explicitVR ? code : fresh->GetType(false);
            if (length == kUndefinedLength && type != kSQ && type != kUN) return false;
            if (!explicitVR) {
                const uint32_t tag = (static_cast<uint32_t>(group) << 16) | element;
                if (havePrevious && tag == previousTag) return false;
                havePrevious = true;
                previousTag = tag;
            }
            VR* vr = fresh.release();
            ds->Push(vr);
            vr->fileOffset = static_cast<int32_t>(in.Pos());
            bool sequence = type == kSQ || (type == kUN && length == kUndefinedLength);
            // Undefined-length UN holds its items in implicit VR little endian.
            bool itemsExplicit = explicitVR && !(type == kUN && length == kUndefinedLength);
            if (group == 0x0041 && element == 0x1050) {
                VR* impl = ds->GetVR(0x0002, 0x0012);
                if (impl != nullptr && impl->data != nullptr && impl->length >= 7 &&
                    std::memcmp(impl->data, "PAPYRUS", 7) == 0) {
                    d_.papyrusState = 1;
                    vr->type = kSQ;
                    sequence = true;
                    itemsExplicit = explicitVR;
                }
            }
            if (!explicitVR && group == 0x0040 && element == 0xA170 && length != kUndefinedLength) {
                bool items = false;
                if (length >= 4 && in.Remaining() >= 4) {
                    const int64_t at = in.Pos();
                    const uint16_t g = in.U16() ^ MaskHigh();
                    const uint16_t e = in.U16() ^ MaskLow();
                    items = g == kItemGroup && e == kItem;
                    in.SeekTo(at);
                }
                vr->type = items ? kSQ : (length % 2 == 0 ? kUS : kOB);
                sequence = items;
            }
            if (!explicitVR && !sequence && type == kUN && length != kUndefinedLength && length >= 8 &&
                length <= in.Remaining() && depth < kMaxNesting) {
                // An unknown implicit element that starts with an item is most
                // likely a private sequence; it stays plain bytes when it does not parse.
                const int64_t at = in.Pos();
                const bool item = (in.U16() ^ MaskHigh()) == kItemGroup && (in.U16() ^ MaskLow()) == kItem;
                in.SeekTo(at);
                if (item) {
                    const int32_t papyrus = d_.papyrusState;
                    const uint32_t run = d_.unknownRun;
                    vr->length = 0;
                    if (ReadSequence(in, vr, ds, length, false, depth) && !stopped_ && in.Pos() == at + length) {
                        vr->type = kSQ;
                        d_.unknownRun = 0;
                        if (defined) {
                            const int64_t used = r - in.Remaining();
                            if (used > static_cast<int64_t>(left)) return false;
                            left -= static_cast<uint32_t>(used);
                        }
                        continue;
                    }
                    stopped_ = false;
                    d_.papyrusState = papyrus;
                    d_.unknownRun = run;
                    delete vr->items;
                    vr->items = nullptr;
                    in.SeekTo(at);
                }
            }
            if (length != kUndefinedLength && length > kLargeUnknown &&
                (explicitVR ? UnknownTag(group, element) : type == kUN)) {
                // A vendor blob: stepped over, never loaded.
                if (length > in.Remaining()) return false;
                in.Skip(length);
                vr->length = explicitVR ? length : 0;
            } else if (sequence) {
                vr->length = 0;
                d_.unknownRun = 0;
                const bool savedLittle = in.little;
                if (!itemsExplicit) in.little = true;
                const bool ok = ReadSequence(in, vr, ds, length, itemsExplicit, depth);
                in.little = savedLittle;
                if (!ok) return false;
            } else {
                if (length > kUnknownRunFloor && (explicitVR ? UnknownTag(group, element) : type == kUN)) {
                    d_.unknownRun = d_.unknownRun > UINT32_MAX - length ? UINT32_MAX : d_.unknownRun + length;
                } else {
                    d_.unknownRun = 0;
                }
                if (length > in.Remaining()) return false;
                if (d_.unknownRun > kLargeUnknown) {
                    in.Skip(length);
                    vr->length = length;
                } else if (!ReadValue(in, vr, length)) {
                    return false;
                }
            }
        }
        if (defined) {
            const int64_t used = r - in.Remaining();
            if (used > static_cast<int64_t>(left)) return false;  // the element overran its item
            left -= static_cast<uint32_t>(used);
        }
        if (stopped_) return true;
    }
    sawDelimiter_ = false;
    return true;
}

bool ElementCodec::ReadValue(InputCursor& in, VR* vr, uint32_t length) {
    if (length == 0) return true;
    auto* buffer = new (std::nothrow) unsigned char[static_cast<size_t>(length) + 1];
    if (buffer == nullptr) {
        vr->length = 0;
        if (d_.prompt) ShowOutMemory(nullptr);
        return false;
    }
    vr->data = buffer;
    vr->ownsData = true;
    if (!in.Read(buffer, length)) {
        delete[] buffer;
        vr->data = nullptr;
        return false;
    }
    buffer[length] = 0;
    vr->length = length;  // only a value that was read gets its length
    const uint16_t type = vr->GetType(false);
    d_.MaskData(buffer, length, type);
    // The cursor's order, not the syntax's: UN items inside big endian data are little endian.
    if (!in.little) SwapBy(SwapUnit(type), buffer, length);
    return true;
}

bool ElementCodec::ReadSequence(InputCursor& in, VR* vr, DICOMObject* ds, uint32_t length, bool explicitVR,
                                int depth) {
    if (depth + 1 > kMaxNesting) return false;
    const bool defined = length != kUndefinedLength;
    uint32_t left = length;
    bool delimited = false;
    uint32_t delimiterLength = 0;
    while (in.Remaining() > 0) {
        if (defined && left < 8) break;
        if (in.Remaining() < 8) return false;
        const uint16_t group = in.U16() ^ MaskHigh();
        const uint16_t element = in.U16() ^ MaskLow();
        const uint32_t itemLength = in.U32() ^ MaskAll();
        if (defined) left -= 8;
        if (group == kItemGroup && element == kSequenceDelimiter) {
            delimited = true;
            delimiterLength = itemLength;
            break;
        }
        if (group != kItemGroup || element != kItem) return false;
        if (itemLength == 0) continue;
        if (itemLength != kUndefinedLength) {
            if (itemLength > in.Remaining()) return false;
            if (defined && itemLength > left) return false;
        }
        auto* item = new DICOMObject(ds->fileName);
        item->endianType = d_.endianType;
        if (!vr->AddSQItem(item)) {
            delete item;
            return false;
        }
        const int64_t before = in.Remaining();
        if (!ReadElements(in, item, itemLength, explicitVR, depth + 1)) return false;
        if (stopped_ || d_.papyrusState == 3) {
            stopped_ = true;
            return true;
        }
        // An item of undefined length ends with its delimiter, not with the data.
        if (itemLength == kUndefinedLength && !sawDelimiter_) return false;
        if (defined) {
            const int64_t used = before - in.Remaining();
            if (used > static_cast<int64_t>(left)) return false;
            left -= static_cast<uint32_t>(used);
        }
    }
    if (defined) return delimited ? left == 0 && delimiterLength == 0 : left == 0;
    return delimited;
}

bool ElementCodec::ReadPixel(InputCursor& in, VR* vr, DICOMObject* ds) {
    ds->Push(vr);
    std::unique_ptr<DICOMObject> frames(new DICOMObject(ds->fileName));
    frames->endianType = d_.endianType;
    const long n = IntegerOf(ds, 0x0028, 0x0008, 1);
    if (n <= 0 || n > INT32_MAX / 4) return false;
    if (in.Remaining() < 4) return false;
    const uint32_t length = in.U32();
    if (length == kUndefinedLength) {
        vr->length = 0;
        if (in.Remaining() < 8) return false;
        const uint16_t g = in.U16();
        const uint16_t e = in.U16();
        const uint32_t tableLength = in.U32();
        if (g != kItemGroup || e != kItem) return false;
        if (tableLength != 0 && tableLength != 4u * static_cast<uint32_t>(n)) return false;
        if (tableLength > in.Remaining()) return false;
        const int64_t base = in.Pos() + tableLength;
        VR* last = nullptr;
        if (tableLength > 0) {
            std::vector<uint32_t> offsets(static_cast<size_t>(n));
            for (uint32_t& o : offsets) o = in.U32();
            int64_t previous = -1;
            for (uint32_t o : offsets) {
                const int64_t start = base + o + 8;
                // The table must point at item headers, in order, inside the data.
                if (start > in.End() || start < previous + 8 || start <= previous) return false;
                in.SeekTo(start - 8);
                if (in.U16() != kItemGroup || in.U16() != kItem) return false;
                if (last != nullptr) last->length = static_cast<uint32_t>(start - 8 - last->fileOffset);
                last = new VR(kItemGroup, kItem, static_cast<int32_t>(start), static_cast<int32_t>(0));
                frames->Push(last);
                previous = start;
            }
            in.SeekTo(last->fileOffset - 4);
            const uint32_t fragment = in.U32();
            if (fragment == kUndefinedLength || fragment > in.Remaining()) return false;
            last->length = fragment;
            in.Skip(fragment);
        } else {
            for (long i = 0; i < n; ++i) {
                if (in.Remaining() < 8) return false;
                const uint16_t fg = in.U16();
                const uint16_t fe = in.U16();
                const uint32_t fragment = in.U32();
                if (fg == kItemGroup && (fe == kSequenceDelimiter || fe == kItemDelimiter)) {
                    in.SeekTo(in.Pos() - 8);  // fewer fragments than frames
                    break;
                }
                if (fg != kItemGroup || fe != kItem || fragment == 0 || fragment == kUndefinedLength ||
                    fragment > in.Remaining())
                    return false;
                last = new VR(kItemGroup, kItem, static_cast<int32_t>(in.Pos()), static_cast<int32_t>(fragment));
                frames->Push(last);
                in.Skip(fragment);
            }
        }
        // Further fragments belong to the last frame, item headers included.
        while (last != nullptr && in.Remaining() >= 8) {
            const int64_t at = in.Pos();
            if (in.U16() != kItemGroup || in.U16() != kItem) {
                in.SeekTo(at);
                break;
            }
            const uint32_t fragment = in.U32();
            if (fragment == kUndefinedLength || fragment > in.Remaining()) return false;
            last->length += fragment + 8;
            in.Skip(fragment);
        }
        if (!vr->AddSQItem(frames.get())) return false;
        frames.release();
        if (in.Remaining() >= 8) {
            const uint16_t dg = in.U16();
            const uint16_t de = in.U16();
            const uint32_t dl = in.U32();
            if (dg == kItemGroup && (de == kSequenceDelimiter || de == kItemDelimiter) && dl == 0) return true;
        } else {
            in.Skip(in.Remaining());
        }
        // No delimiter: acceptable only at the very end of compressed data, where
        // the file reader puts the delimiter back.
        if (in.Remaining() == 0 && HowCompress(d_.transferUID) != kNativePixels) {
            d_.endRepair = true;
            return true;
        }
        return false;
    }

    // Native pixel data: n frames of length / n bytes each.
    if (length > in.Remaining()) return false;
    if (length > 0) {
        if (static_cast<uint32_t>(n) > length) return false;  // more frames than bytes
        const uint32_t frameSize = length / static_cast<uint32_t>(n);
        const int64_t start = in.Pos();
        if (ds->fileName == nullptr || frameSize <= kFrameInMemory) {
            for (long i = 0; i < n; ++i) {
                auto* buffer = new (std::nothrow) unsigned char[static_cast<size_t>(frameSize) + 1];
                if (buffer == nullptr) {
                    if (d_.prompt) ShowOutMemory(nullptr);
                    return false;
                }
                const int64_t at = in.Pos();
                in.Read(buffer, frameSize);
                buffer[frameSize] = 0;
                auto* frame = new VR(kItemGroup, kItem, frameSize, buffer, true);
                frame->fileOffset = static_cast<int32_t>(at);
                frames->Push(frame);
            }
        } else {
            for (long i = 0; i < n; ++i)
                frames->Push(new VR(kItemGroup, kItem, static_cast<int32_t>(start + i * static_cast<int64_t>(frameSize)),
                                    static_cast<int32_t>(frameSize)));
        }
        in.SeekTo(start + length);
    }
    if (!vr->AddSQItem(frames.get())) return false;
    frames.release();
    vr->length = 0;
    return true;
}

// ---------------------------------------------------------------- writing

bool ElementCodec::WriteDataSet(OutputSink& out, DICOMObject* dataset, bool explicitVR, uint32_t* framePositions) {
    ended_ = false;
    out.little = d_.endianType != kExplicitBigEndian;
    const bool ok = WriteElements(out, dataset, explicitVR, framePositions, 0);
    return out.Flush() && ok;
}

void ElementCodec::WriteValue(OutputSink& out, const VR* vr, uint16_t type, uint32_t count) {
    const int unit = d_.endianType == kExplicitBigEndian ? SwapUnit(type) : 0;
    const bool mask = d_.masked && MaskedVR(type);
    if (unit == 0 && !mask) {
        out.Bytes(vr->data, count);
        return;
    }
    // Swapped and masked only in the output: the element keeps its bytes.
    std::vector<uint8_t> copy(vr->data, vr->data + count);
    SwapBy(unit, copy.data(), count);
    if (mask) d_.MaskData(copy.data(), count, type);
    out.Bytes(copy.data(), count);
}

bool ElementCodec::WriteElements(OutputSink& out, DICOMObject* ds, bool explicitVR, uint32_t* framePositions,
                                 int depth) {
    if (depth > kMaxNesting) return false;
    const uint16_t high = MaskHigh();
    for (VR* vr : ds->elements) {
        const bool pixel = IsPixelData(vr->group, vr->element);
        if (!pixel && vr->length > kUnknownRunFloor && vr->data == nullptr && UnknownTag(vr->group, vr->element))
            continue;  // a large unknown element the reader stepped over
        out.U16(vr->group ^ high);
        out.U16(vr->element ^ MaskLow());
        const bool items = HasItems(*vr);
        uint16_t type = vr->GetType(false);
        if (type == 0) type = kUN;
        // Items are written in this encoding, which only SQ announces.
        if (items && !pixel) type = kSQ;
        if (explicitVR) {
            const uint16_t code = type ^ high;
            out.Byte(static_cast<uint8_t>(code));
            out.Byte(static_cast<uint8_t>(code >> 8));
        }
        if (pixel) {
            if (explicitVR) out.U16(high);
            if (!WritePixel(out, ds, framePositions)) return false;
            if (d_.notSaveImage) {
                ended_ = true;
                return true;
            }
            continue;
        }
        // A length without a value (an element left behind by a failed read,
        // or built so) is written empty rather than as made-up bytes.
        uint32_t total = vr->data != nullptr ? vr->length : 0;
        bool pad = (total & 1u) != 0;
        total = Even(total);
        if (explicitVR) {
            if (HasLongLength(type)) {
                out.U16(high);
                out.U32((items ? kUndefinedLength : total) ^ MaskAll());
            } else {
                if (total > 0xFFFF) {
                    total = 0xFFF8;
                    pad = false;
                }
                out.U16(static_cast<uint16_t>(total) ^ high);
            }
        } else {
            out.U32((items ? kUndefinedLength : total) ^ MaskAll());
        }
        if (!items && total != 0) {
            WriteValue(out, vr, type, total - (pad ? 1 : 0));
            if (pad) {
                uint8_t b = (type == kOB || type == kUI || type == kUN || type == kOW) ? 0x00 : 0x20;
                if (d_.masked && MaskedVR(type)) b ^= static_cast<uint8_t>(d_.maskKey >> (8 * ((total - 1) % 4)));
                out.Byte(b);
            }
        }
        if (items) {
            const bool saved = d_.notSaveImage;
            d_.notSaveImage = false;
            bool ok = true;
            for (DICOMObject* item : *vr->items) {
                out.U16(kItemGroup ^ high);
                out.U16(kItem ^ MaskLow());
                out.U32(kUndefinedLength ^ MaskAll());
                if (!WriteElements(out, item, explicitVR, nullptr, depth + 1)) {
                    ok = false;
                    break;
                }
                out.U16(kItemGroup ^ high);
                out.U16(kItemDelimiter ^ MaskLow());
                out.U32(MaskAll());
            }
            d_.notSaveImage = saved;
            if (!ok) return false;
            out.U16(kItemGroup ^ high);
            out.U16(kSequenceDelimiter ^ MaskLow());
            out.U32(MaskAll());
        }
        if (!out.Ok()) return false;
    }
    return out.Ok();
}

bool ElementCodec::WritePixel(OutputSink& out, DICOMObject* ds, uint32_t* framePositions) {
    VR* pd = ds->GetVR(0x7FE0, 0x0010);
    if (pd == nullptr || (pd->data == nullptr && !HasItems(*pd))) return false;
    const bool bigEndian = d_.endianType == kExplicitBigEndian;
    if (pd->data != nullptr && pd->length != 0) {
        out.U32(Even(pd->length));
        const uint16_t type = pd->GetType(false);
        std::vector<uint8_t> copy;
        const uint8_t* bytes = pd->data;
        if (bigEndian && type == kOW) {
            copy.assign(pd->data, pd->data + pd->length);
            SwapWord(copy.data(), static_cast<int>(copy.size()));
            bytes = copy.data();
        }
        out.Bytes(bytes, pd->length);
        if (pd->length & 1u) out.Byte(0);
        return out.Ok();
    }
    DICOMObject* item = pd->items->Get(0);
    std::vector<VR*> frames;
    for (VR* f : item->elements)
        if (f->group == kItemGroup && f->element == kItem) frames.push_back(f);
    const bool encapsulated = pd->GetType(false) == kOB;
    const uint64_t n = frames.size();
    if (!encapsulated) {
        uint64_t total = 0;
        if (n > 0 && frames[0]->length != 0) {
            // Native frames are equal slices of one value.
            for (VR* f : frames)
                if (f->length != frames[0]->length) return false;
            total = n * frames[0]->length;
        } else if (n > 0) {
            const long rows = UShortOf(ds, 0x0028, 0x0010);
            const long columns = UShortOf(ds, 0x0028, 0x0011);
            const long samples = UShortOf(ds, 0x0028, 0x0002);
            const long bits = UShortOf(ds, 0x0028, 0x0100);
            if (rows < 0 || columns < 0 || samples < 1 || samples > 4 || bits < 8 || bits > 32 || bits % 8 != 0)
                return false;
            total = static_cast<uint64_t>(rows) * static_cast<uint64_t>(columns) * static_cast<uint64_t>(samples) *
                    static_cast<uint64_t>(bits / 8) * n;
            if (!d_.notSaveImage) return false;  // no frame bytes to write after that length
        }
        if (total >= kUndefinedLength) return false;
        out.U32(Even(static_cast<uint32_t>(total)));
        if (d_.notSaveImage) return out.Ok();
        // 16-bit samples are held in the byte order of the data set they came
        // from; writing them in the other order swaps them.
        const bool sourceBig = item->endianType == kExplicitBigEndian;
        const int swapUnit = (sourceBig != bigEndian && UShortOf(ds, 0x0028, 0x0100) > 8) ? 2 : 0;
        FrameSource source;
        for (size_t i = 0; i < frames.size(); ++i) {
            VR* f = frames[i];
            if (framePositions != nullptr) framePositions[i] = static_cast<uint32_t>(out.Pos());
            if (f->data != nullptr) {
                if (swapUnit != 0) {
                    std::vector<uint8_t> copy(f->data, f->data + f->length);
                    SwapWord(copy.data(), static_cast<int>(copy.size()));
                    out.Bytes(copy.data(), copy.size());
                } else {
                    out.Bytes(f->data, f->length);
                }
            } else if (!source.Copy(item->fileName, f->fileOffset, f->length, out, swapUnit)) {
                return false;
            }
            if (!out.Ok()) return false;
        }
        if (total & 1u) out.Byte(0);
        return out.Ok();
    }
    out.U32(kUndefinedLength);
    out.U16(kItemGroup);
    out.U16(kItem);
    out.U32(n == 1 ? 0 : static_cast<uint32_t>(4 * n));
    if (n > 1) {
        uint32_t offset = 0;
        for (VR* f : frames) {
            out.U32(offset);
            offset += Even(f->length) + 8;
        }
    }
    if (d_.notSaveImage) return out.Ok();
    FrameSource source;
    for (size_t i = 0; i < frames.size(); ++i) {
        VR* f = frames[i];
        uint32_t fragment = Even(f->length);
        uint32_t first = 0;
        if (f->data == nullptr && source.FirstFragmentLength(item->fileName, f->fileOffset, &first) &&
            first + 8 < f->length)
            fragment = first;
        out.U16(kItemGroup);
        out.U16(kItem);
        out.U32(fragment);
        if (framePositions != nullptr) framePositions[i] = static_cast<uint32_t>(out.Pos());
        if (f->data != nullptr) out.Bytes(f->data, f->length);
        else if (!source.Copy(item->fileName, f->fileOffset, f->length, out, 0)) return false;
        if (f->length & 1u) out.Byte(0);
        if (!out.Ok()) return false;
    }
    out.U16(kItemGroup);
    out.U16(kSequenceDelimiter);
    out.U32(0);
    return out.Ok();
}

}  // namespace medwire

// ---------------------------------------------------------------- TDicomData: the element level

using medwire::ElementCodec;
using medwire::InputCursor;
using medwire::OutputSink;

namespace {

// Stream failures arrive as exceptions; they end the operation with false.
template <class Operation>
bool Guarded(TDicomData& codec, Operation operation) {
    try {
        return operation();
    } catch (const std::bad_alloc&) {
        if (codec.prompt) ShowOutMemory(nullptr);
    } catch (const std::exception& e) {
        if (codec.prompt) ShowMessage(e.what(), kMsgError);
    }
    return false;
}

}  // namespace

bool TDicomData::ReadData(MyStream* stream, DICOMObject* dataset, uint32_t size) {
    if (endianType == kExplicitBigEndian || endianType == kExplicitLittleEndian)
        return Explicit_ReadData(stream, dataset, size);
    return Implicit_ReadData(stream, dataset, size);
}

static bool ReadWith(TDicomData& codec, MyStream* stream, DICOMObject* dataset, uint32_t size, bool explicitVR) {
    if (stream == nullptr || dataset == nullptr) return false;
    codec.papyrusState = 0;
    codec.unknownRun = 0;
    stream->SetEndian(codec.endianType == kExplicitBigEndian ? kBigEndian : kLittleEndian);
    return Guarded(codec, [&] {
        InputCursor in(stream);
        ElementCodec elements(codec);
        const bool ok = elements.ReadDataSet(in, dataset, size, explicitVR);
        in.Sync();
        return ok;
    });
}

bool TDicomData::Implicit_ReadData(MyStream* stream, DICOMObject* dataset, uint32_t size) {
    return ReadWith(*this, stream, dataset, size, false);
}

bool TDicomData::Explicit_ReadData(MyStream* stream, DICOMObject* dataset, uint32_t size) {
    return ReadWith(*this, stream, dataset, size, true);
}

bool TDicomData::SaveData(DICOMObject* dataset, MyStream* stream, uint32_t* framePositions) {
    if (endianType == kExplicitBigEndian || endianType == kExplicitLittleEndian)
        return Explicit_SaveData(dataset, stream, framePositions);
    return Implicit_SaveData(dataset, stream, framePositions);
}

static bool SaveWith(TDicomData& codec, DICOMObject* dataset, MyStream* stream, uint32_t* positions, bool explicitVR) {
    if (stream == nullptr || dataset == nullptr) return false;
    stream->SetEndian(codec.endianType == kExplicitBigEndian ? kBigEndian : kLittleEndian);
    return Guarded(codec, [&] {
        OutputSink out(stream);
        ElementCodec elements(codec);
        return elements.WriteDataSet(out, dataset, explicitVR, positions);
    });
}

bool TDicomData::Implicit_SaveData(DICOMObject* dataset, MyStream* stream, uint32_t* framePositions) {
    return SaveWith(*this, dataset, stream, framePositions, false);
}

bool TDicomData::Explicit_SaveData(DICOMObject* dataset, MyStream* stream, uint32_t* framePositions) {
    return SaveWith(*this, dataset, stream, framePositions, true);
}

bool TDicomData::ReadPixelData(VR* vr, MyStream* stream, DICOMObject* dataset) {
    if (vr == nullptr || stream == nullptr || dataset == nullptr) return false;
    stream->SetEndian(endianType == kExplicitBigEndian ? kBigEndian : kLittleEndian);
    return Guarded(*this, [&] {
        InputCursor in(stream);
        in.little = endianType != kExplicitBigEndian;
        ElementCodec elements(*this);
        const bool ok = elements.ReadPixel(in, vr, dataset);
        in.Sync();
        return ok;
    });
}

bool TDicomData::SavePixelData(DICOMObject* dataset, MyStream* stream, uint32_t* framePositions) {
    if (dataset == nullptr || stream == nullptr) return false;
    stream->SetEndian(endianType == kExplicitBigEndian ? kBigEndian : kLittleEndian);
    return Guarded(*this, [&] {
        OutputSink out(stream);
        out.little = endianType != kExplicitBigEndian;
        ElementCodec elements(*this);
        const bool ok = elements.WritePixel(out, dataset, framePositions);
        return out.Flush() && ok;
    });
}

void TDicomData::MaskData(void* buffer, unsigned int length, unsigned short vrCode) {
    if (!masked || buffer == nullptr || length == 0 || !medwire::MaskedVR(vrCode)) return;
    auto* bytes = static_cast<uint8_t*>(buffer);
    for (unsigned int i = 0; i < length; ++i) bytes[i] ^= static_cast<uint8_t>(maskKey >> (8 * (i % 4)));
}
