// Overlays, shutters, curves, calibrated regions and the mirroring and
// rotation of a single-frame image with its graphics and direction labels.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "image/image_internal.h"
#include "medwire/helpers.h"
#include "medwire/image.h"

using namespace medwire;

// ---- COverlay ----

COverlay::COverlay(const COverlay& other) { *this = other; }

// Copies every field and then deep-copies the bit plane through SetPlane, so each overlay owns its
// own buffer. The self-check stops SetPlane from deleting the buffer it is about to copy from.
COverlay& COverlay::operator=(const COverlay& other) {
    if (this == &other) return *this;
    graphics = other.graphics;
    value = other.value;
    group = other.group;
    columns = other.columns;
    rows = other.rows;
    bitPosition = other.bitPosition;
    originX = other.originX;
    originY = other.originY;
    SetPlane(other.data, other.dataSize);
    return *this;
}

COverlay::~COverlay() { delete[] data; }

// The old plane is always freed first. A null source leaves no plane. A zero size with a non-null
// source allocates one byte, so data is non-null while dataSize stays 0. If allocation fails, data
// is null and dataSize is 0.
void COverlay::SetPlane(const uint8_t* bytes, uint32_t size) {
    delete[] data;
    data = nullptr;
    dataSize = 0;
    if (bytes == nullptr) return;
    data = new (std::nothrow) uint8_t[size == 0 ? 1 : size];
    if (data == nullptr) return;
    if (size != 0) std::memcpy(data, bytes, size);
    dataSize = size;
}

namespace {

// Presentation values are grey levels on the display (0 black); a MONOCHROME1
// picture shows index i through its falling ramp as 255 - i, so the index that
// shows a grey is turned round there.
int IndexShowing(int grey, uint8_t photoKind) { return photoKind == kPhotoMonochrome1 ? 255 - grey : grey; }

// Bits are packed least significant first: index 10 reads bit 2 of byte 1. An index past dataSize
// reads as clear, so a short plane is never read beyond its end.
bool PlaneBit(const COverlay& o, uint64_t index) {
    const uint64_t byte = index >> 3;
    return byte < o.dataSize && ((o.data[byte] >> (index & 7)) & 1) != 0;
}

// The numbers of a multi-valued text value.
std::vector<long> Numbers(const VR* vr) {
    // Splits on backslashes and runs atol on each part, so an empty or non-numeric part gives 0.
    // For example, "3\7\" gives {3, 7, 0}.
    std::vector<long> out;
    const std::string text = ValueText(vr);
    size_t at = 0;
    while (at <= text.size()) {
        const size_t next = text.find('\\', at);
        const std::string part = text.substr(at, next == std::string::npos ? std::string::npos : next - at);
        out.push_back(std::atol(part.c_str()));
        if (next == std::string::npos) break;
        at = next + 1;
    }
    return out;
}

}  // namespace

// ---- Reading ----

void ImageInfo::TakeOverlayAttribute(VR* vr) {
    // Repeating groups are even; odd ones are private.
    if ((vr->group & 1) != 0) return;
    // Overlays are matched by group, and the last match wins. A new overlay takes the shutter's
    // presentation value as its pen.
    COverlay* overlay = nullptr;
    for (COverlay* o : Overlays)
        if (o->group == vr->group) overlay = o;
    if (overlay == nullptr) {
        overlay = new (std::nothrow) COverlay;
        if (overlay == nullptr) return;
        overlay->group = vr->group;
        overlay->value = Shutter.value;
        Overlays.Add(overlay);
    }
    uint16_t u16 = 0;
    switch (vr->element) {
        case 0x0010: if (ValueU16(vr, &u16)) overlay->rows = u16; return;
        case 0x0011: if (ValueU16(vr, &u16)) overlay->columns = u16; return;
        // Only a type starting with 'G' counts as graphics; any other value, including an empty
        // one, clears the flag.
        case 0x0040: overlay->graphics = vr->length > 0 && vr->data[0] == 'G'; return;
        case 0x0050:
            if (vr->length >= 4) {
                // The origin is given row first and 1-based, and is stored 0-based, so (1,1)
                // becomes originY 0, originX 0. It is signed, so an origin above or left of the
                // image becomes negative.
                overlay->originY = static_cast<int16_t>(Le16(vr->data)) - 1;
                overlay->originX = static_cast<int16_t>(Le16(vr->data + 2)) - 1;
            }
            return;
        case 0x0102: if (ValueU16(vr, &u16)) overlay->bitPosition = u16; return;
        // This replaces any plane already held; CutOverlays later fills only overlays that still
        // have none.
        case 0x3000: overlay->SetPlane(vr->data, vr->length); return;
        default: return;
    }
}

void ImageInfo::TakeShutterAttribute(VR* vr) {
    switch (vr->element) {
        case 0x1600: {
            const std::string text = ValueText(vr);
            size_t at = 0;
            // At most three shape keywords are read. Each part is trimmed of spaces and matched as
            // a prefix of a keyword, so "RECT" sets the rectangle bit while "RECTANGULARX" matches
            // nothing.
            for (int i = 0; i < 3 && at <= text.size(); ++i) {
                const size_t next = text.find('\\', at);
                std::string part = text.substr(at, next == std::string::npos ? std::string::npos : next - at);
                const size_t a = part.find_first_not_of(' ');
                const size_t b = part.find_last_not_of(' ');
                part = a == std::string::npos ? std::string() : part.substr(a, b - a + 1);
                auto begins = [&](const char* keyword) {
                    return !part.empty() && std::strncmp(keyword, part.c_str(), part.size()) == 0 &&
                           part.size() <= std::strlen(keyword);
                };
                if (begins("RECTANGULAR")) Shutter.shapes |= 1;
                else if (begins("CIRCULAR")) Shutter.shapes |= 2;
                else if (begins("POLYGONAL")) Shutter.shapes |= 4;
                // BITMAP shutters are overlays; they need no shape here.
                if (next == std::string::npos) break;
                at = next + 1;
            }
            return;
        }
        // Edges are 1-based in the value and stored 0-based. Text that atol cannot read gives 0,
        // which becomes -1 here; HasShutter later clamps it.
        case 0x1602: Shutter.left = static_cast<int32_t>(std::atol(ValueText(vr).c_str())) - 1; return;
        case 0x1604: Shutter.right = static_cast<int32_t>(std::atol(ValueText(vr).c_str())) - 1; return;
        case 0x1606: Shutter.top = static_cast<int32_t>(std::atol(ValueText(vr).c_str())) - 1; return;
        case 0x1608: Shutter.bottom = static_cast<int32_t>(std::atol(ValueText(vr).c_str())) - 1; return;
        case 0x1610: {
            const std::vector<long> v = Numbers(vr);
            if (v.size() >= 2) {
                // The centre is given row first, so v[0] is y and v[1] is x; both become 0-based.
                Shutter.centerY = static_cast<int32_t>(v[0] - 1);
                Shutter.centerX = static_cast<int32_t>(v[1] - 1);
            }
            return;
        }
        case 0x1612: Shutter.radius = static_cast<int32_t>(std::atol(ValueText(vr).c_str())); return;
        case 0x1620: {
            // Only the first vertex list is taken; later ones are ignored while points are held.
            if (!Shutter.points.empty()) return;
            const std::vector<long> v = Numbers(vr);
            // Values come as row/column pairs, and each pair becomes a 0-based point with x taken
            // from the second number. A trailing odd value is dropped, and at most 65536 points
            // are kept.
            for (size_t i = 0; i + 1 < v.size() && Shutter.points.size() < 65536; i += 2)
                Shutter.points.push_back(TPoint{static_cast<int32_t>(v[i + 1] - 1), static_cast<int32_t>(v[i] - 1)});
            return;
        }
        case 0x1622: {
            uint16_t u16 = 0;
            if (ValueU16(vr, &u16)) Shutter.value = u16;
            return;
        }
        default: return;
    }
}

void ImageInfo::TakeCurveAttribute(VR* vr) {
    // The first curve attribute creates the record, and all later ones fill it in.
    if (Curve == nullptr) {
        Curve = new (std::nothrow) CurveData;
        if (Curve == nullptr) return;
    }
    uint16_t u16 = 0;
    switch (vr->element) {
        case 0x0005: if (ValueU16(vr, &u16)) Curve->dimensions = u16; return;
        case 0x0010: if (ValueU16(vr, &u16)) Curve->points = u16; return;
        case 0x0020: {
            const std::string text = TrimmedText(vr);
            std::memset(Curve->type, 0, sizeof Curve->type);
            // The memset before the copy leaves the cut-down type text always nul-terminated.
            std::strncpy(Curve->type, text.c_str(), sizeof Curve->type - 1);
            return;
        }
        case 0x0103: if (ValueU16(vr, &u16)) Curve->representation = u16; return;
        case 0x0110: if (ValueU16(vr, &u16)) Curve->descriptor = u16; return;
        case 0x0112: if (ValueU16(vr, &u16)) Curve->startValue = u16; return;
        case 0x0114: if (ValueU16(vr, &u16)) Curve->stepValue = u16; return;
        case 0x3000: break;
        default: return;
    }
    // Bytes per value for representations 0 to 4, read below as unsigned 16-bit, signed 16-bit,
    // float, double and signed 32-bit. Any other representation is read as 0.
    static const uint32_t kSizes[5] = {2, 2, 4, 8, 4};
    const uint16_t rep = Curve->representation < 5 ? Curve->representation : 0;
    const uint32_t size = kSizes[rep];
    delete[] Curve->values;
    Curve->values = nullptr;
    // The array is sized from points, so the point count must arrive before the data for any
    // values to be kept.
    if (Curve->points == 0) return;
    Curve->values = new (std::nothrow) float[Curve->points];
    if (Curve->values == nullptr) return;
    // Only as many values are read as both the length and the point count allow. For example, 10
    // points of 2-byte data in 12 bytes gives 6 values, and the remaining 4 slots are filled
    // below.
    const uint32_t count = std::min<uint32_t>(vr->length / size, Curve->points);
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* p = vr->data + size_t{i} * size;
        float v = 0;
        switch (rep) {
            case 0: v = Le16(p); break;
            case 1: v = static_cast<int16_t>(Le16(p)); break;
            case 2: { const uint32_t w = Le32(p); float f; std::memcpy(&f, &w, 4); v = f; break; }
            case 3: {
                const uint64_t w = Le32(p) | (static_cast<uint64_t>(Le32(p + 4)) << 32);
                double d;
                std::memcpy(&d, &w, 8);
                // A double beyond the float range would make the conversion undefined.
                v = static_cast<float>(std::isnan(d) ? d : std::clamp(d, -static_cast<double>(FLT_MAX),
                                                                       static_cast<double>(FLT_MAX)));
                break;
            }
            default: v = static_cast<float>(static_cast<int32_t>(Le32(p))); break;
        }
        Curve->values[i] = v;
        // The first value seeds both minimum and maximum, so the range comes only from values
        // actually read.
        if (i == 0) Curve->minimum = Curve->maximum = v;
        Curve->minimum = std::min(Curve->minimum, v);
        Curve->maximum = std::max(Curve->maximum, v);
    }
    // Unread slots take the minimum, so they sit at the floor of the curve's range.
    for (uint32_t i = count; i < Curve->points; ++i) Curve->values[i] = Curve->minimum;
}

void ImageInfo::TakeRegionAttribute(VR* vr) {
    // Each helper leaves its field unchanged when the value is too short.
    auto u32 = [&](uint32_t& out) {
        if (vr->length >= 4) out = Le32(vr->data);
    };
    auto s32 = [&](int32_t& out) {
        if (vr->length >= 4) out = static_cast<int32_t>(Le32(vr->data));
    };
    auto u16 = [&](uint16_t& out) { ValueU16(vr, &out); };
    auto fd = [&](double& out) {
        if (vr->length < 8) return;
        const uint64_t w = Le32(vr->data) | (static_cast<uint64_t>(Le32(vr->data + 4)) << 32);
        double d;
        std::memcpy(&d, &w, 8);
        d = std::fabs(d);
        // Deltas are kept as magnitudes. Values below 1e-10, above 1e10, or NaN become 0.
        out = d < 1e-10 || d > 1e10 || std::isnan(d) ? 0 : d;
    };
    switch (vr->element) {
        case 0x6018: u32(region_.minX); return;
        case 0x601A: u32(region_.minY); return;
        case 0x601C: u32(region_.maxX); return;
        case 0x601E: u32(region_.maxY); return;
        case 0x6020: s32(region_.refX); return;
        case 0x6022: s32(region_.refY); return;
        case 0x6024: u16(region_.unitsX); return;
        case 0x6026: u16(region_.unitsY); return;
        case 0x602C: fd(region_.deltaX); return;
        case 0x602E:
            fd(region_.deltaY);
            // The delta-Y element closes a region: the fields gathered in region_ are copied into
            // Regions only if either axis has a unit. Fields not set again carry over into the
            // next region.
            if (region_.unitsX != 0 || region_.unitsY != 0) Regions.Add(new (std::nothrow) Region(region_));
            return;
        default: return;
    }
}

bool ImageInfo::GetDelta(double& dx, double& dy, unsigned unitsX, unsigned unitsY) {
    // Returns the first region whose units match on both axes. When none does, dx and dy are left
    // untouched.
    for (Region* r : Regions)
        if (r->unitsX == unitsX && r->unitsY == unitsY) {
            dx = r->deltaX;
            dy = r->deltaY;
            return true;
        }
    return false;
}

// ---- Overlays ----

void ImageInfo::CutOverlays(const uint8_t* frame) {
    // Only 16-bit samples with spare bits above or below the stored value can carry overlay bits.
    if (BitsAllocated != 16 || BitsStored >= 16) return;
    // low is the lowest stored bit. With BitsStored 12 and HighBit 11, low is 0, so bits 12 to 15
    // can hold overlays.
    const int low = HighBit + 1 - BitsStored;
    const uint64_t values = static_cast<uint64_t>(Columns) * Rows * std::max<uint16_t>(1, SamplesPerPixel);
    for (COverlay* o : Overlays) {
        // Overlays that already have a plane, or whose bit lies inside the stored value, are
        // skipped.
        if (o->data != nullptr || o->bitPosition > 15) continue;
        if (o->bitPosition <= HighBit && o->bitPosition >= low) continue;
        // The plane holds one bit per sample of the whole frame, rounded up to whole bytes; for
        // example, 512 by 512 by 1 sample gives 32768 bytes. The frame must hold that many
        // little-endian 16-bit samples.
        const uint32_t size = static_cast<uint32_t>((values + 7) / 8);
        std::unique_ptr<uint8_t[]> plane(new (std::nothrow) uint8_t[size == 0 ? 1 : size]());
        if (plane == nullptr) continue;
        for (uint64_t i = 0; i < values; ++i)
            if ((Le16(frame + 2 * i) >> o->bitPosition) & 1) plane[i >> 3] |= static_cast<uint8_t>(1u << (i & 7));
        o->data = plane.release();
        o->dataSize = size;
    }
}

void ImageInfo::SetOverlay(bool on) {
    // Nothing happens when the state is unchanged or there are no overlays. Otherwise the cached
    // pictures are dropped so they are redrawn with the new state.
    if (on == ShowOverlay || Overlays.Empty()) return;
    ShowOverlay = on;
    DropPictures();
}

void ImageInfo::DrawOverlays(void* bitmap) {
    DibView v = ViewDib(bitmap);
    // Only 8- and 24-bit bitmaps are drawn on. Each set bit writes the pen into every byte of its
    // pixel, so a 24-bit pixel becomes that grey.
    if (v.header == nullptr || (v.header->biBitCount != 8 && v.header->biBitCount != 24)) return;
    const int width = v.header->biWidth, height = v.header->biHeight;
    const int bytes = v.header->biBitCount / 8;
    for (const COverlay* o : Overlays) {
        if (o->data == nullptr || o->columns == 0 || o->rows == 0) continue;
        // Without a value set bits show white.
        const uint8_t pen = static_cast<uint8_t>(IndexShowing(o->value != -1 ? (o->value >> 8) & 0xFF : 255, PhotoKind));
        // A negative origin skips that many leading rows or bits of the plane and starts drawing
        // at the bitmap's edge. Drawing is also cut off at the bitmap's right and bottom edges.
        const int64_t skipRows = o->originY < 0 ? -int64_t{o->originY} : 0;
        const int64_t skipBits = o->originX < 0 ? -int64_t{o->originX} : 0;
        const int64_t y0 = std::max<int64_t>(o->originY, 0), x0 = std::max<int64_t>(o->originX, 0);
        const int64_t drawRows = std::min<int64_t>(o->rows - skipRows, height - y0);
        const int64_t drawColumns = std::min<int64_t>(o->columns - skipBits, width - x0);
        if (drawRows <= 0 || drawColumns <= 0) continue;
        for (int64_t r = 0; r < drawRows; ++r) {
            const uint64_t base = static_cast<uint64_t>(skipRows + r) * o->columns + static_cast<uint64_t>(skipBits);
            // Drawing stops at the first row whose start lies past the end of the plane.
            if ((base >> 3) >= o->dataSize) break;
            // Bitmap rows are stored bottom up, so image row y0 + r lands at height - 1 - (y0 +
            // r).
            uint8_t* row = v.bits + static_cast<size_t>(height - 1 - (y0 + r)) * v.stride;
            for (int64_t c = 0; c < drawColumns; ++c)
                if (PlaneBit(*o, base + static_cast<uint64_t>(c)))
                    std::memset(row + (x0 + c) * bytes, pen, static_cast<size_t>(bytes));
        }
    }
}

// ---- Shutters ----

void ImageInfo::FreeShutterPoints() {
    // Frees exactly shutterRows_ entries, the count recorded when the rows were built.
    if (ShutterPoints != nullptr)
        for (int i = 0; i < shutterRows_; ++i) delete[] ShutterPoints[i].data;
    delete[] ShutterPoints;
    ShutterPoints = nullptr;
    shutterRows_ = 0;
}

bool ImageInfo::HasShutter() {
    // Shutters apply only to monochrome images.
    if (Shutter.shapes == 0 || (PhotoKind != kPhotoMonochrome1 && PhotoKind != kPhotoMonochrome2)) return false;
    // The shape checks run only while no outline is built. They clamp the rectangle to the image
    // (left -1 becomes 0) and drop an empty rectangle, a radius below 1, or a polygon with fewer
    // than three points.
    if (ShutterPoints == nullptr) {
        if ((Shutter.shapes & 1) != 0) {
            Shutter.left = std::max(Shutter.left, 0);
            Shutter.top = std::max(Shutter.top, 0);
            Shutter.right = std::min(Shutter.right, Columns - 1);
            Shutter.bottom = std::min(Shutter.bottom, Rows - 1);
            if (Shutter.left >= Shutter.right || Shutter.top >= Shutter.bottom) Shutter.shapes &= ~1;
        }
        if ((Shutter.shapes & 2) != 0 && Shutter.radius < 1) Shutter.shapes &= ~2;
        if ((Shutter.shapes & 4) != 0 && Shutter.points.size() < 3) Shutter.shapes &= ~4;
    }
    return (Shutter.shapes & 7) != 0;
}

namespace {

// Where the polygon's edges cross row y, in order.
std::vector<int32_t> Crossings(const std::vector<TPoint>& given, int32_t y) {
    // Repeated consecutive vertices are merged, and a closing vertex equal to the first is
    // dropped, so closed and open outlines give the same crossings.
    std::vector<TPoint> v;
    for (const TPoint& p : given)
        if (v.empty() || p.x != v.back().x || p.y != v.back().y) v.push_back(p);
    if (v.size() > 1 && v.back().x == v.front().x && v.back().y == v.front().y) v.pop_back();
    std::vector<int32_t> xs;
    const size_t n = v.size();
    if (n < 3) return xs;
    for (size_t i = 0; i < n; ++i) {
        const TPoint& p = v[(i + n - 1) % n];
        const TPoint& q = v[i];
        // A vertex lying on the row counts once for each neighbouring edge that goes to larger y.
        // A peak touching the row therefore counts twice and a valley not at all, which keeps the
        // crossings paired.
        if (q.y == y) {
            const TPoint& next = v[(i + 1) % n];
            if (p.y > y) xs.insert(std::upper_bound(xs.begin(), xs.end(), q.x), q.x);
            if (next.y > y) xs.insert(std::upper_bound(xs.begin(), xs.end(), q.x), q.x);
        } else if ((p.y < y && q.y > y) || (p.y > y && q.y < y)) {
            // Integer interpolation along the edge, truncating towards zero; for example, edge
            // (0,0)-(10,10) at y 4 gives x 4.
            const int64_t x = static_cast<int64_t>(y - q.y) * (p.x - q.x) / (p.y - q.y) + q.x;
            const auto xi = static_cast<int32_t>(std::clamp<int64_t>(x, INT32_MIN, INT32_MAX));
            // Sorted insertion keeps xs ordered, so each consecutive pair bounds an inside span.
            xs.insert(std::upper_bound(xs.begin(), xs.end(), xi), xi);
        }
    }
    return xs;
}

}  // namespace

// For each image row this builds a list of column numbers: 0, the bounds of the open spans, then
// the column count. Read in pairs, the list gives the covered spans, end exclusive. For example,
// 512 columns open from 100 to 400 give {0,100,400,512}, which covers 0..99 and 400..511.
bool ImageInfo::CreateShutter() {
    if (!HasShutter()) return false;
    FreeShutterPoints();
    const int rows = Rows, columns = Columns;
    ShutterPoints = new (std::nothrow) CPoints[static_cast<size_t>(rows)];
    if (ShutterPoints == nullptr) return false;
    shutterRows_ = rows;
    const bool rect = (Shutter.shapes & 1) != 0, circle = (Shutter.shapes & 2) != 0, poly = (Shutter.shapes & 4) != 0;
    // The vertical semi-axis is radius divided by AspectX/AspectY, so on non-square pixels the
    // circle is stretched or squeezed in rows.
    const double aspect = AspectY != 0 ? static_cast<double>(AspectX) / AspectY : 1;
    const double vertical = Shutter.radius / (aspect != 0 ? aspect : 1);
    for (int y = 0; y < rows; ++y) {
        // lo above hi marks the row as fully closed unless a shape opens it.
        int32_t lo = columns - 1, hi = 0;
        // Rectangle rows are open from top up to, but not including, bottom.
        if (rect && Shutter.top <= y && y < Shutter.bottom) {
            lo = Shutter.left;
            hi = Shutter.right;
        }
        if (circle) {
            int32_t x0 = columns - 1, x1 = 0;
            const double f = (y - Shutter.centerY) / vertical;
            // Rows farther from the centre than the vertical semi-axis keep x0 above x1, so the
            // circle closes them.
            if (1 - f * f >= 0) {
                const double d = Shutter.radius * std::sqrt(1 - f * f);
                x0 = static_cast<int32_t>(std::max(std::ceil(Shutter.centerX - d), 0.0));
                x1 = static_cast<int32_t>(std::min(std::ceil(Shutter.centerX + d), static_cast<double>(columns - 1)));
            }
            if (!rect) {
                lo = 0;
                hi = columns - 1;
            }
            // When both a rectangle and a circle are present, the open span is their intersection.
            lo = std::max(lo, x0);
            hi = std::min(hi, x1);
        }
        std::vector<uint16_t> numbers{0};
        const bool open = lo < hi;
        if (!poly) {
            if (open) {
                numbers.push_back(static_cast<uint16_t>(lo));
                numbers.push_back(static_cast<uint16_t>(hi));
            }
        } else if ((!rect && !circle) || open) {
            if (!rect && !circle) {
                lo = 0;
                hi = columns - 1;
            }
            const std::vector<int32_t> xs = Crossings(Shutter.points, y);
            for (size_t i = 0; i + 1 < xs.size(); i += 2) {
                // Each pair of crossings is clipped to lo..hi; a pair lying wholly outside is
                // skipped.
                const int32_t a = std::max(xs[i], lo), b = std::min(xs[i + 1], hi);
                if (a > b) continue;
                numbers.push_back(static_cast<uint16_t>(a));
                numbers.push_back(static_cast<uint16_t>(b));
            }
        }
        // The trailing column count closes the last covered span at the row's end.
        numbers.push_back(static_cast<uint16_t>(columns));
        CPoints& record = ShutterPoints[y];
        record.data = new (std::nothrow) uint16_t[numbers.size()];
        // If one row cannot be allocated, everything built so far is freed, leaving ShutterPoints
        // null.
        if (record.data == nullptr) {
            FreeShutterPoints();
            return false;
        }
        std::copy(numbers.begin(), numbers.end(), record.data);
        record.count = static_cast<uint16_t>(numbers.size());
    }
    return true;
}

// Paints the covered spans of each bitmap row with the pen. The bitmap may be a scaled picture of
// the image.
bool ImageInfo::SetShutterDib(void* bitmap) {
    if (ShutterPoints == nullptr || shutterRows_ < 1) return false;
    DibView v = ViewDib(bitmap);
    if (v.header == nullptr || v.header->biBitCount < 8) return false;
    // Without a value the shutter shows black; it keeps its grey when the palette is inverted.
    int pen = IndexShowing(Shutter.value != -1 ? (Shutter.value >> 8) & 0xFF : 0, PhotoKind);
    // Inverting the pen keeps the shutter's shown grey when the palette is reversed.
    if (Reversed) pen = ~pen & 0xFF;
    const int bytes = v.header->biBitCount / 8;
    const int64_t width = v.header->biWidth, height = v.header->biHeight;
    const int64_t rows = shutterRows_;
    for (int64_t b = 0; b < height; ++b) {
        int64_t y;
        // Bitmap rows run bottom up. At equal height they map directly. Otherwise each bitmap row
        // picks the image row in proportion, with 0.1 added against truncation; for example,
        // height 256 over 512 rows maps b 0 to y 511.
        if (height == rows) y = rows - 1 - b;
        else y = rows - 1 - static_cast<int64_t>(std::trunc(static_cast<double>(b) * rows / height + 0.1));
        y = std::clamp<int64_t>(y, 0, rows - 1);
        const CPoints& record = ShutterPoints[y];
        uint8_t* row = v.bits + static_cast<size_t>(b) * v.stride;
        for (int i = 0; i + 1 < record.count; i += 2) {
            int64_t a = record.data[i], e = record.data[i + 1];
            // Columns are scaled by height/rows, so the bitmap is taken to be scaled by the same
            // factor in both directions; span 100..400 of a 512-row image becomes 50..200 at
            // height 256.
            if (height != rows) {
                a = a * height / rows;
                e = e * height / rows;
            }
            // Spans are clipped at the bitmap's width.
            a = std::min(a, width);
            e = std::min(e, width);
            if (e > a) std::memset(row + a * bytes, pen, static_cast<size_t>((e - a) * bytes));
        }
    }
    return true;
}

// Writes the shutter value into raw frame data in place, one or two bytes per sample, for up to
// Rows rows. The buffer must hold Rows × Columns samples.
bool ImageInfo::SetShutterData(unsigned char* data) {
    if (data == nullptr || ShutterPoints == nullptr) return false;
    // The presentation value as a stored value of a MONOCHROME2 image (black without one);
    // MONOCHROME1 stores the darkest grey as the largest value.
    const int32_t top = (1 << BitsStored) - 1;
    // The 16-bit presentation value is shifted down to BitsStored bits; for example, 0x8000 with
    // 12 bits stored gives 2048.
    int32_t fill = Shutter.value != -1 ? (Shutter.value & 0xFFFF) >> (16 - BitsStored) : 0;
    if (PhotoKind == kPhotoMonochrome1) fill = top - fill;
    // For signed pixels the value is halved, so 2048 becomes 1024.
    if (PixelRepresentation == 1) fill /= 2;
    const int rows = std::min<int>(shutterRows_, Rows);
    for (int y = 0; y < rows; ++y) {
        const CPoints& record = ShutterPoints[y];
        for (int i = 0; i + 1 < record.count; i += 2) {
            const int a = std::min<int>(record.data[i], Columns), e = std::min<int>(record.data[i + 1], Columns);
            for (int x = a; x < e; ++x) {
                const size_t at = static_cast<size_t>(y) * Columns + x;
                if (BitsAllocated > 8) {
                    // Samples wider than 8 bits are written as little-endian 16-bit values.
                    data[2 * at] = static_cast<uint8_t>(fill);
                    data[2 * at + 1] = static_cast<uint8_t>(fill >> 8);
                } else {
                    data[at] = static_cast<uint8_t>(fill);
                }
            }
        }
    }
    return true;
}

void ImageInfo::SetShutter(bool on) {
    if (!HasShutter() || on == ShowShutter) return;
    ShowShutter = on;
    // The outline is built the first time the shutter is shown. If building fails, SetShutterDib
    // below paints nothing.
    if (on && ShutterPoints == nullptr) CreateShutter();
    if (Frames == nullptr) return;
    for (int32_t i = 0; i < FrameCount; ++i) {
        if (Frames[i].picture == nullptr) continue;
        // Showing paints onto existing pictures; hiding drops them so they are rebuilt without the
        // shutter.
        if (on) SetShutterDib(Frames[i].picture);
        else DelPicture(static_cast<unsigned>(i));
    }
}

// ---- Geometry ----

namespace {

// Samples of a pixel and the planes they lie in.
struct Layout {
    size_t columns, rows, sampleBytes, samples, planes;
};

}  // namespace

bool ImageInfo::MirrorImage(unsigned char* data, int operation) {
    // Bit 1 mirrors left-right and bit 2 mirrors top-bottom; 3 does both.
    if (data == nullptr || (operation & 3) == 0) return false;
    const bool planar = SamplesPerPixel > 1 && GetPlaneConfig() == 1;
    // Samples narrower than a byte count as one byte. Planar data is handled as separate
    // one-sample planes, each mirrored in turn.
    const Layout l{Columns, Rows, static_cast<size_t>(std::max(1, BitsAllocated / 8)),
                   planar ? 1u : std::max<size_t>(1, SamplesPerPixel), planar ? SamplesPerPixel : 1u};
    const size_t pixel = l.sampleBytes * l.samples;
    const size_t rowBytes = l.columns * pixel;
    std::vector<uint8_t> tmp(std::max(rowBytes, pixel));
    for (size_t plane = 0; plane < l.planes; ++plane) {
        uint8_t* base = data + plane * rowBytes * l.rows;
        if ((operation & 1) != 0)
            for (size_t y = 0; y < l.rows; ++y) {
                uint8_t* row = base + y * rowBytes;
                // Pixels are swapped from both ends inward; a one-column row is left as it is.
                for (size_t a = 0, b = l.columns - 1; a < b; ++a, --b) {
                    std::memcpy(tmp.data(), row + a * pixel, pixel);
                    std::memcpy(row + a * pixel, row + b * pixel, pixel);
                    std::memcpy(row + b * pixel, tmp.data(), pixel);
                }
            }
        // Whole rows are swapped from both ends inward through the same scratch buffer, which is
        // at least one row long.
        if ((operation & 2) != 0 && l.rows > 1)
            for (size_t a = 0, b = l.rows - 1; a < b; ++a, --b) {
                std::memcpy(tmp.data(), base + a * rowBytes, rowBytes);
                std::memcpy(base + a * rowBytes, base + b * rowBytes, rowBytes);
                std::memcpy(base + b * rowBytes, tmp.data(), rowBytes);
            }
    }
    return true;
}

// Each plane is turned into a scratch buffer and copied back, so the buffer keeps its size but now
// holds a rows-wide, columns-high image.
bool ImageInfo::RotateImage(unsigned char* data, int angle) {
    if (data == nullptr || (angle != 90 && angle != 270)) return false;
    const bool planar = SamplesPerPixel > 1 && GetPlaneConfig() == 1;
    const size_t columns = Columns, rows = Rows;
    const size_t sampleBytes = static_cast<size_t>(std::max(1, BitsAllocated / 8));
    const size_t pixel = sampleBytes * (planar ? 1 : std::max<size_t>(1, SamplesPerPixel));
    const size_t planes = planar ? SamplesPerPixel : 1;
    const size_t planeBytes = columns * rows * pixel;
    std::vector<uint8_t> out;
    try {
        out.resize(planeBytes);
    } catch (const std::bad_alloc&) {
        ErrorCode = kImageNoMemory;
        return false;
    }
    for (size_t plane = 0; plane < planes; ++plane) {
        uint8_t* in = data + plane * planeBytes;
        // The turned picture is `rows` wide and `columns` high.
        for (size_t y = 0; y < rows; ++y)
            for (size_t x = 0; x < columns; ++x) {
                // At 90, pixel (x,y) moves to column rows-1-y, row x; in a 4-wide, 3-high image,
                // (0,0) goes to (2,0). At 270 it moves to column y, row columns-1-x.
                const size_t nx = angle == 90 ? rows - 1 - y : y;
                const size_t ny = angle == 90 ? x : columns - 1 - x;
                std::memcpy(out.data() + (ny * rows + nx) * pixel, in + (y * columns + x) * pixel, pixel);
            }
        std::memcpy(in, out.data(), planeBytes);
    }
    return true;
}

bool ImageInfo::MirrorOverlay(int operation) {
    for (COverlay* o : Overlays) {
        // The origin moves to the far side first: an overlay 20 wide at originX 10 in 100 columns
        // moves to 70.
        if ((operation & 1) != 0) o->originX = Columns - o->originX - o->columns;
        if ((operation & 2) != 0) o->originY = Rows - o->originY - o->rows;
        if (o->data == nullptr || o->columns == 0 || o->rows == 0) continue;
        const uint64_t bits = uint64_t{o->columns} * o->rows;
        // The mirrored bits go into a fresh plane sized for the overlay, which SetPlane then
        // copies in.
        std::vector<uint8_t> plane((bits + 7) / 8, 0);
        for (uint32_t y = 0; y < o->rows; ++y)
            for (uint32_t x = 0; x < o->columns; ++x) {
                const uint32_t sx = (operation & 1) != 0 ? o->columns - 1 - x : x;
                const uint32_t sy = (operation & 2) != 0 ? o->rows - 1 - y : y;
                if (PlaneBit(*o, uint64_t{sy} * o->columns + sx)) {
                    const uint64_t i = uint64_t{y} * o->columns + x;
                    plane[i >> 3] |= static_cast<uint8_t>(1u << (i & 7));
                }
            }
        o->SetPlane(plane.data(), static_cast<uint32_t>(plane.size()));
    }
    return true;
}

bool ImageInfo::RotateOverlay(int angle) {
    // A half turn is done as both mirrors.
    if (angle == 180) return MirrorOverlay(3);
    if (angle != 90 && angle != 270) return false;
    for (COverlay* o : Overlays) {
        const int32_t oldX = o->originX, oldY = o->originY;
        const uint16_t oldColumns = o->columns, oldRows = o->rows;
        // Columns and Rows are already the turned image's.
        if (angle == 90) {
            // Example: a 100-wide, 200-high image turned 90 is now 200 by 100. An overlay at oldY
            // 20 with 30 rows gets originX 200 - 20 - 30 = 150, matching the pixel mapping.
            o->originX = Columns - oldY - oldRows;
            o->originY = oldX;
        } else {
            o->originX = oldY;
            o->originY = Rows - oldX - oldColumns;
        }
        o->columns = oldRows;
        o->rows = oldColumns;
        if (o->data == nullptr || oldColumns == 0 || oldRows == 0) continue;
        std::vector<uint8_t> plane;
        try {
            plane.assign((uint64_t{oldColumns} * oldRows + 7) / 8, 0);
        } catch (const std::bad_alloc&) {
            // A failed allocation returns false at once, and later overlays are left untouched.
            return false;
        }
        // The copy keeps the original plane to read from, and its old sizes are put back, because
        // o already holds the turned sizes.
        COverlay old(*o);
        old.columns = oldColumns;
        old.rows = oldRows;
        for (uint32_t y = 0; y < oldRows; ++y)
            for (uint32_t x = 0; x < oldColumns; ++x) {
                if (!PlaneBit(old, uint64_t{y} * oldColumns + x)) continue;
                const uint32_t nx = angle == 90 ? oldRows - 1 - y : y;
                const uint32_t ny = angle == 90 ? x : oldColumns - 1 - x;
                const uint64_t i = uint64_t{ny} * o->columns + nx;
                plane[i >> 3] |= static_cast<uint8_t>(1u << (i & 7));
            }
        o->SetPlane(plane.data(), static_cast<uint32_t>(plane.size()));
    }
    return true;
}

bool ImageInfo::MirrorShutter(int operation) {
    CShutter& s = Shutter;
    if ((operation & 1) != 0) {
        const int32_t left = s.left;
        // Left and right swap roles: left 10 and right 50 in 100 columns become left 49 and right
        // 89.
        s.left = Columns - 1 - s.right;
        s.right = Columns - 1 - left;
        s.centerX = Columns - 1 - s.centerX;
        for (TPoint& p : s.points) p.x = Columns - 1 - p.x;
    }
    if ((operation & 2) != 0) {
        const int32_t top = s.top;
        s.top = Rows - 1 - s.bottom;
        s.bottom = Rows - 1 - top;
        s.centerY = Rows - 1 - s.centerY;
        for (TPoint& p : s.points) p.y = Rows - 1 - p.y;
    }
    // An existing outline is rebuilt from the moved shapes; none is built if there was none
    // before.
    if (ShutterPoints != nullptr) CreateShutter();
    return true;
}

bool ImageInfo::RotateShutter(int angle) {
    if (angle == 180) return MirrorShutter(3);
    if (angle != 90 && angle != 270) return false;
    CShutter& s = Shutter;
    const CShutter old = s;
    auto turn = [&](int32_t x, int32_t y) {
        // This uses the same point mapping as RotateImage, with Columns and Rows already swapped
        // to the turned image's sizes.
        return angle == 90 ? TPoint{Columns - 1 - y, x} : TPoint{y, Rows - 1 - x};
    };
    if (angle == 90) {
        s.top = old.left;
        s.bottom = old.right;
        s.right = Columns - 1 - old.top;
        s.left = Columns - 1 - old.bottom;
    } else {
        s.left = old.top;
        s.right = old.bottom;
        s.top = Rows - 1 - old.right;
        s.bottom = Rows - 1 - old.left;
    }
    const TPoint c = turn(old.centerX, old.centerY);
    s.centerX = c.x;
    s.centerY = c.y;
    for (TPoint& p : s.points) p = turn(p.x, p.y);
    if (ShutterPoints != nullptr) CreateShutter();
    return true;
}

// Works on a private copy of frame 0 in RotatedData, made on the first transform together with
// copies of the overlays and shutter. Operation 0 restores the labels, sizes, overlays and shutter
// from those copies and drops the data. Operations 1 to 3 mirror; other multiples of 90 rotate.
bool ImageInfo::MirrorRotate(int operation) {
    if (FrameCount != 1 || Columns == 0 || Rows == 0) return false;
    if (operation == 180) operation = 3;
    const bool hadOutline = ShutterPoints != nullptr;
    if (operation == 0) {
        std::memcpy(DirLabels, OrigDirLabels, sizeof DirLabels);
        delete[] RotatedData;
        RotatedData = nullptr;
        if (QuarterTurn) {
            // After an odd number of quarter turns, width and height are swapped back.
            std::swap(Columns, Rows);
            QuarterTurn = false;
        }
        if (!SavedOverlays.Empty()) {
            Overlays.Clear();
            while (!SavedOverlays.Empty()) Overlays.Add(SavedOverlays.Remove(0));
        }
        if (SavedShutter != nullptr) {
            Shutter = *SavedShutter;
            delete SavedShutter;
            SavedShutter = nullptr;
        }
        if (hadOutline) CreateShutter();
        return true;
    }
    int angle = 0;
    if (operation < 1 || operation > 3) {
        if (operation % 90 != 0) return false;
        // Angles are normalised into 0..359, so -90 becomes 270 and 450 becomes 90.
        angle = ((operation % 360) + 360) % 360;
        if (angle == 0) return true;
        if (angle == 180) {
            operation = 3;
            angle = 0;
        }
    }
    if (RotatedData == nullptr) {
        const unsigned size = GetFrameDataSize();
        if (GetAvailMemory() < size / 1024 + 16384) {
            ErrorCode = kImageNoMemory;
            return false;
        }
        std::unique_ptr<uint8_t[]> data(new (std::nothrow) uint8_t[size]);
        if (data == nullptr) {
            ErrorCode = kImageNoMemory;
            return false;
        }
        if (!GetData(data.get(), 0, 0)) return false;
        RotatedData = data.release();
        // The saved copies are taken only on the first transform, so operation 0 always returns to
        // the untouched state however many steps came after.
        SavedOverlays.Clear();
        for (COverlay* o : Overlays) SavedOverlays.Add(new (std::nothrow) COverlay(*o));
        delete SavedShutter;
        SavedShutter = new (std::nothrow) CShutter(Shutter);
    }
    if (angle == 0) {
        MirrorImage(RotatedData, operation);
        // Mirroring left-right swaps the left and right labels; mirroring top-bottom swaps the top
        // and bottom labels.
        if ((operation & 1) != 0) std::swap(DirLabels[0], DirLabels[1]);
        if ((operation & 2) != 0) std::swap(DirLabels[2], DirLabels[3]);
        MirrorOverlay(operation);
        MirrorShutter(operation);
        return true;
    }
    if (!RotateImage(RotatedData, angle)) return false;
    char old[4][4];
    std::memcpy(old, DirLabels, sizeof old);
    // Slots: 0 left, 1 right, 2 top, 3 bottom.
    const int from90[4] = {3, 2, 0, 1};   // left<-bottom, right<-top, top<-left, bottom<-right
    const int from270[4] = {2, 3, 1, 0};  // left<-top, right<-bottom, top<-right, bottom<-left
    for (int i = 0; i < 4; ++i) std::memcpy(DirLabels[i], old[angle == 90 ? from90[i] : from270[i]], 4);
    // The flag flips with each quarter turn, so two turns leave it false.
    QuarterTurn = !QuarterTurn;
    // Columns and Rows are swapped before the overlays and shutter are turned, because both of
    // those turns use the new sizes.
    std::swap(Columns, Rows);
    RotateOverlay(angle);
    RotateShutter(angle);
    return true;
}
