// Where the program keeps its things on a desktop system: the settings file,
// the default folders, the single-instance lock and the autostart entry.
#pragma once

#include <string>

namespace filmpost {

// $XDG_CONFIG_HOME/filmpost/filmpost.ini (~/.config when unset).
std::string DefaultConfigPath();
// $XDG_DATA_HOME/filmpost/ (~/.local/share when unset), with '/'.
std::string DefaultBaseFolder();
// $XDG_RUNTIME_DIR/DIOCMVelorin.lock, or one in the temporary folder with the user's id.
std::string InstanceLockPath();
// $XDG_CONFIG_HOME/autostart/filmpost.desktop.
std::string AutostartPath();

// Held by the one running instance; the kernel lets go when the process ends.
class InstanceLock {
public:
    InstanceLock() = default;
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;
    // False when another process holds it (or the file cannot be opened).
    bool Claim(const std::string& path);

private:
    int fd_ = -1;
};

// Writes the autostart entry that starts `program` at log-in; false on failure.
bool WriteAutostart(const std::string& path, const std::string& program);

}  // namespace filmpost
