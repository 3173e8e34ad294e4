// Reads a bare data set from memory with the element readers. The first byte
// picks the encoding and whether the data is masked; the rest is the data set.
#include <cstddef>
#include <cstdint>

#include "medwire/dicomdata.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t mode = data[0];
    MemStream stream;
    if (size > 1) stream.Write(const_cast<uint8_t*>(data + 1), static_cast<unsigned>(size - 1));
    stream.Seek(0, kSeekBegin);
    static const char* const kSyntaxes[] = {"1.2.840.10008.1.2.2", "1.2.840.10008.1.2", "1.2.840.10008.1.2.1",
                                            "1.2.840.10008.1.2.4.50"};
    TDicomData codec(kSyntaxes[mode % 4]);
    if (mode & 0x10) {
        codec.masked = true;
        codec.maskKey = 0x5A17C3E9u;
    }
    DICOMObject ds((mode & 0x20) ? "/nonexistent/frames.dcm" : nullptr);
    ds.endianType = codec.endianType;
    const uint32_t size32 = (mode & 0x40) ? static_cast<uint32_t>(size - 1) : 0xFFFFFFFF;
    codec.ReadData(&stream, &ds, size32);
    MemStream out;
    codec.SaveData(&ds, &out, nullptr);
    return 0;
}
