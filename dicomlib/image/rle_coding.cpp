// RLE Lossless frames: PackBits segments behind a 64-byte header of offsets.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "image/image_internal.h"
#include "medwire/image.h"

namespace medwire {

namespace {

constexpr size_t kRleHeader = 64;

// PackBits into [out, out + room); returns whether the input held enough
// codes. What the codes leave unfilled is zeroed. Away from both ends a run is
// copied or filled as one fixed block of the largest run (128 bytes; the
// surplus is overwritten by the next run): fixed-size moves are a few vector
// instructions, where a move of a varying size costs a call or a slow string move.
bool UnpackSegment(const uint8_t* in, size_t n, uint8_t* out, size_t room) {
    constexpr size_t kLargestRun = 128;
    size_t i = 0;
    size_t o = 0;
    while (o < room && i < n) {
        const int8_t h = static_cast<int8_t>(in[i++]);
        if (h >= 0) {
            const size_t run = static_cast<size_t>(h) + 1;
            if (room - o >= kLargestRun && n - i >= kLargestRun) {
                std::memcpy(out + o, in + i, kLargestRun);
                o += run;
            } else {
                const size_t count = std::min(run, std::min(room - o, n - i));
                std::memcpy(out + o, in + i, count);
                o += count;
            }
            i += run;
        } else if (h != -128) {
            if (i >= n) break;
            const size_t run = static_cast<size_t>(1 - h);
            if (room - o >= kLargestRun) {
                std::memset(out + o, in[i++], kLargestRun);
                o += run;
            } else {
                const size_t count = std::min(run, room - o);
                std::memset(out + o, in[i++], count);
                o += count;
            }
        }
    }
    if (o < room) std::memset(out + o, 0, room - o);
    return o == room;
}

}  // namespace

RleStatus DecodeRleFrame(const uint8_t* frame, size_t size, uint8_t* out, size_t outSize, unsigned samples,
                         unsigned bytesPerSample, RleFrameLayout* layout) {
    if (frame == nullptr || out == nullptr || size < kRleHeader || samples == 0 || bytesPerSample == 0)
        return RleStatus::kBadHeader;
    const uint32_t n = Le32(frame);
    if (n < 1 || n > 15 || n > samples * bytesPerSample) return RleStatus::kBadHeader;
    uint32_t offsets[16] = {};
    for (uint32_t i = 0; i < n; ++i) {
        offsets[i] = Le32(frame + 4 + 4 * i);
        // Segments start after the header, in order, inside the frame.
        if (offsets[i] < kRleHeader || offsets[i] > size || (i > 0 && offsets[i] < offsets[i - 1]))
            return RleStatus::kBadHeader;
    }
    if (layout != nullptr) layout->segments = n;
    const size_t slice = outSize / n;
    // Bytes past the last whole slice belong to no segment.
    std::memset(out + slice * n, 0, outSize - slice * n);
    bool complete = true;
    for (uint32_t i = 0; i < n; ++i) {
        const size_t end = i + 1 < n ? offsets[i + 1] : size;
        complete &= UnpackSegment(frame + offsets[i], end - offsets[i], out + i * slice, slice);
    }
    // 16-bit samples: each pair of slices holds the high, then the low bytes.
    if (bytesPerSample == 2 && (n == 2 || n == 2 * samples)) {
        std::vector<uint8_t> pair(2 * slice);
        for (uint32_t p = 0; p + 1 < n; p += 2) {
            uint8_t* high = out + p * slice;
            std::memcpy(pair.data(), high, 2 * slice);
            for (size_t k = 0; k < slice; ++k) {
                high[2 * k] = pair[slice + k];
                high[2 * k + 1] = pair[k];
            }
        }
    }
    return complete ? RleStatus::kOk : RleStatus::kShortSegment;
}

void EncodeRleRow(const uint8_t* first, size_t count, size_t stride, std::vector<uint8_t>& out) {
    auto at = [&](size_t i) { return first[i * stride]; };
    size_t i = 0;
    while (i < count) {
        if (i + 1 < count && at(i) == at(i + 1)) {
            size_t j = i + 1;
            while (j < count && j - i < 128 && at(j) == at(i)) ++j;
            out.push_back(static_cast<uint8_t>(257 - (j - i)));  // 1 - run length
            out.push_back(at(i));
            i = j;
            continue;
        }
        size_t j = i;
        while (j < count && j - i < 128 && !(j + 1 < count && at(j) == at(j + 1))) ++j;
        out.push_back(static_cast<uint8_t>(j - i - 1));
        for (size_t k = i; k < j; ++k) out.push_back(at(k));
        i = j;
    }
}

bool EncodeRleFrame(const uint8_t* data, unsigned columns, unsigned rows, unsigned bytesPerSample, unsigned samples,
                    bool planar, std::vector<uint8_t>& out) {
    const unsigned n = samples * bytesPerSample;
    if (data == nullptr || columns == 0 || rows == 0 || n == 0 || n > 15 || bytesPerSample > 2) return false;
    const size_t pixels = static_cast<size_t>(columns) * rows;
    out.assign(kRleHeader, 0);
    PutLe32(out.data(), n);
    for (unsigned s = 0; s < samples; ++s) {
        for (unsigned b = 0; b < bytesPerSample; ++b) {
            PutLe32(out.data() + 4 + 4 * (s * bytesPerSample + b), static_cast<uint32_t>(out.size()));
            const size_t byteInSample = bytesPerSample - 1 - b;  // most significant byte first
            const size_t stride = planar ? bytesPerSample : static_cast<size_t>(samples) * bytesPerSample;
            const uint8_t* base = planar ? data + s * pixels * bytesPerSample + byteInSample
                                         : data + s * bytesPerSample + byteInSample;
            for (unsigned r = 0; r < rows; ++r)
                EncodeRleRow(base + static_cast<size_t>(r) * columns * stride, columns, stride, out);
            if (out.size() & 1u) out.push_back(0);
        }
    }
    return out.size() <= UINT32_MAX;
}

}  // namespace medwire

using namespace medwire;

bool CompressToRLE(unsigned char* data, unsigned columns, unsigned rows, unsigned bitsAllocated,
                   unsigned samplesPerPixel, unsigned planar, int fd) {
    if (fd < 0 || (bitsAllocated != 8 && bitsAllocated != 16)) return false;
    std::vector<uint8_t> frame;
    try {
        if (!EncodeRleFrame(data, columns, rows, bitsAllocated / 8, samplesPerPixel, planar != 0, frame)) return false;
    } catch (const std::bad_alloc&) {
        return false;
    }
    if (::lseek(fd, 0, SEEK_END) < 0) return false;
    return WriteAll(fd, frame.data(), frame.size());
}
