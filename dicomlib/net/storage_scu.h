// The Storage service as requestor: the entry shared by StoreFiles, StoreFile
// and the retrieve service, which sends with a move originator.
#pragma once

#include <cstdint>
#include <string>

#include "medwire/front.h"
#include "medwire/services.h"

namespace medwire {

// Reads the files of `files` (paths each ended by a NUL, the list by an empty
// path) on the caller's thread, reports unreadable ones (and those `accept`
// refuses, when given) as event 11 there, and starts one association for the
// others. `moveOriginator` may be null. Returns the association's handle, or 0
// when nothing was started.
uint32_t StartStorage(AEUnit* peer, const char* files, SCUCallback callback, void* context, const char* moveOriginator,
                      uint16_t moveOriginatorId, StoreFilter accept = nullptr);

// Writes `source` (in `fromSyntax`) to `target` in the native transfer syntax
// `toSyntax`, frame by frame; with `toSyntax` equal to `fromSyntax`, rewrites it
// with its elements in tag order. False when the pair is not one it converts or
// the conversion failed; `target` is then left to the caller.
bool ConvertForPeer(const char* source, const std::string& fromSyntax, const std::string& toSyntax, const char* target);

}  // namespace medwire
