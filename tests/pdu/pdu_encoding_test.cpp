// Encoded PDUs against hand-checked byte strings, and parse-what-we-wrote round trips.
#include <gtest/gtest.h>

#include "net/pdu.h"
#include "pdu_bytes.h"

namespace {

constexpr char kVerification[] = "1.2.840.10008.1.1";            // 17
constexpr char kCtImage[] = "1.2.840.10008.5.1.4.1.1.2";         // 25
constexpr char kStudyRootFind[] = "1.2.840.10008.5.1.4.1.2.2.1"; // 27
constexpr char kImplicitLE[] = "1.2.840.10008.1.2";              // 17
constexpr char kExplicitLE[] = "1.2.840.10008.1.2.1";            // 19

// Shared by the encoding test and the round-trip test, so kExpectedRequest depends on the order in
// which contexts are added.
AssociateRQ SampleRequest() {
    AssociateRQ rq;
    rq.SetCalledAE("STORESCP");
    // In a request, leading blanks are stripped from the AE title, which is then padded with
    // blanks to 16 characters.
    rq.SetCallingAE("  MEDWIRE");
    ContextRequst echo(1, kVerification);
    echo.AddTransferSyntax(kImplicitLE);
    ContextRequst ct(3, kCtImage);
    ct.AddTransferSyntax(kExplicitLE);
    ct.AddTransferSyntax(kImplicitLE);
    ct.AddTransferSyntax(kExplicitLE);  // listed already: carried once
    rq.AddContext(echo);
    rq.AddContext(ct);
    rq.GetUserInformation().AddRoleSelection(kCtImage, 0, 1);
    rq.GetUserInformation().AddRoleSelection("", 1, 1);  // no UID: nothing added
    const unsigned char relational = 1;
    EXPECT_TRUE(rq.GetUserInformation().AddExtSubItem(kStudyRootFind, &relational, 1));
    return rq;
}

// Application context item: 4 + 21 bytes.
const Bytes kApplicationContextItem = Item(0x10, Text("1.2.840.10008.3.1.1.1"));

// The 68 fixed bytes are the protocol version and reserved field (4), the two 16-byte AE titles
// and 32 reserved bytes. The user information sub-items are max length 4+4, implementation UID
// 4+16, role 4+29 (2 + 25 + 2), version 4+12 and extended negotiation 4+30 (2 + 27 + 1).
const Bytes kExpectedRequest = Cat({
    Hex("01 00 00000153"),  // A-ASSOCIATE-RQ, 339 = 68 + 25 + 50 + 81 + 115
    Hex("0001 0000"),
    Text("STORESCP        "),
    Text("MEDWIRE         "),  // leading blanks gone, blank padded
    Bytes(32, 0),
    kApplicationContextItem,
    // Context 1: 4 + (4+17) + (4+17) = 46
    Hex("20 00 002E 01 000000"), Item(0x30, Text(kVerification)), Item(0x40, Text(kImplicitLE)),
    // Context 3: 4 + (4+25) + (4+19) + (4+17) = 77
    Hex("20 00 004D 03 000000"), Item(0x30, Text(kCtImage)), Item(0x40, Text(kExplicitLE)),
    Item(0x40, Text(kImplicitLE)),
    // User information: 8 + 20 + 33 + 16 + 34 = 111
    Hex("50 00 006F"),
    Hex("51 00 0004 00004000"),
    Item(0x52, Text("1.2.840.999999.3")),
    Hex("54 00 001D 0019"), Text(kCtImage), Hex("00 01"),
    Item(0x55, Text("ORV_DICOM_30")),
    Hex("56 00 001E 001B"), Text(kStudyRootFind), Hex("01"),
});

// The stored lengths leave out the header of their own item: 77 for the second context and 111 for
// user information.
TEST(PduEncoding, RequestWithTwoContextsRoleAndExtendedNegotiation) {
    AssociateRQ rq = SampleRequest();
    MemStream s;
    ASSERT_TRUE(rq.Write(s));
    EXPECT_EQ(Contents(s), kExpectedRequest);
    EXPECT_EQ(rq.pduLength, 339u);
    EXPECT_EQ(rq.contexts[1].itemLength, 77);
    EXPECT_EQ(rq.userInfo.itemLength, 111);
}

// The 16 fixed bytes are the 8-byte max-length sub-item plus the 4-byte headers of the
// implementation UID and version items; the 16-character UID and the 12-character version are
// added on top, for 44.
TEST(PduEncoding, FixedUserInformationIsSixteenPlusTheUids) {
    UserInformation info;
    EXPECT_EQ(info.Length(), 16u + 16 + 12);
}

// In an accept, AE titles are zero-padded, not blank-padded, and there is no extended negotiation,
// so user information is 77 bytes. Each context item is 25 or 27 bytes: 4 bytes of id, reserved,
// result and reserved, followed by one transfer syntax item.
TEST(PduEncoding, Accept) {
    AssociateAC ac;
    ac.SetCalledAE("STORESCP");
    ac.SetCallingAE("MEDWIRE");
    ac.AddContext(ContextAccept(1, 0, kImplicitLE));
    ac.AddContext(ContextAccept(3, 3, kExplicitLE));
    ac.AddRoleSelection(kCtImage, 0, 1);
    // 32768 appears as 00008000 in the max-length sub-item.
    ac.GetUserInformation().SetMaxLength(32768);
    MemStream s;
    ASSERT_TRUE(ac.Write(s));
    const Bytes expected = Cat({
        Hex("02 00 000000EA"),  // 234 = 68 + 25 + 29 + 31 + 81
        Hex("0001 0000"),
        Text("STORESCP"), Bytes(8, 0),  // zero padded
        Text("MEDWIRE"), Bytes(9, 0),
        Bytes(32, 0),
        kApplicationContextItem,
        Hex("21 00 0019 01 00 00 00"), Item(0x40, Text(kImplicitLE)),
        Hex("21 00 001B 03 00 03 00"), Item(0x40, Text(kExplicitLE)),
        Hex("50 00 004D"),  // 8 + 20 + 33 + 16 = 77
        Hex("51 00 0004 00008000"),
        Item(0x52, Text("1.2.840.999999.3")),
        Hex("54 00 001D 0019"), Text(kCtImage), Hex("00 01"),
        Item(0x55, Text("ORV_DICOM_30")),
    });
    EXPECT_EQ(Contents(s), expected);
}

// Every short PDU has length 4: one zero byte, then the last three constructor values in order.
TEST(PduEncoding, ShortPdus) {
    struct Case {
        ShortPdu pdu;
        Bytes bytes;
    };
    const Case cases[] = {
        {ShortPdu(kPduAssociateRJ, 1, 1, 3), Hex("03 00 00000004 00 01 01 03")},
        {ShortPdu(kPduAbort, 0, 2, 6), Hex("07 00 00000004 00 00 02 06")},
        {ShortPdu(kPduReleaseRQ, 0, 0, 0), Hex("05 00 00000004 00000000")},
        {ShortPdu(kPduReleaseRP, 0, 0, 0), Hex("06 00 00000004 00000000")},
    };
    for (Case c : cases) {
        MemStream s;
        ASSERT_TRUE(c.pdu.Write(s));
        EXPECT_EQ(Contents(s), c.bytes);
    }
}

TEST(PduEncoding, PDataWithOneFragment) {
    MemStream s;
    // The PDU length 10 covers the 4-byte PDV length plus 6, and the PDV length 6 covers the
    // context id, the control byte (03) and 4 data bytes.
    ASSERT_TRUE(WritePData(s, 1, kPdvCommand | kPdvLast, "ABCD", 4));
    EXPECT_EQ(Contents(s), Hex("04 00 0000000A 00000006 01 03 41424344"));
    MemStream empty;
    // A null pointer with zero length still writes a PDV of length 2, holding only the context id
    // and a zero control byte.
    ASSERT_TRUE(WritePData(empty, 5, 0, nullptr, 0));
    EXPECT_EQ(Contents(empty), Hex("04 00 00000006 00000002 05 00"));
}

// Duplicates are dropped and first-seen order is kept; indices outside 0..count-1 return nullptr.
TEST(PduEncoding, TransferSyntaxesAreListedOnceAndByIndex) {
    ContextRequst c(1, kCtImage);
    c.AddTransferSyntax(kImplicitLE);
    c.AddTransferSyntax(kExplicitLE);
    c.AddTransferSyntax(kImplicitLE);
    ASSERT_EQ(c.TransferSyntaxCount(), 2);
    EXPECT_STREQ(c.GetTransferSyntax(0), kImplicitLE);
    EXPECT_STREQ(c.GetTransferSyntax(1), kExplicitLE);
    EXPECT_EQ(c.GetTransferSyntax(2), nullptr);
    EXPECT_EQ(c.GetTransferSyntax(-1), nullptr);
}

// The UID is cut to 64 characters, and the item length follows the cut length, not the given one.
TEST(PduEncoding, UidsAreCutAtSixtyFourCharacters) {
    const std::string longUid(70, '1');
    TransferSyntax ts(longUid.c_str());
    EXPECT_EQ(ts.uidLength, 64);
    EXPECT_EQ(ts.itemLength, 64);
    EXPECT_EQ(std::string(ts.uid), longUid.substr(0, 64));
}

struct AeCase {
    const char* given;
    Bytes request;  // the 16 bytes written in a request
    Bytes accept;   // the 16 bytes written in an accept
};

// A request strips leading blanks, then pads with blanks; an accept keeps the title as given and
// pads with zeros. Both cut at 16 bytes, and null is treated like an empty title.
TEST(PduEncoding, AeTitlePadding) {
    const AeCase cases[] = {
        {"AE1", Cat({Text("AE1"), Bytes(13, ' ')}), Cat({Text("AE1"), Bytes(13, 0)})},
        {"   AE1", Cat({Text("AE1"), Bytes(13, ' ')}), Cat({Text("   AE1"), Bytes(10, 0)})},
        {"ABCDEFGHIJKLMNOPQRST", Text("ABCDEFGHIJKLMNOP"), Text("ABCDEFGHIJKLMNOP")},
        {"  ABCDEFGHIJKLMNOPQ", Text("ABCDEFGHIJKLMNOP"), Text("  ABCDEFGHIJKLMN")},
        {"", Bytes(16, ' '), Bytes(16, 0)},
        {nullptr, Bytes(16, ' '), Bytes(16, 0)},
    };
    for (const AeCase& c : cases) {
        SCOPED_TRACE(c.given == nullptr ? "(null)" : c.given);
        AssociateRQ rq;
        rq.SetCalledAE(c.given);
        EXPECT_EQ(Bytes(rq.calledAE, rq.calledAE + 16), c.request);
        // The seventeenth byte is a terminator, so the title can be used as a C string.
        EXPECT_EQ(rq.calledAE[16], '\0');
        AssociateAC ac;
        ac.SetCallingAE(c.given);
        EXPECT_EQ(Bytes(ac.callingAE, ac.callingAE + 16), c.accept);
    }
}

// ReadPduHeader consumes the 6-byte header, and Read must consume exactly the length it reports,
// leaving GetSize() at 0. Writing the parsed object again must reproduce the original bytes.
TEST(PduRoundTrip, RequestParsesToWhatWasWrittenAndWritesTheSameBytes) {
    AssociateRQ rq = SampleRequest();
    MemStream s;
    ASSERT_TRUE(rq.Write(s));
    ASSERT_TRUE(s.Seek(0, kSeekBegin));
    uint8_t type = 0;
    uint32_t length = 0;
    ASSERT_TRUE(ReadPduHeader(s, type, length));
    AssociateRQ back;
    ASSERT_TRUE(back.Read(s, type, length)) << int(back.error);
    EXPECT_EQ(s.GetSize(), 0);
    EXPECT_STREQ(back.calledAE, "STORESCP        ");
    EXPECT_STREQ(back.callingAE, "MEDWIRE         ");
    ASSERT_EQ(back.contexts.size(), 2u);
    EXPECT_EQ(back.contexts[1].contextId, 3);
    EXPECT_STREQ(back.contexts[1].abstractSyntax.uid, kCtImage);
    ASSERT_EQ(back.contexts[1].TransferSyntaxCount(), 2);
    EXPECT_STREQ(back.contexts[1].GetTransferSyntax(1), kImplicitLE);
    // 16384 is the default written as 00004000 in kExpectedRequest.
    EXPECT_EQ(back.userInfo.maxLength, 16384u);
    ASSERT_EQ(back.userInfo.roles.size(), 1u);
    EXPECT_STREQ(back.userInfo.roles[0].uid, kCtImage);
    EXPECT_EQ(back.userInfo.roles[0].scpRole, 1);
    EXPECT_EQ(back.userInfo.GetExtNegotiation(kStudyRootFind), 1u);
    EXPECT_STREQ(back.userInfo.implementationVersion.uid, "ORV_DICOM_30");

    MemStream again;
    ASSERT_TRUE(back.Write(again));
    EXPECT_EQ(Contents(again), kExpectedRequest);
}

// Two PDUs in one stream are read in turn, each starting with ReadPduHeader.
TEST(PduRoundTrip, AcceptAndShortPdus) {
    AssociateAC ac;
    ac.SetCalledAE("A");
    ac.SetCallingAE("B");
    ac.AddContext(ContextAccept(7, 4, kExplicitLE));
    MemStream s;
    ASSERT_TRUE(ac.Write(s));
    ShortPdu(kPduAbort, 0, 2, 5).Write(s);
    ASSERT_TRUE(s.Seek(0, kSeekBegin));

    uint8_t type = 0;
    uint32_t length = 0;
    ASSERT_TRUE(ReadPduHeader(s, type, length));
    AssociateAC back;
    ASSERT_TRUE(back.Read(s, type, length));
    ASSERT_EQ(back.contexts.size(), 1u);
    EXPECT_EQ(back.contexts[0].contextId, 7);
    EXPECT_EQ(back.contexts[0].result, 4);
    EXPECT_STREQ(back.contexts[0].transferSyntax.uid, kExplicitLE);
    // The zero padding written in an accept is kept on reading, not trimmed.
    EXPECT_EQ(std::string(back.calledAE, 16), std::string("A") + std::string(15, '\0'));

    ASSERT_TRUE(ReadPduHeader(s, type, length));
    ShortPdu abort;
    ASSERT_TRUE(abort.Read(s, type, length));
    EXPECT_EQ(abort.pduType, kPduAbort);
    EXPECT_EQ(abort.source, 2);
    EXPECT_EQ(abort.reason, 5);
    EXPECT_EQ(s.GetSize(), 0);
}

TEST(PduRoundTrip, PDataWithSeveralValues) {
    // Two PDVs in one PDU, as peers may send them.
    const Bytes body = Hex("00000004 01 01 AABB  00000002 03 02  00000003 01 03 CC");
    MemStream s;
    Load(s, body);
    // The reader is bounded by the body length alone, because the PDU header is not part of these
    // bytes.
    PDataReader reader(s, static_cast<uint32_t>(body.size()));
    PdvHeader pdv;
    ASSERT_TRUE(reader.Next(pdv));
    EXPECT_EQ(pdv.contextId, 1);
    EXPECT_EQ(pdv.control, kPdvCommand);
    ASSERT_EQ(pdv.fragmentLength, 2u);
    unsigned char first = 0;
    s >> first;  // reads only part of the fragment: the reader still finds the next PDV
    EXPECT_EQ(first, 0xAA);
    ASSERT_TRUE(reader.Next(pdv));
    EXPECT_EQ(pdv.contextId, 3);
    EXPECT_EQ(pdv.fragmentLength, 0u);
    ASSERT_TRUE(reader.Next(pdv));
    EXPECT_EQ(pdv.control, kPdvCommand | kPdvLast);
    unsigned char last = 0;
    s >> last;
    EXPECT_EQ(last, 0xCC);
    // Next returns false at the end with error still 0, which tells a clean end apart from a read
    // failure.
    EXPECT_FALSE(reader.Next(pdv));
    EXPECT_EQ(reader.error, 0);
    EXPECT_TRUE(reader.AtEnd());
}

}  // namespace
