// A peer program listening in the background for a test (and, through
// commands.h, shell commands bounded in time).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "commands.h"
#include "library_guard.h"
#include "net_test_util.h"

namespace testenv {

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
            // Descriptors only: the parent's buffered output must not be written again by the child.
            const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (out < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) ::_exit(126);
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
