// The transfer syntaxes the library knows: encoding and compression class.
// One table for the data model (GetCompress) and the file codec.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "medwire/dataset.h"
#include "medwire/transfer_syntax.h"

namespace medwire {

struct TransferSyntax {
    const char* uid;
    ENDIANTYPE endian;
    uint8_t compression;  // the HowCompress class
};

// The known syntaxes, in table order.
std::span<const TransferSyntax> TransferSyntaxes();

// The entry of an exact UID, or null when it is unknown; callers choose the
// encoding they assume for unknown UIDs.
const TransferSyntax* FindTransferSyntax(std::string_view uid);

}  // namespace medwire
