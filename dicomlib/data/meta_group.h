// The one walk over the meta information group (group 0002, always explicit
// VR little endian) at the start of a Part 10 file, for the file reader and
// for senders that skip it to send the data set as stored.
#pragma once

#include <cstdint>
#include <functional>

#include "data/codec_io.h"

namespace medwire {

struct MetaElementHeader {
    int64_t at;  // where its tag starts
    uint16_t element;
    uint16_t type;  // the VR's letters
    uint32_t length;
};

// Walks the elements of group 0002 from the cursor: `visit` gets each header
// with the cursor at the value and may read it (the walk moves on to the
// value's end); returning false ends the walk with false. The walk ends, with
// the cursor at the tag, where the group length (0002,0000) says the group ends
// before a big endian data set, at an element of another group, or where
// `endsAt` (when given) says the group ends. A header cut short or a length beyond the
// data is a failure (recorded in the read report).
bool WalkMetaGroup(InputCursor& in, const std::function<bool(const MetaElementHeader&)>& visit,
                   const std::function<bool(int64_t at)>& endsAt = {});

}  // namespace medwire
