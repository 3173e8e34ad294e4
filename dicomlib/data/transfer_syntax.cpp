/*
 * Holds one table of the transfer syntax UIDs the library knows, each with its byte order and
 * compression class. TransferSyntaxes exposes the table itself. FindTransferSyntax looks a UID up
 * by exact comparison. HowCompress maps a UID to its compression class, returning kUnknownPixels
 * for a null pointer or an unknown UID. The deflated syntax is not in the table, so HowCompress
 * answers for it first.
 */
#include "data/transfer_syntax.h"

#include <array>
#include <cstring>

namespace medwire {

namespace {

// The declared size must equal the number of rows listed. Lookup scans the rows in order, so the
// order does not affect results.
constexpr std::array<TransferSyntax, 22> kSyntaxes{{
    {"1.2.840.10008.1.2", kImplicitLittleEndian, kNativePixels},
    {"1.2.840.10008.1.2.1", kExplicitLittleEndian, kNativePixels},
    {"1.2.840.10008.1.2.2", kExplicitBigEndian, kNativePixels},
    {"1.2.840.10008.1.2.5", kExplicitLittleEndian, kRLEPixels},
    {"1.2.840.10008.1.2.4.50", kExplicitLittleEndian, kLossyJPEGPixels},
    {"1.2.840.10008.1.2.4.51", kExplicitLittleEndian, kLossyJPEGPixels},
    {"1.2.840.10008.1.2.4.52", kExplicitLittleEndian, kLossyJPEGPixels},
    {"1.2.840.10008.1.2.4.53", kExplicitLittleEndian, kLossyJPEGPixels},
    {"1.2.840.10008.1.2.4.54", kExplicitLittleEndian, kLossyJPEGPixels},
    {"1.2.840.10008.1.2.4.55", kExplicitLittleEndian, kLossyJPEGPixels},
    {"1.2.840.10008.1.2.4.56", kExplicitLittleEndian, kLossyJPEGPixels},
    {"1.2.840.10008.1.2.4.57", kExplicitLittleEndian, kLosslessJPEGPixels},
    {"1.2.840.10008.1.2.4.58", kExplicitLittleEndian, kLosslessJPEGPixels},
    {"1.2.840.10008.1.2.4.59", kExplicitLittleEndian, kLossyJPEGPixels},
    {"1.2.840.10008.1.2.4.60", kExplicitLittleEndian, kLossyJPEGPixels},
    {"1.2.840.10008.1.2.4.61", kExplicitLittleEndian, kLossyJPEGPixels},
    {"1.2.840.10008.1.2.4.62", kExplicitLittleEndian, kLossyJPEGPixels},
    {"1.2.840.10008.1.2.4.63", kExplicitLittleEndian, kLossyJPEGPixels},
    {"1.2.840.10008.1.2.4.64", kExplicitLittleEndian, kLossyJPEGPixels},
    {"1.2.840.10008.1.2.4.65", kExplicitLittleEndian, kLosslessJPEGPixels},
    {"1.2.840.10008.1.2.4.66", kExplicitLittleEndian, kLosslessJPEGPixels},
    {"1.2.840.10008.1.2.4.70", kExplicitLittleEndian, kLosslessJPEGPixels},
}};

}  // namespace

std::span<const TransferSyntax> TransferSyntaxes() { return kSyntaxes; }

// A linear scan with whole-string comparison: "1.2.840.10008.1.2" does not match the entry for
// "1.2.840.10008.1.2.1", and a UID with a trailing blank is not found.
const TransferSyntax* FindTransferSyntax(std::string_view uid) {
    for (const TransferSyntax& ts : kSyntaxes)
        if (uid == ts.uid) return &ts;
    return nullptr;
}

}  // namespace medwire

int HowCompress(const char* uid) {
    if (uid == nullptr) return kUnknownPixels;
    // The deflated syntax is inflated on reading: its pixel data is native.
    if (std::strcmp(uid, "1.2.840.10008.1.2.1.99") == 0) return kNativePixels;
    const medwire::TransferSyntax* ts = medwire::FindTransferSyntax(uid);
    // For example, "1.2.840.10008.1.2.4.70" gives kLosslessJPEGPixels, and "1.2.840.10008.1.2.2"
    // gives kNativePixels.
    return ts != nullptr ? static_cast<int>(ts->compression) : static_cast<int>(kUnknownPixels);
}
