// filmpost --headless as a program: it sends what lands in its folder and
// writes its log lines to standard output, a second start ends silently, a
// stop signal ends it with 0, and under faults (a server killed and refusing,
// files written slowly, files that are not images, a failed folder that cannot
// be used for a while) no file is lost.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <set>

#include "filmpost/core/files.h"
#include "filmpost/core/headless.h"
#include "library_guard.h"
#include "print_support.h"
#include "status_scp.h"
#include "storage_peers.h"

using namespace storetest;
using filmposttest::StatusScp;

namespace {

constexpr char kUS[] = "1.2.840.10008.5.1.4.1.1.6.1";

// A program run with its own environment; its output goes to files.
class Program {
public:
    Program(std::vector<std::string> args, const std::vector<std::pair<std::string, std::string>>& env, const std::string& out,
            const std::string& err) {
        pid_ = ::fork();
        if (pid_ == 0) {
            for (auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
            if (std::freopen(out.c_str(), "w", stdout) == nullptr || std::freopen(err.c_str(), "w", stderr) == nullptr) ::_exit(126);
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
    }
    ~Program() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    void Signal(int signal) { ::kill(pid_, signal); }
    // The exit status, or -1 when it has not ended within `limit`.
    int Wait(std::chrono::milliseconds limit) {
        int status = 0;
        if (!testenv::WaitUntil([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit)) return -1;
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    pid_t pid_ = -1;
};

class HeadlessTest : public testing::Test {
protected:
    void SetUp() override {
        if (!Installed("dcmodify")) GTEST_SKIP() << "DCMTK is not installed";
        send = t.String() + "/send/";
        failed = t.String() + "/failed/";
        filmpost::MakeFolders(send);
        filmpost::MakeFolders(failed);
        filmpost::MakeFolders(t.String() + "/runtime");
        localPort = testnet::FreePort();
    }
    std::vector<std::pair<std::string, std::string>> Env() {
        return {{"XDG_CONFIG_HOME", t.String() + "/config"}, {"XDG_DATA_HOME", t.String() + "/data"},
                {"XDG_RUNTIME_DIR", t.String() + "/runtime"}, {"HOME", t.String()}};
    }
    void WriteConfig(int serverPort, int retry = 3) {
        filmpost::MakeFolders(t.String() + "/config/filmpost");
        std::ofstream(t.String() + "/config/filmpost/filmpost.ini")
            << "[Local Setting]\nAE=FILMPOST\nPort=" << localPort << "\nCommLog=" << t.String() << "/commlog.txt\n"
            << "[Send Settings]\nAE=SCP\nIPAddr=127.0.0.1\nPort=" << serverPort << "\nRetry=" << retry << "\nTimeout=30\n"
            << "Image Path=" << send << "\nFail Path=" << failed << "\n";
    }
    std::unique_ptr<Program> Start(const std::string& tag, const std::vector<std::string>& options = {}) {
        std::vector<std::string> args{std::string(MW_BIN_DIR) + "/filmpost", "--headless"};
        args.insert(args.end(), options.begin(), options.end());
        return std::make_unique<Program>(args, Env(), t.String() + "/" + tag + ".out", t.String() + "/" + tag + ".err");
    }
    bool Listening() {
        return testenv::WaitUntil([&] {
            const int fd = testnet::ConnectLoopback(localPort);
            if (fd >= 0) ::close(fd);
            return fd >= 0;
        });
    }

    testenv::TempFolder t{"fp-headless"};
    std::string send, failed;
    int localPort = 0;
};

}  // namespace

TEST_F(HeadlessTest, SendsLogsToStandardOutputAndStopsOnSignal) {
    if (!Installed("storescp")) GTEST_SKIP() << "DCMTK is not installed";
    const int port = testnet::FreePort();
    fs::create_directories(t.String() + "/out");
    Peer scp({"storescp", "-aet", "SCP", "-od", t.String() + "/out", std::to_string(port)}, port);
    ASSERT_TRUE(scp.Listening());
    WriteConfig(port);
    auto program = Start("a");
    ASSERT_TRUE(Listening());
    for (int i = 1; i <= 3; ++i)
        ASSERT_FALSE(MakeCopy(filmpost::WithoutSlash(send), "CT_small.dcm", "h" + std::to_string(i) + ".dcm",
                              "1.2.826.0.1.3680043.99.81." + std::to_string(i), kUS).empty());
    ASSERT_TRUE(testenv::WaitUntil([&] { return FilesIn(send).empty(); }, std::chrono::seconds(60)));
    ASSERT_TRUE(testenv::WaitUntil([&] {
        return testenv::ReadWholeFile(t.String() + "/a.out").find("h3.dcm") != std::string::npos;
    }));
    program->Signal(SIGTERM);
    EXPECT_EQ(program->Wait(std::chrono::seconds(60)), 0);
    const std::string out = testenv::ReadWholeFile(t.String() + "/a.out");
    std::string log = testenv::ReadWholeFile(t.String() + "/commlog.txt");
    // The same lines, CR LF in the file and LF on standard output.
    for (size_t at; (at = log.find("\r\n")) != std::string::npos;) log.erase(at, 1);
    EXPECT_EQ(out, log);
    for (int i = 1; i <= 3; ++i) {
        EXPECT_NE(out.find(", h" + std::to_string(i) + ".dcm, SCP, Success\n"), std::string::npos) << out;
        EXPECT_TRUE(fs::exists(t.String() + "/out/US.1.2.826.0.1.3680043.99.81." + std::to_string(i)));
    }
}

// The print folder drained onto DCMTK's print SCP: each image printed on a
// film of its own, deleted, and logged on standard output.
TEST_F(HeadlessTest, PrintsOnDcmprscp) {
    if (!Installed("dcmprscp")) GTEST_SKIP() << "DCMTK is not installed";
    const std::string scp = t.String() + "/scp", print = t.String() + "/print/", printFailed = t.String() + "/printfailed/";
    for (const std::string& f : {scp + "/db", scp + "/spool", scp + "/lut", print, printFailed}) fs::create_directories(f);
    const int port = testnet::FreePort();
    Peer printer({"dcmprscp", "-c", printtest::WriteDcmprscpConfig(scp, port), "-p", "PRINTER"}, port, t.String() + "/dcmprscp.log", scp);
    ASSERT_TRUE(printer.Listening());
    WriteConfig(testnet::FreePort());
    std::ofstream(t.String() + "/config/filmpost/filmpost.ini", std::ios::app)
        << "[Print Settings]\nAE=PRINTSCP\nIPAddr=127.0.0.1\nPort=" << port << "\nTimeout=30\nFilm Size=14INX17IN\n"
        << "Image Path=" << print << "\nFail Path=" << printFailed << "\n";
    auto program = Start("p");
    ASSERT_TRUE(Listening());
    for (int i = 1; i <= 2; ++i) {
        const std::string name = "p" + std::to_string(i) + ".dcm";
        ASSERT_FALSE(printtest::WriteImage(t.String() + "/" + name, printtest::Ramp(32, 24, 8, i)).empty());
        fs::rename(t.String() + "/" + name, print + name);
    }
    ASSERT_TRUE(testenv::WaitUntil([&] { return FilesIn(print).empty(); }, std::chrono::seconds(60))) << testenv::ReadWholeFile(t.String() + "/p.err");
    program->Signal(SIGTERM);
    EXPECT_EQ(program->Wait(std::chrono::seconds(60)), 0) << testenv::ReadWholeFile(t.String() + "/p.err");
    const std::string out = testenv::ReadWholeFile(t.String() + "/p.out");
    for (int i = 1; i <= 2; ++i) EXPECT_NE(out.find(", p" + std::to_string(i) + ".dcm, PRINTSCP, Success\n"), std::string::npos) << out;
    EXPECT_TRUE(FilesIn(printFailed).empty());
    EXPECT_NE(testenv::ReadWholeFile(t.String() + "/p.err").find("printing " + print + " on PRINTSCP at 127.0.0.1:" + std::to_string(port)),
              std::string::npos);
}

TEST(HeadlessOptions, TheTickIsANumberOfMillisecondsInItsRange) {
    struct Row {
        std::vector<std::string> args;
        bool bad;
        int tickMs;
    };
    for (const Row& row : {Row{{}, false, 5000}, Row{{"--tick", "500"}, false, 500}, Row{{"--tick", "100"}, false, 100},
                           Row{{"--tick", "60000"}, false, 60000}, Row{{"--tick", "99"}, true, 5000},
                           Row{{"--tick", "60001"}, true, 5000}, Row{{"--tick", "5s"}, true, 5000}, Row{{"--tick", ""}, true, 5000},
                           Row{{"--tick"}, true, 5000}}) {
        std::vector<std::string> args{"filmpost", "--headless"};
        args.insert(args.end(), row.args.begin(), row.args.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        bool headless = false, bad = false;
        const filmpost::RunOptions o = filmpost::OptionsFrom(static_cast<int>(argv.size()), argv.data(), &headless, &bad);
        EXPECT_TRUE(headless);
        EXPECT_EQ(bad, row.bad) << testing::PrintToString(row.args);
        EXPECT_EQ(o.tickMs, row.tickMs) << testing::PrintToString(row.args);
    }
}

TEST_F(HeadlessTest, ASecondStartEndsSilently) {
    WriteConfig(testnet::FreePort());
    auto first = Start("first");
    ASSERT_TRUE(Listening());
    auto second = Start("second");
    EXPECT_EQ(second->Wait(std::chrono::seconds(30)), 0);
    EXPECT_EQ(testenv::ReadWholeFile(t.String() + "/second.out"), "");
    EXPECT_EQ(testenv::ReadWholeFile(t.String() + "/second.err"), "");
    first->Signal(SIGINT);
    EXPECT_EQ(first->Wait(std::chrono::seconds(60)), 0);
    // The lock goes with the process: the next start runs.
    auto third = Start("third");
    ASSERT_TRUE(Listening());
    third->Signal(SIGTERM);
    EXPECT_EQ(third->Wait(std::chrono::seconds(60)), 0);
    EXPECT_NE(testenv::ReadWholeFile(t.String() + "/third.err").find("filmpost: stopped"), std::string::npos);
    // Default folders and settings file places: the configuration folder holds the file given.
    EXPECT_TRUE(fs::exists(t.String() + "/data/filmpost/PrintImages"));
}

// Files written by another process while the server is killed and restarted,
// refuses some files, and the failed folder is unusable for a while: at the end
// every image is on the server or in the failed folder with its "Failed" line.
// The spool timer ticks every 500 ms: the retries, the waits after a failed
// association and the patience with files that cannot be read are counted in
// ticks, so the same faults play out in a tenth of the time.
TEST_F(HeadlessTest, NothingIsLostUnderFaults) {
    const char* env = std::getenv("FILMPOST_FAULT_FILES");
    const int count = env != nullptr ? std::atoi(env) : 10000;
    const int port = testnet::FreePort();
    std::vector<std::pair<std::string, uint16_t>> answers;
    // Instances whose number is a multiple of 101 are refused.
    auto chooser = [](const std::string& instance) -> uint16_t {
        const auto dot = instance.rfind('.');
        return std::atoi(instance.c_str() + dot + 1) % 101 == 0 ? 0xA700 : 0x0000;
    };
    auto server = std::make_unique<StatusScp>(chooser, port);
    auto restart = [&](std::chrono::milliseconds down) {
        server->Stop();  // before reading its answers: one sent while stopping counts too
        const auto a = server->Answers();
        answers.insert(answers.end(), a.begin(), a.end());
        server.reset();
        std::this_thread::sleep_for(down);
        server = std::make_unique<StatusScp>(chooser, port);
    };
    WriteConfig(port, 3);
    auto program = Start("fault", {"--tick", "500"});
    ASSERT_TRUE(Listening());

    const std::string tmpl = MakeCopy(t.String(), "CT_small.dcm", "template.dcm", "1.2.826.0.1.3680043.99.90.000000", kUS);
    ASSERT_FALSE(tmpl.empty());
    Program writer({"/usr/bin/python3", std::string(MW_SOURCE_DIR) + "/tests/filmpost/fault_writer.py", tmpl, send, std::to_string(count)},
                   {}, t.String() + "/writer.out", t.String() + "/writer.err");
    auto written = [&] {
        std::stringstream in(testenv::ReadWholeFile(t.String() + "/writer.out"));
        return static_cast<int>(std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
    };
    // Faults while the files come in.
    for (int round = 1; round <= 3; ++round) {
        testenv::WaitUntil([&] { return written() >= count * round / 4; }, std::chrono::seconds(300));
        restart(std::chrono::milliseconds(700 * round));
        if (round == 2) {
            // The failed folder is replaced by a file for a while.
            fs::rename(failed, t.String() + "/failed.away");
            std::ofstream(filmpost::WithoutSlash(failed)) << "in the way";
            std::this_thread::sleep_for(std::chrono::seconds(6));
            fs::remove(filmpost::WithoutSlash(failed));
            fs::rename(t.String() + "/failed.away", failed);
        }
    }
    ASSERT_EQ(writer.Wait(std::chrono::seconds(600)), 0) << testenv::ReadWholeFile(t.String() + "/writer.err");
    ASSERT_TRUE(testenv::WaitUntil([&] { return FilesIn(send).empty(); }, std::chrono::seconds(300)))
        << FilesIn(send).size() << " files left";
    program->Signal(SIGTERM);
    EXPECT_EQ(program->Wait(std::chrono::seconds(120)), 0);
    {
        const auto a = server->Answers();
        answers.insert(answers.end(), a.begin(), a.end());
    }

    std::set<std::string> delivered;
    std::map<std::string, int> tries;
    for (auto& [instance, status] : answers) {
        ++tries[instance];
        if (status == 0) delivered.insert(instance);
    }
    std::set<std::string> inFailed;
    for (auto& f : FilesIn(failed)) inFailed.insert(filmpost::NamePart(f));
    const std::string log = testenv::ReadWholeFile(t.String() + "/commlog.txt");
    std::stringstream lines(testenv::ReadWholeFile(t.String() + "/writer.out"));
    std::string kind, name;
    int n = 0, lost = 0, images = 0;
    while (lines >> kind >> name >> n) {
        const std::string instance = "1.2.826.0.1.3680043.99.90." + std::string(6 - std::to_string(n).size(), '0') + std::to_string(n);
        const bool failedHere = inFailed.count(name) != 0;
        if (failedHere) {
            EXPECT_NE(log.find(", " + name + ", SCP, Failed\r\n"), std::string::npos) << name;
        }
        if (kind == "junk") {
            EXPECT_TRUE(failedHere) << name;
            continue;
        }
        ++images;
        if (delivered.count(instance) == 0 && !failedHere) {
            ++lost;
            ADD_FAILURE() << name << " is neither on the server nor in the failed folder";
        }
        if (n % 101 == 0) {
            EXPECT_TRUE(failedHere) << name;
        }
        EXPECT_LE(tries[instance], 4) << name;
    }
    EXPECT_EQ(images + count / 97, count);
    EXPECT_EQ(lost, 0);
    EXPECT_TRUE(FilesIn(t.String() + "/failed.away").empty());
}

// The program with its window, on Qt's offscreen platform: at start it writes
// its autostart entry naming itself, and a second start ends silently.
TEST_F(HeadlessTest, TheWindowProgramWritesItsAutostartEntry) {
    WriteConfig(testnet::FreePort());
    auto env = Env();
    env.emplace_back("QT_QPA_PLATFORM", "offscreen");
    const std::string program = fs::canonical(std::string(MW_BIN_DIR) + "/filmpost").string();
    const std::string entry = t.String() + "/config/autostart/filmpost.desktop";
    Program first({program}, env, t.String() + "/w1.out", t.String() + "/w1.err");
    int ended = -1;
    ASSERT_TRUE(testenv::WaitUntil([&] { return fs::exists(entry) || (ended = first.Wait(std::chrono::milliseconds(0))) >= 0; },
                                   std::chrono::seconds(60)));
    if (ended >= 0) GTEST_SKIP() << "filmpost was built without its window: " << testenv::ReadWholeFile(t.String() + "/w1.err");
    ASSERT_TRUE(testenv::WaitUntil([&] { return testenv::ReadWholeFile(entry).find("\nExec=") != std::string::npos; }));
    const std::string text = testenv::ReadWholeFile(entry);
    EXPECT_EQ(text.rfind("[Desktop Entry]\n", 0), 0u) << text;
    EXPECT_NE(text.find("\nExec=" + program + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nType=Application\n"), std::string::npos) << text;
    Program second({program}, env, t.String() + "/w2.out", t.String() + "/w2.err");
    EXPECT_EQ(second.Wait(std::chrono::seconds(30)), 0);
    EXPECT_EQ(testenv::ReadWholeFile(t.String() + "/w2.out"), "");
    EXPECT_EQ(testenv::ReadWholeFile(t.String() + "/w2.err"), "");
}
