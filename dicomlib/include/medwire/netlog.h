// The network message log, shared with the application.
#pragma once

#include "medwire/export.h"

// Appends a free-form program message with the time to today's message log
// ("log<yymmdd>/dm<yymmdd>.log" below the program's folder).
MW_API void WriteLogMessage(const char* text);

// Hands the application each association's message-log text when the
// association ends, as it is written to the day's log: the header line
// "[CALLING] start duration", then one line per event (negotiation, each
// request's "Service: Result xxxx, text", a reject or abort), every line ended
// by CR LF. Called on the association's thread; the text is valid during the
// call only. Null (the default, and after a restart of the library) hands nothing.
typedef void (*AssociationLogProc)(const char* text);
MW_API void SetAssociationLogProc(AssociationLogProc proc);
