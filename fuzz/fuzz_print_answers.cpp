// The print requestor's readers of a printer's answers: arbitrary bytes read
// as an implicit VR little endian data set (an N-GET answer about the printer,
// a film box N-CREATE answer) and a status word, through the same functions
// the exchange uses.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "medwire/dicomdata.h"
#include "net/print_scu.h"

using namespace medwire;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    std::string text;
    StatusFailsJob(static_cast<uint16_t>(data[0] | (data[1] << 8)), text);
    std::vector<uint8_t> bytes(data + 2, data + size);
    MemStream stream;
    if (!bytes.empty()) stream.Write(bytes.data(), static_cast<unsigned>(bytes.size()));
    stream.Seek(0, 0);
    DICOMObject set;
    TDicomData codec("1.2.840.10008.1.2");
    codec.ReadData(&stream, &set, static_cast<uint32_t>(bytes.size()));
    PrinterReady(&set, text);
    FilmBoxAnswer answer;
    if (ReadFilmBoxAnswer(&set, answer, text)) {
        PrintParam param;
        AdoptFilmBoxAnswer(answer, param);
    }
    return 0;
}
