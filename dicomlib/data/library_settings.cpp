// The process-wide settings and the start folder (see library_settings.h).
#include "data/library_settings.h"

#include <unistd.h>

#include <cstring>
#include <string>

#include "medwire/front.h"
#include "platform/immortal.h"

namespace medwire {

namespace {

// Never destroyed: the close-down at unload still reads them.
std::string& StartPathInPlace() {
    static platform::Immortal<std::string> path;
    return *path;
}

}  // namespace

LibrarySettings& Settings() {
    static platform::Immortal<LibrarySettings> settings;
    return *settings;
}

void ReplaceStartPath(const char* folder) { StartPathInPlace() = folder != nullptr ? folder : ""; }

}  // namespace medwire

const char* GetStartPath() {
    if (const std::string& replaced = medwire::StartPathInPlace(); !replaced.empty()) return replaced.c_str();
    // Kept in static storage: the folder is asked for until the last unload step.
    static char path[4096];
    static const bool found = [] {
        const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
        if (n <= 0) {
            std::strcpy(path, ".");
            return false;
        }
        path[n] = '\0';
        char* slash = std::strrchr(path, '/');
        if (slash == nullptr) std::strcpy(path, ".");
        else if (slash == path) path[1] = '\0';
        else *slash = '\0';
        return true;
    }();
    (void)found;
    return path;
}
