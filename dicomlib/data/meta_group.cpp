#include "data/meta_group.h"

#include "data/byte_order.h"
#include "data/element_codec.h"
#include "data/read_report.h"
#include "data/vr_code.h"

namespace medwire {

bool WalkMetaGroup(InputCursor& in, const std::function<bool(const MetaElementHeader&)>& visit,
                   const std::function<bool(int64_t at)>& endsAt) {
    in.little = true;
    while (in.Remaining() > 0) {
        const int64_t at = in.Pos();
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
        if (!visit(h)) return false;
        in.SeekTo(value + h.length);
    }
    return true;
}

}  // namespace medwire
