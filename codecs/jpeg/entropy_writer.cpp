// Huffman codes made for an image, the bit writer, and lossless coding with
// selection value 1 (each sample predicted by its left neighbour).
#include "entropy_writer.h"

#include <cstdlib>
#include <cstring>

namespace jjpeg {

void MakeOptimalCode(const uint32_t (&counts)[256], HuffmanCode& out) {
    // Symbol 256 is a reserved extra with the smallest count: it takes the
    // all-ones code of the longest length, which is dropped at the end.
    uint64_t freq[257];
    int size[257] = {};
    int next[257];
    bool any = false;
    for (int i = 0; i < 256; ++i) {
        freq[i] = counts[i];
        any = any || counts[i] != 0;
        next[i] = -1;
    }
    if (!any) freq[0] = 1;
    freq[256] = 1;
    next[256] = -1;
    for (;;) {
        // The two least frequent trees (ties to the larger symbol) are merged.
        int v1 = -1, v2 = -1;
        for (int i = 0; i < 257; ++i) {
            if (freq[i] == 0) continue;
            if (v1 < 0 || freq[i] <= freq[v1]) {
                v2 = v1;
                v1 = i;
            } else if (v2 < 0 || freq[i] <= freq[v2]) {
                v2 = i;
            }
        }
        if (v2 < 0) break;
        freq[v1] += freq[v2];
        freq[v2] = 0;
        int v = v1;
        ++size[v];
        while (next[v] >= 0) ++size[v = next[v]];
        next[v] = v2;
        v = v2;
        ++size[v];
        while (next[v] >= 0) ++size[v = next[v]];
    }
    int lengths[65] = {};
    for (int i = 0; i < 257; ++i)
        if (size[i] > 0) ++lengths[size[i] > 64 ? 64 : size[i]];
    // Codes longer than 16 bits: a pair of them gives way to one code a level
    // up and two a level below the first shorter length in use.
    for (int i = 64; i > 16; --i)
        while (lengths[i] > 0) {
            int j = i - 2;
            while (lengths[j] == 0) --j;
            lengths[i] -= 2;
            lengths[i - 1] += 1;
            lengths[j + 1] += 2;
            lengths[j] -= 1;
        }
    int longest = 16;
    while (lengths[longest] == 0) --longest;
    --lengths[longest];  // the reserved symbol
    std::memset(out.bits, 0, sizeof out.bits);
    std::memset(out.length, 0, sizeof out.length);
    out.count = 0;
    for (int n = 1; n <= 64; ++n)
        for (int i = 0; i < 256; ++i)
            if (size[i] == n) out.values[out.count++] = static_cast<uint8_t>(i);
    // Canonical codes by length, the symbols in the order just made.
    unsigned code = 0;
    int at = 0;
    for (int n = 1; n <= 16; ++n) {
        out.bits[n] = static_cast<uint8_t>(lengths[n]);
        for (int k = 0; k < lengths[n]; ++k, ++at) {
            out.code[out.values[at]] = static_cast<uint16_t>(code++);
            out.length[out.values[at]] = static_cast<uint8_t>(n);
        }
        code <<= 1;
    }
}

bool ByteSink::Reserve(size_t bytes) {
    if (stream_.capacity - stream_.size >= bytes) return true;
    const size_t want = stream_.size + bytes;
    void* bigger = std::realloc(stream_.data, want);
    if (bigger == nullptr) return false;
    stream_.data = static_cast<uint8_t*>(bigger);
    stream_.capacity = want;
    return true;
}

void ByteSink::HuffmanTable(int tableClass, int id, const HuffmanCode& code) {
    Marker(0xC4);
    Word(static_cast<unsigned>(2 + 1 + 16 + code.count));
    Byte(static_cast<unsigned>(tableClass << 4 | id));
    for (int n = 1; n <= 16; ++n) Byte(code.bits[n]);
    for (int i = 0; i < code.count; ++i) Byte(code.values[i]);
}

uint8_t* BitWriter::Finish() {
    const int spare = (8 - pending_ % 8) % 8;
    if (spare > 0) Put((1u << spare) - 1, spare);
    while (pending_ >= 8) {
        pending_ -= 8;
        Stuffed(static_cast<uint8_t>(acc_ >> pending_));
    }
    return out_;
}

namespace {

// Bits of a difference's magnitude: its category (0 to 16).
inline int Category(int d) { return d == 0 ? 0 : 32 - __builtin_clz(static_cast<unsigned>(d < 0 ? -d : d)); }

// Calls visit(component, difference) for every sample in coding order. The
// first sample of the image is predicted by half the range, the first of every
// other row by the sample above, every other by its left neighbour;
// differences are taken modulo 2^16, as the decoder adds them.
template <typename Sample, int C, typename Visit>
void ForEachDifference(const Sample* base, bool planar, int width, int height, int precision, Visit&& visit) {
    const size_t pixels = static_cast<size_t>(width) * static_cast<size_t>(height);
    const size_t step = planar ? 1 : C;
    const size_t rowStep = step * static_cast<size_t>(width);
    const Sample* plane[C];
    for (int c = 0; c < C; ++c) plane[c] = planar ? base + static_cast<size_t>(c) * pixels : base + c;
    for (int y = 0; y < height; ++y) {
        const size_t row = static_cast<size_t>(y) * rowStep;
        int pred[C];
        for (int c = 0; c < C; ++c) pred[c] = y == 0 ? 1 << (precision - 1) : plane[c][row - rowStep];
        for (int x = 0; x < width; ++x) {
            const size_t at = row + static_cast<size_t>(x) * step;
            for (int c = 0; c < C; ++c) {
                const int s = plane[c][at];
                visit(c, static_cast<int16_t>(s - pred[c]));
                pred[c] = s;
            }
        }
    }
}

template <typename Sample, int C>
bool EncodeSamples(const Sample* samples, const EncodeRequest& r, bool planar, EncodedStream& out) {
    uint32_t counts[C][256] = {};
    ForEachDifference<Sample, C>(samples, planar, r.width, r.height, r.precision,
                                 [&counts](int c, int d) { ++counts[c][Category(d)]; });
    HuffmanCode codes[C];
    uint64_t bits = 0;
    // Code and extra bits of each category in one word, and their total length.
    uint32_t prefix[C][17];
    int total[C][17];
    for (int c = 0; c < C; ++c) {
        MakeOptimalCode(counts[c], codes[c]);
        for (int k = 0; k <= 16; ++k) {
            const int extra = k < 16 ? k : 0;  // a difference of 32768 has no extra bits
            prefix[c][k] = static_cast<uint32_t>(codes[c].code[k]) << extra;
            total[c][k] = codes[c].length[k] + extra;
            bits += static_cast<uint64_t>(counts[c][k]) * static_cast<uint64_t>(total[c][k]);
        }
    }
    ByteSink sink(out);
    if (!sink.Reserve(static_cast<size_t>(64 + C * 300 + BitWriter::Bound(bits)))) return false;
    sink.Marker(0xD8);
    for (int c = 0; c < C; ++c) sink.HuffmanTable(0, c, codes[c]);
    sink.Marker(0xC3);
    sink.Word(8 + 3 * C);
    sink.Byte(static_cast<unsigned>(r.precision));
    sink.Word(static_cast<unsigned>(r.height));
    sink.Word(static_cast<unsigned>(r.width));
    sink.Byte(C);
    for (int c = 0; c < C; ++c) {
        sink.Byte(static_cast<unsigned>(c + 1));
        sink.Byte(0x11);
        sink.Byte(0);
    }
    sink.Marker(0xDA);
    sink.Word(6 + 2 * C);
    sink.Byte(C);
    for (int c = 0; c < C; ++c) {
        sink.Byte(static_cast<unsigned>(c + 1));
        sink.Byte(static_cast<unsigned>(c << 4));
    }
    sink.Byte(1);  // selection value
    sink.Byte(0);
    sink.Byte(0);  // no point transform
    BitWriter writer(sink.End());
    ForEachDifference<Sample, C>(samples, planar, r.width, r.height, r.precision, [&](int c, int d) {
        const int k = Category(d);
        const uint32_t extra = static_cast<uint32_t>(d < 0 ? d - 1 : d) & ((1u << k) - 1);
        writer.Put(prefix[c][k] | (k < 16 ? extra : 0), total[c][k]);
    });
    sink.SetEnd(writer.Finish());
    sink.Marker(0xD9);
    return true;
}

}  // namespace

bool EncodeLosslessSV1(const EncodeRequest& r, bool planar, EncodedStream& out) {
    if (r.samples == nullptr || r.width < 1 || r.height < 1 || r.precision < 2 || r.precision > 16 ||
        (r.components != 1 && r.components != 3))
        return false;
    if (r.precision == 8) {
        const auto* bytes = static_cast<const uint8_t*>(r.samples);
        return r.components == 1 ? EncodeSamples<uint8_t, 1>(bytes, r, planar, out)
                                 : EncodeSamples<uint8_t, 3>(bytes, r, planar, out);
    }
    const auto* words = static_cast<const uint16_t*>(r.samples);
    return r.components == 1 ? EncodeSamples<uint16_t, 1>(words, r, planar, out)
                             : EncodeSamples<uint16_t, 3>(words, r, planar, out);
}

}  // namespace jjpeg
