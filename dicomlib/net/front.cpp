#include <cstdio>

#include "medwire/front.h"

namespace {
ShowMsgProc g_showMsgProc = nullptr;
}  // namespace

void SetShowMsgProc(ShowMsgProc proc) { g_showMsgProc = proc; }

void ShowMessage(const char* text, int kind) {
    if (text == nullptr || text[0] == '\0') return;
    if (g_showMsgProc != nullptr) {
        g_showMsgProc(text, kind);
        return;
    }
    const char* caption = "";
    switch (kind) {
        case 3: caption = "Information"; break;
        case 1:
        case 5: caption = "Error"; break;
        case 2: caption = "Caution"; break;
        default: break;
    }
    if (caption[0] != '\0') std::fprintf(stderr, "%s: %s\n", caption, text);
    else std::fprintf(stderr, "%s\n", text);
}
