// Message assembly and fragmentation over a socket pair.
#include <gtest/gtest.h>
#include <unistd.h>
#include <sys/socket.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "medwire/medwire.h"
#include "net/dimse.h"
#include "library_guard.h"

using namespace medwire;

namespace {

// A handler of the tests' own: counts completed messages.
struct Probe : DicomSCP {
    using DicomSCP::DicomSCP;
    // Starts at zero for each test, because SetUp builds a fresh Probe; tests read it after
    // ReadPdv calls to see whether a message was judged complete.
    int completed = 0;
    void MessageComplete() override { ++completed; }
};

// One P-DATA-TF as Received cuts it: the PDU type, then the context ID and control header of its
// PDV. Only the first PDV of each PDU is read.
struct Pdu {
    uint8_t type;
    uint8_t contextId;
    uint8_t control;
    std::vector<uint8_t> fragment;
};

// One end of a socket pair runs the association; the test reads the other.
class Wire : public testing::Test {
protected:
    // The handler is built last because it needs both the association and a filled-in context. The
    // context's transfer syntax, explicit little endian, is the one data set PDVs are decoded
    // with.
    void SetUp() override {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        ours = std::make_unique<TcpConnection>(fds[0]);
        peer = fds[1];
        // The association writes to our end of the pair; the test reads what arrives on the peer
        // end.
        association = std::make_unique<PDUClass>(*ours, nullptr, 1);
        context.id = 1;
        context.abstractSyntax = "1.2.840.10008.5.1.4.1.1.7";
        context.transferSyntax = "1.2.840.10008.1.2.1";
        handler = std::make_unique<Probe>(*association, context);
    }
    // Only the raw peer descriptor is closed here; our end belongs to the TcpConnection object.
    void TearDown() override { ::close(peer); }

    // Reads every PDU the peer end has received so far.
    std::vector<Pdu> Received() {
        // Shut down our end first so the loop below can end: recv on a stream socket blocks until
        // it gets data or end of stream.
        ours->Shutdown();
        std::vector<uint8_t> bytes;
        uint8_t buffer[65536];
        ssize_t n;
        while ((n = ::recv(peer, buffer, sizeof buffer, 0)) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
        std::vector<Pdu> pdus;
        // Each PDU needs its 6-byte PDU header plus the 6-byte PDV header (item length, context
        // ID, control) before it can be cut. A shorter tail is dropped.
        for (size_t at = 0; at + 12 <= bytes.size();) {
            // The PDU length is big endian and counts every byte after the 6-byte PDU header.
            const uint32_t length = (uint32_t(bytes[at + 2]) << 24) | (uint32_t(bytes[at + 3]) << 16) | (uint32_t(bytes[at + 4]) << 8) | bytes[at + 5];
            // The fragment runs from byte 12 to the PDU's end, so it is the PDU length less 6. For
            // example, a PDU length of 16384 gives a 16378-byte fragment.
            pdus.push_back({bytes[at], bytes[at + 10], bytes[at + 11], std::vector<uint8_t>(bytes.begin() + at + 12, bytes.begin() + at + 6 + length)});
            // Skip the whole PDU. With a length of 16384 the next PDU starts 16390 bytes later.
            at += 6 + length;
        }
        return pdus;
    }

    std::unique_ptr<TcpConnection> ours;
    int peer = -1;
    std::unique_ptr<PDUClass> association;
    ContextItem context;
    std::unique_ptr<Probe> handler;
};

}  // namespace

TEST_F(Wire, DataSetIsCutToTheSendingLimit) {
    // Each PDV costs 6 bytes of the limit, so a data set fragment may hold at most 16384 - 6 =
    // 16378 bytes. The 40,000 bytes split as 16378 + 16378 + 7244.
    association->SetSendLimit(16384);
    DICOMObject command;
    // The data set type says none, although a data set is passed; the end of the test checks that
    // SendMessage announces it anyway.
    SetUS(command, 0x0000, 0x0800, kNoDataSet);
    SetUS(command, 0x0000, 0x0100, 0x0001);
    DICOMObject dataset;
    // 40,000 bytes encoded: an OB value of 39,988 bytes plus its 12-byte header.
    std::vector<uint8_t> value(39988, 0x5A);
    dataset.SetVR(0x0009, 0x0010, static_cast<uint32_t>(value.size()), value.data());
    // Set the VR type after SetVR, so the element is encoded as OB in explicit little endian with
    // the 12-byte header counted above.
    dataset.GetVR(0x0009, 0x0010)->type = 0x424F;  // OB
    ASSERT_TRUE(handler->SendMessage(command, &dataset));
    const auto pdus = Received();
    ASSERT_EQ(pdus.size(), 4u);
    // The small command fits one PDU, so its only fragment carries both the command and last bits.
    EXPECT_EQ(pdus[0].control, kPdvCommand | kPdvLast);
    std::vector<size_t> sizes;
    for (size_t i = 1; i < pdus.size(); ++i) sizes.push_back(pdus[i].fragment.size());
    EXPECT_EQ(sizes, (std::vector<size_t>{16378, 16378, 7244}));
    // Data set fragments before the last carry neither bit; only the final one is marked last.
    EXPECT_EQ(pdus[1].control, 0);
    EXPECT_EQ(pdus[2].control, 0);
    EXPECT_EQ(pdus[3].control, kPdvLast);
    // The command went out saying a data set follows.
    DICOMObject sent;
    MemStream s;
    s.Write(const_cast<uint8_t*>(pdus[0].fragment.data()), static_cast<unsigned>(pdus[0].fragment.size()));
    s.Seek(0, kSeekBegin);
    // The command is decoded as implicit little endian, the syntax DIMSE command sets are always
    // sent in, whatever the context's transfer syntax.
    TDicomData codec("1.2.840.10008.1.2");
    ASSERT_TRUE(codec.ReadData(&s, &sent, static_cast<uint32_t>(s.MemSize())));
    uint16_t type = 0;
    ASSERT_TRUE(GetUS(sent, 0x0000, 0x0800, type));
    EXPECT_EQ(type, kDataSetPresent);
}

TEST_F(Wire, PeerWithTheSmallestLimitGets506ByteFragments) {
    // 512 - 6 = 506 bytes per fragment, and 2,000 = 3 × 506 + 482.
    association->SetSendLimit(512);  // what a peer announcing 0 (or below 512) gets
    DICOMObject command;
    SetUS(command, 0x0000, 0x0800, kNoDataSet);
    DICOMObject dataset;
    std::vector<uint8_t> value(1988, 0x11);  // 2,000 bytes encoded
    dataset.SetVR(0x0009, 0x0010, static_cast<uint32_t>(value.size()), value.data());
    dataset.GetVR(0x0009, 0x0010)->type = 0x424F;  // OB
    ASSERT_TRUE(handler->SendMessage(command, &dataset));
    const auto pdus = Received();
    std::vector<size_t> sizes;
    for (size_t i = 1; i < pdus.size(); ++i) sizes.push_back(pdus[i].fragment.size());
    EXPECT_EQ(sizes, (std::vector<size_t>{506, 506, 506, 482}));
}

// Peers refuse odd fragments: an odd sending limit (65535 is a common
// setting) gives fragments one byte shorter, from memory and from a file alike.
struct OddLimitCase {
    // The sending limit given to the association before the send.
    uint32_t limit;
    // Selects the SendMessage overload that takes a file path over the one that takes an object.
    bool fromFile;
    // The expected data set fragment sizes in order, command PDU excluded.
    std::vector<size_t> sizes;
};
// googletest calls this to label each parameter in test names and failure output.
void PrintTo(const OddLimitCase& c, std::ostream* out) { *out << "limit " << c.limit << (c.fromFile ? " from a file" : " from memory"); }
// Combines the socket-pair fixture with the parameter table, so each case gets a fresh
// association.
class OddLimit : public Wire, public testing::WithParamInterface<OddLimitCase> {};

// Worked example: 4097 - 6 = 4091 is odd, so fragments are 4090, and 40,000 = 9 × 4090 + 3190.
// Likewise 16391 - 6 = 16385 gives 16384, and 40,000 - 2 × 16384 = 7232.
TEST_P(OddLimit, GivesEvenFragments) {
    const OddLimitCase& c = GetParam();
    DICOMObject dataset;
    std::vector<uint8_t> value(39988, 0x5A);  // 40,000 bytes encoded
    dataset.SetVR(0x0009, 0x0010, static_cast<uint32_t>(value.size()), value.data());
    dataset.GetVR(0x0009, 0x0010)->type = 0x424F;  // OB
    // The process ID keeps concurrent runs of the test from sharing a file name.
    const std::string path = testing::TempDir() + "/dimse-odd-" + std::to_string(::getpid()) + ".dcm";
    // The file is written for every case, even the in-memory ones, so both paths of the parameter
    // table do the same setup.
    ASSERT_TRUE(TDicomData("1.2.840.10008.1.2.1").SaveData(path.c_str(), &dataset, "1.2.840.10008.1.2.1", nullptr));
    association->SetSendLimit(c.limit);
    DICOMObject command;
    SetUS(command, 0x0000, 0x0800, kNoDataSet);
    ASSERT_TRUE(c.fromFile ? handler->SendMessage(command, path.c_str()) : handler->SendMessage(command, &dataset));
    // The file is removed right after sending, before the bytes are checked, so a failed
    // expectation below does not leave it behind.
    std::filesystem::remove(path);
    const auto pdus = Received();
    std::vector<size_t> sizes;
    for (size_t i = 1; i < pdus.size(); ++i) sizes.push_back(pdus[i].fragment.size());
    EXPECT_EQ(sizes, c.sizes);
}

INSTANTIATE_TEST_SUITE_P(Wire, OddLimit,
                         testing::Values(OddLimitCase{4097, false, {4090, 4090, 4090, 4090, 4090, 4090, 4090, 4090, 4090, 3190}},
                                         OddLimitCase{4097, true, {4090, 4090, 4090, 4090, 4090, 4090, 4090, 4090, 4090, 3190}},
                                         OddLimitCase{16391, false, {16384, 16384, 7232}},
                                         OddLimitCase{16391, true, {16384, 16384, 7232}}));

// Sending a file must put only the bare data set encoding on the wire. The expected bytes come
// from encoding the same object straight into memory.
TEST_F(Wire, Part10FileIsSentWithoutPreambleAndMeta) {
    association->SetSendLimit(4096);
    DICOMObject dataset;
    SetText(dataset, 0x0010, 0x0010, "DOE^JANE", ' ');
    SetUID(dataset, 0x0008, 0x0016, "1.2.840.10008.5.1.4.1.1.7");
    SetUID(dataset, 0x0008, 0x0018, "1.2.3.4.5");
    const std::string path = testing::TempDir() + "/dimse-part10-" + std::to_string(::getpid()) + ".dcm";
    TDicomData writer("1.2.840.10008.1.2.1");
    ASSERT_TRUE(writer.SaveData(path.c_str(), &dataset, "1.2.840.10008.1.2.1", nullptr));
    MemStream bare;
    TDicomData encoder("1.2.840.10008.1.2.1");
    // The stream overload of SaveData gives the data set alone, the reference for the fragment
    // compared below.
    ASSERT_TRUE(encoder.SaveData(&dataset, &bare, nullptr));

    DICOMObject command;
    SetUS(command, 0x0000, 0x0800, kNoDataSet);
    ASSERT_TRUE(handler->SendMessage(command, path.c_str()));
    const auto pdus = Received();
    // One command PDU and one data PDU: the small data set fits in a single fragment under the
    // 4096 limit.
    ASSERT_EQ(pdus.size(), 2u);
    EXPECT_EQ(pdus[1].control, kPdvLast);
    EXPECT_EQ(pdus[1].fragment, std::vector<uint8_t>(bare.memory, bare.memory + bare.MemSize()));
    std::filesystem::remove(path);
}

TEST_F(Wire, CommandWithoutDataSetCompletesAtOnce) {
    DICOMObject command;
    SetUS(command, 0x0000, 0x0100, 0x0030);
    SetUS(command, 0x0000, 0x0800, kNoDataSet);
    MemStream encoded;
    TDicomData codec("1.2.840.10008.1.2");
    ASSERT_TRUE(codec.SaveData(&command, &encoded, nullptr));
    // Cut the encoded command in two; when its size is odd, the second part gets the extra byte.
    const uint32_t half = static_cast<uint32_t>(encoded.MemSize()) / 2;
    // A command fragment without the last bit is only buffered, so no message completes yet.
    ASSERT_TRUE(handler->ReadPdv(kPdvCommand, encoded.memory, half));
    EXPECT_EQ(handler->completed, 0);
    ASSERT_TRUE(handler->ReadPdv(kPdvCommand | kPdvLast, encoded.memory + half, static_cast<uint32_t>(encoded.MemSize()) - half));
    EXPECT_EQ(handler->completed, 1);

    // With a data set announced, the message completes only with its last fragment.
    SetUS(command, 0x0000, 0x0800, kDataSetPresent);
    // Reuse the stream for the second command; without Clear the new encoding would follow the old
    // bytes.
    encoded.Clear();
    ASSERT_TRUE(codec.SaveData(&command, &encoded, nullptr));
    // A complete command that announces a data set still leaves the message open, so the count
    // stays at 1.
    ASSERT_TRUE(handler->ReadPdv(kPdvCommand | kPdvLast, encoded.memory, static_cast<uint32_t>(encoded.MemSize())));
    EXPECT_EQ(handler->completed, 1);
    DICOMObject dataset;
    SetText(dataset, 0x0010, 0x0020, "ID1", ' ');
    MemStream data;
    TDicomData explicitLE("1.2.840.10008.1.2.1");
    ASSERT_TRUE(explicitLE.SaveData(&dataset, &data, nullptr));
    // The control header has no command bit, so this PDV is data set data. Its last bit completes
    // the message.
    ASSERT_TRUE(handler->ReadPdv(kPdvLast, data.memory, static_cast<uint32_t>(data.MemSize())));
    EXPECT_EQ(handler->completed, 2);
    // The data set is decoded with the context's explicit little endian syntax, the same one it
    // was encoded with above.
    EXPECT_EQ(GetText(handler->DataSet(), 0x0010, 0x0020), "ID1");
}

TEST_F(Wire, MalformedCommandFails) {
    const uint8_t garbage[] = {0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x7F, 1, 2};
    // A command fragment marked last that does not decode makes ReadPdv return false.
    EXPECT_FALSE(handler->ReadPdv(kPdvCommand | kPdvLast, garbage, sizeof garbage));
}

TEST_F(Wire, DefaultCommandSetsAndChecks) {
    handler->commandField = 0x8001;
    handler->messageId = 7;
    handler->status = 0xA700;
    // BuildCommand fills the response from commandField, messageId and status set just above.
    std::unique_ptr<DICOMObject> response = handler->BuildCommand();
    std::vector<uint32_t> tags;
    for (int i = 0; i < response->elements.Count(); ++i)
        tags.push_back((uint32_t(response->elements[i]->group) << 16) | response->elements[i]->element);
    // Tags are packed as group << 16 | element and must come out in ascending order, with the
    // group length first.
    EXPECT_EQ(tags, (std::vector<uint32_t>{0x00000000, 0x00000002, 0x00000100, 0x00000120, 0x00000800, 0x00000900}));
    uint16_t value = 0;
    ASSERT_TRUE(GetUS(*response, 0x0000, 0x0120, value));
    EXPECT_EQ(value, 7);
    // The group length element holds a 4-byte value equal to the length GetGroupLen computes for
    // group 0000.
    EXPECT_EQ(response->GetVR(0x0000, 0x0000)->length, 4u);
    EXPECT_EQ(*reinterpret_cast<uint32_t*>(response->GetVR(0x0000, 0x0000)->data), response->GetGroupLen(0x0000));

    // A null element counts as a missing attribute, and CheckElement records that in status as
    // well as returning false.
    EXPECT_FALSE(handler->CheckElement(nullptr));
    EXPECT_EQ(handler->status, kStatusMissingAttribute);
    // An element that is present but zero-length is a missing value, a separate status from the
    // null case.
    VR empty(0x0000, 0x0110, 0, nullptr);
    EXPECT_FALSE(handler->CheckElement(&empty));
    EXPECT_EQ(handler->status, kStatusMissingValue);

    NActionRQ action;
    action.typeId = 1;
    std::snprintf(action.sopClassUID, sizeof action.sopClassUID, "1.2.840.10008.1.20.1");
    std::snprintf(action.sopInstanceUID, sizeof action.sopInstanceUID, "1.2.840.10008.1.20.1.1");
    // The request puts the requested SOP class, instance and action type into their own command
    // elements.
    std::unique_ptr<DICOMObject> rq = action.BuildCommand(true);
    EXPECT_EQ(GetText(*rq, 0x0000, 0x0003), "1.2.840.10008.1.20.1");     // requested class
    EXPECT_EQ(GetText(*rq, 0x0000, 0x1001), "1.2.840.10008.1.20.1.1");   // requested instance
    ASSERT_TRUE(GetUS(*rq, 0x0000, 0x1008, value));
    EXPECT_EQ(value, 1);
    NGetRQ get;
    // An N-GET request carries no data set, so its data set type is the no-data-set value.
    std::unique_ptr<DICOMObject> getCommand = get.BuildCommand(true);
    ASSERT_TRUE(GetUS(*getCommand, 0x0000, 0x0800, value));
    EXPECT_EQ(value, kNoDataSet);
}

TEST_F(Wire, QueryLevels) {
    const struct { uint8_t model; const char* text; bool ok; uint8_t level; } cases[] = {
        {kModelStudyRoot, " series", true, kLevelSeries},
        {kModelPatientStudyOnly, " series", false, 0},
        {kModelStudyRoot, "PATIENT", false, 0},
        {kModelPatientRoot, "patient", true, kLevelPatient},
        {kModelPatientStudyOnly, "STUDY ", true, kLevelStudy},
        {kModelStudyRoot, "IMAGES", true, kLevelImage},
        {kModelStudyRoot, "FRAME", false, 0},
    };
    for (const auto& c : cases) {
        handler->queryModel = c.model;
        // Reset before each case so a success cannot pass by reading a level left from an earlier
        // case.
        handler->queryLevel = 0;
        // The cases show that surrounding spaces and letter case are accepted, and that a level
        // outside the model, or an unknown one, is refused.
        EXPECT_EQ(handler->SetQueryLevel(c.text), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(handler->queryLevel, c.level) << c.text;
        }
    }
}

// The one table every classifier reads: the families end where they should.
TEST(SopClasses, ServicesByAbstractSyntax) {
    const struct { const char* uid; bool known; Service service; uint8_t model; } cases[] = {
        {"1.2.840.10008.1.1", true, Service::kVerification, kModelStudyRoot},
        {"1.2.840.10008.5.1.4.1.2.1.1", true, Service::kFind, kModelPatientRoot},
        {"1.2.840.10008.5.1.4.1.2.2.1", true, Service::kFind, kModelStudyRoot},
        {"1.2.840.10008.5.1.4.1.2.3.1", true, Service::kFind, kModelPatientStudyOnly},
        {"1.2.840.10008.5.1.4.1.2.2.2", true, Service::kMove, kModelStudyRoot},
        {"1.2.840.10008.5.1.4.1.2.1.3", true, Service::kGet, kModelPatientRoot},
        {"1.2.840.10008.5.1.4.1.2.2.3", true, Service::kGet, kModelStudyRoot},
        {"1.2.840.999999.5.1.4.1.2.2.1", true, Service::kFind, kModelStudyRoot},
        {"1.2.840.10008.5.1.4.31", true, Service::kWorklist, kModelStudyRoot},
        {"1.2.840.10008.1.20.1", true, Service::kCommitment, kModelStudyRoot},
        {"1.2.840.10008.3.1.2.3.3", true, Service::kMpps, kModelStudyRoot},
        {"1.2.840.10008.5.1.1.9", true, Service::kPrint, kModelStudyRoot},
        {"1.2.840.10008.5.1.1.18", true, Service::kPrint, kModelStudyRoot},
        {"1.2.840.999999.1.1", true, Service::kKeyImage, kModelStudyRoot},
        {"1.2.840.10008.5.1.4.1.1.2", true, Service::kStorage, kModelStudyRoot},
        {"1.2.840.10008.5.1.4.1.1.6.1", true, Service::kStorage, kModelStudyRoot},
        {"1.2.392.200039.103.9.1", true, Service::kStorage, kModelStudyRoot},  // registered at load
        // Not classes: the bare storage prefix, model digits and endings outside the families.
        {"1.2.840.10008.5.1.4.1.1.", false, Service::kFind, 0},
        {"1.2.840.10008.5.1.4.1.2.9.1", false, Service::kFind, 0},
        {"1.2.840.10008.5.1.4.1.2.4.1", false, Service::kFind, 0},
        {"1.2.840.10008.5.1.4.1.2.2.4", false, Service::kFind, 0},
        {"1.2.840.10008.5.1.4.1.2.2.11", false, Service::kFind, 0},
        {"1.2.840.10008.5.1.4.1.2.2", false, Service::kFind, 0},
        {"1.2.3.4", false, Service::kFind, 0},
        {"", false, Service::kFind, 0},
        {nullptr, false, Service::kFind, 0},
    };
    for (const auto& c : cases) {
        const char* shown = c.uid != nullptr ? c.uid : "(null)";
        // Start the outputs at values that differ from most expectations, so an output
        // ClassifySopClass never set would show.
        Service service = Service::kVerification;
        uint8_t model = 99;
        EXPECT_EQ(ClassifySopClass(c.uid, service, model), c.known) << shown;
        // The outputs are compared only for known classes; for unknown ones only the return value
        // is checked.
        if (!c.known) continue;
        EXPECT_EQ(service, c.service) << shown;
        EXPECT_EQ(model, c.model) << shown;
    }
}

namespace {

// Callback stubs: each only needs to exist so that registering it enables its service; none is
// expected to run in these tests.
int32_t NoFile(char*, int32_t) { return 0; }
int32_t NoStore(ReceiveM*, char*) { return 0; }
int32_t NoQuery(FindParam*) { return 0; }
int32_t NoMove(MoveParam*) { return 0; }
int32_t NoMpps(MppsParam*) { return 0; }
int32_t NoCommit(CommitParam*) { return 0; }
int32_t NoKeyImage(DICOMObject*) { return 0; }

// Only sets callbacks and never clears them, so a caller that tests the unset state must do so
// before calling this.
void SetEveryProviderCallback() {
    SetStoreSCPProc(NoFile, NoStore, nullptr);
    SetQuerySCPProc(NoQuery);
    SetWorklistSCPProc(NoQuery);
    SetMoveSCPProc(NoMove);
    SetMppsSCPProc(NoMpps);
    SetCommitSCPProc(NoCommit);
    SetKeyImgSCPProc(NoKeyImage);
}

// The answers of a real acceptor to one context per abstract syntax, by context ID.
std::vector<ContextAccept> NegotiateEach(const std::vector<std::string>& uids) {
    AssociateRQ rq;
    rq.SetCalledAE("OURS");
    rq.SetCallingAE("PEER");
    for (size_t i = 0; i < uids.size(); ++i) {
        // Context IDs are odd, 1, 3, 5 and so on, each proposing implicit little endian only.
        ContextRequst context(static_cast<uint8_t>(2 * i + 1), uids[i].c_str());
        context.AddTransferSyntax("1.2.840.10008.1.2");
        rq.AddContext(context);
    }
    MemStream bytes;
    rq.Write(bytes);
    // A release request is queued behind the association request, so RunAcceptor can read both
    // from the socket and return after the release.
    const uint8_t release[] = {kPduReleaseRQ, 0, 0, 0, 0, 4, 0, 0, 0, 0};
    int fds[2];
    // Any failure returns an empty list, which the caller's size check turns into a failed test.
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return {};
    ::send(fds[1], bytes.memory, static_cast<size_t>(bytes.MemSize()), MSG_NOSIGNAL);
    ::send(fds[1], release, sizeof release, MSG_NOSIGNAL);
    {
        // The scope destroys the acceptor and connection before the answer is read; Shutdown lets
        // the recv loop below reach end of stream.
        TcpConnection connection(fds[0]);
        PDUClass acceptor(connection, nullptr, 1);
        acceptor.RunAcceptor();
        connection.Shutdown();
    }
    std::vector<uint8_t> answer;
    uint8_t buffer[65536];
    for (ssize_t n; (n = ::recv(fds[1], buffer, sizeof buffer, 0)) > 0;) answer.insert(answer.end(), buffer, buffer + n);
    ::close(fds[1]);
    // Only the first PDU, the accept, is parsed; anything after it, such as the release reply, is
    // ignored.
    if (answer.size() < 6) return {};
    const uint32_t length = (uint32_t(answer[2]) << 24) | (uint32_t(answer[3]) << 16) | (uint32_t(answer[4]) << 8) | answer[5];
    // The length must fit in what arrived after the 6-byte header, or the parse would read past
    // the buffer.
    if (length > answer.size() - 6) return {};
    MemStream s;
    s.Write(answer.data() + 6, length);
    s.Seek(0, kSeekBegin);
    AssociateAC ac;
    if (!ac.Read(s, answer[0], length)) return {};
    return ac.contexts;
}

// Whether the handler factory makes an acceptor's handler for the abstract syntax.
bool FactoryServes(const std::string& uid) {
    // The peer end is closed at once: only MakeHandler is called, so nothing is ever sent.
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return false;
    ::close(fds[1]);
    TcpConnection connection(fds[0]);
    PDUClass acceptor(connection, nullptr, 1);
    ContextItem context;
    context.id = 1;
    context.abstractSyntax = uid;
    context.transferSyntax = "1.2.840.10008.1.2";
    // A null result means the factory has no handler for that abstract syntax.
    return MakeHandler(acceptor, context, nullptr) != nullptr;
}

}  // namespace

// Negotiation and the handler factory read one table: with every callback set,
// an acceptor takes a context exactly when the factory can make its handler
// (the key-image class, which no handler serves, is refused); without
// callbacks only the classes that need none are taken.
TEST(SopClasses, NegotiationAcceptsExactlyWhatTheFactoryServes) {
    // Starts from the library's load-time settings, so callbacks or classes set by other tests
    // cannot change the answers.
    testenv::FreshLibrary library;
    SetQueryUID("1.2.4", true);
    std::vector<std::string> uids;
    // A prefix rule names a family, not a class, so a digit is appended to form a member of it.
    for (const SopClassRule& rule : SopClassRules()) uids.push_back(rule.prefix ? std::string(rule.uid) + "7" : rule.uid);
    for (const char* other : {"1.2.392.200039.103.9.1", "1.2.4", "1.2.840.10008.5.1.4.1.2.9.1", "1.2.3.4"}) uids.push_back(other);
    // The no-callback pass runs first because callbacks, once set, stay set for the rest of the
    // test.
    for (const bool callbacks : {false, true}) {
        if (callbacks) SetEveryProviderCallback();
        const std::vector<ContextAccept> answers = NegotiateEach(uids);
        ASSERT_EQ(answers.size(), uids.size());
        EXPECT_EQ(answers[0].result, 0);  // verification: the table's first row
        for (size_t i = 0; i < uids.size(); ++i) {
            // Answers must come back in request order, so index i maps to context ID 2i + 1.
            ASSERT_EQ(answers[i].contextId, 2 * i + 1);
            const bool accepted = answers[i].result == 0;
            const bool served = FactoryServes(uids[i]);
            Service service;
            uint8_t model;
            // Verification is the one service expected to be accepted without any callback.
            const bool needsNoCallback = ClassifySopClass(uids[i].c_str(), service, model) && service == Service::kVerification;
            EXPECT_EQ(accepted, served && (callbacks || needsNoCallback)) << uids[i] << (callbacks ? " with callbacks" : "");
        }
    }
    // The key-image class is classified as known but never served, so negotiation must refuse it
    // even with its callback set.
    EXPECT_FALSE(FactoryServes(kKeyImageClass));
}
