// The requestor services. Each starts an association on a thread of its own
// and reports through its callback (event codes: 0 response, 1 connected,
// 2 unknown peer, 3 connection failed, 4 peer closed, 5 context rejected,
// 6 association rejected, 7 aborted, 8 released, 9 time-out, 10 invalid data,
// 11 unreadable file, 255 other failure).
#pragma once

#include "medwire/export.h"
#include "medwire/front.h"

// C-ECHO to one application entity: events 1, 0 (the response command set in
// SCUParam::command) and 8, or one failure code. Returns the association's
// handle (for AbortComm and WaitComm) when its thread was started, 0 for a null
// peer, an empty AE title, no callback or no thread.
MW_API int DoEchoSCU(AEUnit* peer, SCUCallback callback, void* context);

// C-STORE of DICOM files to one application entity on one association. `files`
// holds full paths, each ended by a NUL, the list ended by an empty path. Each
// file is read on the caller's thread: one that cannot be read (or has no SOP
// Class UID) is reported at once as event 11. The others are sent in list
// order, each on a presentation context for its SOP class and transfer syntax
// (implicit VR little endian proposed beside any other syntax); a file the peer
// took only in another syntax is converted through a temporary file. Events:
// 1; per file 0 (SCUParam::file, ::command holds the response and its Status),
// 4 when it could not be converted or sent, 5 when its context was rejected
// (or none was left of the 128 one association may have); then 8, or one
// failure code. The files must stay readable until they have been sent.
// Returns the association's handle for AbortComm/WaitComm, or 0 when nothing
// was started (no peer, no AE title, no callback, no readable file).
MW_API uint32_t StoreFiles(AEUnit* peer, const char* files, SCUCallback callback, void* context);
// StoreFiles for one file; 0 also for an empty path.
MW_API uint32_t StoreFile(AEUnit* peer, const char* file, SCUCallback callback, void* context);

// Whether a file StoreFilesWhere has read is one to send: the data set read
// (valid during the call only) and the caller's context value. Called on the
// caller's thread while the list is prepared.
typedef bool (*StoreFilter)(DICOMObject* dataset, void* context);
// StoreFiles that sends only the files `accept` takes; a file it refuses is
// reported as event 11, like one that cannot be read, so that a caller who
// sends only some kinds of files reads each file once. A null `accept` takes
// every file.
MW_API uint32_t StoreFilesWhere(AEUnit* peer, const char* files, StoreFilter accept, SCUCallback callback, void* context);
