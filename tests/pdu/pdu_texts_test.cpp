// Reject and abort texts, result texts, the string table, SOP class kinds and
// extended negotiation.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "data/string_table.h"
#include "net/pdu.h"

namespace {

// One row: the four bytes given to ShortPdu, and the exact text GetText must produce.
struct TextCase {
    uint8_t type, result, source, reason;
    const char* text;
};

// The parameter is printed as its four numbers run together, which is all that tells the rows
// apart.
void PrintTo(const TextCase& c, std::ostream* os) { *os << int(c.type) << int(c.result) << int(c.source) << int(c.reason); }

class ShortPduText : public ::testing::TestWithParam<TextCase> {};

TEST_P(ShortPduText, Renders) {
    const TextCase& c = GetParam();
    char buffer[200];
    const int n = ShortPdu(c.type, c.result, c.source, c.reason).GetText(buffer, sizeof buffer);
    EXPECT_STREQ(buffer, c.text);
    // The return value is the length of the text written, without the terminator.
    EXPECT_EQ(n, static_cast<int>(std::string(c.text).size()));
}

// A reject reads "Rejected permanent." for result 1 or "Rejected transient." for result 2, then
// "Reason:" and a text picked by source and reason. So reason 2 reads differently under source 1
// and source 2, and unmatched pairs leave "Reason:" bare. An abort from source 0 ignores the
// reason. Source 2 maps reasons 0–6 except 3. Source 1 and a release request give nothing.
INSTANTIATE_TEST_SUITE_P(Table, ShortPduText, ::testing::Values(
    TextCase{kPduAssociateRJ, 2, 3, 1, "Rejected transient. Reason:Temporary congestion."},
    TextCase{kPduAssociateRJ, 1, 1, 1, "Rejected permanent. Reason:No reason given."},
    TextCase{kPduAssociateRJ, 1, 1, 2, "Rejected permanent. Reason:Application context name not supported."},
    TextCase{kPduAssociateRJ, 1, 1, 3, "Rejected permanent. Reason:Calling AE title not recognized."},
    TextCase{kPduAssociateRJ, 1, 1, 7, "Rejected permanent. Reason:Called AE title not recognized."},
    TextCase{kPduAssociateRJ, 1, 2, 1, "Rejected permanent. Reason:No reason given."},
    TextCase{kPduAssociateRJ, 1, 2, 2, "Rejected permanent. Reason:Protocol version not supported."},
    TextCase{kPduAssociateRJ, 2, 3, 2, "Rejected transient. Reason:Local limit exceeded."},
    TextCase{kPduAssociateRJ, 1, 1, 4, "Rejected permanent. Reason:"},
    TextCase{kPduAbort, 0, 0, 0, "Source:DICOM UL service user (initiated abort)."},
    TextCase{kPduAbort, 0, 0, 6, "Source:DICOM UL service user (initiated abort)."},
    TextCase{kPduAbort, 0, 2, 0, "Reason:Reason not specified."},
    TextCase{kPduAbort, 0, 2, 1, "Reason:Unrecognized PDU."},
    TextCase{kPduAbort, 0, 2, 2, "Reason:Unexpected PDU."},
    TextCase{kPduAbort, 0, 2, 4, "Reason:Unrecognized PDU parameter."},
    TextCase{kPduAbort, 0, 2, 5, "Reason:Unexpected PDU parameter."},
    TextCase{kPduAbort, 0, 2, 6, "Reason:Invalid PDU parameter value."},
    TextCase{kPduAbort, 0, 2, 3, "Reason:"},
    TextCase{kPduAbort, 0, 1, 1, ""},
    TextCase{kPduReleaseRQ, 0, 0, 0, ""}));

// An 8-byte buffer holds 7 characters plus the terminator, so the cut falls after "Reason:". Size
// 1 leaves only the terminator, and a null buffer writes nothing and returns 0.
TEST(ShortPduText, IsCutToTheBuffer) {
    char buffer[8];
    EXPECT_EQ(ShortPdu(kPduAbort, 0, 2, 6).GetText(buffer, sizeof buffer), 7);
    EXPECT_STREQ(buffer, "Reason:");
    EXPECT_EQ(ShortPdu(kPduAbort, 0, 2, 6).GetText(buffer, 1), 0);
    EXPECT_STREQ(buffer, "");
    EXPECT_EQ(ShortPdu(kPduAbort, 0, 2, 6).GetText(nullptr, 8), 0);
}

TEST(StringTable, HoldsTheUpperLayerWordsUnderTheirNumbers) {
    EXPECT_STREQ(LoadResString(1360), "Source");
    EXPECT_STREQ(LoadResString(1364), "DICOM UL service user.");
    EXPECT_STREQ(LoadResString(1366), "DICOM UL service provider (Presentation related function).");
    EXPECT_STREQ(LoadResString(1376), "DICOM UL service provider (initiated abort).");
    EXPECT_STREQ(LoadResString(1382), "Invalid PDU parameter value.");
    // Every id from 1360 to 1382 has a text, and the ids just outside that range give an empty
    // string.
    for (int id = 1360; id <= 1382; ++id) EXPECT_STRNE(LoadResString(id), "") << id;
    EXPECT_STREQ(LoadResString(1359), "");
    EXPECT_STREQ(LoadResString(1383), "");
}

TEST(ContextAcceptText, ByResult) {
    const char* expected[] = {"Acceptance.", "User-rejection.", "No-reason.", "Abstract-syntax-not-supported.",
                              "Transfer-syntaxes-not-supported.", ""};
    // Results 0 to 4 have texts, and 5 gives an empty string. A default ContextAccept holds result
    // 2.
    for (int r = 0; r < 6; ++r) EXPECT_STREQ(ContextAccept::ResultText(static_cast<uint8_t>(r)), expected[r]);
    EXPECT_EQ(ContextAccept().result, 2);
}

// For the first class, 0x103 pairs the first byte (3) with the fifth (1) in the high byte. With
// only two bytes, 1.2.840.10008.5.1.4.1.1.4 gets just the 3. The last three lookups show an
// unmatched class, a class given other data, and null all reading 0.
TEST(ExtNegotiation, LookupByKind) {
    UserInformation info;
    const unsigned char storage[] = {3, 0, 0, 0, 1, 0};
    const unsigned char find[] = {1, 1, 1};
    const unsigned char other[] = {9};
    info.AddExtSubItem("1.2.840.10008.5.1.4.1.1.7", storage, sizeof storage);
    info.AddExtSubItem("1.2.840.10008.5.1.4.1.2.2.1", find, sizeof find);
    info.AddExtSubItem("1.2.840.10008.5.1.4.1.2.1.2", find, 1);
    info.AddExtSubItem("1.2.840.10008.5.1.4.1.1.4", storage, 2);  // too short for byte 4
    info.AddExtSubItem("1.2.840.10008.1.1", other, 1);
    EXPECT_EQ(info.GetExtNegotiation("1.2.840.10008.5.1.4.1.1.7"), 0x103u);
    EXPECT_EQ(info.GetExtNegotiation("1.2.840.10008.5.1.4.1.2.2.1"), 1u);
    EXPECT_EQ(info.GetExtNegotiation("1.2.840.10008.5.1.4.1.2.1.2"), 1u);
    EXPECT_EQ(info.GetExtNegotiation("1.2.840.10008.5.1.4.1.1.4"), 3u);
    EXPECT_EQ(info.GetExtNegotiation("1.2.840.10008.1.1"), 0u);
    EXPECT_EQ(info.GetExtNegotiation("1.2.840.10008.5.1.4.1.1.2"), 0u);
    EXPECT_EQ(info.GetExtNegotiation(nullptr), 0u);
}

// The answers the test expects: a six-byte storage item becomes {2,0,0,0,1,0}, {0,1} becomes
// {1,1}, {1} becomes {0}, and a one-byte storage item becomes {2}. The item for a class outside
// these keeps its bytes.
TEST(ExtNegotiation, AcceptorAnswersCopiedSubItems) {
    UserInformation info;
    const unsigned char storage[] = {0, 0, 0, 0, 0, 0};
    const unsigned char query[] = {0, 1};
    const unsigned char move[] = {1};
    const unsigned char other[] = {7, 7};
    info.AddExtSubItem(ExtSubItem("1.2.840.10008.5.1.4.1.1.2", storage, sizeof storage));
    info.AddExtSubItem(ExtSubItem("1.2.840.10008.5.1.4.1.2.2.1", query, sizeof query));
    info.AddExtSubItem(ExtSubItem("1.2.840.10008.5.1.4.1.2.2.2", move, sizeof move));
    info.AddExtSubItem(ExtSubItem("1.2.840.10008.5.1.4.1.1.4", storage, 1));
    info.AddExtSubItem(ExtSubItem("1.2.840.10008.3.1.2.3.3", other, sizeof other));
    info.AnswerExtNegotiation();
    using V = std::vector<unsigned char>;
    EXPECT_EQ(info.extNegotiations[0].info, (V{2, 0, 0, 0, 1, 0}));
    EXPECT_EQ(info.extNegotiations[1].info, (V{1, 1}));
    EXPECT_EQ(info.extNegotiations[2].info, (V{0}));
    EXPECT_EQ(info.extNegotiations[3].info, (V{2}));  // answered only as far as it was asked
    EXPECT_EQ(info.extNegotiations[4].info, (V{7, 7}));
}

TEST(ExtNegotiation, RefusesWhatTheItemLengthCannotHold) {
    UserInformation info;
    // 70000 bytes is more than a 16-bit item length can carry (65535), so the sub-item is refused
    // and nothing is stored.
    const std::vector<unsigned char> big(70000, 1);
    EXPECT_FALSE(info.AddExtSubItem("1.2.3", big.data(), static_cast<uint32_t>(big.size())));
    EXPECT_TRUE(info.extNegotiations.empty());
}

}  // namespace
