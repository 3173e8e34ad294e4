// Reads a file image from memory as the file reader would (Part 10, bare data
// set, RIFF), then writes what was read back out in each native encoding.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "medwire/dicomdata.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    MemStream stream;
    if (size > 0) stream.Write(const_cast<uint8_t*>(data), static_cast<unsigned>(size));
    stream.Seek(0, kSeekBegin);
    TDicomData codec(nullptr);
    std::unique_ptr<DICOMObject> ds(codec.ReadData(&stream, nullptr));
    if (ds == nullptr) return 0;
    static const char* const kSyntaxes[] = {"1.2.840.10008.1.2", "1.2.840.10008.1.2.1", "1.2.840.10008.1.2.2"};
    for (const char* uid : kSyntaxes) {
        TDicomData writer(uid);
        MemStream out;
        if (!writer.SaveData(ds.get(), &out, nullptr)) continue;
        out.Seek(0, kSeekBegin);
        DICOMObject again(nullptr);
        again.endianType = writer.endianType;
        writer.ReadData(&out, &again, 0xFFFFFFFF);
    }
    return 0;
}
