// The network message log, shared with the application.
#pragma once

#include "medwire/export.h"

// Appends a free-form program message with the time to today's message log
// ("log<yymmdd>/dm<yymmdd>.log" below the program's folder).
MW_API void WriteLogMessage(const char* text);
