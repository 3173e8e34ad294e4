// The output side of our own JPEG encoders: Huffman codes made for the symbol
// counts of one image, a bit writer that stuffs a zero byte after every 0xFF,
// and the marker segments around the entropy-coded data.
#pragma once

#include <cstddef>
#include <cstdint>

#include "backend.h"

namespace jjpeg {

// A Huffman code in the two forms JPEG needs: the table as it is written
// (counts of codes per length, then the symbols by code) and, per symbol, its
// code and length for emission (length 0: the symbol never occurs).
struct HuffmanCode {
    uint8_t bits[17] = {};  // bits[n]: codes of n bits, n = 1..16
    uint8_t values[256] = {};
    int count = 0;  // symbols in values
    uint16_t code[256] = {};
    uint8_t length[256] = {};
};

// The optimal code of at most 16 bits for the counts of symbols 0..255, none
// of its codes all 1-bits. Symbols that never occur get no code; at least one
// symbol is given a code even when every count is 0.
void MakeOptimalCode(const uint32_t (&counts)[256], HuffmanCode& out);

// Bytes appended to an EncodedStream whose capacity was reserved beforehand.
class ByteSink {
public:
    explicit ByteSink(EncodedStream& stream) : stream_(stream) {}
    // Makes room for `bytes` more; false when memory is short.
    bool Reserve(size_t bytes);
    void Byte(unsigned value) { stream_.data[stream_.size++] = static_cast<uint8_t>(value); }
    void Word(unsigned value) {
        Byte(value >> 8);
        Byte(value & 0xFF);
    }
    void Marker(unsigned code) { Word(0xFF00 | code); }
    // A DHT segment with one table (class 0 DC or lossless, 1 AC).
    void HuffmanTable(int tableClass, int id, const HuffmanCode& code);
    uint8_t* End() { return stream_.data + stream_.size; }
    void SetEnd(uint8_t* end) { stream_.size = static_cast<size_t>(end - stream_.data); }

private:
    EncodedStream& stream_;
};

// Writes bits most significant first straight into reserved memory, a zero
// byte after every 0xFF.
class BitWriter {
public:
    explicit BitWriter(uint8_t* out) : out_(out) {}
    // `value` holds exactly `length` bits (at most 32).
    void Put(uint32_t value, int length) {
        acc_ = (acc_ << length) | value;
        pending_ += length;
        if (pending_ >= 32) {
            pending_ -= 32;
            Emit(static_cast<uint32_t>(acc_ >> pending_));
        }
    }
    // Fills the last byte with 1-bits and gives the end of the data.
    uint8_t* Finish();
    // Bytes at most that `bits` bits take once stuffed and padded.
    static size_t Bound(uint64_t bits) { return static_cast<size_t>((bits + 7) / 8 * 2 + 8); }

private:
    void Emit(uint32_t word) {
        // A word without a 0xFF byte goes out whole.
        const uint32_t inverted = ~word;
        if (((inverted - 0x01010101u) & ~inverted & 0x80808080u) == 0) {
            out_[0] = static_cast<uint8_t>(word >> 24);
            out_[1] = static_cast<uint8_t>(word >> 16);
            out_[2] = static_cast<uint8_t>(word >> 8);
            out_[3] = static_cast<uint8_t>(word);
            out_ += 4;
            return;
        }
        for (int shift = 24; shift >= 0; shift -= 8) Stuffed(static_cast<uint8_t>(word >> shift));
    }
    void Stuffed(uint8_t byte) {
        *out_++ = byte;
        if (byte == 0xFF) *out_++ = 0;
    }

    uint64_t acc_ = 0;
    int pending_ = 0;
    uint8_t* out_;
};

// Lossless coding (process 14, selection value 1, no point transform) of
// 1 or 3 components of 2 to 16 bits, with Huffman tables made for the image,
// one per component. `request.samples` are bytes for precision 8 and 16-bit
// words otherwise; `planar` says the components lie in planes. False when
// memory is short or the request is not one of these.
bool EncodeLosslessSV1(const EncodeRequest& request, bool planar, EncodedStream& out);

// Extended DCT coding (process 2, 12 bits) of one component given as 16-bit
// words (values above 4095 are clipped), with the quality's scaling of the
// standard's example luminance table and Huffman tables made for the image.
bool EncodeExtendedGrey(const EncodeRequest& request, EncodedStream& out);

}  // namespace jjpeg
