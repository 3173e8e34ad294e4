// Storage commitment: our requestor against our provider (report on the same
// association, and on a new one when the requestor left), a scripted provider
// for the requestor, a raw requestor with bad N-ACTIONs for the provider.
#include <gtest/gtest.h>

#include <condition_variable>
#include <set>

#include "fake_peer.h"
#include "library_guard.h"
#include "net/commitment.h"
#include "raw_sender.h"

using namespace medwire;

namespace {

// The SOP class placed in every referenced item of a request.
constexpr char kCT[] = "1.2.840.10008.5.1.4.1.1.2";

// The instances the provider holds. CommitProc takes no context, so it reaches this set through
// g_held, which SetUp sets before Listen.
struct Held {
    std::set<std::string> instances;
};
Held* g_held = nullptr;

// Returns 1 for a held instance, which is committed. For any other instance it sets failure reason
// 0x0112 and returns 0, and the tests read that reason back from the failed item.
int32_t CommitProc(CommitParam* param) {
    if (g_held->instances.count(param->sopInstanceUid) > 0) return 1;
    param->status = 0x0112;
    return 0;
}

// The events of one StorageCommit call, and the reports that came on new associations.
struct Outcome {
    // `codes` gets every callback code in order. `fields` and `statuses` get one entry per
    // callback that carries a command, with status 0xFFFF when the command had none.
    std::mutex lock;
    std::condition_variable changed;
    std::vector<int> codes;
    std::vector<uint16_t> fields, statuses;
    CommitSet report;
    uint16_t eventType = 0;
    bool reported = false;
    std::string reportFrom;

    static void Callback(SCUParam* param, void* context) {
        auto* self = static_cast<Outcome*>(context);
        std::lock_guard<std::mutex> guard(self->lock);
        self->codes.push_back(param->code);
        // Only code-0 callbacks with a command are parsed. As the tests use them, 0x8130 is the
        // N-ACTION response and 0x0100 an N-EVENT-REPORT request, whose data set is the report.
        if (param->code == 0 && param->command != nullptr) {
            uint16_t field = 0, status = 0xFFFF;
            GetUS(*param->command, 0x0000, 0x0100, field);
            GetUS(*param->command, 0x0000, 0x0900, status);
            self->fields.push_back(field);
            self->statuses.push_back(status);
            if (field == 0x0100 && param->dataset != nullptr) {
                ReadCommitReport(*param->dataset, self->report);
                // The event type is 1 when every instance was committed and 2 when some failed, as
                // the cases check.
                GetUS(*param->command, 0x0000, 0x1002, self->eventType);
                self->reported = true;
            }
        }
        // Notified on every callback, so a waiter re-checks its predicate each time.
        self->changed.notify_all();
    }
};
// Points at the fixture's `reports`, which records only reports that arrive on an association the
// provider opened to us; it is separate from each test's local Outcome.
Outcome* g_reports = nullptr;

// Registered as the report procedure. A report that reaches it did not come on the requestor's own
// association, which is why the first test expects `reports.reported` to stay false.
void OnReport(const char* callingAE, uint16_t eventType, DICOMObject* report) {
    std::lock_guard<std::mutex> guard(g_reports->lock);
    ReadCommitReport(*report, g_reports->report);
    g_reports->eventType = eventType;
    g_reports->reportFrom = callingAE;
    g_reports->reported = true;
    g_reports->changed.notify_all();
}

// Builds the sequence (0008,`element`) with one item per UID, in the given order, each item
// holding class kCT and the instance UID.
VR* Items(uint16_t element, const std::vector<std::string>& instances) {
    auto* seq = new VR();
    seq->group = 0x0008;
    seq->element = element;
    for (const std::string& uid : instances) {
        auto* item = new DICOMObject;
        SetUID(*item, 0x0008, 0x1150, kCT);
        SetUID(*item, 0x0008, 0x1155, uid.c_str());
        seq->AddSQItem(item);
    }
    return seq;
}

// A null transaction leaves out (0008,1195), and an empty list leaves out the referenced sequence.
// The bad-action cases use both to trigger the provider's "Miss" statuses.
std::unique_ptr<DICOMObject> Request(const std::vector<std::string>& instances, const char* transaction = "1.2.826.0.1.3680043.99.50.9") {
    auto set = std::make_unique<DICOMObject>();
    if (transaction != nullptr) SetUID(*set, 0x0008, 0x1195, transaction);
    if (!instances.empty()) set->Push(Items(0x1199, instances));
    return set;
}

std::vector<std::string> InstancesOf(const std::vector<CommitItem>& items) {
    std::vector<std::string> out;
    for (auto& i : items) out.push_back(i.sopInstance);
    return out;
}

int g_selfPort = 0;
// Adds our own title at g_selfPort, only to lists of kind 2, so the provider finds MWTEST when it
// opens a new association to deliver a report.
void SelfAsPeer(AEList* list, int kind) {
    if (kind == 2) list->Add(new AEUnit("MWTEST", "127.0.0.1", static_cast<unsigned short>(g_selfPort), 0, 16384));
}

class StorageCommitment : public testing::Test {
protected:
    // Globals and procedures are installed before Listen. The held UIDs end in .1, .2 and .3;
    // cases that ask for .7 or .8 get failures.
    void SetUp() override {
        g_held = &held;
        g_reports = &reports;
        held.instances = {"1.2.826.0.1.3680043.99.50.1", "1.2.826.0.1.3680043.99.50.2", "1.2.826.0.1.3680043.99.50.3"};
        SetLocalAE("MWTEST");
        SetCommitSCPProc(CommitProc);
        SetCommitReportProc(OnReport);
        port = testnet::FreePort();
        g_selfPort = port;
        SetGetAEProc(SelfAsPeer);
        AEChanged(1 | 2 | 4);
        ASSERT_TRUE(Listen(port, 4));
    }
    // StopListen runs before the globals are cleared. SetCommitWait(0) resets the wait so a value
    // set by one test does not carry into the next.
    void TearDown() override {
        StopListen();
        SetCommitWait(0);
        g_held = nullptr;
        g_reports = nullptr;
    }
    // A peer that is our own listener, so requestor and provider run in the same process.
    AEUnit Self() { return AEUnit("MWTEST", "127.0.0.1", static_cast<unsigned short>(port), 0, 16384); }

    testenv::FreshLibrary library;
    Held held;
    Outcome reports;
    int port = 0;
};

}  // namespace

TEST_F(StorageCommitment, ReportOnTheSameAssociation) {
    struct Case {
        std::vector<std::string> asked;
        uint16_t eventType;
        std::vector<std::string> committed, failed;
    } cases[] = {
        {{"1.2.826.0.1.3680043.99.50.1", "1.2.826.0.1.3680043.99.50.2", "1.2.826.0.1.3680043.99.50.3"},
         1,
         {"1.2.826.0.1.3680043.99.50.1", "1.2.826.0.1.3680043.99.50.2", "1.2.826.0.1.3680043.99.50.3"},
         {}},
        {{"1.2.826.0.1.3680043.99.50.1", "1.2.826.0.1.3680043.99.50.7", "1.2.826.0.1.3680043.99.50.3"},
         2,
         {"1.2.826.0.1.3680043.99.50.1", "1.2.826.0.1.3680043.99.50.3"},
         {"1.2.826.0.1.3680043.99.50.7"}},
    };
    // With a wait of 20, the requestor keeps its association open and the report arrives on it as
    // the 0x0100 callback.
    SetCommitWait(20);
    for (const Case& c : cases) {
        Outcome outcome;
        AEUnit peer = Self();
        const uint32_t handle = StorageCommit(&peer, Request(c.asked).get(), 0x0130, Outcome::Callback, &outcome);
        ASSERT_NE(handle, 0u);
        ASSERT_TRUE(WaitComm(handle));
        // One code-0 callback for the action response and one for the report, between a first code
        // 1 and a last code 8.
        EXPECT_EQ(outcome.codes, (std::vector<int>{1, 0, 0, 8}));
        EXPECT_EQ(outcome.fields, (std::vector<uint16_t>{0x8130, 0x0100}));
        EXPECT_EQ(outcome.statuses[0], 0);
        ASSERT_TRUE(outcome.reported);
        EXPECT_EQ(outcome.eventType, c.eventType);
        EXPECT_EQ(outcome.report.transactionUid, "1.2.826.0.1.3680043.99.50.9");
        EXPECT_EQ(InstancesOf(outcome.report.referenced), c.committed);
        EXPECT_EQ(InstancesOf(outcome.report.failed), c.failed);
        // Every failed item carries the reason CommitProc set.
        for (const CommitItem& f : outcome.report.failed) EXPECT_EQ(f.failureReason, 0x0112);
        EXPECT_FALSE(reports.reported) << "the report also came on a new association";
    }
}

TEST_F(StorageCommitment, ReportOnANewAssociationWhenTheRequestorDidNotWait) {
    Outcome outcome;
    AEUnit peer = Self();
    // No SetCommitWait here, so the requestor leaves after the action response. The provider must
    // then open a new association to MWTEST, which it finds through SelfAsPeer.
    const uint32_t handle = StorageCommit(&peer,
                                          Request({"1.2.826.0.1.3680043.99.50.2", "1.2.826.0.1.3680043.99.50.8"}).get(),
                                          0x0130, Outcome::Callback, &outcome);
    ASSERT_NE(handle, 0u);
    ASSERT_TRUE(WaitComm(handle));
    EXPECT_EQ(outcome.fields, (std::vector<uint16_t>{0x8130}));
    std::unique_lock<std::mutex> guard(reports.lock);
    // Waits up to 20 s for OnReport. The predicate also covers a report that arrived before the
    // wait began.
    ASSERT_TRUE(reports.changed.wait_for(guard, std::chrono::seconds(20), [&] { return reports.reported; }));
    EXPECT_EQ(reports.reportFrom, "MWTEST");
    // Event type 2, because .8 is not held.
    EXPECT_EQ(reports.eventType, 2);
    EXPECT_EQ(InstancesOf(reports.report.referenced), std::vector<std::string>{"1.2.826.0.1.3680043.99.50.2"});
    EXPECT_EQ(InstancesOf(reports.report.failed), std::vector<std::string>{"1.2.826.0.1.3680043.99.50.8"});
}

TEST_F(StorageCommitment, StorageCommitRefusesWhatItCannotSend) {
    AEUnit peer = Self();
    Outcome outcome;
    // Each call returns 0 without starting a job: for a field other than 0x0130, a null request, a
    // null peer, and a peer with an empty title.
    EXPECT_EQ(StorageCommit(&peer, Request({"1.2"}).get(), 0x0110, Outcome::Callback, &outcome), 0u);
    EXPECT_EQ(StorageCommit(&peer, nullptr, 0x0130, Outcome::Callback, &outcome), 0u);
    EXPECT_EQ(StorageCommit(nullptr, Request({"1.2"}).get(), 0x0130, Outcome::Callback, &outcome), 0u);
    AEUnit untitled("", "127.0.0.1", 104, 0, 16384);
    EXPECT_EQ(StorageCommit(&untitled, Request({"1.2"}).get(), 0x0130, Outcome::Callback, &outcome), 0u);
}

namespace {

// An N-ACTION-RQ command set as a requestor might send it.
rawsend::Bytes ActionCommand(uint16_t field, const char* sopClass, uint16_t actionType, uint16_t dataSetType, bool instance = true) {
    // Sets message ID 5 at (0000,0110). Data set type 0x0101 announces no data set and 0x0000
    // announces one; `instance` false leaves out (0000,1001).
    std::unique_ptr<DICOMObject> c(NewCommand(0x0003, sopClass, field));
    SetUS(*c, 0x0000, 0x0110, 5);
    SetUS(*c, 0x0000, 0x0800, dataSetType);
    if (instance) SetUID(*c, 0x0000, 0x1001, kCommitmentInstance);
    SetUS(*c, 0x0000, 0x1008, actionType);
    // The group length is recomputed from the elements present, so it must come after the last
    // SetUS or SetUID.
    c->ResetGroupLen(0x0000);
    return rawsend::Encoded(*c);
}

}  // namespace

TEST_F(StorageCommitment, ProviderAnswersBadActionsWithTheirStatus) {
    const auto good = Request({"1.2.826.0.1.3680043.99.50.1"});
    const auto noTransaction = Request({"1.2.826.0.1.3680043.99.50.1"}, nullptr);
    const auto noItems = Request({});
    struct Case {
        const char* what;
        rawsend::Bytes command;
        DICOMObject* data;
        int status;        // of the N-ACTION-RSP; -1: the association is aborted
        const char* logged;
    } cases[] = {
        {"action type 2", ActionCommand(0x0130, kCommitmentClass, 2, 0x0000), good.get(), 0x0115, "Invalid \"Action Type ID\""},
        {"no data set", ActionCommand(0x0130, kCommitmentClass, 1, 0x0101), nullptr, 0x0115, "Invalid Data-Set-Type"},
        {"another class", ActionCommand(0x0130, kCT, 1, 0x0000), good.get(), 0x0115, "Invalid Class UID"},
        {"no instance", ActionCommand(0x0130, kCommitmentClass, 1, 0x0000, false), good.get(), 0x0120, "Miss SOP-Instance-UID"},
        {"no transaction", ActionCommand(0x0130, kCommitmentClass, 1, 0x0000), noTransaction.get(), 0x0110, "Miss (0008,1195)."},
        {"no items", ActionCommand(0x0130, kCommitmentClass, 1, 0x0000), noItems.get(), 0x0110, "Miss (0008,1199)."},
        {"an N-SET", ActionCommand(0x0120, kCommitmentClass, 1, 0x0000), good.get(), -1, "Not accept command 0120. Send Abort."},
    };
    // Each case uses a fresh association and raw bytes, so the provider's own checks are reached
    // without StorageCommit's checks on the requestor side.
    for (const Case& c : cases) {
        rawsend::Sender sender(port);
        ASSERT_TRUE(sender.Associate({kCommitmentClass})) << c.what;
        ASSERT_TRUE(sender.SendCommand(c.command)) << c.what;
        if (c.data != nullptr) {
            ASSERT_TRUE(sender.SendData(rawsend::Encoded(*c.data), 16000));
        }
        if (c.status >= 0) {
            EXPECT_EQ(sender.ResponseStatus(), c.status) << c.what;
            // A clean release shows that no N-EVENT-REPORT followed the refused action on this
            // association.
            EXPECT_TRUE(sender.Release()) << c.what << ": a report followed a refused action";
        } else {
            rawsend::Bytes pdu;
            ASSERT_TRUE(sender.ReadPdu(pdu)) << c.what;
            // PDU type 0x07 is an A-ABORT, the provider's answer to a command it does not accept.
            EXPECT_EQ(pdu[0], 0x07) << c.what;
        }
        // Each refusal also writes its reason to the library's daily log.
        EXPECT_TRUE(testenv::FileShows(library.TodayLog(), c.logged)) << c.what;
    }
}

TEST_F(StorageCommitment, RequestorTakesTheReportOfAScriptedProvider) {
    using namespace fakepeer;
    // The report: two committed instances, in implicit VR little endian.
    CommitSet result;
    // Both instances are committed and none failed, so the event type sent below is 1.
    result.transactionUid = "1.2.826.0.1.3680043.99.50.9";
    result.referenced = {{kCT, "1.2.826.0.1.3680043.99.50.1", 0}, {kCT, "1.2.826.0.1.3680043.99.50.2", 0}};
    const auto request = Request({"1.2.826.0.1.3680043.99.50.1", "1.2.826.0.1.3680043.99.50.2"});
    DICOMObject report;
    BuildCommitReport(*request, result, "FAKE", report);
    // With `respondingTo` non-zero, builds a response: the answered message ID at (0000,0120) plus
    // status 0. Otherwise it builds a request with message ID 9. `typeElement` gets the value 1,
    // either as action type (0000,1008) or as event type (0000,1002).
    auto command = [](uint16_t field, uint16_t respondingTo, bool withData, uint16_t typeElement) {
        std::unique_ptr<DICOMObject> c(NewCommand(0x0002, kCommitmentClass, field));
        SetUS(*c, 0x0000, respondingTo != 0 ? 0x0120 : 0x0110, respondingTo != 0 ? respondingTo : 9);
        SetUS(*c, 0x0000, 0x0800, withData ? 0x0000 : 0x0101);
        if (respondingTo != 0) SetUS(*c, 0x0000, 0x0900, 0);
        SetUID(*c, 0x0000, 0x1000, kCommitmentInstance);
        SetUS(*c, 0x0000, typeElement, 1);
        c->ResetGroupLen(0x0000);
        return rawsend::Encoded(*c);
    };
    // actionRsp answers our N-ACTION (message ID 1) without a data set; eventRq is followed by the
    // report data in the same P-DATA.
    const rawsend::Bytes actionRsp = command(0x8130, 1, false, 0x1008), eventRq = command(0x0100, 0, true, 0x1002);
    const rawsend::Bytes reportData = rawsend::Encoded(report);
    // Script steps: read the associate request; accept context 1 with implicit VR little endian;
    // read the N-ACTION command and data; send the response; send the report; read our
    // N-EVENT-REPORT-RSP and the release request; answer the release.
    FakePeer peer({Read(), Send(Accept({{1, 0, "1.2.840.10008.1.2"}})), Read(), Read(),
                   Send(PData({Pdv(1, kPdvCommand | kPdvLast, actionRsp)})),
                   Send(PData({Pdv(1, kPdvCommand | kPdvLast, eventRq), Pdv(1, kPdvLast, reportData)})), Read(), Read(),
                   Send(ReleaseRP())});
    // SetCommitWait(20) keeps our requestor on the association long enough to receive the scripted
    // report.
    SetCommitWait(20);
    Outcome outcome;
    AEUnit target("FAKE", "127.0.0.1", static_cast<unsigned short>(peer.port), 0, 16384);
    const uint32_t handle = StorageCommit(&target, request.get(), 0x0130, Outcome::Callback, &outcome);
    ASSERT_NE(handle, 0u);
    ASSERT_TRUE(WaitComm(handle));
    // Association request, the N-ACTION (command, data set), our N-EVENT-REPORT-RSP, the release.
    EXPECT_EQ(peer.Seen(), (std::vector<uint8_t>{0x01, 0x04, 0x04, 0x04, 0x05}));
    EXPECT_EQ(outcome.codes, (std::vector<int>{1, 0, 0, 8}));
    EXPECT_EQ(outcome.fields, (std::vector<uint16_t>{0x8130, 0x0100}));
    EXPECT_EQ(InstancesOf(outcome.report.referenced),
              (std::vector<std::string>{"1.2.826.0.1.3680043.99.50.1", "1.2.826.0.1.3680043.99.50.2"}));
    EXPECT_TRUE(outcome.report.failed.empty());
}

namespace {

// The roles our listener grants to a requestor's role selections, as its
// A-ASSOCIATE-AC carries them: class -> (SCU, SCP).
std::map<std::string, std::pair<int, int>> GrantedRoles(int port, const std::vector<RoleSelection>& asked) {
    // Returns an empty map when sending fails, when the answer is not an A-ASSOCIATE-AC, or when
    // it does not parse.
    rawsend::Sender sender(port);
    AssociateRQ rq;
    rq.SetCalledAE("MWTEST");
    rq.SetCallingAE("ROLES");
    uint8_t id = 1;
    for (const RoleSelection& role : asked) {
        ContextRequst proposal(id, role.uid);
        proposal.AddTransferSyntax("1.2.840.10008.1.2");
        rq.AddContext(proposal);
        rq.GetUserInformation().AddRoleSelection(role.uid, role.scuRole, role.scpRole);
        // Presentation context IDs are odd, hence 1, 3, 5 and so on; each proposal carries its own
        // role selection in the user information.
        id += 2;
    }
    rq.GetUserInformation().SetMaxLength(16384);
    MemStream s;
    rq.Write(s);
    std::map<std::string, std::pair<int, int>> granted;
    rawsend::Bytes pdu;
    if (!sender.Send(rawsend::Bytes(s.memory, s.memory + s.MemSize())) || !sender.ReadPdu(pdu) || pdu[0] != kPduAssociateAC)
        return granted;
    MemStream body;
    // The PDU header is 6 bytes (type, reserved, 4-byte length), so the body is copied from there
    // and parsed with the remaining length.
    body.Write(pdu.data() + 6, static_cast<unsigned>(pdu.size() - 6));
    body.Seek(0, kSeekBegin);
    AssociateAC ac;
    if (!ac.Read(body, kPduAssociateAC, static_cast<uint32_t>(pdu.size() - 6))) return granted;
    for (const RoleSelection& role : ac.GetUserInformation().roles) granted[role.uid] = {role.scuRole, role.scpRole};
    sender.Release();
    return granted;
}

}  // namespace

TEST_F(StorageCommitment, RoleSelectionsAreAnsweredWithTheRolesWeGrant) {
    // A requestor may be the provider of commitment (it sends us reports) while
    // the application takes reports; it never becomes the provider of a class we
    // could not use as user.
    const char* verification = "1.2.840.10008.1.1";
    const std::vector<RoleSelection> asked{RoleSelection(kCommitmentClass, 0, 1), RoleSelection(verification, 1, 1)};
    auto granted = GrantedRoles(port, asked);
    // Commitment asked as SCU 0, SCP 1 is granted as asked while a report procedure is set.
    // Verification asked as 1, 1 loses its SCP role.
    EXPECT_EQ(granted[kCommitmentClass], std::make_pair(0, 1));
    EXPECT_EQ(granted[verification], std::make_pair(1, 0));
    // With no report procedure nobody would take the reports, so the SCP role for commitment is
    // refused as well: (0, 0).
    SetCommitReportProc(nullptr);
    granted = GrantedRoles(port, asked);
    EXPECT_EQ(granted[kCommitmentClass], std::make_pair(0, 0));
    EXPECT_EQ(granted[verification], std::make_pair(1, 0));
    // Put back so that the fixture's state matches what SetUp installed.
    SetCommitReportProc(OnReport);
}
