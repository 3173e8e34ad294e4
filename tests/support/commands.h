// Outside programs in tests: whether one is installed, shell words, and shell
// commands bounded in time. Needs nothing of the library.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace testenv {

inline bool Installed(const char* tool) {
    return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// A shell word for any text.
inline std::string Quote(const std::string& s) {
    std::string word = "'";
    for (char c : s) word += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return word + "'";
}

// Runs a shell command line (pipelines included; all of it ended after
// `seconds`) and returns its exit status and output (standard error included).
inline int RunCommand(const std::string& command, std::string* output = nullptr, int seconds = 120) {
    FILE* p = ::popen(("timeout " + std::to_string(seconds) + " sh -c " + Quote(command) + " 2>&1").c_str(), "r");
    if (p == nullptr) return -1;
    std::string text;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) text.append(buffer, n);
    const int status = ::pclose(p);
    if (output != nullptr) *output = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace testenv
