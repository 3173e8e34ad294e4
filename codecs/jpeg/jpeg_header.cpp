/*
 * Walks a JPEG stream's markers from SOI up to the first scan header. On the way it fills a
 * FrameHeader from the one frame header and, for lossless frames, takes the predictor and point
 * transform from that scan. ReadByte, ReadWord and Skip are the only readers of the ByteSource,
 * and each fails on a short read. Any failure makes ReadFrameHeader return false, possibly leaving
 * the header partly filled. PlausibleLength then weighs a compressed length against the header's
 * pixel count.
 */
#include "jpeg_header.h"

namespace jjpeg {

namespace {

bool ReadByte(ByteSource& source, int& value) {
    uint8_t b = 0;
    if (source.Read(&b, 1) != 1) return false;
    value = b;
    return true;
}

bool ReadWord(ByteSource& source, int& value) {
    uint8_t b[2];
    if (source.Read(b, 2) != 2) return false;
    // Big-endian: the bytes 0x01 0x2C give 300.
    value = (b[0] << 8) | b[1];
    return true;
}

bool Skip(ByteSource& source, int count) {
    uint8_t buffer[256];
    while (count > 0) {
        // Reads through the 256-byte stack buffer in chunks, so a count of 600 reads 256, 256,
        // then 88; a count of zero or less succeeds at once.
        const int chunk = count < 256 ? count : 256;
        if (source.Read(buffer, static_cast<size_t>(chunk)) != static_cast<size_t>(chunk)) return false;
        count -= chunk;
    }
    return true;
}

bool IsFrameMarker(int marker) {
    // SOF0..SOF15 without DHT (C4), JPG (C8) and DAC (CC).
    return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

}  // namespace

bool ReadFrameHeader(ByteSource& source, FrameHeader& header) {
    int b0 = 0, b1 = 0;
    if (!ReadByte(source, b0) || !ReadByte(source, b1) || b0 != 0xFF || b1 != 0xD8) return false;
    bool haveFrame = false;
    for (;;) {
        int marker = 0;
        // A segment must begin with 0xFF right where the last one ended; any other byte fails the
        // walk.
        if (!ReadByte(source, marker) || marker != 0xFF) return false;
        while (marker == 0xFF)  // fill bytes
            if (!ReadByte(source, marker)) return false;
        // A second SOI, an EOI before any scan, or a stuffed zero all mean no scan header can
        // follow.
        if (marker == 0xD8 || marker == 0xD9 || marker == 0x00) return false;
        if (marker >= 0xD0 && marker <= 0xD7) continue;  // stray restart marker: no segment
        int length = 0;
        // The length counts its own two bytes, so anything below 2 is malformed.
        if (!ReadWord(source, length) || length < 2) return false;
        if (IsFrameMarker(marker)) {
            // Only one frame header is accepted; 8 bytes cover the length, precision, height,
            // width and component count.
            if (haveFrame || length < 8) return false;
            int precision = 0, height = 0, width = 0, components = 0;
            if (!ReadByte(source, precision) || !ReadWord(source, height) || !ReadWord(source, width) ||
                !ReadByte(source, components))
                return false;
            // Each component takes 3 bytes, so 3 components need a length of exactly 17.
            if (length != 8 + 3 * components || components < 1 || width < 1 || height < 1 || precision < 2 ||
                precision > 16)
                return false;
            // Component specifications are skipped; only their count is kept.
            if (!Skip(source, 3 * components)) return false;
            header.marker = marker;
            header.precision = precision;
            header.width = width;
            header.height = height;
            header.components = components;
            haveFrame = true;
        } else if (marker == 0xDA) {
            // A scan header for one component must have length 8 (6 + 2 × 1).
            if (!haveFrame || length < 6) return false;
            int count = 0;
            if (!ReadByte(source, count) || count < 1 || length != 6 + 2 * count) return false;
            int ss = 0, se = 0, ahal = 0;
            if (!Skip(source, 2 * count) || !ReadByte(source, ss) || !ReadByte(source, se) || !ReadByte(source, ahal))
                return false;
            // Ss holds the predictor and the low nibble of the Ah/Al byte holds Al. The return
            // leaves the source just past the scan header, because the length check above was
            // exact.
            if (header.Lossless()) {
                header.predictor = ss;
                header.pointTransform = ahal & 0x0F;
            }
            return true;
        } else if (!Skip(source, length - 2)) {
            return false;
        }
    }
}

bool PlausibleLength(const FrameHeader& header, uint64_t length) {
    const uint64_t pixels = static_cast<uint64_t>(header.width) * static_cast<uint64_t>(header.height);
    if (header.Arithmetic()) return true;  // no lower bound (such streams are refused anyway)
    if (header.Lossless()) return length >= pixels / 8;
    return length >= pixels / 512;
}

}  // namespace jjpeg
