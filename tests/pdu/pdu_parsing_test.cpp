// Malformed PDUs: each fails with the error byte that fits and never reads outside its bytes.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "net/pdu.h"
#include "pdu_bytes.h"

namespace {

// The fixed 68 bytes of an association PDU body.
Bytes Fixed() { return Cat({Hex("0001 0000"), Text("CALLED          CALLING         "), Bytes(32, 0)}); }

// Returns n copies of the character '1'. The cases use 64 as the longest UID that parses and 65 as
// one byte too many.
Bytes Uid(size_t n) { return Bytes(n, '1'); }

// Wraps sub-items in a 0x20 item whose first four bytes are context id 1 and three more bytes. The
// ContextBodyUnderFourBytes case cuts that prefix to three bytes.
Bytes Context(const Bytes& subItems) { return Item(0x20, Cat({Hex("01 000000"), subItems})); }

Bytes UserInfo(const Bytes& subItems) { return Item(0x50, subItems); }

struct ParseCase {
    const char* name;
    uint8_t type;  // the PDU type handed to the parser
    Bytes body;
    int error;     // -1: parses
    // Zero means the length is taken from the body. This lets a case claim more bytes than the
    // stream holds.
    uint32_t declared = 0;  // the header's length when it differs from the body's
    // Lets a body with a request type go to the accept reader, so WrongTypeForAccept checks the
    // accept reader's type test.
    bool accept = false;    // parse as an accept whatever the type
};

void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class AssociateParsing : public ::testing::TestWithParam<ParseCase> {};

TEST_P(AssociateParsing, ErrorByteFits) {
    const ParseCase& c = GetParam();
    MemStream s;
    Load(s, c.body);
    // LengthBeyondTheBytes passes 200 here, while Fixed() supplies only 68 bytes.
    const uint32_t length = c.declared != 0 ? c.declared : static_cast<uint32_t>(c.body.size());
    bool ok = false;
    uint8_t error = 0;
    // Any case of type kPduAssociateAC, or with accept set, uses AssociateAC. Every other case
    // uses AssociateRQ, so a mismatched type shows up in that reader.
    if (c.accept || c.type == kPduAssociateAC) {
        AssociateAC ac;
        ok = ac.Read(s, c.type, length);
        error = ac.error;
    } else {
        AssociateRQ rq;
        ok = rq.Read(s, c.type, length);
        error = rq.error;
    }
    // An error of -1 expects success and an error byte of 0. Otherwise Read must fail with exactly
    // that byte. In the table, 4 goes with a wrong type or an unknown item, and 6 goes with
    // lengths that overrun or break a size limit.
    EXPECT_EQ(ok, c.error < 0);
    EXPECT_EQ(error, c.error < 0 ? 0 : c.error);
    // This is the bounds check: even on failure the reader may not move past the last byte loaded.
    EXPECT_LE(s.GetPos(), static_cast<int32_t>(c.body.size()));
}

// Well-formed abstract (0x30) and transfer (0x40) syntax sub-items, used where a case needs a
// valid neighbour for the sub-item under test.
const Bytes kAbstract = Item(0x30, Text("1.2.840.10008.1.1"));
const Bytes kTransfer = Item(0x40, Text("1.2.840.10008.1.2"));

// The role selection cases show the size rule: a UID length field (2) plus a 64-byte UID plus two
// role bytes makes 68, which parses. A 65-byte UID makes 69 and fails. A length of 4 fails, and so
// does a UID length that disagrees with the bytes present.
INSTANTIATE_TEST_SUITE_P(Cases, AssociateParsing, ::testing::Values(
    ParseCase{"FixedPartOnly", kPduAssociateRQ, Fixed(), -1},
    ParseCase{"ShorterThanFixedPart", kPduAssociateRQ, Bytes(67, 0), 6},
    ParseCase{"LengthBeyondTheBytes", kPduAssociateRQ, Fixed(), 6, 200},
    ParseCase{"WrongTypeForAccept", kPduAssociateRQ, Fixed(), 4, 0, true},
    ParseCase{"WrongTypeForRequest", kPduAssociateRQ + 6, Fixed(), 4, 0},
    ParseCase{"UnknownItem", kPduAssociateRQ, Cat({Fixed(), Item(0x60, Bytes(2, 0))}), 4},
    ParseCase{"ItemLongerThanTheRest", kPduAssociateRQ, Cat({Fixed(), Hex("10 00 0010"), Text("1.2")}), 6},
    ParseCase{"PartialItemHeader", kPduAssociateRQ, Cat({Fixed(), Hex("10 00")}), 6},
    ParseCase{"ApplicationContextUidTooLong", kPduAssociateRQ, Cat({Fixed(), Item(0x10, Uid(65))}), 6},
    ParseCase{"ContextOfSixtyFourByteUids", kPduAssociateRQ,
              Cat({Fixed(), Context(Cat({Item(0x30, Uid(64)), Item(0x40, Uid(64))}))}), -1},
    ParseCase{"TransferSyntaxOf65Bytes", kPduAssociateRQ, Cat({Fixed(), Context(Cat({kAbstract, Item(0x40, Uid(65))}))}), 6},
    ParseCase{"ContextBodyUnderFourBytes", kPduAssociateRQ, Cat({Fixed(), Item(0x20, Hex("01 00 00"))}), 6},
    ParseCase{"ContextWithUnknownSubItem", kPduAssociateRQ, Cat({Fixed(), Context(Item(0x50, Bytes()))}), 4},
    ParseCase{"ContextSubItemLongerThanTheContext", kPduAssociateRQ, Cat({Fixed(), Context(Hex("40 00 0009 3132"))}), 6},
    ParseCase{"AcceptContextInARequest", kPduAssociateRQ, Cat({Fixed(), Item(0x21, Cat({Hex("01 00 00 00"), kTransfer}))}), 4},
    ParseCase{"AcceptWithContext", kPduAssociateAC, Cat({Fixed(), Item(0x21, Cat({Hex("01 00 00 00"), kTransfer}))}), -1},
    ParseCase{"AcceptContextWithUnknownSubItem", kPduAssociateAC, Cat({Fixed(), Item(0x21, Cat({Hex("01 00 00 00"), Item(0x52, Bytes())}))}), 4},
    ParseCase{"AsyncWindowIsSkipped", kPduAssociateRQ, Cat({Fixed(), UserInfo(Cat({Hex("51 00 0004 00004000"), Item(0x53, Hex("0001 0001"))}))}), -1},
    ParseCase{"UnknownUserSubItem", kPduAssociateRQ, Cat({Fixed(), UserInfo(Item(0x59, Bytes(3, 0)))}), 4},
    ParseCase{"UserSubItemLongerThanTheItem", kPduAssociateRQ, Cat({Fixed(), UserInfo(Hex("52 00 0020 31"))}), 6},
    ParseCase{"MaximumLengthOfThreeBytes", kPduAssociateRQ, Cat({Fixed(), UserInfo(Hex("51 00 0003 000040"))}), 6},
    ParseCase{"ImplementationUidTooLong", kPduAssociateRQ, Cat({Fixed(), UserInfo(Item(0x52, Uid(65)))}), 6},
    ParseCase{"RoleSelectionOfLengthFour", kPduAssociateRQ, Cat({Fixed(), UserInfo(Hex("54 00 0004 0000 0101"))}), 6},
    ParseCase{"RoleSelectionOfLength69", kPduAssociateRQ, Cat({Fixed(), UserInfo(Item(0x54, Cat({U16(65), Uid(65), Hex("0101")})))}), 6},
    ParseCase{"RoleSelectionUidLengthDisagrees", kPduAssociateRQ, Cat({Fixed(), UserInfo(Item(0x54, Cat({U16(4), Uid(3), Hex("0101")})))}), 6},
    ParseCase{"RoleSelectionOfLength68", kPduAssociateRQ, Cat({Fixed(), UserInfo(Item(0x54, Cat({U16(64), Uid(64), Hex("0101")})))}), -1},
    ParseCase{"ExtNegotiationOfOneByte", kPduAssociateRQ, Cat({Fixed(), UserInfo(Item(0x56, Hex("00")))}), 6},
    ParseCase{"ExtNegotiationUidOf65", kPduAssociateRQ, Cat({Fixed(), UserInfo(Item(0x56, Cat({U16(65), Uid(65)})))}), 6},
    ParseCase{"ExtNegotiationUidBeyondItem", kPduAssociateRQ, Cat({Fixed(), UserInfo(Item(0x56, Cat({U16(10), Uid(3)})))}), 6},
    ParseCase{"ExtNegotiationWithoutInformation", kPduAssociateRQ, Cat({Fixed(), UserInfo(Item(0x56, Cat({U16(3), Uid(3)})))}), -1}));

// Sub-item 0x53 comes before the maximum-length sub-item 0x51 here. Skipping it must not hide the
// 0x51 value that follows.
TEST(AssociateParsing, AsyncWindowLeavesNoTrace) {
    const Bytes body = Cat({Fixed(), UserInfo(Cat({Item(0x53, Hex("0001 0001")), Hex("51 00 0004 00001000")}))});
    MemStream s;
    Load(s, body);
    AssociateRQ rq;
    ASSERT_TRUE(rq.Read(s, kPduAssociateRQ, static_cast<uint32_t>(body.size())));
    // 0x00001000 in the 0x51 sub-item is 4096.
    EXPECT_EQ(rq.userInfo.maxLength, 4096u);
    EXPECT_TRUE(rq.contexts.empty());
    // The called AE keeps its trailing spaces, all 16 characters of the fixed field.
    EXPECT_STREQ(rq.calledAE, "CALLED          ");
}

// An accept holding only the fixed part must clear the defaults the object starts with. Absent
// items then read as empty UIDs and a zero maximum length.
TEST(AssociateParsing, ItemsThePeerLeftOutReadAsAbsent) {
    const Bytes body = Fixed();
    MemStream s;
    Load(s, body);
    AssociateAC ac;  // starts with our own defaults
    ASSERT_TRUE(ac.Read(s, kPduAssociateAC, static_cast<uint32_t>(body.size())));
    EXPECT_STREQ(ac.applicationContext.uid, "");
    EXPECT_EQ(ac.userInfo.maxLength, 0u);
    EXPECT_STREQ(ac.userInfo.implementationClass.uid, "");
    EXPECT_STREQ(ac.userInfo.implementationVersion.uid, "");
}

struct ShortCase {
    const char* name;
    Bytes body;
    uint32_t length;
    bool ok;
};

void PrintTo(const ShortCase& c, std::ostream* os) { *os << c.name; }

class ShortPduParsing : public ::testing::TestWithParam<ShortCase> {};

// Only a body of exactly four bytes that are really present parses. Shorter, longer, or
// declared-but-missing bodies all fail with 6.
TEST_P(ShortPduParsing, BodyMustBeFourBytes) {
    const ShortCase& c = GetParam();
    MemStream s;
    Load(s, c.body);
    ShortPdu pdu;
    EXPECT_EQ(pdu.Read(s, kPduAssociateRJ, c.length), c.ok);
    EXPECT_EQ(pdu.error, c.ok ? 0 : 6);
}

INSTANTIATE_TEST_SUITE_P(Cases, ShortPduParsing, ::testing::Values(
    ShortCase{"Four", Hex("00 01 01 03"), 4, true},
    ShortCase{"Five", Hex("00 01 01 03 00"), 5, false},
    ShortCase{"Three", Hex("00 01 01"), 3, false},
    ShortCase{"FourDeclaredThreeThere", Hex("00 01 01"), 4, false}));

struct PDataCase {
    const char* name;
    Bytes body;
    uint32_t length;
    // The count of PDVs Next returned true for before it stopped, whether it ended cleanly or on
    // an error.
    int values;  // PDVs read before the end or the failure
    int error;
};

void PrintTo(const PDataCase& c, std::ostream* os) { *os << c.name; }

class PDataParsing : public ::testing::TestWithParam<PDataCase> {};

// Next is called until it returns false. The error stays 0 when the PDU ends exactly after a whole
// PDV.
TEST_P(PDataParsing, ValuesMustFitThePdu) {
    const PDataCase& c = GetParam();
    MemStream s;
    Load(s, c.body);
    PDataReader reader(s, c.length);
    PdvHeader pdv;
    int values = 0;
    while (reader.Next(pdv)) ++values;
    EXPECT_EQ(values, c.values);
    EXPECT_EQ(reader.error, c.error);
    EXPECT_LE(s.GetPos(), static_cast<int32_t>(c.body.size()));
}

// Each PDV is a 4-byte length followed by that many bytes: context id, control byte, fragment. So
// "00000003 01 03 AA" is exactly 7 bytes. PdvOfOneByte has no room for the control byte. In
// TrailingPartialPdv, one PDV reads and then 2 leftover bytes cannot hold a length. In
// SecondPdvTooLong, an empty-fragment PDV of length 2 reads, then a length of 5 meets only 3
// bytes.
INSTANTIATE_TEST_SUITE_P(Cases, PDataParsing, ::testing::Values(
    PDataCase{"One", Hex("00000003 01 03 AA"), 7, 1, 0},
    PDataCase{"PduUnderSixBytes", Hex("00000001 01"), 5, 0, 6},
    PDataCase{"PdvOfOneByte", Hex("00000001 01 03"), 6, 0, 6},
    PDataCase{"PdvLongerThanThePdu", Hex("00000010 01 03 AA"), 7, 0, 6},
    PDataCase{"PduLongerThanTheBytes", Hex("00000003 01 03 AA"), 70, 0, 6},
    PDataCase{"TrailingPartialPdv", Hex("00000003 01 03 AA 0000"), 9, 1, 6},
    PDataCase{"SecondPdvTooLong", Hex("00000002 01 00 00000005 01 02 AA"), 13, 1, 6}));

}  // namespace
