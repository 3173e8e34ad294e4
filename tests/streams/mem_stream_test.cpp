// MemStream: typed operators in both byte orders, growth, seek, read and delete rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <ostream>
#include <vector>

#include "data/stream_memory.h"
#include "medwire/stream.h"

namespace {

// Copies only the bytes up to MemSize, never the spare room up to capacity, so comparisons see
// just what was written.
std::vector<unsigned char> Contents(MemStream& s) {
    return std::vector<unsigned char>(s.memory, s.memory + s.MemSize());
}

// Writes n bytes counting up from first and wrapping past 255 (n=3, first=40 gives 40, 41, 42); a
// failed write is reported but the test carries on, and the stream is returned for chaining.
MemStream& WriteBytes(MemStream& s, size_t n, unsigned char first = 0) {
    std::vector<unsigned char> bytes(n);
    std::iota(bytes.begin(), bytes.end(), first);
    EXPECT_TRUE(s.Write(bytes.data(), static_cast<unsigned>(n)));
    return s;
}

// One byte-order case: width picks the 1-, 2- or 4-byte operator, and bytes is the exact memory
// the write must leave.
struct OrderCase {
    ENDIAN endian;
    unsigned width;
    uint32_t value;
    std::vector<unsigned char> bytes;
};

// Names each parameter in test output, for example "BE2 0x1234".
void PrintTo(const OrderCase& c, std::ostream* os) {
    *os << (c.endian == kLittleEndian ? "LE" : "BE") << c.width << " 0x" << std::hex << c.value;
}

class TypedOperators : public ::testing::TestWithParam<OrderCase> {};

TEST_P(TypedOperators, WriteGivesTheBytesAndReadGivesTheValueBack) {
    const OrderCase& c = GetParam();
    MemStream s;
    s.SetEndian(c.endian);
    // Exactly one of the three width branches runs; any width other than 1, 2 or 4 would write
    // nothing and fail the comparison.
    if (c.width == 1) s << static_cast<unsigned char>(c.value);
    if (c.width == 2) s << static_cast<uint16_t>(c.value);
    if (c.width == 4) s << c.value;
    EXPECT_EQ(Contents(s), c.bytes);

    // Writing leaves the position at the end, where a read gets nothing, so the stream is moved
    // back to the start.
    ASSERT_TRUE(s.Seek(0, kSeekBegin));
    uint32_t got = 0;
    if (c.width == 1) { unsigned char v = 0; s >> v; got = v; }
    if (c.width == 2) { uint16_t v = 0; s >> v; got = v; }
    if (c.width == 4) s >> got;
    EXPECT_EQ(got, c.value);
    // GetSize counts the bytes from the position to the end, so it is 0 once the value has been
    // read back whole.
    EXPECT_EQ(s.GetSize(), 0);
}

// The last case passes 7 as the order, so any value but little endian is checked to behave as big
// endian.
INSTANTIATE_TEST_SUITE_P(BothOrders, TypedOperators, ::testing::Values(
    OrderCase{kBigEndian, 2, 0x1234, {0x12, 0x34}},
    OrderCase{kLittleEndian, 2, 0x1234, {0x34, 0x12}},
    OrderCase{kBigEndian, 4, 0x12345678, {0x12, 0x34, 0x56, 0x78}},
    OrderCase{kLittleEndian, 4, 0x12345678, {0x78, 0x56, 0x34, 0x12}},
    OrderCase{kLittleEndian, 4, 0xFFFEFDFC, {0xFC, 0xFD, 0xFE, 0xFF}},
    OrderCase{kBigEndian, 1, 0xAB, {0xAB}},
    // Any value other than 1 means big endian.
    OrderCase{7, 2, 0xA1B2, {0xA1, 0xB2}}));

// In two's complement, -2 as 16 bits is FF FE, and -0x12345678 as 32 bits is 0xEDCBA988; big
// endian writes each high byte first, and the char -1 is FF.
TEST(MemStreamOperators, SignedFormsMatchTheUnsignedOnesAndChain) {
    MemStream s;
    s.SetEndian(kBigEndian);
    s << static_cast<int16_t>(-2) << static_cast<int32_t>(-0x12345678) << static_cast<char>(-1);
    EXPECT_EQ(Contents(s), (std::vector<unsigned char>{0xFF, 0xFE, 0xED, 0xCB, 0xA9, 0x88, 0xFF}));
    ASSERT_TRUE(s.Seek(0, kSeekBegin));
    int16_t a = 0;
    int32_t b = 0;
    char c = 0;
    s >> a >> b >> c;
    EXPECT_EQ(a, -2);
    EXPECT_EQ(b, -0x12345678);
    EXPECT_EQ(c, -1);
}

// Write copies the raw bytes 01 02 03 04 as they are. Reading them back as little endian puts the
// first byte lowest, giving 0x04030201.
TEST(MemStreamOperators, BulkTransfersNeverReorder) {
    MemStream s;
    s.SetEndian(kBigEndian);
    const unsigned char raw[] = {1, 2, 3, 4};
    ASSERT_TRUE(s.Write(const_cast<unsigned char*>(raw), 4));
    ASSERT_TRUE(s.Seek(0, kSeekBegin));
    s.SetEndian(kLittleEndian);
    uint32_t v = 0;
    s >> v;
    EXPECT_EQ(v, 0x04030201u);
}

// Only 2 of the 4 bytes exist. The whole 0xFFFFFFFF is replaced by 0xBEEF, not just two of its
// bytes.
TEST(MemStreamOperators, ShortReadFillsMissingBytesWithZero) {
    MemStream s;
    s << static_cast<uint16_t>(0xBEEF);
    ASSERT_TRUE(s.Seek(0, kSeekBegin));
    uint32_t v = 0xFFFFFFFF;
    s >> v;
    EXPECT_EQ(v, 0xBEEFu);
}

// Capacities expected after the first write and after the second.
struct GrowthCase {
    size_t first;
    size_t second;
    int32_t capacityAfterFirst;
    int32_t capacityAfterSecond;
};

void PrintTo(const GrowthCase& c, std::ostream* os) { *os << c.first << "+" << c.second; }

class MemStreamGrowth : public ::testing::TestWithParam<GrowthCase> {};

// The growth factor depends on the current capacity, not on the size asked. In the third case,
// 524287 plus 2 needs 524289, but 524287 is still below 524288, so it grows 2.5 times to 1310717
// (the half is dropped).
TEST_P(MemStreamGrowth, CapacityFollowsTheBands) {
    const GrowthCase& c = GetParam();
    MemStream s;
    WriteBytes(s, c.first);
    EXPECT_EQ(s.capacity, c.capacityAfterFirst);
    WriteBytes(s, c.second, 7);
    EXPECT_EQ(s.capacity, c.capacityAfterSecond);
    EXPECT_EQ(s.MemSize(), static_cast<int32_t>(c.first + c.second));
    // The second write starts its count at 7, so this byte shows it was appended and did not
    // overwrite.
    EXPECT_EQ(s.memory[c.first], 7);  // the second write lands after the first
    // The last byte of the first write holds first-1 cut to a byte; for 524288 that is 524286,
    // which is 254.
    EXPECT_EQ(s.memory[c.first - 1], static_cast<unsigned char>(c.first - 1));
}

INSTANTIATE_TEST_SUITE_P(Bands, MemStreamGrowth, ::testing::Values(
    GrowthCase{10, 70000, 65536, 163840},            // below 512 KiB: 2.5 times
    GrowthCase{10, 200000, 65536, 200010},           // never less than what the write needs
    GrowthCase{524287, 2, 524287, 1310717},          // just below 512 KiB: still 2.5
    GrowthCase{524288, 1, 524288, 1048576},          // from 512 KiB: 2.0 times
    GrowthCase{2097152, 1, 2097152, 3145728},        // from 2 MiB: 1.5 times
    GrowthCase{100, 65436, 65536, 65536}));          // exactly full: no growth

// Read by the probe installed below. The lambda captures nothing and reads this global instead, so
// each test can change the reported free memory between writes.
uint64_t g_fakeAvailableKiB = 0;

class ShortOfMemory : public ::testing::Test {
protected:
    void SetUp() override {
        // Keeps the probe that was in place so TearDown can put it back for later tests.
        previous_ = stream_memory::SetAvailableMemoryProbe([] { return g_fakeAvailableKiB; });
    }
    void TearDown() override { stream_memory::SetAvailableMemoryProbe(previous_); }
    stream_memory::AvailableMemoryProbe previous_ = nullptr;
};

TEST_F(ShortOfMemory, GrowthNeedsSixteenMiBBeyondTheStreamsOwnSize) {
    MemStream s;
    g_fakeAvailableKiB = 0;
    // Even with 0 KiB reported, the first 65536-byte block is given.
    WriteBytes(s, 65536);  // the first block is not subject to the reserve
    ASSERT_EQ(s.capacity, 65536);

    unsigned char more[16] = {0xEE};
    // 64 KiB for the stream's own block plus 16384 KiB is one KiB short of what growth needs, so
    // the write must fail.
    g_fakeAvailableKiB = 65536 / 1024 + 16384 - 1;
    EXPECT_FALSE(s.Write(more, sizeof more));
    // Nothing written so far is lost, and nothing moved.
    EXPECT_EQ(s.MemSize(), 65536);
    EXPECT_EQ(s.GetPos(), 65536);
    EXPECT_EQ(s.capacity, 65536);
    EXPECT_EQ(s.memory[65535], static_cast<unsigned char>(65535));

    // Writes that fit in the block need no check.
    ASSERT_TRUE(s.Seek(0, kSeekBegin));
    // Sixteen bytes at position 0 overwrite existing bytes inside the block, so no memory check
    // and no growth take place.
    EXPECT_TRUE(s.Write(more, sizeof more));
    // Moving to the end makes the next write need a larger block.
    ASSERT_TRUE(s.Seek(0, kSeekEnd));

    // Exactly 64 + 16384 KiB is enough, and the block grows 2.5 times, from 65536 to 163840.
    g_fakeAvailableKiB = 65536 / 1024 + 16384;
    EXPECT_TRUE(s.Write(more, sizeof more));
    EXPECT_EQ(s.capacity, 163840);
}

// With no block, reads, seeks and deletes all do nothing. A write with null data or a count of 0
// is refused and does not allocate either, so memory stays null.
TEST(MemStream, EmptyStreamRefusesEverythingButWrite) {
    MemStream s;
    unsigned char b[4] = {};
    EXPECT_EQ(s.Read(b, 4), 0u);
    EXPECT_FALSE(s.Seek(0, kSeekBegin));
    EXPECT_EQ(s.Delete(0, 1), 0);
    EXPECT_EQ(s.GetSize(), 0);
    EXPECT_EQ(s.MemSize(), 0);
    EXPECT_FALSE(s.Write(nullptr, 4));
    EXPECT_FALSE(s.Write(b, 0));
    EXPECT_EQ(s.memory, nullptr);
}

// From position 6 of 10, only bytes 6 to 9 exist, so a read of 8 returns 4 and moves the position
// to 10. Reads never change MemSize.
TEST(MemStream, ReadStopsAtTheValidBytes) {
    MemStream s;
    WriteBytes(s, 10);
    ASSERT_TRUE(s.Seek(6, kSeekBegin));
    unsigned char b[8] = {};
    EXPECT_EQ(s.Read(nullptr, 4), 0u);
    EXPECT_EQ(s.Read(b, 0), 0u);
    EXPECT_EQ(s.Read(b, 8), 4u);
    EXPECT_EQ(b[0], 6);
    EXPECT_EQ(b[3], 9);
    EXPECT_EQ(s.GetPos(), 10);
    EXPECT_EQ(s.Read(b, 8), 0u);
    EXPECT_EQ(s.GetSize(), 0);
    EXPECT_EQ(s.MemSize(), 10);
}

// The two bytes 0xFFFF land on bytes 2 and 3. MemSize stays 10, and byte 4 keeps its value.
TEST(MemStream, OverwriteInsideKeepsTheSize) {
    MemStream s;
    WriteBytes(s, 10);
    ASSERT_TRUE(s.Seek(2, kSeekBegin));
    s << static_cast<uint16_t>(0xFFFF);
    EXPECT_EQ(s.MemSize(), 10);
    EXPECT_EQ(s.GetPos(), 4);
    EXPECT_EQ(s.GetSize(), 6);
    EXPECT_EQ(s.memory[4], 4);
}

// One seek case: the offset and origin passed, whether Seek must succeed, and the position
// expected afterwards.
struct SeekCase {
    int32_t offset;
    int origin;
    bool ok;
    int32_t position;  // afterwards; the stream stands at 4 of 10 before each seek
};

void PrintTo(const SeekCase& c, std::ostream* os) { *os << c.offset << " from " << c.origin; }

class MemStreamSeek : public ::testing::TestWithParam<SeekCase> {};

// Any target outside 0 to 10 is refused and the position stays at 4. From the current position 4,
// -3 gives 1, but +7 gives 11 and fails; origin 3 is not a known origin and also fails.
TEST_P(MemStreamSeek, NewPositionMustLieWithinTheValidBytes) {
    const SeekCase& c = GetParam();
    MemStream s;
    WriteBytes(s, 10);
    ASSERT_TRUE(s.Seek(4, kSeekBegin));
    EXPECT_EQ(s.Seek(c.offset, c.origin), c.ok);
    EXPECT_EQ(s.GetPos(), c.position);
}

INSTANTIATE_TEST_SUITE_P(Origins, MemStreamSeek, ::testing::Values(
    SeekCase{0, kSeekEnd, true, 10},
    SeekCase{1, kSeekEnd, false, 4},
    SeekCase{-10, kSeekEnd, true, 0},
    SeekCase{-11, kSeekEnd, false, 4},
    SeekCase{-3, kSeekCurrent, true, 1},
    SeekCase{7, kSeekCurrent, false, 4},
    SeekCase{10, kSeekBegin, true, 10},
    SeekCase{-1, kSeekBegin, false, 4},
    SeekCase{0, 3, false, 4},
    SeekCase{INT32_MIN, kSeekCurrent, false, 4}));

// pos and count are passed to Delete, removed is its expected return, and left is what must
// remain.
struct DeleteCase {
    int pos;
    int count;
    int removed;
    std::vector<unsigned char> left;  // of the bytes 0..19
};

void PrintTo(const DeleteCase& c, std::ostream* os) { *os << c.count << " at " << c.pos; }

class MemStreamDelete : public ::testing::TestWithParam<DeleteCase> {};

// Delete returns how many bytes it removed, cut at the end: 5 at position 19 removes only byte 19.
// A start at 20 or -1, or a count of 0, removes nothing.
TEST_P(MemStreamDelete, RemovesTheRangeAndMovesTheRestDown) {
    const DeleteCase& c = GetParam();
    MemStream s;
    WriteBytes(s, 20);
    EXPECT_EQ(s.Delete(c.pos, c.count), c.removed);
    EXPECT_EQ(Contents(s), c.left);
    // Whatever was removed, the position must not be left past the new end.
    EXPECT_LE(s.GetPos(), s.MemSize());
}

// The bytes from up to to, with to left out.
std::vector<unsigned char> Range(int from, int to) {
    std::vector<unsigned char> v;
    for (int i = from; i < to; ++i) v.push_back(static_cast<unsigned char>(i));
    return v;
}

// a is taken by value so the result can be built on it and returned.
std::vector<unsigned char> Join(std::vector<unsigned char> a, const std::vector<unsigned char>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

INSTANTIATE_TEST_SUITE_P(Ranges, MemStreamDelete, ::testing::Values(
    DeleteCase{0, 13, 13, Range(13, 20)},
    DeleteCase{0, 30, 20, {}},
    DeleteCase{5, 3, 3, Join(Range(0, 5), Range(8, 20))},
    DeleteCase{19, 5, 1, Range(0, 19)},
    DeleteCase{20, 1, 0, Range(0, 20)},
    DeleteCase{-1, 1, 0, Range(0, 20)},
    DeleteCase{3, 0, 0, Range(0, 20)}));

// After Clear the stream is as new, so the next write gets a fresh block starting at 0.
TEST(MemStream, ClearFreesAndTheStreamStartsOver) {
    MemStream s;
    WriteBytes(s, 100);
    s.Clear();
    EXPECT_EQ(s.memory, nullptr);
    EXPECT_EQ(s.GetPos(), 0);
    EXPECT_EQ(s.MemSize(), 0);
    WriteBytes(s, 3, 40);
    EXPECT_EQ(Contents(s), (std::vector<unsigned char>{40, 41, 42}));
}

}  // namespace

// A first block is zero-filled however it comes: fresh, or one an ended stream
// (cleared or destroyed) filled before.
TEST(MemStream, FirstBlockIsZeroFilledAfterEarlierStreamsFilledTheirs) {
    // Three rounds, each ending two streams that filled a whole first block, so the new stream's
    // block is checked after several blocks have been freed.
    for (int round = 0; round < 3; ++round) {
        {
            MemStream used;
            WriteBytes(used, 65536, 7);  // every byte of its block
            MemStream cleared;
            WriteBytes(cleared, 65536, 9);
            cleared.Clear();
        }
        MemStream s;
        WriteBytes(s, 1, 5);
        ASSERT_EQ(s.capacity, 65536);
        const std::vector<unsigned char> block(s.memory, s.memory + s.capacity);
        EXPECT_EQ(block[0], 5);
        // Byte 0 holds the 5 just written, so bytes 1 to 65535 of the block, 65535 in all, must
        // all be zero.
        EXPECT_EQ(std::count(block.begin() + 1, block.end(), 0), 65535) << round;
    }
}
