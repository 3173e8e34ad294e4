// What the library last showed through ShowMessage (its first line): tools
// let the file codec prompt and print its reason for a refusal themselves.
#pragma once

#include <cstring>
#include <string>

#include <medwire/medwire.h>

inline std::string& LastShownMessage() {
    static std::string text;
    return text;
}

// The callback for SetShowMsgProc.
inline void KeepShownMessage(const char* text, int /*kind*/) {
    const char* end = std::strchr(text, '\n');
    LastShownMessage().assign(text, end != nullptr ? static_cast<size_t>(end - text) : std::strlen(text));
}
