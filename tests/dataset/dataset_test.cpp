// Data sets: element ownership, tag order, group lengths, merge, transfer syntaxes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "data/transfer_syntax.h"
#include "data/vr_code.h"
#include "medwire/medwire.h"

using medwire::VRCode;

namespace {

// Lists the (group, element) pair of each element in the order the data set stores them,
// duplicates included, so one comparison checks both the members and their sort order.
std::vector<std::pair<uint16_t, uint16_t>> Tags(const DICOMObject& ds) {
    std::vector<std::pair<uint16_t, uint16_t>> tags;
    for (const VR* vr : ds.elements) tags.emplace_back(vr->group, vr->element);
    return tags;
}

// Builds the string from exactly `length` bytes, so padding NULs such as the one in "1.2\0" are
// kept. A null element or an element without data gives "".
std::string Text(const VR* vr) {
    return vr != nullptr && vr->data != nullptr ? std::string(reinterpret_cast<const char*>(vr->data), vr->length) : "";
}

// Assembles the first four value bytes as little-endian by shifting in from byte 3 down to byte 0:
// bytes {0x0A, 0, 0, 0} give 10. The value must hold at least four bytes; it is only used on
// group-length elements.
uint32_t Le32(const VR* vr) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | vr->data[i];
    return v;
}

// Sets the VR code by hand, so length sums and formatting use this VR rather than one from the
// dictionary.
VR* Typed(uint16_t group, uint16_t element, const char (&vr)[3], uint32_t length, const void* value) {
    auto* e = new VR(group, element, length, value);
    e->type = VRCode(vr);
    return e;
}

// A zero typed as uint32_t, so zero-length elements pass the same length type as every other value
// length.
const uint32_t kZeroLength = 0;

// The value is copied into a buffer the element owns, with a NUL written after `length` bytes:
// three bytes of "ABCD" read back as "ABC".
TEST(VRConstruction, ValuesAreCopiedAndEnded) {
    const char text[] = "ABCD";
    VR copied(0x0010, 0x0010, 3, text);
    ASSERT_NE(copied.data, nullptr);
    EXPECT_NE(copied.data, reinterpret_cast<const unsigned char*>(text));
    EXPECT_EQ(copied.length, 3u);
    EXPECT_STREQ(reinterpret_cast<char*>(copied.data), "ABC");  // NUL after the value
    EXPECT_TRUE(copied.ownsData);

    // With no source the two value bytes are zeroed; the check also covers the NUL after them.
    VR zeros(0x0028, 0x0010, 2, nullptr);
    ASSERT_NE(zeros.data, nullptr);
    EXPECT_EQ(zeros.data[0] | zeros.data[1] | zeros.data[2], 0);

    // A zero length leaves data null even when a source pointer is given.
    VR empty(0x0010, 0x0010, kZeroLength, text);
    EXPECT_EQ(empty.data, nullptr);
    EXPECT_EQ(empty.length, 0u);

    // This overload only records where the value sits in the file (offset 1234, length 5000) and
    // allocates nothing.
    VR frame(0xFFFE, 0xE000, int32_t{1234}, int32_t{5000});
    EXPECT_EQ(frame.data, nullptr);
    EXPECT_EQ(frame.fileOffset, 1234);
    EXPECT_EQ(frame.length, 5000u);

    char borrowed[] = "XY";
    {
        // With ownsData false the element points straight at the caller's buffer.
        VR view(0x0010, 0x0010, 2, borrowed, false);
        EXPECT_EQ(view.data, reinterpret_cast<unsigned char*>(borrowed));
    }  // not freed: ASan would report freeing a stack buffer
    // A default element owns its data and has no VR code or name until a look-up fills them.
    VR fresh;
    EXPECT_TRUE(fresh.ownsData);
    EXPECT_EQ(fresh.type, 0);
    EXPECT_EQ(fresh.name, nullptr);
}

// GetType looks up the dictionary only when type is 0, and that one look-up sets both type and
// name. GetType(true) fills the name even when a VR is already set, and keeps that VR: LO stays LO
// although the dictionary gives PN.
TEST(VRConstruction, GetTypeAsksTheDictionaryOnceAndKeepsAnExplicitVR) {
    VR name(0x0010, 0x0010, 4, "Doe ");
    EXPECT_EQ(name.GetType(false), VRCode("PN"));
    EXPECT_STREQ(name.name, "Patient's Name");  // one look-up fills both

    VR known(0x0010, 0x0010, 4, "Doe ");
    known.type = VRCode("PN");
    EXPECT_EQ(known.GetType(false), VRCode("PN"));
    EXPECT_EQ(known.name, nullptr);  // a known VR needs no look-up
    EXPECT_EQ(known.GetType(true), VRCode("PN"));
    EXPECT_STREQ(known.name, "Patient's Name");

    VR explicitVR(0x0010, 0x0010, 4, "Doe ");
    explicitVR.type = VRCode("LO");  // as read from an explicit file
    EXPECT_EQ(explicitVR.GetType(true), VRCode("LO"));
    EXPECT_STREQ(explicitVR.name, "Patient's Name");

    // Group 0x6002 is found under the dictionary's repeating overlay entry.
    VR overlay(0x6002, 0x3000, 2, nullptr);  // repeating groups fold
    EXPECT_EQ(overlay.GetType(true), VRCode("OW"));
    EXPECT_STREQ(overlay.name, "Overlay Data");
}

// ResetData copies the new value and ends it with a NUL. A null source or a zero length clears the
// value to null with length 0, whatever length was passed.
TEST(VRValues, ResetDataAndItems) {
    VR vr(0x0010, 0x0010, 3, "abc");
    ASSERT_TRUE(vr.ResetData("hello", 5));
    EXPECT_EQ(Text(&vr), "hello");
    EXPECT_EQ(vr.data[5], 0);
    ASSERT_TRUE(vr.ResetData(nullptr, 4));
    EXPECT_EQ(vr.data, nullptr);
    EXPECT_EQ(vr.length, 0u);
    ASSERT_TRUE(vr.ResetData("x", 0));
    EXPECT_EQ(vr.data, nullptr);

    char borrowed[] = "view";
    VR view(0x0010, 0x0010, 4, borrowed, false);
    // On a borrowed value the new copy becomes owned; the borrowed buffer is left as it was.
    ASSERT_TRUE(view.ResetData("own", 3));
    EXPECT_TRUE(view.ownsData);
    EXPECT_STREQ(borrowed, "view");  // the borrowed buffer is neither changed nor freed

    VR sequence(0x0008, 0x1115, kZeroLength, nullptr);
    ASSERT_TRUE(sequence.AddSQItem(new DICOMObject));
    EXPECT_FALSE(sequence.ResetData("x", 1));  // a sequence keeps its items
    EXPECT_EQ(sequence.items->Count(), 1);
    // A null item is refused.
    EXPECT_FALSE(sequence.AddSQItem(nullptr));

    // A non-owning element would never free an item: it refuses to take one.
    VR notOwning(0x0008, 0x1115, 0, nullptr, false);
    // A stack object: had AddSQItem accepted it, the element would hold a pointer it must not
    // delete.
    DICOMObject item;
    EXPECT_FALSE(notOwning.AddSQItem(&item));
    EXPECT_EQ(notOwning.items, nullptr);
}

// Copying a sequence element copies every item: the item's file name, each value into its own
// buffer, and file-offset frames as offset and length with null data.
TEST(VRValues, DeepCopyOwnsEverything) {
    VR sequence(0x0008, 0x1115, kZeroLength, nullptr);
    auto* item = new DICOMObject("/data/a.dcm");
    // The length 4 includes the NUL pad, so the final check compares against a four-byte string.
    item->SetVR(0x0008, 0x1150, 4, "1.2\0");
    item->Push(new VR(0xFFFE, 0xE000, int32_t{400}, int32_t{96}));  // a frame kept in the file
    sequence.AddSQItem(item);

    auto* copy = new VR(sequence);
    ASSERT_NE(copy->items, nullptr);
    ASSERT_EQ(copy->items->Count(), 1);
    DICOMObject* copiedItem = copy->items->Get(0);
    EXPECT_NE(copiedItem, item);
    EXPECT_STREQ(copiedItem->fileName, "/data/a.dcm");
    VR* uid = copiedItem->GetVR(0x0008, 0x1150);
    ASSERT_NE(uid, nullptr);
    EXPECT_NE(uid->data, item->GetVR(0x0008, 0x1150)->data);
    VR* frame = copiedItem->GetVR(0xFFFE, 0xE000);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->data, nullptr);
    EXPECT_EQ(frame->fileOffset, 400);
    EXPECT_EQ(frame->length, 96u);

    // Writing into the copy's value leaves the original unchanged, so the two buffers are
    // separate.
    uid->data[0] = '9';
    EXPECT_EQ(Text(item->GetVR(0x0008, 0x1150))[0], '1');
    delete copy;  // the original stays whole (ASan checks the rest)
    EXPECT_EQ(Text(item->GetVR(0x0008, 0x1150)), std::string("1.2\0", 4));
}

// Push inserts by unsigned (group, element); an equal tag goes after the ones already there. GetVR
// returns the first of several equal tags, and lastVR is the element pushed most recently.
TEST(DataSetOrder, PushKeepsTagOrderAndDuplicatesInPushOrder) {
    DICOMObject ds;
    EXPECT_EQ(ds.endianType, kImplicitLittleEndian);
    EXPECT_EQ(ds.lastVR, nullptr);
    VR* first = new VR(0x0010, 0x0010, 2, "A ");
    ASSERT_TRUE(ds.Push(first));
    ASSERT_TRUE(ds.Push(new VR(0x0008, 0x0016, 2, "1\0")));
    VR* second = new VR(0x0010, 0x0010, 2, "B ");
    ASSERT_TRUE(ds.Push(second));
    // The cast picks the VR* overload, since Push also takes a DICOMObject*.
    EXPECT_FALSE(ds.Push(static_cast<VR*>(nullptr)));

    using Tag = std::pair<uint16_t, uint16_t>;
    EXPECT_EQ(Tags(ds), (std::vector<Tag>{{0x0008, 0x0016}, {0x0010, 0x0010}, {0x0010, 0x0010}}));
    EXPECT_EQ(ds.GetVR(0x0010, 0x0010), first);
    EXPECT_EQ(ds.lastVR, second);
    EXPECT_EQ(ds.GetVR(0x0010, 0x0020), nullptr);

    // Unsigned order: group 0xFFFE sorts after 0x7FE0.
    ds.Push(new VR(0xFFFE, 0xE000, 1, "x"));
    ds.Push(new VR(0x7FE0, 0x0010, 1, "y"));
    EXPECT_EQ(Tags(ds).back(), (Tag{0xFFFE, 0xE000}));

    // Removing by identity takes the second duplicate, not the first.
    ASSERT_TRUE(ds.Remove(second));
    // lastVR still names the 0x7FE0 element, pushed last; removing a different element does not
    // move it. Five pushes less one removal leave 4.
    EXPECT_EQ(ds.lastVR, ds.GetVR(0x7FE0, 0x0010));
    EXPECT_EQ(ds.GetVR(0x0010, 0x0010), first);
    EXPECT_EQ(ds.elements.Count(), 4);
    // Same tag and value, but not a member: Remove goes by pointer, so it fails.
    VR stranger(0x0010, 0x0010, 2, "A ");
    EXPECT_FALSE(ds.Remove(&stranger));
    EXPECT_FALSE(ds.Remove(0x0020, 0x000D));
}

// Push turns an undefined length (0xFFFFFFFF) into 0. Pop removes the element with the lowest tag
// and hands it to the caller, who deletes it. lastVR is cleared only when the element it names
// leaves.
TEST(DataSetOrder, PushForgetsUndefinedLengthsAndPopHandsOver) {
    DICOMObject ds;
    ds.Push(new VR(0x0008, 0x0005, 10, "ISO_IR 100"));
    VR* sequence = new VR(0x0008, 0x1115, kZeroLength, nullptr);
    sequence->length = 0xFFFFFFFF;
    ds.Push(sequence);
    EXPECT_EQ(sequence->length, 0u);

    VR* popped = ds.Pop();
    ASSERT_NE(popped, nullptr);
    EXPECT_EQ(popped->element, 0x0005);
    EXPECT_EQ(ds.lastVR, sequence);
    delete popped;
    popped = ds.Pop();
    EXPECT_EQ(popped, sequence);
    EXPECT_EQ(ds.lastVR, nullptr);  // it left the data set
    delete popped;
    // An empty data set pops null.
    EXPECT_EQ(ds.Pop(), nullptr);
}

// 1000 pushes, then 600 pops that remove elements 1..600 and leave 601..1000. The loop pushes 990
// down to 700 in steps of 10, 30 duplicates, plus one more element: 431 in all. The loop ends at e
// = 690, so the uint16_t never wraps.
TEST(DataSetOrder, ManyPopsAndMiddleInsertsStaySorted) {
    DICOMObject ds;
    for (uint16_t e = 1; e <= 1000; ++e) ds.Push(new VR(0x0011, e, 2, "ab"));
    for (int i = 0; i < 600; ++i) delete ds.Pop();
    for (uint16_t e = 990; e >= 700; e -= 10) ds.Push(new VR(0x0011, e, 2, "cd"));  // out of order
    ds.Push(new VR(0x0009, 0x0001, 2, "ef"));
    const auto tags = Tags(ds);
    ASSERT_EQ(tags.size(), 400u + 30u + 1u);
    EXPECT_TRUE(std::is_sorted(tags.begin(), tags.end()));
    EXPECT_EQ(tags.front(), (std::pair<uint16_t, uint16_t>{0x0009, 0x0001}));
    EXPECT_EQ(Text(ds.GetVR(0x0011, 700)), "ab");  // the earlier push comes first
    VR* lowest = ds.Pop();
    EXPECT_EQ(lowest->group, 0x0009);
    delete lowest;
}

// Push(item, true) appends to the items of lastVR. It fails when no element has been pushed, and
// the caller still owns the item. A sequence holding items makes the whole length undefined.
TEST(DataSetItems, PushAsItemGoesToTheLastElement) {
    DICOMObject ds;
    auto* lonely = new DICOMObject;
    EXPECT_FALSE(ds.Push(lonely, true));  // no element pushed yet
    delete lonely;

    VR* sequence = new VR(0x0008, 0x1115, kZeroLength, nullptr);
    ds.Push(sequence);
    ASSERT_TRUE(ds.Push(new DICOMObject, true));
    ASSERT_TRUE(ds.Push(new DICOMObject, true));
    EXPECT_EQ(sequence->items->Count(), 2);
    EXPECT_FALSE(ds.Push(static_cast<DICOMObject*>(nullptr), true));
    EXPECT_FALSE(ds.Push(&ds, true));  // a data set cannot hold itself
    EXPECT_FALSE(ds.Push(&ds, false));
    EXPECT_EQ(ds.GetLength(), 0xFFFFFFFFu);
}

// Explicit little endian: a short-VR header (US) is 8 bytes and an OB header is 12, and odd values
// are padded to even. Group 9 is 8+2 + 12+4 = 26, and the whole set adds CS (8+2) and LO (8+4) for
// 48. Under implicit encoding every header is 8: 22.
TEST(GroupLength, SumsHeadersAndEvenLengths) {
    DICOMObject ds;
    ds.endianType = kExplicitLittleEndian;
    ds.Push(Typed(0x0009, 0x1001, "US", 2, "\x01\x00"));
    ds.Push(Typed(0x0009, 0x1002, "OB", 3, "abc"));
    ds.Push(Typed(0x0008, 0x0060, "CS", 2, "US"));  // other groups do not count
    ds.Push(Typed(0x000A, 0x0010, "LO", 4, "abcd"));
    EXPECT_EQ(ds.GetGroupLen(0x0009), 8u + 2 + 12 + 4);
    EXPECT_EQ(ds.GetLength(), 26u + 10 + 12);
    ds.endianType = kImplicitLittleEndian;
    EXPECT_EQ(ds.GetGroupLen(0x0009), 8u + 2 + 8 + 4);
    EXPECT_EQ(ds.GetGroupLen(0x0010), 0u);
}

// SetVR rewrites an existing group-length element and does not count that element itself. The
// stale 0x99 becomes 8+2 = 10, adding 12 bytes of MONOCHROME2 gives 30, and replacing them with 4
// bytes gives 22.
TEST(GroupLength, SetVRAndRemoveKeepItUpToDate) {
    DICOMObject ds;
    const unsigned char stale[4] = {0x99, 0, 0, 0};
    ds.SetVR(0x0028, 0x0000, 4, stale);
    ds.SetVR(0x0028, 0x0010, 2, "\x00\x02");
    VR* groupLength = ds.GetVR(0x0028, 0x0000);
    ASSERT_NE(groupLength, nullptr);
    EXPECT_EQ(Le32(groupLength), 10u);  // implicit: 8 + 2
    ds.SetVR(0x0028, 0x0004, 12, "MONOCHROME2 ");
    EXPECT_EQ(Le32(groupLength), 30u);

    // Replacing keeps a single element.
    ds.SetVR(0x0028, 0x0004, 4, "RGB ");
    EXPECT_EQ(ds.elements.Count(), 3);
    EXPECT_EQ(Le32(groupLength), 22u);

    ASSERT_TRUE(ds.Remove(0x0028, 0x0004));
    EXPECT_EQ(Le32(groupLength), 10u);

    // A sequence with items makes the length undefined: the element goes.
    VR* sequence = new VR(0x0028, 0x3010, kZeroLength, nullptr);
    sequence->AddSQItem(new DICOMObject);
    ds.Push(sequence);
    EXPECT_EQ(ds.GetGroupLen(0x0028), 0xFFFFFFFFu);
    ds.SetVR(0x0028, 0x0010, 2, "\x00\x01");
    EXPECT_EQ(ds.GetVR(0x0028, 0x0000), nullptr);

    // A group length is never created, nor kept up to date without a value.
    ds.SetVR(0x0018, 0x0015, 4, "HEAD");
    EXPECT_EQ(ds.GetVR(0x0018, 0x0000), nullptr);
    ds.SetVR(0x0020, 0x0000, 0, nullptr);
    ds.SetVR(0x0020, 0x0013, 2, "1 ");
    EXPECT_EQ(ds.GetVR(0x0020, 0x0000)->data, nullptr);
}

// A 2-byte group-length value is replaced by a 4-byte one rather than written past its end: 8+6 =
// 14.
TEST(GroupLength, ShortGroupLengthValueIsReplacedNotOverrun) {
    DICOMObject ds;
    ds.SetVR(0x0010, 0x0000, 2, "\x01\x00");
    ds.SetVR(0x0010, 0x0020, 6, "ID001 ");
    VR* groupLength = ds.GetVR(0x0010, 0x0000);
    ASSERT_EQ(groupLength->length, 4u);
    EXPECT_EQ(Le32(groupLength), 14u);
}

// SetVR refuses a sequence and keeps its items. On a plain element, a zero length clears the value
// but keeps the element.
TEST(SetVR, SequencesAreLeftAlone) {
    DICOMObject ds;
    VR* sequence = new VR(0x0008, 0x1115, kZeroLength, nullptr);
    sequence->AddSQItem(new DICOMObject);
    ds.Push(sequence);
    EXPECT_FALSE(ds.SetVR(0x0008, 0x1115, 2, "xx"));
    EXPECT_EQ(sequence->items->Count(), 1);
    EXPECT_EQ(sequence->data, nullptr);
    EXPECT_TRUE(ds.SetVR(0x0010, 0x0010, 4, "Doe "));
    EXPECT_TRUE(ds.SetVR(0x0010, 0x0010, 0, nullptr));
    EXPECT_EQ(ds.GetVR(0x0010, 0x0010)->data, nullptr);
}

// Push(&other, false) moves every element out of other, which ends empty. An equal tag replaces
// the existing element instead of adding a duplicate, and the group length is recomputed
// implicitly: 8+4 + 8+6 = 26.
TEST(Merge, ReplacesEqualTagsAndResetsGroupLengths) {
    DICOMObject ds;
    ds.SetVR(0x0010, 0x0000, 4, "\0\0\0\0");
    ds.SetVR(0x0010, 0x0010, 2, "A ");
    VR* replaced = ds.GetVR(0x0010, 0x0010);
    ds.Push(new VR(0x0008, 0x0060, 2, "CT"));
    // Aimed at the element the merge will replace, to show the merge clears a pointer to a deleted
    // element.
    ds.lastVR = replaced;

    DICOMObject other("/tmp/other.dcm");
    other.Push(new VR(0x0010, 0x0010, 4, "Doe "));
    other.Push(new VR(0x0010, 0x0020, 6, "ID001 "));
    other.Push(new VR(0x0008, 0x0016, 4, "1.2\0"));
    ASSERT_TRUE(ds.Push(&other, false));

    EXPECT_EQ(other.elements.Count(), 0);
    EXPECT_EQ(other.lastVR, nullptr);
    using Tag = std::pair<uint16_t, uint16_t>;
    EXPECT_EQ(Tags(ds), (std::vector<Tag>{{0x0008, 0x0016}, {0x0008, 0x0060}, {0x0010, 0x0000}, {0x0010, 0x0010},
                                          {0x0010, 0x0020}}));
    EXPECT_EQ(Text(ds.GetVR(0x0010, 0x0010)), "Doe ");
    EXPECT_EQ(ds.lastVR, nullptr);  // it pointed at the replaced element
    EXPECT_EQ(Le32(ds.GetVR(0x0010, 0x0000)), 8u + 4 + 8 + 6);
}

// The copy gets its own file-name string, the same encoding and the same tag order, and its lastVR
// points at its own copy of the element set last.
TEST(DataSetCopy, CopiesFileEncodingAndElements) {
    DICOMObject ds("/data/x.dcm");
    ds.endianType = kExplicitBigEndian;
    ds.SetVR(0x0010, 0x0010, 4, "Doe ");
    ds.SetVR(0x0008, 0x0060, 2, "MR");
    DICOMObject copy(ds);
    EXPECT_STREQ(copy.fileName, "/data/x.dcm");
    EXPECT_NE(copy.fileName, ds.fileName);
    EXPECT_EQ(copy.endianType, kExplicitBigEndian);
    EXPECT_EQ(Tags(copy), Tags(ds));
    EXPECT_EQ(copy.lastVR, copy.GetVR(0x0010, 0x0010));

    // Both null and "" leave the file name null.
    copy.SetFile(nullptr);
    EXPECT_EQ(copy.fileName, nullptr);
    copy.SetFile("");
    EXPECT_EQ(copy.fileName, nullptr);
    copy.SetFile("/data/y.dcm");
    EXPECT_STREQ(copy.fileName, "/data/y.dcm");
}

// The table holds 22 syntaxes. HowCompress needs an exact UID: the trailing blank, the bare ".4"
// prefix, "" and null all give 4, the same as the unlisted ".4.80". FindTransferSyntax returns the
// entry with its byte order, or null for an unknown UID.
TEST(TransferSyntax, TableAndCompressionClasses) {
    const auto table = medwire::TransferSyntaxes();
    ASSERT_EQ(table.size(), 22u);
    EXPECT_STREQ(table.front().uid, "1.2.840.10008.1.2");
    EXPECT_STREQ(table.back().uid, "1.2.840.10008.1.2.4.70");
    const struct {
        const char* uid;
        int compress;
    } cases[] = {
        {"1.2.840.10008.1.2", 0},      {"1.2.840.10008.1.2.1", 0},    {"1.2.840.10008.1.2.2", 0},
        {"1.2.840.10008.1.2.5", 1},    {"1.2.840.10008.1.2.4.50", 3}, {"1.2.840.10008.1.2.4.56", 3},
        {"1.2.840.10008.1.2.4.57", 2}, {"1.2.840.10008.1.2.4.58", 2}, {"1.2.840.10008.1.2.4.59", 3},
        {"1.2.840.10008.1.2.4.64", 3}, {"1.2.840.10008.1.2.4.65", 2}, {"1.2.840.10008.1.2.4.66", 2},
        {"1.2.840.10008.1.2.4.70", 2}, {"1.2.840.10008.1.2.4.80", 4}, {"1.2.840.10008.1.2.4", 4},
        {"1.2.840.10008.1.2.1 ", 4},   {"", 4},                       {"1.2.840.10008.1.2.1.99", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(HowCompress(c.uid), c.compress) << c.uid;
    EXPECT_EQ(HowCompress(nullptr), 4);
    EXPECT_EQ(medwire::FindTransferSyntax("1.2.840.10008.1.2")->endian, kImplicitLittleEndian);
    EXPECT_EQ(medwire::FindTransferSyntax("1.2.840.10008.1.2.2")->endian, kExplicitBigEndian);
    EXPECT_EQ(medwire::FindTransferSyntax("1.2.840.10008.1.2.4.70")->endian, kExplicitLittleEndian);
    EXPECT_EQ(medwire::FindTransferSyntax("1.2.3"), nullptr);
}

// Absent, the element gives 0; present without a value, it gives 4. Otherwise trailing NUL or
// blank padding is dropped before HowCompress, so "…1.2.1 " gives 0 where HowCompress of the
// padded text gives 4.
TEST(TransferSyntax, GetCompressReadsTheMetaElement) {
    DICOMObject ds;
    EXPECT_EQ(ds.GetCompress(), 0);  // absent
    ds.SetVR(0x0002, 0x0010, 0, nullptr);
    EXPECT_EQ(ds.GetCompress(), 4);  // no value
    // The data set's answer is HowCompress of its UID, padding aside.
    const struct {
        std::string value;
        const char* uid;
        int compress;
    } cases[] = {
        {std::string("1.2.840.10008.1.2.5\0", 20), "1.2.840.10008.1.2.5", 1},
        {"1.2.840.10008.1.2.4.50", "1.2.840.10008.1.2.4.50", 3},
        {"1.2.840.10008.1.2.1 ", "1.2.840.10008.1.2.1", 0},  // blank padding
        {std::string("1.2.840.10008.1.2.1.99\0", 24), "1.2.840.10008.1.2.1.99", 0},  // deflated: native pixels
        {"1.2.99", "1.2.99", 4},
    };
    // Each SetVR replaces the same meta element, so the cases run one after another on a single
    // element.
    for (const auto& c : cases) {
        ds.SetVR(0x0002, 0x0010, static_cast<unsigned>(c.value.size()), c.value.data());
        EXPECT_EQ(ds.GetCompress(), c.compress) << c.uid;
        EXPECT_EQ(ds.GetCompress(), HowCompress(c.uid)) << c.uid;
    }
}

// Add returns the new index, or -1 for null. Get returns null outside 0..Count-1. Remove hands the
// pointer back for the caller to delete and moves later entries down, so "b" becomes index 0.
TEST(Containers, IArrayOwnsAndHandsBack) {
    IArray<std::string> list;
    EXPECT_EQ(list.Add(new std::string("a")), 0);
    EXPECT_EQ(list.Add(new std::string("b")), 1);
    EXPECT_EQ(list.Add(nullptr), -1);
    EXPECT_EQ(list.Get(2), nullptr);
    EXPECT_EQ(list.Get(-1), nullptr);
    std::string* taken = list.Remove(0);
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(*taken, "a");
    delete taken;
    EXPECT_EQ(*list.Get(0), "b");
    EXPECT_EQ(list.Remove(5), nullptr);
    list.Add(new std::string("c"));
    list.Clear();
    EXPECT_EQ(list.Count(), 0);
}

}  // namespace
