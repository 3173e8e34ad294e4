// Part 10 files: recognising a file, the meta information, masked files,
// PAPYRUS files, the deflated syntax; files are written through OutputFile.
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "data/byte_order.h"
#include "data/check_hook.h"
#include "data/element_codec.h"
#include "data/meta_group.h"
#include "data/output_file.h"
#include "data/read_report.h"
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
    const uint32_t k = medwire::Load32(p + 8);
    const uint32_t t = medwire::Load32(p + 12);
    if (k == 0 || t == 0 || medwire::Load32(p + 16) != (k & t) || medwire::Load32(p + 20) != (k ^ t)) return false;
    *key = k | ~t;
    *start = medwire::Load32(p + 24);
    return true;
}

// A bare data set gives away its encoding in its first element header: two
// letters of a VR after the tag mean explicit VR, and the group read in the
// wrong byte order comes out larger. Without letters it is implicit VR little
// endian. The transfer syntax UID of the guess.
const char* GuessEncoding(const uint8_t head[8]) {
    const bool letters = head[4] >= 'A' && head[4] <= 'Z' && head[5] >= 'A' && head[5] <= 'Z';
    if (!letters) return medwire::kImplicitLittleUID;
    return medwire::Load16(head, false) < medwire::Load16(head, true) ? "1.2.840.10008.1.2.2" : medwire::kExplicitLittleUID;
}

// Reads the meta information group (explicit VR little endian) into the data
// set and names the transfer syntax it gives; a masking record turns on
// unmasking for what follows.
bool ReadMetaGroup(TDicomData& codec, InputCursor& in, DICOMObject* dataset, std::string* syntax) {
    auto keep = [&](const medwire::MetaElementHeader& h) {
        auto* vr = new VR(0x0002, h.element, h.length, nullptr);
        if (h.length > 0 && vr->data == nullptr) {
            delete vr;
            if (codec.prompt) ShowOutMemory(nullptr);
            return medwire::Fail(h.at, 0x00020000u | h.element, "out of memory");
        }
        vr->type = h.type;
        dataset->Push(vr);
        in.Read(vr->data, h.length);
        if (h.element == 0x1111 && h.length == kMaskRecordSize) {
            uint32_t key = 0;
            uint32_t start = 0;
            if (ValidMaskRecord(vr->data, &key, &start)) {
                codec.masked = true;
                codec.maskKey = key;
                codec.maskStart = start;
            }
        }
        if (h.element == 0x0010) *syntax = TextOf(vr);
        return true;
    };
    // The masked part of a masked file starts where its record says.
    auto maskedFrom = [&](int64_t at) { return codec.masked && at == static_cast<int64_t>(codec.maskStart); };
    return medwire::WalkMetaGroup(in, keep, maskedFrom);
}

// Takes the encoding of the data set after the meta information: the one
// its transfer syntax names, else the guess from its first element header.
// True for the deflated syntax.
bool ChooseBodyEncoding(TDicomData& codec, InputCursor& in, DICOMObject* dataset, const std::string& syntax) {
    if (!syntax.empty()) {
        // Every syntax but the two in the table that say otherwise is explicit
        // VR little endian, known or not (JPEG 2000, JPEG-LS, MPEG...).
        CopyUID(codec.transferUID, syntax.c_str());
        codec.endianType = medwire::EncodingOf(codec.transferUID);
        dataset->endianType = codec.endianType;
        return syntax == medwire::kDeflatedUID;
    }
    if (in.Remaining() >= 8) {
        const int64_t at = in.Pos();
        uint8_t head[8];
        in.Read(head, 8);
        in.SeekTo(at);
        codec.endianType = medwire::EncodingOf(GuessEncoding(head));
        dataset->endianType = codec.endianType;
    }
    return false;
}

bool ReadBodyAt(TDicomData& codec, InputCursor& in, DICOMObject* dataset, bool explicitVR) {
    ElementCodec elements(codec);
    const bool ok = elements.ReadFileDataSet(in, dataset, explicitVR);
    in.Sync();
    return ok;
}

// The data set of a file, from the stream's position to its end.
bool ReadBody(TDicomData& codec, MyStream* stream, DICOMObject* dataset, bool explicitVR) {
    stream->SetEndian(codec.endianType == kExplicitBigEndian ? kBigEndian : kLittleEndian);
    InputCursor in(stream);
    return ReadBodyAt(codec, in, dataset, explicitVR);
}

bool ReadDeflatedBody(TDicomData& codec, InputCursor& in, DICOMObject* dataset) {
    MemStream inflated;
    if (!InflateRest(in, inflated)) return medwire::Fail(in.Pos(), 0, "deflated data set cannot be inflated");
    in.Sync();
    if (inflated.MemSize() == 0) return true;
    inflated.Seek(0, kSeekBegin);
    // The bytes exist only in memory: no frame may point into the file.
    const std::string name = dataset->fileName != nullptr ? dataset->fileName : "";
    dataset->SetFile(nullptr);
    InputCursor plain(&inflated);
    ElementCodec elements(codec);
    const bool ok = elements.ReadFileDataSet(plain, dataset, true);
    dataset->SetFile(name.empty() ? nullptr : name.c_str());
    if (!ok) {
        medwire::ReadReport& report = medwire::CurrentReadReport();
        report.reason += " (offset in the inflated data set)";
    }
    return ok;
}

// A PAPYRUS file holds its images as items of (0041,1050): the first one is the data set.
void UnwrapPapyrusImage(TDicomData& codec, DICOMObject* dataset) {
    VR* papyrus = codec.papyrusState != 0 ? dataset->GetVR(0x0041, 0x1050) : nullptr;
    if (papyrus == nullptr || !medwire::HasItems(*papyrus)) return;
    DICOMObject* first = papyrus->items->Remove(0);
    dataset->Push(first, false);
    dataset->Remove(0x0041, 0x1050);
    delete first;
}

// After a file was read: the failure, or what was read past, goes to the
// message log; a failure is also shown when the codec prompts.
void ReportRead(const char* fileName, bool ok, bool prompt) {
    const medwire::ReadReport& report = medwire::CurrentReadReport();
    if (ok) {
        if (report.notes.empty()) return;
        std::string text = std::string("Read past faults in ") + fileName + ":";
        for (const std::string& note : report.notes) text += "\n" + note;
        if (report.notesDropped > 0) text += "\nand " + std::to_string(report.notesDropped) + " more";
        WriteLogMessage(text.c_str());
        return;
    }
    const std::string why = medwire::DescribeFailure();
    WriteLogMessage((std::string("Cannot read ") + fileName + ": " + why).c_str());
    if (prompt) ShowMessage((why + "\n" + fileName + "\n").c_str(), kMsgCaution);
}

// Reads a stream by its form: a Part 10 file, meta information without the
// preamble, or a bare data set in the codec's encoding; never a RIFF file.
bool ReadByForm(TDicomData& codec, MyStream* stream, DICOMObject* dataset) {
    uint8_t head[132] = {};
    stream->Seek(0, kSeekBegin);
    const int32_t available = stream->GetSize();
    const bool dicm = available >= 132 && stream->Read(head, 132) == 132 && std::memcmp(head + 128, "DICM", 4) == 0;
    if (!dicm && available >= 4) {
        stream->Seek(0, kSeekBegin);
        stream->Read(head, 4);
    }
    if (!dicm && available >= 4 && std::memcmp(head, "RIFF", 4) == 0)
        return medwire::Fail(0, 0, "a RIFF file (movie or sound), not DICOM");
    const bool bareMeta = !dicm && available >= 6 && head[0] == 0x02 && head[1] == 0x00 && head[4] != 0;
    if (!dicm) stream->Seek(0, kSeekBegin);
    if (dicm || bareMeta) {
        codec.SetTransferUID(medwire::kExplicitLittleUID);
        dataset->endianType = codec.endianType;
        return codec.ReadData0(stream, dataset);
    }
    dataset->endianType = codec.endianType;
    return ReadBody(codec, stream, dataset, codec.endianType != kImplicitLittleEndian);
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
            uint8_t head[8] = {};
            if (file.GetSize() >= 8 && file.Read(head, 8) == 8) uid = GuessEncoding(head);
            file.Seek(0, kSeekBegin);
        } catch (const std::exception&) {
        }
    }
    SetTransferUID(uid);
    // A missing final delimiter is mended in memory (every writer puts it
    // back); the file read is never written.
    DICOMObject* dataset = ReadData(&file, fileName);
    file.Close();
    ReportRead(fileName, dataset != nullptr, prompt);
    return dataset;
}

DICOMObject* TDicomData::ReadData(MyStream* stream, const char* fileName) {
    medwire::ClearReadReport();
    if (stream == nullptr) return nullptr;
    endRepair = false;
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
        ok = ReadByForm(*this, stream, dataset.get());
    } catch (const std::bad_alloc&) {
        if (prompt) ShowOutMemory(nullptr);
        medwire::Fail(-1, 0, "out of memory");
        ok = false;
    } catch (const std::exception& e) {
        if (prompt) ShowMessage(e.what(), kMsgError);
        medwire::Fail(-1, 0, e.what());
        ok = false;
    }
    if (!ok) {
        medwire::Fail(-1, 0, "not DICOM, or truncated or malformed data");
        return nullptr;
    }
    if (!medwire::PassesDataSetCheck(dataset.get(), 1)) {
        medwire::Fail(-1, 0, "refused by the application's check function");
        return nullptr;
    }
    return dataset.release();
}

bool TDicomData::ReadData0(MyStream* stream, DICOMObject* dataset) {
    if (stream == nullptr || dataset == nullptr) return false;
    stream->SetEndian(kLittleEndian);
    try {
        InputCursor in(stream);
        in.little = true;
        std::string syntax;
        if (!ReadMetaGroup(*this, in, dataset, &syntax)) return false;
        if (in.Remaining() == 0) {
            in.Sync();
            return true;
        }
        const bool deflated = ChooseBodyEncoding(*this, in, dataset, syntax);
        stream->SetEndian(endianType == kExplicitBigEndian ? kBigEndian : kLittleEndian);
        in.little = endianType != kExplicitBigEndian;
        papyrusState = 0;
        unknownRun = 0;
        const bool ok = deflated ? ReadDeflatedBody(*this, in, dataset)
                                 : ReadBodyAt(*this, in, dataset, endianType != kImplicitLittleEndian);
        if (ok) UnwrapPapyrusImage(*this, dataset);
        return ok;
    } catch (const std::bad_alloc&) {
        if (prompt) ShowOutMemory(nullptr);
        medwire::Fail(-1, 0, "out of memory");
    } catch (const std::exception& e) {
        if (prompt) ShowMessage(e.what(), kMsgError);
        medwire::Fail(-1, 0, e.what());
    }
    return false;
}

namespace {

// The meta elements from (0002,0001) on, from the data set's own where it has
// them, else from its SOP class and instance and the writer's defaults.
void WriteMetaElements(OutputSink& out, DICOMObject* dataset, const char* uid, const char* implementation) {
    const uint16_t UI = VRCode("UI");
    const uint8_t zeros[2] = {};
    auto meta = [&](uint16_t element) -> VR* {
        VR* vr = dataset->GetVR(0x0002, element);
        return vr != nullptr && vr->data != nullptr && vr->length > 0 ? vr : nullptr;
    };
    auto typeOf = [UI](VR* vr) {
        const uint16_t t = vr->GetType(false);
        return t != 0 ? t : UI;
    };
    const uint8_t version[2] = {0x00, 0x01};
    WriteMetaElement(out, 0x0001, VRCode("OB"), version, 2);
    auto copyOr = [&](uint16_t element, uint16_t group, uint16_t fallbackElement) {
        if (VR* vr = meta(element)) {
            WriteMetaElement(out, element, typeOf(vr), vr->data, vr->length);
            return;
        }
        const std::string text = TextOf(dataset->GetVR(group, fallbackElement));
        WriteMetaElement(out, element, UI, text.data(), static_cast<uint32_t>(text.size()));
    };
    copyOr(0x0002, 0x0008, 0x0016);
    copyOr(0x0003, 0x0008, 0x0018);
    WriteMetaElement(out, 0x0010, UI, uid, static_cast<uint32_t>(std::strlen(uid)));
    if (VR* vr = meta(0x0012)) WriteMetaElement(out, 0x0012, typeOf(vr), vr->data, vr->length);
    else WriteMetaElement(out, 0x0012, UI, implementation, static_cast<uint32_t>(std::strlen(implementation)));
    for (uint16_t element : {0x0013, 0x0016, 0x0100, 0x0102}) {
        VR* vr = dataset->GetVR(0x0002, element);
        if (vr != nullptr)
            WriteMetaElement(out, element, typeOf(vr), vr->data != nullptr ? vr->data : zeros, vr->length);
    }
}

// The masking record (0002,1111) with a fresh key, which the codec takes for
// what follows; where its start field lies (filled in once the start is known).
int64_t WriteMaskRecord(TDicomData& codec, OutputSink& out) {
    uint32_t k = static_cast<uint32_t>(platform::TickCount() * 2654435761u);
    if (k < 256) k = 0x5A17C3E9u;
    uint32_t t = static_cast<uint32_t>(std::time(nullptr)) * 7u;
    if (t == 0) t = 7u;
    uint8_t record[kMaskRecordSize] = {'C', 'O', 'D', 'E', 'D', 0, 0, 0};
    medwire::StoreLittle32(record + 8, k);
    medwire::StoreLittle32(record + 12, t);
    medwire::StoreLittle32(record + 16, k & t);
    medwire::StoreLittle32(record + 20, k ^ t);
    codec.maskKey = k | ~t;
    const int64_t startField = out.Pos() + 12 + 24;
    WriteMetaElement(out, 0x1111, VRCode("OB"), record, kMaskRecordSize);
    return startField;
}

}  // namespace

bool TDicomData::WriteMetaInfo(MyStream* stream, DICOMObject* dataset, const char* uid) {
    if (stream == nullptr || dataset == nullptr) return false;
    if (uid == nullptr) uid = transferUID;
    try {
        stream->SetEndian(kLittleEndian);
        stream->Seek(0, kSeekBegin);
        OutputSink out(stream);
        out.little = true;
        const uint8_t zeros[128] = {};
        out.Bytes(zeros, sizeof zeros);
        out.Bytes("DICM", 4);
        WriteMetaElement(out, 0x0000, VRCode("UL"), zeros, 4);  // its value once the group's end is known
        WriteMetaElements(out, dataset, uid, impClassUID[0] != '\0' ? impClassUID : kImplementationUID);
        const int64_t startField = masked ? WriteMaskRecord(*this, out) : -1;
        const int64_t end = out.Pos();
        if (!out.Flush()) return false;
        stream->Seek(140, kSeekBegin);
        *stream << static_cast<uint32_t>(end - 144);
        if (startField >= 0) {
            maskStart = static_cast<uint32_t>(end);
            stream->Seek(static_cast<int32_t>(startField), kSeekBegin);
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

std::string SyntaxToWrite(DICOMObject* dataset, const char* uid) {
    std::string syntax = uid != nullptr ? uid : "";
    if (syntax.empty()) syntax = TextOf(dataset->GetVR(0x0002, 0x0010));
    if (syntax.empty()) syntax = medwire::kImplicitLittleUID;
    return syntax;
}

// Writes the data set after the meta information (group 0002 goes there, not
// here), deflating it for the deflated syntax.
bool WriteFileBody(TDicomData& codec, MyStream* file, DICOMObject* dataset, uint32_t* framePositions,
                   std::vector<medwire::CopiedValue>* copies) {
    const bool deflated = std::strcmp(codec.transferUID, medwire::kDeflatedUID) == 0;
    medwire::WriteOptions options;
    options.skipMetaGroup = true;
    // Positions in the deflated stream are no file positions.
    options.copies = deflated ? nullptr : copies;
    const bool explicitVR = codec.endianType != kImplicitLittleEndian;
    auto write = [&](MyStream* stream, uint32_t* positions) {
        stream->SetEndian(codec.endianType == kExplicitBigEndian ? kBigEndian : kLittleEndian);
        OutputSink out(stream);
        ElementCodec elements(codec);
        return elements.WriteDataSet(out, dataset, explicitVR, positions, options);
    };
    if (!deflated) return write(file, framePositions);
    MemStream plain;
    if (!write(&plain, nullptr)) return false;
    OutputSink out(file);
    return DeflateInto(plain.memory, static_cast<size_t>(plain.MemSize()), out) && out.Flush();
}

}  // namespace

bool medwire::WritePart10(TDicomData& codec, MyStream* file, DICOMObject* dataset, const char* uid,
                          uint32_t* framePositions, std::vector<CopiedValue>* copies) {
    return codec.WriteMetaInfo(file, dataset, uid) && WriteFileBody(codec, file, dataset, framePositions, copies);
}

bool TDicomData::SaveData(const char* fileName, DICOMObject* dataset, const char* uid, uint32_t* framePositions) {
    if (dataset == nullptr || fileName == nullptr || fileName[0] == '\0') return false;
    medwire::OutputFile target;
    if (!target.Open(fileName)) {
        medwire::ReportWriteFailure(fileName, target.Failure(), prompt, kMsgCaution);
        return false;
    }
    SetTransferUID(SyntaxToWrite(dataset, uid).c_str());
    std::vector<medwire::CopiedValue> copies;
    bool ok = false;
    try {
        FileStream file;
        file.Assign(target.Handle(), 1, false);
        ok = medwire::WritePart10(*this, &file, dataset, transferUID, framePositions, &copies);
    } catch (const std::bad_alloc&) {
        if (prompt) ShowOutMemory(nullptr);
    } catch (const std::exception& e) {
        if (prompt) ShowMessage(e.what(), kMsgError);
    }
    if (ok && target.Finish(dataset, copies)) return true;
    if (!target.Failure().empty()) medwire::ReportWriteFailure(fileName, target.Failure(), prompt, kMsgError);
    target.Discard();
    return false;
}
