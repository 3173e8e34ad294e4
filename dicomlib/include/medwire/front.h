// The library front: messages for people.
#pragma once

#include "medwire/export.h"

// Message kinds of ShowMessage.
enum : int { kMsgError = 1, kMsgCaution = 2, kMsgInformation = 3 };

// Message display callback: receives the text and the kind of ShowMessage.
typedef void (*ShowMsgProc)(const char* text, int kind);

// Registers the message display callback (null restores the default display).
MW_API void SetShowMsgProc(ShowMsgProc proc);

// Shows a message: through the registered callback when there is one,
// otherwise as "Caption: text" on standard error. Null or empty text shows nothing.
MW_API void ShowMessage(const char* text, int kind);
