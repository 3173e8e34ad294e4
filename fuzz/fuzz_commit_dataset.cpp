// The storage commitment data set reader: arbitrary bytes decoded as the data
// set of an N-ACTION or an N-EVENT-REPORT, read as a request and as a report,
// and a report built from what was read.
#include <cstddef>
#include <cstdint>

#include "medwire/dicomdata.h"
#include "net/commitment.h"

using namespace medwire;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1u << 16)) return 0;
    static const char* const syntaxes[] = {"1.2.840.10008.1.2", "1.2.840.10008.1.2.1"};
    MemStream stream;
    if (size > 1 && !stream.Write(const_cast<uint8_t*>(data + 1), static_cast<unsigned>(size - 1))) return 0;
    stream.Seek(0, kSeekBegin);
    DICOMObject set;
    TDicomData codec(syntaxes[data[0] & 1]);
    codec.SetPrompt(false);
    codec.ReadData(&stream, &set, static_cast<uint32_t>(size - 1));
    CommitSet request, report;
    uint16_t status = 0;
    std::string text;
    const bool accepted = ReadCommitRequest(set, request, status, text);
    ReadCommitReport(set, report);
    if (accepted) {
        // Every other item fails, as a provider that holds half of them would say.
        CommitSet result;
        for (size_t i = 0; i < request.referenced.size(); ++i)
            (i % 2 == 0 ? result.referenced : result.failed).push_back(request.referenced[i]);
        DICOMObject built;
        BuildCommitReport(set, result, "FUZZ", built);
        CommitSet again;
        ReadCommitReport(built, again);
        if (again.referenced.size() != result.referenced.size() || again.failed.size() != result.failed.size()) __builtin_trap();
    }
    return 0;
}
