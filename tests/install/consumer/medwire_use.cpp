// What an application sees of medwire through the installed umbrella header.
#include <cstdio>
#include <cstring>
#include <string>

#include <medwire/medwire.h>

static std::string g_shown;

int CheckMedwire() {
    int failures = 0;
    SetShowMsgProc([](const char* text, int kind) { g_shown = std::string(text) + "/" + std::to_string(kind); });
    ShowMessage("hello", 2);
    if (g_shown != "hello/2") {
        std::fprintf(stderr, "ShowMessage: got \"%s\"\n", g_shown.c_str());
        ++failures;
    }
    return failures;
}
