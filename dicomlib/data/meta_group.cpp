#include "data/meta_group.h"

#include "data/byte_order.h"
#include "data/element_codec.h"
#include "data/read_report.h"
#include "data/vr_code.h"

namespace medwire {

namespace {

// Where the group length (0002,0000) ends the group, and whether the data set
// after it is big endian: only then can the data set's first tag, read in the
// meta information's byte order, pass for one of group 0002 ((0200,1000) reads
// as (0002,0010)).
struct MetaBounds {
    int64_t byLength = -1;
    bool bigEndianBody = false;
};

// Takes what the bounds need from the value at the cursor and leaves the cursor there.
void NoteBounds(InputCursor& in, const MetaElementHeader& h, MetaBounds& bounds) {
    const int64_t value = in.Pos();
    if (h.element == 0x0000 && h.length == 4) {
        bounds.byLength = value + 4 + in.U32();
    } else if (h.element == 0x0010 && h.length <= 64) {
        char uid[65] = {};
        in.Read(uid, h.length);
        for (size_t n = h.length; n > 0 && (uid[n - 1] == ' ' || uid[n - 1] == '\0'); --n) uid[n - 1] = '\0';
        bounds.bigEndianBody = EncodingOf(uid) == kExplicitBigEndian;
    }
    in.SeekTo(value);
}

// True where the group ends by its length. A length that ends it too early in
// front of more of group 0002 is a wrong length when the data set is little
// endian (its elements never have group 0002): the group is read on.
bool EndsByLength(InputCursor& in, int64_t at, const MetaBounds& bounds) {
    if (at != bounds.byLength) return false;
    if (bounds.bigEndianBody) return true;
    if (in.Remaining() >= 2 && in.U16() == 0x0002)
        Note(at, 0x00020000, "meta information group length too small: group 0002 read on");
    in.SeekTo(at);
    return false;
}

}  // namespace

bool WalkMetaGroup(InputCursor& in, const std::function<bool(const MetaElementHeader&)>& visit,
                   const std::function<bool(int64_t at)>& endsAt) {
    in.little = true;
    MetaBounds bounds;
    while (in.Remaining() > 0) {
        const int64_t at = in.Pos();
        if (EndsByLength(in, at, bounds)) return true;
        if (in.Remaining() < 2) return Fail(at, 0, "meta information cut short");
        const uint16_t group = in.U16();
        if (group != 0x0002 || (endsAt && endsAt(at))) {
            in.SeekTo(at);
            return true;
        }
        if (in.Remaining() < 6) return Fail(at, 0x00020000, "meta element header cut short");
        MetaElementHeader h{at, in.U16(), 0, 0};
        const uint32_t tag = 0x00020000u | h.element;
        uint8_t letters[2];
        in.Read(letters, 2);
        h.type = Load16(letters);
        h.length = in.U16();
        if (HasLongLength(h.type)) {
            if (in.Remaining() < 4) return Fail(at, tag, "meta element header cut short");
            h.length = in.U32();
        }
        if (h.length == kUndefinedLength || h.length > in.Remaining())
            return Failf(at, tag, "meta element length %u beyond the end of the data", h.length);
        const int64_t value = in.Pos();
        NoteBounds(in, h, bounds);
        if (!visit(h)) return false;
        in.SeekTo(value + h.length);
    }
    return true;
}

}  // namespace medwire
