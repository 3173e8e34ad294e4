// What the queue tests share: a watched folder and its failed folder in a
// temporary folder of the test's own, a library with its own message log, a
// clock an hour ahead (so every file the test writes has settled), the
// communications log, and a queue of the kind under test.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include "filmpost/core/spool_queue.h"
#include "library_guard.h"

namespace filmposttest {

template <class Queue>
class QueueFixture : public testing::Test {
protected:
    // `tag` names the temporary folder; `watched` and `failedName` the two
    // folders in it; `title` is the server's AE title unless a test gives one.
    QueueFixture(const char* tag, const char* watched, const char* failedName, const char* title)
        : t(tag), folder(t.String() + "/" + watched + "/"), failed(t.String() + "/" + failedName + "/"), title_(title) {}

    void SetUp() override {
        filmpost::MakeFolders(folder);
        filmpost::MakeFolders(failed);
        SetLocalAE("FILMPOST");
        SetTimeOut(20);
        ASSERT_TRUE(log.Open(t.String() + "/commlog.txt"));
        queue = std::make_unique<Queue>(log, clock);
    }
    void TearDown() override { queue.reset(); }

    // The server on loopback at `port`, with the test's folders.
    filmpost::ServerSettings Server(int port, int retry = 3, const char* title = nullptr) {
        filmpost::ServerSettings s;
        s.server = AEUnit(title != nullptr ? title : title_, "127.0.0.1", static_cast<unsigned short>(port), 0, 16384);
        s.retry = retry;
        s.imageFolder = folder;
        s.failedFolder = failed;
        return s;
    }
    // One tick, and the batch it started run to its end.
    void TickAndWait() {
        queue->Tick();
        ASSERT_TRUE(testenv::WaitUntil([&] { return !queue->Busy(); }, std::chrono::seconds(60)));
    }
    std::string Log() { return testenv::ReadWholeFile(t.String() + "/commlog.txt"); }
    // A log line as written now.
    std::string Line(const std::string& name, const std::string& title, const std::string& outcome) {
        return log.DateText(clock.Now()) + ", " + log.TimeText(clock.Now()) + ", " + name + ", " + title + ", " + outcome + "\r\n";
    }
    static bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }
    // The tries a queued file has left, or -1 when it is not queued.
    int RetriesOf(const std::string& path) {
        for (const filmpost::FileUnit& e : queue->Entries())
            if (e.path == path) return e.retries;
        return -1;
    }

    testenv::FreshLibrary library;
    testenv::TempFolder t;
    filmpost::ManualClock clock{std::chrono::system_clock::now() + std::chrono::hours(1)};
    filmpost::CommLog log{clock};
    const std::string folder, failed;
    std::unique_ptr<Queue> queue;

private:
    const char* title_;
};

}  // namespace filmposttest
