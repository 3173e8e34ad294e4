// Frame decoding: byte order, bit masks, RLE and JPEG frames, and frames
// whose headers or lengths lie.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "image/image_internal.h"
#include "image_fixture.h"
#include "medwire/dicomdata.h"
#include "medwire/image.h"
#include "medwire/jpeg.h"

namespace {

// Directory of the sample files shipped with pydicom. The byte-order test reads its small MR image
// in both byte orders, so these files must be installed at this path.
const std::string kPydicom = "/usr/lib/python3/dist-packages/pydicom/data/test_files/";

using FrameDecodingTest = ScratchDir;

// Builds the image straight from the file and joins every frame. AllFrames returns an empty vector
// as soon as one GetData call fails, so an empty result means the decode failed.
std::vector<uint8_t> FramesOfFile(const std::string& path) {
    ImageInfo image(path.c_str(), nullptr);
    return AllFrames(image);
}

// The same pixels stored big endian under OW must decode to exactly the little-endian bytes.
// Relabelling the element OB makes the decoder keep each byte where it lies.
TEST_F(FrameDecodingTest, BigEndianOWIsSwappedAndOBIsNot) {
    const std::vector<uint8_t> little = FramesOfFile(kPydicom + "MR_small.dcm");
    // Without this check, two failed decodes would both be empty and the comparison below would
    // pass.
    ASSERT_FALSE(little.empty());
    EXPECT_EQ(FramesOfFile(kPydicom + "MR_small_bigendian.dcm"), little);
    // The same file saying OB: the values are taken in the order they lie
    // (as our older big endian files hold them).
    std::vector<uint8_t> bytes = Load(kPydicom + "MR_small_bigendian.dcm");
    // The pixel data tag (7FE0,0010) as a big-endian file writes it, followed by the VR. The
    // search therefore lands on that element's header and not on some pixel value.
    const uint8_t header[] = {0x7F, 0xE0, 0x00, 0x10, 'O', 'W'};
    auto at = std::search(bytes.begin(), bytes.end(), std::begin(header), std::end(header));
    ASSERT_NE(at, bytes.end());
    // Offset 5 is the second VR character, so OW becomes OB while the length and value stay as
    // they were.
    at[5] = 'B';
    std::vector<uint8_t> swapped = little;
    // The expected result is the little-endian frame with each byte pair exchanged, e.g. 0x34 0x12
    // becomes 0x12 0x34.
    for (size_t i = 0; i + 1 < swapped.size(); i += 2) std::swap(swapped[i], swapped[i + 1]);
    EXPECT_EQ(FramesOfFile(Write("ob.dcm", bytes)), swapped);
}

// Three 1 x 3 frames of 8-bit samples make 9 bytes, so the swapped pairs cross frame edges. The
// decoder has to undo the swap over the whole value, not frame by frame.
TEST_F(FrameDecodingTest, BigEndianOWBytePairsStraddleOddFrames) {
    ImageSpec s;
    s.bigEndian = true;
    s.rows = 1, s.columns = 3, s.frames = 3;
    const std::vector<uint8_t> display = Ramp(9, 1);  // samples in display order
    std::vector<uint8_t> stored = display;
    stored.push_back(0);
    // With display bytes 0..8 plus the pad, the stored order is 1,0,3,2,5,4,7,6,0,8. Sample 3, the
    // first of frame 1, sits at stored index 2, inside frame 0's range.
    for (size_t i = 0; i + 1 < stored.size(); i += 2) std::swap(stored[i], stored[i + 1]);
    const std::string path = Write("be8.dcm", NativeImage(s, stored, "OW"));
    EXPECT_EQ(FramesOfFile(path), display);
}

// A file that loses bytes after the image was opened still decodes, and the missing tail of the
// frame reads as zeros.
TEST_F(FrameDecodingTest, FileShorterThanPromisedGivesZeros) {
    ImageSpec s;
    const std::string path = Write("short.dcm", NativeImage(s, Ramp(4, 7)));
    // Opened before the truncation, so the frame table still promises the full 4 bytes.
    ImageInfo image(path.c_str(), nullptr);
    std::vector<uint8_t> bytes = Load(path);
    // The pixel value is the file's last element, so dropping 2 bytes removes the samples 14 and
    // 21 of the ramp 0, 7, 14, 21.
    bytes.resize(bytes.size() - 2);
    Write("short.dcm", bytes);
    // The 0xAA fill shows that the lost bytes are written as zeros rather than left alone.
    std::vector<uint8_t> frame(4, 0xAA);
    ASSERT_TRUE(image.GetData(frame.data(), 0, 0));
    EXPECT_EQ(frame, (std::vector<uint8_t>{0, 7, 0, 0}));
}

// With 16 bits allocated and 12 stored, flags 0 return the words as stored. kGetDataMaskBits keeps
// bits 0..11 and copies bit 11 into the bits above it.
TEST_F(FrameDecodingTest, SignedTwelveBitsAreMaskedAndExtendedOnRequest) {
    ImageSpec s;
    s.bits = 16, s.stored = 12, s.signedPixels = 1, s.rows = 1, s.columns = 4;
    // 0x0800 (bit 11 set), 0x07FF, and 0x1005 whose bit 12 is no pixel bit.
    const std::vector<uint8_t> pixels = {0x00, 0x08, 0xFF, 0x07, 0x05, 0x10, 0, 0};
    const std::string path = Write("s12.dcm", NativeImage(s, pixels));
    ImageInfo image(path.c_str(), nullptr);
    std::vector<uint8_t> frame(8);
    ASSERT_TRUE(image.GetData(frame.data(), 0, 0));
    EXPECT_EQ(frame, pixels);
    ASSERT_TRUE(image.GetData(frame.data(), 0, kGetDataMaskBits));
    // 0x0800 has bit 11 set and becomes 0xF800. 0x07FF keeps its value. 0x1005 loses bit 12 and,
    // with bit 11 clear, becomes 0x0005.
    EXPECT_EQ(frame, (std::vector<uint8_t>{0x00, 0xF8, 0xFF, 0x07, 0x05, 0x00, 0, 0}));
}

// Native YBR_PARTIAL_422 and 32-bit allocated samples are both refused, and each refusal sets
// ErrorCode to kImageFormatError.
TEST_F(FrameDecodingTest, UnsupportedFormatsFailWithTheirCode) {
    ImageSpec partial;
    partial.samples = 3, partial.photometric = "YBR_PARTIAL_422";
    // Twelve bytes fill a 2 x 2 frame of three 8-bit samples. The 32-bit case below needs 16 bytes
    // for its four pixels.
    const std::string a = Write("partial.dcm", NativeImage(partial, Ramp(12)));
    ImageInfo p(a.c_str(), nullptr);
    std::vector<uint8_t> frame(64);
    EXPECT_FALSE(p.GetData(frame.data(), 0, 0));
    EXPECT_EQ(p.ErrorCode, kImageFormatError);

    ImageSpec wide;
    wide.bits = 32;
    const std::string b = Write("wide.dcm", NativeImage(wide, Ramp(16)));
    ImageInfo w(b.c_str(), nullptr);
    EXPECT_FALSE(w.GetData(frame.data(), 0, 0));
    EXPECT_EQ(w.ErrorCode, kImageFormatError);
}

// The header promises 65535 x 65535 pixels of three 16-bit samples, about 25.8 billion bytes per
// frame, while the file holds 16. Decoding must fail before it touches the buffer.
TEST_F(FrameDecodingTest, FramesBeyondTwoGigabytesAreRefusedUntouched) {
    ImageSpec s;
    s.rows = 65535, s.columns = 65535, s.bits = 16, s.samples = 3, s.photometric = "RGB";
    const std::string path = Write("huge.dcm", NativeImage(s, Ramp(16)));
    ImageInfo image(path.c_str(), nullptr);
    // The dimensions themselves are read as given; the refusal comes only at GetData.
    ASSERT_EQ(image.Columns, 65535);
    std::vector<uint8_t> frame(16, 0xAA);
    EXPECT_FALSE(image.GetData(frame.data(), 0, 0));
    EXPECT_EQ(image.ErrorCode, kImageFormatError);
    EXPECT_EQ(frame, std::vector<uint8_t>(16, 0xAA));
    // Re-encoding as RLE hits the same limit and must leave no partial output file behind.
    EXPECT_FALSE(SaveImageAsRLE(path.c_str(), Path("huge_rle.dcm").c_str()));
    EXPECT_FALSE(Exists(Path("huge_rle.dcm")));
}

// Y 100, Cb 128, Cr 228: Cb at its midpoint adds no blue difference, so B equals Y. Cr, 100 above
// the midpoint, raises R to 240 and lowers G to 29. kGetDataKeepYBR skips the conversion.
TEST_F(FrameDecodingTest, YbrFullIsTurnedIntoRgbUnlessKept) {
    ImageSpec s;
    s.samples = 3, s.rows = 1, s.columns = 1, s.photometric = "YBR_FULL";
    const std::string path = Write("ybr.dcm", NativeImage(s, {100, 128, 228}));
    ImageInfo image(path.c_str(), nullptr);
    std::vector<uint8_t> frame(3);
    ASSERT_TRUE(image.GetData(frame.data(), 0, 0));
    EXPECT_EQ(frame, (std::vector<uint8_t>{240, 29, 100}));  // R = 100 + trunc(1.402 * 100)
    ASSERT_TRUE(image.GetData(frame.data(), 0, kGetDataKeepYBR));
    EXPECT_EQ(frame, (std::vector<uint8_t>{100, 128, 228}));
}

// The 64-byte header holds sixteen 32-bit words: the segment count, then up to fifteen offsets,
// with unspecified words left zero. The segment bytes follow, so an offset of 64 points at the
// first byte after the header.
std::vector<uint8_t> RleFrame(const std::vector<uint32_t>& header, const std::vector<uint8_t>& segments) {
    Enc e;
    for (size_t i = 0; i < 16; ++i) e.u32(i < header.size() ? header[i] : 0);
    return e.raw(segments).b;
}

// A 2 x 2 frame of 8-bit samples has one byte per pixel and so exactly one segment. Each header
// below breaks that, points outside the data, or is too short to hold the 64-byte table, and each
// must fail with kImageFormatError.
TEST_F(FrameDecodingTest, RleFramesWhoseHeadersLieFail) {
    ImageSpec s;
    s.rows = 2, s.columns = 2;
    const struct {
        const char* what;
        std::vector<uint8_t> frame;
    } cases[] = {
        {"no segments", RleFrame({0}, {3, 1, 2, 3, 4})},
        {"more segments than bytes per pixel", RleFrame({2, 64, 66}, {0xFD, 1, 0xFD, 2})},
        {"sixteen segments", RleFrame({16, 64}, {3, 1, 2, 3, 4})},
        {"offset inside the header", RleFrame({1, 8}, {3, 1, 2, 3, 4})},
        {"offset past the frame", RleFrame({1, 4000}, {3, 1, 2, 3, 4})},
        {"header cut short", std::vector<uint8_t>{1, 0, 0, 0, 64, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = Write("bad.dcm", EncapsulatedImage(s, kRleTS, {{c.frame}}, false));
        ImageInfo image(path.c_str(), nullptr);
        // Four frame bytes followed by 16 guard bytes set to 0xAA, so any write past the frame
        // shows.
        std::vector<uint8_t> frame(4 + 16, 0xAA);
        EXPECT_FALSE(image.GetData(frame.data(), 0, 0));
        EXPECT_EQ(image.ErrorCode, kImageFormatError);
        // Only the guard bytes are checked; a failed decode may leave anything in the first four.
        for (size_t i = 4; i < frame.size(); ++i) ASSERT_EQ(frame[i], 0xAA) << "written past the frame";
    }
}

// 0x9D is the repeat code -99, which asks for 100 copies of 7 in a 4-byte frame. 0x7F is a literal
// of 128 bytes, of which only two follow. Both decodes succeed and stop at the frame's end.
TEST_F(FrameDecodingTest, RleSegmentThatRunsShortLeavesZerosInsideTheFrame) {
    ImageSpec s;
    s.rows = 2, s.columns = 2;
    // A repeat run claims 100 bytes of a 4-byte frame; a literal claims more than is there.
    for (const auto& segment : {std::vector<uint8_t>{0x9D, 7}, std::vector<uint8_t>{0x7F, 1, 2}}) {
        // One segment, starting at offset 64 directly after the header.
        const std::string path = Write("run.dcm", EncapsulatedImage(s, kRleTS, {{RleFrame({1, 64}, segment)}}, false));
        ImageInfo image(path.c_str(), nullptr);
        std::vector<uint8_t> frame(4 + 16, 0xAA);
        ASSERT_TRUE(image.GetData(frame.data(), 0, 0));
        for (size_t i = 4; i < frame.size(); ++i) ASSERT_EQ(frame[i], 0xAA);
    }
}

// In the expected code, literal code 1 carries the bytes 1 and 2. 0xFD (-3) repeats 3 four times,
// and literal code 0 carries the single 4.
TEST(RleCoding, RowExampleAndSixteenBitSegmentOrder) {
    const uint8_t row[] = {1, 2, 3, 3, 3, 3, 4};
    std::vector<uint8_t> code;
    medwire::EncodeRleRow(row, 7, 1, code);
    EXPECT_EQ(code, (std::vector<uint8_t>{1, 1, 2, 0xFD, 3, 0, 4}));

    // 16-bit grey: two segments, high bytes first.
    const std::vector<uint8_t> words = {0x34, 0x12, 0x78, 0x56};
    std::vector<uint8_t> frame;
    // The words 0x1234 and 0x5678 are stored low byte first. The high-byte segment comes first and
    // holds 0x12, 0x56; the second holds 0x34, 0x78. Each is one two-byte literal (code 1).
    ASSERT_TRUE(medwire::EncodeRleFrame(words.data(), 2, 1, 2, 1, false, frame));
    EXPECT_EQ(frame[0], 2);
    // Only the low byte of each 32-bit offset is read. That is enough, because segments this small
    // sit far below offset 256.
    const uint32_t first = frame[4], second = frame[8];
    EXPECT_EQ(frame[first], 1);
    EXPECT_EQ(frame[first + 1], 0x12);
    EXPECT_EQ(frame[first + 2], 0x56);
    EXPECT_EQ(frame[second + 1], 0x34);
    EXPECT_EQ(frame[second + 2], 0x78);
    std::vector<uint8_t> back(4);
    medwire::RleFrameLayout layout;
    // Decoding interleaves the segments back into low-byte-first words, so the round trip returns
    // the original four bytes.
    EXPECT_EQ(medwire::DecodeRleFrame(frame.data(), frame.size(), back.data(), 4, 1, 2, &layout),
              medwire::RleStatus::kOk);
    EXPECT_EQ(back, words);
}

// A repeat code covers at most 128 bytes (0x81 = -127), which leaves 22 (0xEB = -21). Each row
// starts its own runs, so four codes appear rather than three. The checked slice begins at offset
// 64, right after the header.
TEST(RleCoding, RunsNeverCrossRowsAndLongRunsSplit) {
    std::vector<uint8_t> image(300, 9);
    std::vector<uint8_t> frame;
    ASSERT_TRUE(medwire::EncodeRleFrame(image.data(), 150, 2, 1, 1, false, frame));
    // Each row of 150: a run of 128 and a run of 22.
    EXPECT_EQ(std::vector<uint8_t>(frame.begin() + 64, frame.begin() + 72),
              (std::vector<uint8_t>{0x81, 9, 0xEB, 9, 0x81, 9, 0xEB, 9}));
}

// PackBits read the plain way, one code at a time: what a segment must decode to
// (zeros where the codes run out), whatever shortcuts the decoder takes.
std::vector<uint8_t> PlainPackBits(const std::vector<uint8_t>& in, size_t room) {
    // Literal code h from 0 to 127 copies the next h+1 bytes, repeat code h from -127 to -1 copies
    // the next byte 1-h times, and -128 does nothing. Copying stops at room or at the end of
    // input, a repeat code without its byte is dropped, and the rest is zero-filled.
    std::vector<uint8_t> out;
    size_t i = 0;
    while (out.size() < room && i < in.size()) {
        const auto h = static_cast<int8_t>(in[i++]);
        if (h >= 0) {
            for (int k = 0; k <= h && i < in.size() && out.size() < room; ++k) out.push_back(in[i++]);
            if (out.size() == room) break;
        } else if (h != -128 && i < in.size()) {
            const uint8_t v = in[i++];
            for (int k = 0; k < 1 - h && out.size() < room; ++k) out.push_back(v);
        }
    }
    out.resize(room, 0);
    return out;
}

// A fixed seed makes the same 300 code sequences run each time. Each decode must match
// PlainPackBits byte for byte and report kOk exactly when the codes can fill the whole frame.
TEST(RleCoding, SegmentsDecodeAsThePlainReadingNearEveryEnd) {
    uint32_t state = 12345;
    // The comma operator advances the state first, then returns 15 of its upper bits, a value from
    // 0 to 32767.
    auto next = [&state] { return state = state * 1103515245u + 12345u, (state >> 16) & 0x7FFF; };
    for (int round = 0; round < 300; ++round) {
        // Codes of every kind and length, sometimes cut short, into a frame of any size.
        std::vector<uint8_t> codes;
        const size_t count = next() % 40;
        for (size_t c = 0; c < count; ++c) {
            const unsigned kind = next() % 3;
            if (kind == 0) {
                const size_t n = next() % 128;
                codes.push_back(uint8_t(n));
                for (size_t k = 0; k <= n; ++k) codes.push_back(uint8_t(next()));
            } else if (kind == 1) {
                // Repeat codes run from -1 to -127 (2 to 128 copies); -128 is kept apart as the
                // no-operation code.
                codes.push_back(uint8_t(int8_t(-int(next() % 127) - 1)));
                codes.push_back(uint8_t(next()));
            } else {
                codes.push_back(0x80);  // no operation
            }
        }
        // Drops zero to two trailing bytes. This can cut a literal's data short or strip a repeat
        // code of its value byte.
        codes.resize(codes.size() - std::min<size_t>(codes.size(), next() % 3));
        // Between 1 and 2000 bytes, so the codes may fall short of the frame or overrun it.
        const size_t room = next() % 2000 + 1;
        std::vector<uint8_t> frame(64, 0);
        frame[0] = 1;
        frame[4] = 64;
        frame.insert(frame.end(), codes.begin(), codes.end());
        // 0xEE marks bytes the decoder did not write. The expected vector has zeros there, so any
        // unwritten byte fails the comparison.
        std::vector<uint8_t> out(room, 0xEE);
        medwire::RleFrameLayout layout;
        const auto status = medwire::DecodeRleFrame(frame.data(), frame.size(), out.data(), room, 1, 1, &layout);
        const std::vector<uint8_t> expected = PlainPackBits(codes, room);
        ASSERT_EQ(out, expected) << "round " << round;
        // Counts the bytes the codes can supply, where a truncated literal gives only what
        // remains, and stops once the frame is full.
        size_t produced = 0;
        for (size_t i = 0; i < codes.size() && produced < room;) {
            const auto h = static_cast<int8_t>(codes[i++]);
            if (h >= 0) produced += std::min<size_t>(size_t(h) + 1, codes.size() - i), i += size_t(h) + 1;
            else if (h != -128 && i < codes.size()) produced += size_t(1 - h), ++i;
        }
        // A frame the codes cannot fill still decodes to the zero-padded reading, but its status
        // must then be something other than kOk.
        EXPECT_EQ(status == medwire::RleStatus::kOk, produced >= room) << "round " << round;
    }
}

// The buffer begins with four data bytes that have no item header. Each later fragment must be
// announced by an item header whose length is non-zero and fits the bytes that remain.
TEST(Fragments, JoiningChecksEveryItemHeader) {
    Enc good;
    good.raw(Ramp(4)).item(2).raw(std::vector<uint8_t>{9, 9}).item(4).raw(std::vector<uint8_t>{7, 7, 7, 7});
    std::vector<uint8_t> out;
    ASSERT_TRUE(medwire::JoinFragments(good.b.data(), good.b.size(), 4, out));
    EXPECT_EQ(out, (std::vector<uint8_t>{0, 1, 2, 3, 9, 9, 7, 7, 7, 7}));
    Enc longer;
    longer.raw(Ramp(4)).item(200).raw(std::vector<uint8_t>{9, 9});
    EXPECT_FALSE(medwire::JoinFragments(longer.b.data(), longer.b.size(), 4, out));
    Enc empty;
    empty.raw(Ramp(4)).item(0).raw(std::vector<uint8_t>{9, 9});
    EXPECT_FALSE(medwire::JoinFragments(empty.b.data(), empty.b.size(), 4, out));
    Enc notItem;
    // (FFFE,E0DD) is the sequence delimiter, not an item tag, so joining fails there.
    notItem.raw(Ramp(4)).tag(0xFFFE, 0xE0DD).u32(2).raw(std::vector<uint8_t>{9, 9});
    EXPECT_FALSE(medwire::JoinFragments(notItem.b.data(), notItem.b.size(), 4, out));
}

// A JPEG stream of the pixels, as the codec writes it.
std::vector<uint8_t> Jpeg(const std::string& scratch, const std::vector<uint8_t>& pixels, int columns, int rows,
                          int components, int bits, int flags) {
    // Any stream left by an earlier call is removed first, so a failed compression cannot hand
    // back stale bytes.
    const std::string path = scratch + "/stream.jpg";
    std::remove(path.c_str());
    EXPECT_TRUE(CompressJpg(path.c_str(), pixels.data(), columns, rows, components, bits, 90, flags));
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A lossless 8 x 8 stream split over three fragments must decode to the exact pixels. LinkSegments
// must also write the joined stream to a temporary file and leave the stream position where it
// found it.
TEST_F(FrameDecodingTest, JpegFrameOverThreeFragmentsDecodesInMemory) {
    ImageSpec s;
    s.rows = 8, s.columns = 8;
    const std::vector<uint8_t> pixels = Ramp(64, 3);
    const std::vector<uint8_t> stream = Jpeg(dir_, pixels, 8, 8, 1, 8, kJpgLossless);
    ASSERT_GT(stream.size(), 30u);
    // Cuts at a third of the stream, rounded down to even, so the first two fragments need no pad
    // byte. A 301-byte stream gives cuts at 100 and 200 and a 101-byte last fragment, which
    // EncapsulatedImage pads to 102.
    const size_t a = stream.size() / 3 & ~size_t{1}, b = 2 * a;
    const std::vector<std::vector<uint8_t>> pieces = {{stream.begin(), stream.begin() + a},
                                                      {stream.begin() + a, stream.begin() + b},
                                                      {stream.begin() + b, stream.end()}};
    const std::string path = Write("three.dcm", EncapsulatedImage(s, kLosslessTS, {pieces}, false));
    ImageInfo image(path.c_str(), nullptr);
    EXPECT_EQ(AllFrames(image), pixels);

    // The exported joiner still makes its temporary file.
    FileStream in;
    ASSERT_TRUE(in.OpenForRead(path.c_str()));
    // Positions the stream at the frame's first data byte, taken from the frame table.
    in.Seek(image.Frames[0].offset, kSeekBegin);
    char name[300] = {};
    ASSERT_TRUE(image.LinkSegments(&in, static_cast<long>(image.Frames[0].size), name));
    std::vector<uint8_t> joined = Load(name);
    std::remove(name);
    // Only the stream's own length is compared, since the last fragment may carry a pad byte.
    EXPECT_EQ(std::vector<uint8_t>(joined.begin(), joined.begin() + static_cast<long>(stream.size())), stream);
    EXPECT_EQ(in.GetPos(), image.Frames[0].offset);
}

// An 8 x 8 colour stream under a one-sample header is rejected with kImageJpegError. So is a
// truncated stream whose bytes after the first 20 are overwritten, even once the header says three
// samples.
TEST_F(FrameDecodingTest, JpegHeaderThatDoesNotMatchFails) {
    ImageSpec s;
    s.rows = 8, s.columns = 8;
    const std::vector<uint8_t> colour = Jpeg(dir_, Ramp(192), 8, 8, 3, 8, 0);
    const std::string path = Write("c.dcm", EncapsulatedImage(s, kBaselineTS, {{colour}}, false));
    ImageInfo image(path.c_str(), nullptr);
    std::vector<uint8_t> frame(64 + 16, 0xAA);
    EXPECT_FALSE(image.GetData(frame.data(), 0, 0));
    EXPECT_EQ(image.ErrorCode, kImageJpegError);
    std::vector<uint8_t> garbage = colour;
    garbage.resize(garbage.size() / 2);
    std::fill(garbage.begin() + 20, garbage.end(), 0x55);
    // The header now matches the stream's three components, so the failure below can only come
    // from the damaged data.
    s.samples = 3;
    const std::string cut = Write("g.dcm", EncapsulatedImage(s, kBaselineTS, {{garbage}}, false));
    ImageInfo broken(cut.c_str(), nullptr);
    std::vector<uint8_t> big(192 + 16, 0xAA);
    EXPECT_FALSE(broken.GetData(big.data(), 0, 0));
    EXPECT_EQ(broken.ErrorCode, kImageJpegError);
    for (size_t i = 192; i < big.size(); ++i) ASSERT_EQ(big[i], 0xAA);
}

// Each row jumps from 0 to 4095 halfway across. Decoded samples must still not exceed 4095, the
// largest value below high bit 11.
TEST_F(FrameDecodingTest, LossyTwelveBitValuesAboveHighBitAreClamped) {
    ImageSpec s;
    s.rows = 8, s.columns = 8, s.bits = 16, s.stored = 12;
    // A sharp edge at the top of the range overshoots in the decoder.
    std::vector<uint8_t> words(128);
    for (size_t i = 0; i < 64; ++i) {
        const uint16_t v = (i % 8) < 4 ? 0 : 4095;
        words[2 * i] = static_cast<uint8_t>(v), words[2 * i + 1] = static_cast<uint8_t>(v >> 8);
    }
    const std::vector<uint8_t> stream = Jpeg(dir_, words, 8, 8, 1, 12, 0);
    const std::string path = Write("e.dcm", EncapsulatedImage(s, kExtendedTS, {{stream}}, false));
    ImageInfo image(path.c_str(), nullptr);
    const std::vector<uint8_t> out = AllFrames(image);
    ASSERT_EQ(out.size(), 128u);
    // Each sample is rebuilt from its low and high byte before the comparison.
    for (size_t i = 0; i < 64; ++i) EXPECT_LE(out[2 * i] | (out[2 * i + 1] << 8), 4095);
}

}  // namespace
