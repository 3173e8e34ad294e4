// Extended (12-bit) DCT coding of grey images in two steps: every block is
// transformed, quantized and listed as the symbols that code it (counting
// them), then Huffman tables made for those counts write the list out.
#include <cmath>
#include <cstring>
#include <memory>
#include <new>

#include "entropy_writer.h"

namespace jjpeg {
namespace {

// Natural (row-major) index of each zigzag position.
constexpr uint8_t kZigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                 12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// The example luminance table of the JPEG standard, natural order.
constexpr uint16_t kLuminance[64] = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                                     14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                                     18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                                     49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};

// The usual quality scale: 50 keeps the example table, 100 makes every entry 1.
void QuantTable(int quality, uint16_t (&table)[64]) {
    quality = quality < 1 ? 1 : quality > 100 ? 100 : quality;
    const long scale = quality < 50 ? 5000 / quality : 200 - quality * 2;
    for (int i = 0; i < 64; ++i) {
        long v = (kLuminance[i] * scale + 50) / 100;
        table[i] = static_cast<uint16_t>(v < 1 ? 1 : v > 32767 ? 32767 : v);
    }
}

// The orthonormal 8-point DCT, split by the symmetry of its rows: even
// outputs come from sums x[k] + x[7-k], odd ones from differences x[k] - x[7-k].
// even[k][j] is row 2j of the DCT matrix at column k, odd[k][j] row 2j + 1.
struct Basis {
    float even[4][4], odd[4][4];
    Basis() {
        auto c = [](int u, int x) { return (u == 0 ? std::sqrt(0.125) : 0.5) * std::cos((2 * x + 1) * u * M_PI / 16); };
        for (int k = 0; k < 4; ++k)
            for (int j = 0; j < 4; ++j) {
                even[k][j] = static_cast<float>(c(2 * j, k));
                odd[k][j] = static_cast<float>(c(2 * j + 1, k));
            }
    }
};

// Position of output u in a transformed row: the even outputs first, then the odd.
constexpr int Permuted(int u) { return u % 2 == 0 ? u / 2 : 4 + u / 2; }

// Forward DCT of one level-shifted block (rows of 8), in place: F = M X Mt,
// each row of the result with its outputs in the Permuted order.
void ForwardDct(float (&block)[8][8], const Basis& b) {
    float rows[8][8];
    for (int r = 0; r < 8; ++r) {
        float e[4] = {}, o[4] = {};
        for (int k = 0; k < 4; ++k) {
            const float sum = block[r][k] + block[r][7 - k], difference = block[r][k] - block[r][7 - k];
            for (int j = 0; j < 4; ++j) {
                e[j] += sum * b.even[k][j];
                o[j] += difference * b.odd[k][j];
            }
        }
        std::memcpy(rows[r], e, sizeof e);
        std::memcpy(rows[r] + 4, o, sizeof o);
    }
    float sums[4][8], differences[4][8];
    for (int k = 0; k < 4; ++k)
        for (int u = 0; u < 8; ++u) {
            sums[k][u] = rows[k][u] + rows[7 - k][u];
            differences[k][u] = rows[k][u] - rows[7 - k][u];
        }
    for (int j = 0; j < 4; ++j) {
        float e[8] = {}, o[8] = {};
        for (int k = 0; k < 4; ++k)
            for (int u = 0; u < 8; ++u) {
                e[u] += b.even[k][j] * sums[k][u];
                o[u] += b.odd[k][j] * differences[k][u];
            }
        std::memcpy(block[2 * j], e, sizeof e);
        std::memcpy(block[2 * j + 1], o, sizeof o);
    }
}

// Bits of a value's magnitude.
inline int Category(int v) { return v == 0 ? 0 : 32 - __builtin_clz(static_cast<unsigned>(v < 0 ? -v : v)); }
inline uint32_t ExtraBits(int v, int k) { return static_cast<uint32_t>(v < 0 ? v - 1 : v) & ((1u << k) - 1); }

// One coded symbol: the DC difference's category (key below 256) or an AC
// run and size (key 256 + symbol), with the value whose low bits follow it.
struct Symbol {
    uint16_t key;
    int16_t value;
};

class Encoder {
public:
    Encoder(const EncodeRequest& r, const uint16_t* words) : r_(r), words_(words) {}

    bool Run(EncodedStream& out) {
        QuantTable(r_.quality, quant_);
        across_ = (r_.width + 7) / 8;
        down_ = (r_.height + 7) / 8;
        // At most a DC and 63 AC symbols per block.
        const size_t most = static_cast<size_t>(across_) * static_cast<size_t>(down_) * 64;
        symbols_.reset(new (std::nothrow) Symbol[most]);
        if (symbols_ == nullptr) return false;
        Quantize();
        uint32_t dcCounts[256], acCounts[256];
        std::memcpy(dcCounts, counts_, sizeof dcCounts);
        std::memcpy(acCounts, counts_ + 256, sizeof acCounts);
        MakeOptimalCode(dcCounts, dc_);
        MakeOptimalCode(acCounts, ac_);
        for (int s = 0; s < 256; ++s) {
            code_[s] = dc_.code[s], length_[s] = dc_.length[s];
            code_[256 + s] = ac_.code[s], length_[256 + s] = ac_.length[s];
        }
        return Write(out);
    }

private:
    // Fills one block from the image, the last column and row repeated past its edges.
    void Load(int bx, int by, float (&block)[8][8]) const {
        const bool inside = bx * 8 + 8 <= r_.width && by * 8 + 8 <= r_.height;
        for (int y = 0; y < 8; ++y) {
            const int sy = by * 8 + y < r_.height ? by * 8 + y : r_.height - 1;
            const uint16_t* row = words_ + static_cast<size_t>(sy) * static_cast<size_t>(r_.width);
            if (inside) {
                row += bx * 8;
                for (int x = 0; x < 8; ++x) block[y][x] = static_cast<float>((row[x] > 4095 ? 4095 : row[x]) - 2048);
                continue;
            }
            for (int x = 0; x < 8; ++x) {
                const int sx = bx * 8 + x < r_.width ? bx * 8 + x : r_.width - 1;
                block[y][x] = static_cast<float>((row[sx] > 4095 ? 4095 : row[sx]) - 2048);
            }
        }
    }

    void Add(int key, int value) {
        symbols_[used_++] = Symbol{static_cast<uint16_t>(key), static_cast<int16_t>(value)};
        ++counts_[key];
    }

    // Transforms and quantizes every block and lists the symbols that code it.
    void Quantize() {
        static const Basis basis;
        // Quantizer steps and zigzag positions in the layout ForwardDct leaves.
        float inverse[64];
        int at[64];
        for (int i = 0; i < 64; ++i) inverse[i / 8 * 8 + Permuted(i % 8)] = 1.0f / static_cast<float>(quant_[i]);
        for (int k = 0; k < 64; ++k) at[k] = kZigzag[k] / 8 * 8 + Permuted(kZigzag[k] % 8);
        int pred = 0;
        for (int by = 0; by < down_; ++by)
            for (int bx = 0; bx < across_; ++bx) {
                float block[8][8];
                Load(bx, by, block);
                ForwardDct(block, basis);
                // Rounded half away from zero and held within 14 bits of
                // magnitude, so that DC differences fit 15 bits.
                int32_t quantized[64];
                const float* f = &block[0][0];
                for (int i = 0; i < 64; ++i) {
                    const float v = f[i] * inverse[i];
                    const int32_t q = static_cast<int32_t>(v + (v < 0 ? -0.5f : 0.5f));
                    quantized[i] = q < -16383 ? -16383 : q > 16383 ? 16383 : q;
                }
                int16_t zz[64];
                uint64_t nonzero = 0;
                for (int k = 0; k < 64; ++k) {
                    zz[k] = static_cast<int16_t>(quantized[at[k]]);
                    nonzero |= static_cast<uint64_t>(zz[k] != 0) << k;
                }
                Add(Category(zz[0] - pred), zz[0] - pred);
                pred = zz[0];
                // Runs of zeros before each AC value; 16 zeros at a time as ZRL.
                nonzero &= ~uint64_t{1};
                int last = 0;
                while (nonzero != 0) {
                    const int k = __builtin_ctzll(nonzero);
                    nonzero &= nonzero - 1;
                    int run = k - last - 1;
                    for (; run > 15; run -= 16) Add(256 + 0xF0, 0);
                    Add(256 + ((run << 4) | Category(zz[k])), zz[k]);
                    last = k;
                }
                if (last != 63) Add(256, 0);  // end of block
            }
    }

    bool Write(EncodedStream& out) {
        uint64_t bits = 0;
        for (int key = 0; key < 512; ++key) bits += static_cast<uint64_t>(counts_[key]) * (length_[key] + (key & 15));
        ByteSink sink(out);
        if (!sink.Reserve(1024 + BitWriter::Bound(bits))) return false;
        sink.Marker(0xD8);
        bool wide = false;
        for (uint16_t q : quant_) wide = wide || q > 255;
        sink.Marker(0xDB);
        sink.Word(2 + 1 + 64 * (wide ? 2 : 1));
        sink.Byte(wide ? 0x10 : 0x00);
        for (int k = 0; k < 64; ++k) {
            if (wide) sink.Word(quant_[kZigzag[k]]);
            else sink.Byte(quant_[kZigzag[k]]);
        }
        sink.Marker(0xC1);
        sink.Word(11);
        sink.Byte(12);
        sink.Word(static_cast<unsigned>(r_.height));
        sink.Word(static_cast<unsigned>(r_.width));
        sink.Byte(1);
        sink.Byte(1);
        sink.Byte(0x11);
        sink.Byte(0);
        sink.HuffmanTable(0, 0, dc_);
        sink.HuffmanTable(1, 0, ac_);
        sink.Marker(0xDA);
        sink.Word(8);
        sink.Byte(1);
        sink.Byte(1);
        sink.Byte(0x00);
        sink.Byte(0);
        sink.Byte(63);
        sink.Byte(0);
        BitWriter writer(sink.End());
        // The size of a symbol's extra bits is its low four bits, DC and AC alike.
        for (size_t i = 0; i < used_; ++i) {
            const Symbol s = symbols_[i];
            const int size = s.key & 15;
            writer.Put(static_cast<uint32_t>(code_[s.key]) << size | ExtraBits(s.value, size), length_[s.key] + size);
        }
        sink.SetEnd(writer.Finish());
        sink.Marker(0xD9);
        return true;
    }

    const EncodeRequest& r_;
    const uint16_t* words_;
    uint16_t quant_[64] = {};
    int across_ = 0, down_ = 0;
    std::unique_ptr<Symbol[]> symbols_;
    size_t used_ = 0;
    uint32_t counts_[512] = {};
    HuffmanCode dc_, ac_;
    uint16_t code_[512] = {};
    uint8_t length_[512] = {};
};

}  // namespace

bool EncodeExtendedGrey(const EncodeRequest& r, EncodedStream& out) {
    if (r.samples == nullptr || r.width < 1 || r.height < 1 || r.components != 1) return false;
    Encoder encoder(r, static_cast<const uint16_t*>(r.samples));
    return encoder.Run(out);
}

}  // namespace jjpeg
