// Part 10 files: recognising a file, the meta information, masked files,
// PAPYRUS files, the deflated syntax, and safe replacement on writing.
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "data/check_hook.h"
#include "data/element_codec.h"
#include "data/transfer_syntax.h"
#include "data/vr_code.h"
#include "medwire/dicomdata.h"
#include "medwire/front.h"
#include "medwire/helpers.h"
#include "medwire/netlog.h"
#include "platform/file.h"
#include "platform/sync.h"

using medwire::ElementCodec;
using medwire::InputCursor;
using medwire::OutputSink;
using medwire::VRCode;

namespace {

constexpr char kImplementationUID[] = "1.2.840.999999.1";
constexpr size_t kMaskRecordSize = 28;
// Deflated data sets are small in practice; this bounds what a crafted stream
// can make us allocate.
constexpr uint64_t kMaxInflated = 512ull * 1024 * 1024;

void CopyUID(char* target, const char* uid) {
    std::strncpy(target, uid, 64);
    target[64] = '\0';
}

// The text of an element value without trailing blanks and NULs.
std::string TextOf(const VR* vr) {
    if (vr == nullptr || vr->data == nullptr || vr->length == 0) return {};
    std::string text(reinterpret_cast<const char*>(vr->data), strnlen(reinterpret_cast<const char*>(vr->data), vr->length));
    while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) text.pop_back();
    return text;
}

uint32_t LittleLong(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

void PutLittleLong(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

std::string ErrorTextOf(FileStream& stream) {
    char text[512] = {};
    stream.GetErrorString(text, sizeof text);
    return text;
}

// Inflates the rest of the cursor (raw deflate, RFC 1951) into `out`.
bool InflateRest(InputCursor& in, MemStream& out) {
    z_stream z{};
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return false;
    std::vector<uint8_t> input(64 * 1024);
    std::vector<uint8_t> output(256 * 1024);
    uint64_t produced = 0;
    int status = Z_OK;
    bool ok = true;
    while (ok && status != Z_STREAM_END) {
        if (z.avail_in == 0) {
            const size_t n = static_cast<size_t>(std::min<int64_t>(in.Remaining(), static_cast<int64_t>(input.size())));
            if (n == 0) break;  // the data ended before the deflate stream did
            in.Read(input.data(), n);
            z.next_in = input.data();
            z.avail_in = static_cast<uInt>(n);
        }
        z.next_out = output.data();
        z.avail_out = static_cast<uInt>(output.size());
        status = inflate(&z, Z_NO_FLUSH);
        if (status != Z_OK && status != Z_STREAM_END) ok = false;
        const size_t got = output.size() - z.avail_out;
        produced += got;
        if (produced > kMaxInflated) ok = false;
        if (ok && got > 0 && !out.Write(output.data(), static_cast<unsigned>(got))) ok = false;
    }
    inflateEnd(&z);
    return ok && status == Z_STREAM_END;
}

// Deflates `data` (raw deflate) into the sink.
bool DeflateInto(const uint8_t* data, size_t n, OutputSink& out) {
    z_stream z{};
    if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
    std::vector<uint8_t> output(256 * 1024);
    z.next_in = const_cast<uint8_t*>(data);
    z.avail_in = static_cast<uInt>(n);
    int status = Z_OK;
    while (status == Z_OK) {
        z.next_out = output.data();
        z.avail_out = static_cast<uInt>(output.size());
        status = deflate(&z, Z_FINISH);
        out.Bytes(output.data(), output.size() - z.avail_out);
    }
    deflateEnd(&z);
    // Keep the stream's length even, as every DICOM value length is.
    if ((z.total_out & 1u) != 0) out.Byte(0);
    return status == Z_STREAM_END && out.Ok();
}

// Writes one meta element: tag, VR, then a 2-byte length, or two zero bytes
// and a 4-byte length for OB, UN and OW; odd values get a pad byte.
void WriteMetaElement(OutputSink& out, uint16_t element, uint16_t type, const void* value, uint32_t length) {
    out.U16(0x0002);
    out.U16(element);
    out.Byte(static_cast<uint8_t>(type));
    out.Byte(static_cast<uint8_t>(type >> 8));
    const bool pad = (length & 1u) != 0;
    const uint32_t total = length + (pad ? 1 : 0);
    if (type == VRCode("OB") || type == VRCode("UN") || type == VRCode("OW")) {
        out.U16(0);
        out.U32(total);
    } else {
        out.U16(static_cast<uint16_t>(total));
    }
    out.Bytes(value, length);
    if (pad) out.Byte(type == VRCode("UI") || type == VRCode("OB") || type == VRCode("UN") || type == VRCode("OW") ? 0x00 : 0x20);
}

bool ValidMaskRecord(const uint8_t* p, uint32_t* key, uint32_t* start) {
    if (std::memcmp(p, "CODED", 6) != 0) return false;
    const uint32_t k = LittleLong(p + 8);
    const uint32_t t = LittleLong(p + 12);
    if (k == 0 || t == 0 || LittleLong(p + 16) != (k & t) || LittleLong(p + 20) != (k ^ t)) return false;
    *key = k | ~t;
    *start = LittleLong(p + 24);
    return true;
}

// A bare data set gives away its encoding in its first element header: the
// group's byte order, and whether two letters of a VR follow the tag.
const char* GuessBareEncoding(MyStream* stream) {
    uint8_t head[8] = {};
    if (stream->GetSize() < 8) return nullptr;
    stream->Read(head, 8);
    stream->Seek(0, kSeekBegin);
    const bool letters = head[4] >= 'A' && head[4] <= 'Z' && head[5] >= 'A' && head[5] <= 'Z';
    if (!letters) return nullptr;
    const uint16_t little = static_cast<uint16_t>(head[0] | (head[1] << 8));
    const uint16_t big = static_cast<uint16_t>((head[0] << 8) | head[1]);
    return big < little ? "1.2.840.10008.1.2.2" : medwire::kExplicitLittleUID;
}

}  // namespace

TDicomData::TDicomData(const char* uid)
    : prompt(false), endRepair(false), notSaveImage(false), masked(false), papyrusState(0), maskKey(0), maskStart(0),
      unknownRun(0), transferUID{}, impClassUID{}, endianType(kImplicitLittleEndian) {
    SetTransferUID(uid != nullptr && uid[0] != '\0' ? uid : medwire::kImplicitLittleUID);
}

TDicomData::~TDicomData() = default;

void TDicomData::SetTransferUID(const char* uid) {
    if (uid == nullptr || uid[0] == '\0') return;
    CopyUID(transferUID, uid);
    endianType = medwire::EncodingOf(transferUID);
}

const char* TDicomData::GetTransferUID() { return transferUID; }
void TDicomData::SetEndianType(ENDIANTYPE type) { endianType = type; }
void TDicomData::SetPrompt(bool on) { prompt = on; }
void TDicomData::NotSaveImage() { notSaveImage = true; }
void TDicomData::EncryptImage(bool on) { masked = on; }
bool TDicomData::Encrypted() { return masked; }

void TDicomData::SetImpClassUID(const char* uid) {
    if (uid == nullptr) impClassUID[0] = '\0';
    else CopyUID(impClassUID, uid);
}

DICOMObject* TDicomData::ReadData(const char* fileName, const char* defaultUID) {
    endRepair = false;
    if (fileName == nullptr || !platform::FileExists(fileName)) return nullptr;
    FileStream file;
    if (!file.OpenForRead(fileName)) {
        const std::string message = ErrorTextOf(file) + "\n" + fileName + "\n";
        WriteLogMessage(message.c_str());
        if (prompt) ShowMessage(message.c_str(), kMsgCaution);
        return nullptr;
    }
    const char* uid = defaultUID;
    if (uid == nullptr || uid[0] == '\0') {
        uid = medwire::kImplicitLittleUID;
        try {
            if (const char* guess = GuessBareEncoding(&file)) uid = guess;
        } catch (const std::exception&) {
        }
    }
    SetTransferUID(uid);
    DICOMObject* dataset = ReadData(&file, fileName);
    file.Close();
    if (dataset != nullptr && endRepair) {
        // Put the missing sequence delimiter over the 8 stray bytes after the last fragment.
        VR* pixel = dataset->GetVR(0x7FE0, 0x0010);
        DICOMObject* frames = pixel != nullptr && pixel->items != nullptr ? pixel->items->Get(0) : nullptr;
        VR* last = frames != nullptr && frames->elements.Count() > 0
                       ? frames->elements.Get(frames->elements.Count() - 1)
                       : nullptr;
        FileStream repair;
        if (last != nullptr && repair.OpenForRdWr(fileName) &&
            static_cast<int64_t>(repair.GetFileSize()) == static_cast<int64_t>(last->fileOffset) + 8 + last->length) {
            try {
                repair.SetEndian(endianType == kExplicitBigEndian ? kBigEndian : kLittleEndian);
                repair.Seek(repair.GetFileSize() - 8, kSeekBegin);
                repair << static_cast<uint16_t>(0xFFFE) << static_cast<uint16_t>(0xE0DD) << static_cast<uint32_t>(0);
            } catch (const std::exception&) {
            }
        }
        repair.Close();
        endRepair = false;
    }
    return dataset;
}

DICOMObject* TDicomData::ReadData(MyStream* stream, const char* fileName) {
    if (stream == nullptr) return nullptr;
    papyrusState = 0;
    masked = false;
    unknownRun = 0;
    std::unique_ptr<DICOMObject> dataset(new (std::nothrow) DICOMObject(fileName));
    if (dataset == nullptr) {
        if (prompt) ShowOutMemory(nullptr);
        return nullptr;
    }
    bool ok = false;
    try {
        uint8_t head[132] = {};
        stream->Seek(0, kSeekBegin);
        const int32_t available = stream->GetSize();
        const bool dicm = available >= 132 && stream->Read(head, 132) == 132 && std::memcmp(head + 128, "DICM", 4) == 0;
        if (!dicm && available >= 4) {
            stream->Seek(0, kSeekBegin);
            stream->Read(head, 4);
        }
        if (dicm) {
            SetTransferUID(medwire::kExplicitLittleUID);
            dataset->endianType = endianType;
            ok = ReadData0(stream, dataset.get());
        } else if (available >= 4 && std::memcmp(head, "RIFF", 4) == 0) {
            return nullptr;  // a movie or sound file
        } else if (available >= 6 && head[0] == 0x02 && head[1] == 0x00 && head[4] != 0) {
            // Meta information without the preamble: read it as in a Part 10 file.
            stream->Seek(0, kSeekBegin);
            SetTransferUID(medwire::kExplicitLittleUID);
            dataset->endianType = endianType;
            ok = ReadData0(stream, dataset.get());
        } else {
            stream->Seek(0, kSeekBegin);
            dataset->endianType = endianType;
            ok = ReadData(stream, dataset.get(), medwire::kUndefinedLength);
        }
    } catch (const std::bad_alloc&) {
        if (prompt) ShowOutMemory(nullptr);
        ok = false;
    } catch (const std::exception& e) {
        if (prompt) ShowMessage(e.what(), kMsgError);
        ok = false;
    }
    if (!ok) return nullptr;
    if (!medwire::PassesDataSetCheck(dataset.get(), 1)) return nullptr;
    return dataset.release();
}

bool TDicomData::ReadData0(MyStream* stream, DICOMObject* dataset) {
    if (stream == nullptr || dataset == nullptr) return false;
    stream->SetEndian(kLittleEndian);
    try {
        InputCursor in(stream);
        in.little = true;
        std::string syntax;
        while (in.Remaining() > 0) {
            if (in.Remaining() < 2) return false;
            const uint16_t group = in.U16();
            if (group != 0x0002 || (masked && in.Pos() == static_cast<int64_t>(maskStart) + 2)) {
                in.SeekTo(in.Pos() - 2);
                break;
            }
            if (in.Remaining() < 6) return false;
            const uint16_t element = in.U16();
            uint8_t letters[2];
            in.Read(letters, 2);
            const uint16_t type = static_cast<uint16_t>(letters[0] | (letters[1] << 8));
            uint32_t length = in.U16();
            if (medwire::HasLongLength(type)) {
                if (in.Remaining() < 4) return false;
                length = in.U32();
            }
            if (length == medwire::kUndefinedLength || length > in.Remaining()) return false;
            auto* vr = new VR(0x0002, element, length, nullptr);
            if (length > 0 && vr->data == nullptr) {
                delete vr;
                if (prompt) ShowOutMemory(nullptr);
                return false;
            }
            vr->type = type;
            dataset->Push(vr);
            in.Read(vr->data, length);
            if (element == 0x1111 && length == kMaskRecordSize) {
                uint32_t key = 0;
                uint32_t start = 0;
                if (ValidMaskRecord(vr->data, &key, &start)) {
                    masked = true;
                    maskKey = key;
                    maskStart = start;
                }
            }
            if (element == 0x0010) syntax = TextOf(vr);
        }
        if (in.Remaining() == 0) {
            in.Sync();
            return true;
        }
        bool deflated = false;
        if (!syntax.empty()) {
            CopyUID(transferUID, syntax.c_str());
            // Every syntax but the two in the table that say otherwise is explicit
            // VR little endian, known or not (JPEG 2000, JPEG-LS, MPEG...).
            endianType = medwire::EncodingOf(transferUID);
            dataset->endianType = endianType;
            deflated = syntax == medwire::kDeflatedUID;
        } else if (in.Remaining() >= 8) {
            // No transfer syntax named: the first element header tells the encoding.
            const int64_t at = in.Pos();
            uint8_t head[8];
            in.Read(head, 8);
            in.SeekTo(at);
            const bool letters = head[4] >= 'A' && head[4] <= 'Z' && head[5] >= 'A' && head[5] <= 'Z';
            const bool big = letters && ((head[0] << 8) | head[1]) < (head[0] | (head[1] << 8));
            endianType = !letters ? kImplicitLittleEndian : big ? kExplicitBigEndian : kExplicitLittleEndian;
            dataset->endianType = endianType;
        }
        stream->SetEndian(endianType == kExplicitBigEndian ? kBigEndian : kLittleEndian);
        in.little = endianType != kExplicitBigEndian;
        papyrusState = 0;
        unknownRun = 0;
        ElementCodec elements(*this);
        const bool explicitVR = endianType != kImplicitLittleEndian;
        bool ok = false;
        if (deflated) {
            MemStream inflated;
            if (!InflateRest(in, inflated)) return false;
            in.Sync();
            if (inflated.MemSize() == 0) return true;
            inflated.Seek(0, kSeekBegin);
            // The bytes exist only in memory: no frame may point into the file.
            const std::string name = dataset->fileName != nullptr ? dataset->fileName : "";
            dataset->SetFile(nullptr);
            InputCursor plain(&inflated);
            ok = elements.ReadDataSet(plain, dataset, medwire::kUndefinedLength, true);
            dataset->SetFile(name.empty() ? nullptr : name.c_str());
        } else {
            ok = elements.ReadDataSet(in, dataset, medwire::kUndefinedLength, explicitVR);
            in.Sync();
        }
        if (!ok) return false;
        VR* papyrus = papyrusState != 0 ? dataset->GetVR(0x0041, 0x1050) : nullptr;
        if (papyrus != nullptr && medwire::HasItems(*papyrus)) {
            DICOMObject* first = papyrus->items->Remove(0);
            dataset->Push(first, false);
            dataset->Remove(0x0041, 0x1050);
            delete first;
        }
        return true;
    } catch (const std::bad_alloc&) {
        if (prompt) ShowOutMemory(nullptr);
    } catch (const std::exception& e) {
        if (prompt) ShowMessage(e.what(), kMsgError);
    }
    return false;
}

bool TDicomData::WriteMetaInfo(MyStream* stream, DICOMObject* dataset, const char* uid) {
    if (stream == nullptr || dataset == nullptr) return false;
    if (uid == nullptr) uid = transferUID;
    const uint16_t UI = VRCode("UI");
    const uint16_t OB = VRCode("OB");
    try {
        auto meta = [&](uint16_t element) -> VR* {
            VR* vr = dataset->GetVR(0x0002, element);
            return vr != nullptr && vr->data != nullptr && vr->length > 0 ? vr : nullptr;
        };
        auto typeOf = [](VR* vr, uint16_t fallback) {
            const uint16_t t = vr->GetType(false);
            return t != 0 ? t : fallback;
        };
        stream->SetEndian(kLittleEndian);
        stream->Seek(0, kSeekBegin);
        OutputSink out(stream);
        out.little = true;
        const uint8_t zeros[128] = {};
        out.Bytes(zeros, sizeof zeros);
        out.Bytes("DICM", 4);
        const uint8_t placeholder[4] = {};
        WriteMetaElement(out, 0x0000, VRCode("UL"), placeholder, 4);
        const uint8_t version[2] = {0x00, 0x01};
        WriteMetaElement(out, 0x0001, OB, version, 2);
        auto copyOr = [&](uint16_t element, uint16_t group, uint16_t fallbackElement) {
            if (VR* vr = meta(element)) {
                WriteMetaElement(out, element, typeOf(vr, UI), vr->data, vr->length);
                return;
            }
            VR* source = dataset->GetVR(group, fallbackElement);
            const std::string text = TextOf(source);
            WriteMetaElement(out, element, UI, text.data(), static_cast<uint32_t>(text.size()));
        };
        copyOr(0x0002, 0x0008, 0x0016);
        copyOr(0x0003, 0x0008, 0x0018);
        WriteMetaElement(out, 0x0010, UI, uid, static_cast<uint32_t>(std::strlen(uid)));
        if (VR* vr = meta(0x0012)) {
            WriteMetaElement(out, 0x0012, typeOf(vr, UI), vr->data, vr->length);
        } else {
            const char* impl = impClassUID[0] != '\0' ? impClassUID : kImplementationUID;
            WriteMetaElement(out, 0x0012, UI, impl, static_cast<uint32_t>(std::strlen(impl)));
        }
        for (uint16_t element : {0x0013, 0x0016, 0x0100, 0x0102}) {
            VR* vr = dataset->GetVR(0x0002, element);
            if (vr != nullptr)
                WriteMetaElement(out, element, typeOf(vr, UI), vr->data != nullptr ? vr->data : zeros, vr->length);
        }
        int64_t recordAt = -1;
        if (masked) {
            uint32_t k = static_cast<uint32_t>(platform::TickCount() * 2654435761u);
            if (k < 256) k = 0x5A17C3E9u;
            uint32_t t = static_cast<uint32_t>(std::time(nullptr)) * 7u;
            if (t == 0) t = 7u;
            uint8_t record[kMaskRecordSize] = {'C', 'O', 'D', 'E', 'D', 0, 0, 0};
            PutLittleLong(record + 8, k);
            PutLittleLong(record + 12, t);
            PutLittleLong(record + 16, k & t);
            PutLittleLong(record + 20, k ^ t);
            maskKey = k | ~t;
            recordAt = out.Pos() + 12;
            WriteMetaElement(out, 0x1111, OB, record, kMaskRecordSize);
        }
        const int64_t end = out.Pos();
        if (!out.Flush()) return false;
        stream->Seek(140, kSeekBegin);
        *stream << static_cast<uint32_t>(end - 144);
        if (recordAt >= 0) {
            maskStart = static_cast<uint32_t>(end);
            stream->Seek(static_cast<int32_t>(recordAt + 24), kSeekBegin);
            *stream << static_cast<uint32_t>(end);
        }
        return stream->Seek(static_cast<int32_t>(end), kSeekBegin);
    } catch (const std::bad_alloc&) {
        if (prompt) ShowOutMemory(nullptr);
    } catch (const std::exception& e) {
        if (prompt) ShowMessage(e.what(), kMsgError);
    }
    return false;
}

namespace {

bool IsFrame(const VR* vr) { return vr->group == 0xFFFE && vr->element == 0xE000; }

// The frame list of the data set's pixel data when some of its frames are kept
// in the very file `target` names (same device and inode), else null.
DICOMObject* FramesKeptIn(DICOMObject* dataset, const struct stat& target) {
    VR* pixels = dataset->GetVR(0x7FE0, 0x0010);
    if (pixels == nullptr || pixels->data != nullptr || !medwire::HasItems(*pixels)) return nullptr;
    DICOMObject* frames = pixels->items->Get(0);
    if (frames->fileName == nullptr) return nullptr;
    struct stat st {};
    if (::stat(frames->fileName, &st) != 0 || st.st_dev != target.st_dev || st.st_ino != target.st_ino) return nullptr;
    for (VR* f : frames->elements)
        if (IsFrame(f) && f->data == nullptr && f->length != 0) return frames;
    return nullptr;
}

// Reads every frame still kept in the file into memory.
bool LoadKeptFrames(DICOMObject* frames) {
    FileStream file;
    if (!file.OpenForRead(frames->fileName)) return false;
    for (VR* f : frames->elements) {
        if (!IsFrame(f) || f->data != nullptr || f->length == 0) continue;
        if (f->fileOffset < 0 || static_cast<int64_t>(f->fileOffset) + f->length > file.GetFileSize()) return false;
        std::unique_ptr<unsigned char[]> bytes(new (std::nothrow) unsigned char[static_cast<size_t>(f->length) + 1]);
        if (!bytes) return false;
        file.Seek(f->fileOffset, kSeekBegin);
        if (file.Read(bytes.get(), f->length) != f->length) return false;
        bytes[f->length] = 0;
        f->data = bytes.release();
        f->ownsData = true;
        f->fileOffset = 0;
    }
    return true;
}

}  // namespace

bool TDicomData::SaveData(const char* fileName, DICOMObject* dataset, const char* uid, uint32_t* framePositions) {
    if (dataset == nullptr || fileName == nullptr || fileName[0] == '\0') return false;
    const std::string target = fileName;
    struct stat st {};
    const bool exists = ::stat(fileName, &st) == 0;
    bool viaTemporary = exists && st.st_size > 0;
    FileStream file;
    std::string path = target;
    if (!viaTemporary && !file.OpenForWrite(fileName)) viaTemporary = true;
    if (viaTemporary) {
        for (int i = 1; i < 1000000; ++i) {
            path = target + "." + std::to_string(i) + ".tmp";
            if (!platform::FileExists(path)) break;
        }
        if (!file.OpenForWrite(path.c_str())) {
            if (prompt) ShowMessage((ErrorTextOf(file) + "\n" + target).c_str(), kMsgCaution);
            return false;
        }
    }

    std::string syntax = uid != nullptr ? uid : "";
    if (syntax.empty()) syntax = TextOf(dataset->GetVR(0x0002, 0x0010));
    if (syntax.empty()) syntax = medwire::kImplicitLittleUID;
    SetTransferUID(syntax.c_str());

    // Frames kept in the file being replaced have to follow it to its new layout.
    DICOMObject* const keptFrames = viaTemporary ? FramesKeptIn(dataset, st) : nullptr;
    const bool deflated = std::strcmp(transferUID, medwire::kDeflatedUID) == 0;
    std::vector<uint32_t> positions;
    if (keptFrames != nullptr)
        for (VR* f : keptFrames->elements)
            if (IsFrame(f)) positions.push_back(0);
    uint32_t* const whereFrames = keptFrames != nullptr ? positions.data() : framePositions;

    bool ok = false;
    std::vector<VR*> taken;
    VR* const lastBefore = dataset->lastVR;
    try {
        ok = WriteMetaInfo(&file, dataset, transferUID);
        if (ok) {
            while (dataset->elements.Count() > 0 && dataset->elements.Get(0)->group <= 0x0002)
                taken.push_back(dataset->Pop());
            if (VR* icon = dataset->GetVR(0x0088, 0x0200); icon != nullptr && medwire::HasItems(*icon)) {
                if (VR* iconPixels = icon->items->Get(0)->GetVR(0x7FE0, 0x0010)) iconPixels->type = VRCode("OW");
            }
            dataset->endianType = endianType;
            if (VR* pixels = dataset->GetVR(0x7FE0, 0x0010))
                pixels->type = medwire::IsEncapsulatedSyntax(transferUID) ? VRCode("OB") : VRCode("OW");
            if (deflated) {
                MemStream plain;
                ok = SaveData(dataset, &plain, nullptr);
                if (ok) {
                    OutputSink out(&file);
                    ok = DeflateInto(plain.memory, static_cast<size_t>(plain.MemSize()), out) && out.Flush();
                }
            } else {
                ok = SaveData(dataset, &file, whereFrames);
            }
        }
    } catch (const std::exception& e) {
        if (prompt) ShowMessage(e.what(), kMsgError);
        ok = false;
    }
    for (VR* vr : taken) dataset->Push(vr);
    dataset->lastVR = lastBefore;
    file.Close();
    // Frames the new file does not hold byte for byte (deflated, left out,
    // or swapped to another byte order) are read in before the old file goes.
    bool rebase = keptFrames != nullptr;
    if (ok && keptFrames != nullptr) {
        VR* pixels = dataset->GetVR(0x7FE0, 0x0010);
        const bool swapped = !medwire::IsEncapsulatedSyntax(transferUID) &&
                             (keptFrames->endianType == kExplicitBigEndian) != (endianType == kExplicitBigEndian) &&
                             pixels != nullptr && pixels->type == VRCode("OW");
        if (deflated || notSaveImage || swapped) {
            rebase = false;
            try {
                ok = LoadKeptFrames(keptFrames);
            } catch (const std::exception& e) {
                if (prompt) ShowMessage(e.what(), kMsgError);
                ok = false;
            }
        }
    }
    if (!ok) {
        ::unlink(path.c_str());
        return false;
    }
    if (viaTemporary) {
        if (exists) ::chmod(fileName, st.st_mode | S_IWUSR);
        if (::rename(path.c_str(), fileName) != 0) {
            const int error = errno;
            if (prompt) {
                const std::string message = std::string(std::strerror(error)) + "\n" + target;
                ShowMessage(message.c_str(), kMsgError);
            }
            ::unlink(path.c_str());
            return false;
        }
    }
    if (rebase) {
        size_t i = 0;
        for (VR* f : keptFrames->elements) {
            if (!IsFrame(f)) continue;
            if (f->data == nullptr) f->fileOffset = static_cast<int32_t>(positions[i]);
            ++i;
        }
    }
    if (framePositions != nullptr && whereFrames != framePositions)
        std::copy(positions.begin(), positions.end(), framePositions);
    return true;
}
