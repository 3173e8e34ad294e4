// Outside programs in tests: whether one is installed, shell commands bounded
// in time, and a peer program listening in the background for a test.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "library_guard.h"
#include "net_test_util.h"

namespace testenv {

inline bool Installed(const char* tool) {
    return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// A shell word for any text.
inline std::string Quote(const std::string& s) { return "'" + s + "'"; }

// Runs a shell command (ended after `seconds`) and returns its exit status and
// output (standard error included).
inline int RunCommand(const std::string& command, std::string* output = nullptr, int seconds = 120) {
    FILE* p = ::popen(("timeout " + std::to_string(seconds) + " " + command + " 2>&1").c_str(), "r");
    if (p == nullptr) return -1;
    std::string text;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) text.append(buffer, n);
    const int status = ::pclose(p);
    if (output != nullptr) *output = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A peer program listening on `port` for the length of a test; its output goes
// to `log`, it runs in `dir` when one is given, and it is stopped at the end.
class PeerProgram {
public:
    PeerProgram(std::vector<std::string> args, int port, const std::string& log = "/dev/null", const std::string& dir = "") {
        pid_ = ::fork();
        if (pid_ == 0) {
            if (!dir.empty() && ::chdir(dir.c_str()) != 0) ::_exit(126);
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            if (std::freopen(log.c_str(), "w", stdout) == nullptr) ::_exit(126);
            ::dup2(1, 2);
            ::execvp(argv[0], argv.data());
            ::_exit(127);
        }
        listening_ = WaitUntil([&] {
            const int fd = testnet::ConnectLoopback(port);
            if (fd >= 0) ::close(fd);
            return fd >= 0 || !Running();
        }) && Running();
    }
    ~PeerProgram() { Stop(SIGTERM); }
    PeerProgram(const PeerProgram&) = delete;
    PeerProgram& operator=(const PeerProgram&) = delete;

    bool Listening() const { return listening_; }
    pid_t Pid() const { return pid_; }
    // Still running (not ended, not a zombie).
    bool Running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
    void Stop(int signal) {
        if (pid_ <= 0) return;
        ::kill(pid_, signal);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    bool listening_ = false;
};

}  // namespace testenv
