// Transfer syntaxes: how the pixel data of a syntax is compressed.
#pragma once

#include "medwire/export.h"

// Compression classes.
enum : int {
    kNativePixels = 0,
    kRLEPixels = 1,
    kLosslessJPEGPixels = 2,
    kLossyJPEGPixels = 3,
    kUnknownPixels = 4,
};

// Compression class of a transfer syntax UID (exact text); 4 for null or unknown UIDs.
MW_API int HowCompress(const char* uid);
