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
