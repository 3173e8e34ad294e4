/*
 * Builds per-user paths from the XDG variables, with HOME and then /tmp as fallbacks. It also
 * holds a single-instance lock through flock and writes the desktop entry that starts the program
 * at login.
 */
#include "filmpost/core/app_paths.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>

#include "filmpost/core/files.h"

namespace filmpost {

namespace {

// Only an absolute value is taken. A relative or unset variable falls back to HOME plus belowHome,
// and an unset or empty HOME falls back to /tmp.
std::string Xdg(const char* variable, const char* belowHome) {
    const char* value = std::getenv(variable);
    if (value != nullptr && value[0] == '/') return WithSlash(value);
    const char* home = std::getenv("HOME");
    return WithSlash(std::string(home != nullptr && home[0] != '\0' ? home : "/tmp")) + belowHome;
}

}  // namespace

std::string DefaultConfigPath() { return Xdg("XDG_CONFIG_HOME", ".config/") + "filmpost/filmpost.ini"; }

std::string DefaultBaseFolder() { return Xdg("XDG_DATA_HOME", ".local/share/") + "filmpost/"; }

std::string InstanceLockPath() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/') return WithSlash(runtime) + "DIOCMVelorin.lock";
    const char* tmp = std::getenv("TMPDIR");
    // Outside the runtime folder the user id is put in the name, so users sharing one temporary
    // folder do not lock each other out.
    return WithSlash(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") + "DIOCMVelorin-" + std::to_string(::getuid()) + ".lock";
}

std::string AutostartPath() { return Xdg("XDG_CONFIG_HOME", ".config/") + "autostart/filmpost.desktop"; }

InstanceLock::~InstanceLock() {
    if (fd_ >= 0) ::close(fd_);
}

// Because the lock is non-blocking, a second instance fails at once. The lock lasts as long as the
// descriptor stays open, and an earlier one is replaced only after the new lock succeeds.
bool InstanceLock::Claim(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    return true;
}

bool WriteAutostart(const std::string& path, const std::string& program) {
    if (!MakeFolders(FolderPart(path))) return false;
    const std::string text =
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=filmpost\n"
        "Comment=Sends and prints the DICOM files of watched folders\n"
        "Exec=" + program + "\n"
        "Icon=filmpost\n"
        "Terminal=false\n"
        "X-GNOME-Autostart-enabled=true\n";
    return ReplaceFile(path, text);
}

}  // namespace filmpost
