// mwscp: a provider host. Listens on PORT as TITLE and answers what the library
// provides (verification so far), printing one line per association and per
// request as the associations end. Stops on SIGINT or SIGTERM.
//   mwscp [-aet TITLE] [-max N] PORT
#include <signal.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <medwire/medwire.h>

namespace {

// Today's message log, where every association writes its lines when it ends.
std::string TodayLog() {
    const time_t now = time(nullptr);
    tm date{};
    localtime_r(&now, &date);
    char digits[32];  // room for any int: release builds check the bound
    std::snprintf(digits, sizeof digits, "%02d%02d%02d", (date.tm_year + 1900) % 100, date.tm_mon + 1, date.tm_mday);
    return std::string(GetStartPath()) + "/log" + digits + "/dm" + digits + ".log";
}

// Prints the association headers and the request results added to the log since the last call.
void PrintNewLines(const std::string& path, long& offset) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return;
    if (std::fseek(f, 0, SEEK_END) == 0 && std::ftell(f) < offset) offset = 0;  // a new day's file
    std::fseek(f, offset, SEEK_SET);
    char line[4096];
    while (std::fgets(line, sizeof line, f) != nullptr) {
        const size_t n = std::strlen(line);
        if (n == 0 || line[n - 1] != '\n') break;  // the rest is still being written
        offset += static_cast<long>(n);
        line[n - 1] = '\0';
        if (n >= 2 && line[n - 2] == '\r') line[n - 2] = '\0';
        if (line[0] == '[' || std::strstr(line, ": Result ") != nullptr || std::strstr(line, "Read ") == line ||
            std::strncmp(line, "Not accept", 10) == 0 || std::strncmp(line, "Too many", 8) == 0)
            std::printf("%s\n", line);
    }
    std::fclose(f);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    const char* aet = "MWSCP";
    int maximum = 16;
    int i = 1;
    for (; i + 1 < argc && argv[i][0] == '-'; i += 2) {
        if (std::strcmp(argv[i], "-aet") == 0) aet = argv[i + 1];
        else if (std::strcmp(argv[i], "-max") == 0) maximum = std::atoi(argv[i + 1]);
        else break;
    }
    if (argc - i != 1) {
        std::fprintf(stderr, "usage: mwscp [-aet TITLE] [-max N] PORT\n");
        return 2;
    }
    const int port = std::atoi(argv[i]);
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // every thread leaves them to the wait below

    SetLocalAE(aet);
    std::string path = TodayLog();
    long offset = 0;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        std::fseek(f, 0, SEEK_END);
        offset = std::ftell(f);
        std::fclose(f);
    }
    if (!Listen(port, maximum)) {
        std::fprintf(stderr, "mwscp: cannot listen on port %d\n", port);
        return 1;
    }
    std::printf("mwscp: %s listening on port %d (at most %d associations)\n", aet, port, maximum);
    std::fflush(stdout);
    const timespec slice{0, 200 * 1000 * 1000};
    for (;;) {
        const int sig = sigtimedwait(&stop, nullptr, &slice);
        const std::string today = TodayLog();
        if (today != path) {
            path = today;
            offset = 0;
        }
        PrintNewLines(path, offset);
        if (sig == SIGINT || sig == SIGTERM) break;
    }
    StopListen();
    PrintNewLines(path, offset);
    std::printf("mwscp: stopped\n");
    return 0;
}
