// The records the provider services hand to the application's callbacks,
// the storage commitment requestor and its report callback.
#pragma once

#include <cstdint>

#include "medwire/export.h"
#include "medwire/front.h"

class MemStream;

// A forwarding destination the storage callback may fill (22 bytes).
struct RouteEntry {
    char title[17];        // AE title; its host and port come from the AE registry
    uint8_t enabled;       // non-zero: the object is forwarded to this entity
    uint8_t reserved[4];   // not read by the library
};

// What the storage provider tells its callbacks about the object it received.
struct MW_API ReceiveM {
    char callingAE[17];          // the peer's AE title on this association
    char sopClassUid[65];        // Affected SOP Class UID of the request
    uint8_t reserved;            // cleared before each request
    RouteEntry routes[8];        // forwarded there, in order, before the sender gets its answer
    char moveOriginatorAE[17];   // Move Originator AE title of the request, empty when absent
    // The file being written, as the file callback named it. The store callback
    // may move the file and put its new path here: routing and the done
    // callback then use that path.
    char fileName[256];
    MemStream* memory;           // the object in memory (objects of our own C-MOVE), owned

    ReceiveM();
    ~ReceiveM();
    ReceiveM(const ReceiveM&) = delete;
    ReceiveM& operator=(const ReceiveM&) = delete;
};
// One referenced instance of a storage commitment request, handed to the
// commitment callback (cleared before each call).
struct CommitParam {
    uint16_t status;            // set when the instance cannot be committed: its Failure Reason
    char text[512];             // free text for the callback
    char sopInstanceUid[65];    // Referenced SOP Instance UID (0008,1155)
    char sopClassUid[65];       // Referenced SOP Class UID (0008,1150)
};

// A storage commitment result that reached this library as a provider (an
// N-EVENT-REPORT-RQ, on an association the peer opened): the calling AE, the
// Event Type ID (1 all committed, 2 some failed) and the report's data set
// (Transaction UID, Referenced SOP Sequence, Failed SOP Sequence). The data set
// belongs to the library and is valid during the call only.
typedef void (*CommitReportProc)(const char* callingAE, uint16_t eventType, DICOMObject* report);
MW_API void SetCommitReportProc(CommitReportProc proc);

// Storage commitment as user: one DIMSE-N request of the Storage Commitment
// Push Model class (well-known instance) with the caller's data set, on an
// association of its own. `command` is 0130H N-ACTION-RQ (Action Type ID 1),
// 0100H N-EVENT-REPORT-RQ (Event Type ID 1), 0120H, 0140H or 0150H. Events: 1,
// 0 for the response (SCUParam::command and ::dataset), 0 again for an
// N-EVENT-REPORT-RQ the peer sends on the same association while it waits for
// one (its command and data set; answered with status 0), then 8 or a failure
// code. After an N-ACTION the association stays open for the report until
// `SetCommitWait` seconds pass (default 0: released at once). Returns the
// association's handle, or 0 for a missing peer, title or data set, another
// command, or no thread.
MW_API uint32_t StorageCommit(AEUnit* peer, DICOMObject* dataset, uint16_t command, SCUCallback callback, void* user);
// Seconds an N-ACTION's association waits for the report on the same association (0..300).
MW_API void SetCommitWait(int seconds);
