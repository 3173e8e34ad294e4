// The TCP layer: waits in slices, buffered reads, and a listener that gives
// every connection a thread of its own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "library_guard.h"
#include "net/socket.h"
#include "library_guard.h"
#include "net_test_util.h"

using medwire::ServerSocket;
using medwire::TcpConnection;

namespace {

// Echoes what it reads until the peer closes.
void EchoServe(int fd) {
    TcpConnection conn(fd, false);
    char buffer[100];
    for (;;) {
        if (conn.WaitForData(100) == TcpConnection::Wait::kNothing) continue;
        const ssize_t n = conn.Read(buffer, sizeof buffer);
        if (n <= 0 || !conn.Write(buffer, static_cast<size_t>(n))) return;
    }
}

}  // namespace

TEST(Socket, ConcurrentConnectionsEachGetAThread) {
    const int before = testnet::OpenDescriptors();
    {
        ServerSocket server(EchoServe);
        std::string error;
        const int port = testnet::FreePort();
        ASSERT_TRUE(server.Open(port, error)) << error;
        EXPECT_EQ(server.Port(), port);

        std::vector<std::unique_ptr<TcpConnection>> clients;
        for (int i = 0; i < 5; ++i) {
            clients.push_back(std::make_unique<TcpConnection>());
            ASSERT_TRUE(clients.back()->Connect("127.0.0.1", static_cast<uint16_t>(port), error)) << error;
        }
        for (int i = 0; i < 5; ++i) {
            const std::string message = "hello " + std::to_string(i);
            ASSERT_TRUE(clients[i]->Write(message.data(), message.size()));
        }
        for (int i = 0; i < 5; ++i) {
            std::string got;
            while (got.size() < 7) {
                ASSERT_EQ(clients[i]->WaitForData(5000), TcpConnection::Wait::kData);
                char part[16];
                const ssize_t n = clients[i]->Read(part, sizeof part);
                ASSERT_GT(n, 0);
                got.append(part, static_cast<size_t>(n));
            }
            EXPECT_EQ(got, "hello " + std::to_string(i));
        }
        EXPECT_EQ(server.ActiveConnections(), 5);
        clients[0].reset();  // one client leaves; the others stay connected through Close
        EXPECT_TRUE(testenv::WaitUntil([&] { return server.ActiveConnections() == 4; })) << server.ActiveConnections();
        server.Close();  // must end the served threads although their clients are still there
        EXPECT_FALSE(server.IsOpen());
        EXPECT_EQ(server.ActiveConnections(), 0);
        EXPECT_EQ(clients[1]->WaitForData(2000), TcpConnection::Wait::kClosed);
    }
    EXPECT_EQ(testnet::OpenDescriptors(), before);
}

// A thread whose connection has ended serves a later one; connections at the
// same time each have their own; idle threads end after their time, and Close
// leaves no thread and no descriptor.
TEST(Socket, FinishedThreadsServeLaterConnectionsAndEndWhenIdle) {
    struct IdleTime {
        int saved = ServerSocket::SetIdleThreadTime(60000);
        ~IdleTime() { ServerSocket::SetIdleThreadTime(saved); }
    } idleTime;
    const int threadsBefore = testnet::ThreadsOf();
    const int descriptorsBefore = testnet::OpenDescriptors();
    std::mutex lock;
    std::vector<pid_t> servedBy;  // kernel thread ids: never reused as soon as pthread ids
    {
        // Each connection gets one byte and is held until its client closes.
        ServerSocket server([&](int fd) {
            {
                std::lock_guard<std::mutex> guard(lock);
                servedBy.push_back(::gettid());
            }
            TcpConnection conn(fd, false);
            conn.Write("x", 1);
            while (conn.WaitForData(50) != TcpConnection::Wait::kClosed) {}
        });
        std::string error;
        const int port = testnet::FreePort();
        ASSERT_TRUE(server.Open(port, error)) << error;
        auto served = [&](TcpConnection& client) {
            char byte = 0;
            return client.Connect("127.0.0.1", static_cast<uint16_t>(port), error) &&
                   client.WaitForData(5000) == TcpConnection::Wait::kData && client.Read(&byte, 1) == 1;
        };
        for (int i = 0; i < 3; ++i) {
            TcpConnection client;
            ASSERT_TRUE(served(client)) << error;
            client.Close();
            ASSERT_TRUE(testenv::WaitUntil([&] { return server.ActiveConnections() == 0; }));
        }
        TcpConnection first, second;
        ASSERT_TRUE(served(first));
        ASSERT_TRUE(served(second));
        {
            // One after another, connections take turns on the listener's
            // thread and the one it made: no third thread.
            std::lock_guard<std::mutex> guard(lock);
            ASSERT_EQ(servedBy.size(), 5u);
            EXPECT_EQ(std::set<pid_t>(servedBy.begin(), servedBy.begin() + 3).size(), 2u);
            EXPECT_EQ(servedBy[2], servedBy[0]);
            EXPECT_NE(servedBy[3], servedBy[4]);
        }
        first.Close();
        second.Close();
        ASSERT_TRUE(testenv::WaitUntil([&] { return server.ActiveConnections() == 0; }));
        EXPECT_EQ(testnet::ThreadsOf(), threadsBefore + 3);  // the leader and two idle threads
        ServerSocket::SetIdleThreadTime(1);  // taken by the next thread to go idle
        TcpConnection third;
        ASSERT_TRUE(served(third));
        third.Close();
        // The thread that served it ends; the other still waits its minute.
        EXPECT_TRUE(testenv::WaitUntil([&] { return testnet::ThreadsOf() == threadsBefore + 2; })) << testnet::ThreadsOf();
        server.Close();  // ends the idle thread at once
        EXPECT_EQ(testnet::ThreadsOf(), threadsBefore);
    }
    EXPECT_EQ(testnet::OpenDescriptors(), descriptorsBefore);
}

TEST(Socket, WaitSlicesAndPeerClose) {
    std::atomic<int> served{-1};
    ServerSocket server([&](int fd) {
        served = fd;
        TcpConnection conn(fd, false);
        conn.Write("abcdef", 6);
        while (conn.WaitForData(50) == TcpConnection::Wait::kNothing) {}
    });
    std::string error;
    const int port = testnet::FreePort();
    ASSERT_TRUE(server.Open(port, error));
    TcpConnection client;
    ASSERT_TRUE(client.Connect("localhost", static_cast<uint16_t>(port), error)) << error;
    ASSERT_EQ(client.WaitForData(5000), TcpConnection::Wait::kData);
    char two[2];
    ASSERT_EQ(client.Read(two, 2), 2);  // the rest stays buffered
    EXPECT_EQ(client.WaitForData(0), TcpConnection::Wait::kData);
    char rest[10];
    ASSERT_EQ(client.Read(rest, sizeof rest), 4);
    EXPECT_EQ(std::string(rest, 4), "cdef");
    EXPECT_EQ(client.WaitForData(100), TcpConnection::Wait::kNothing);
    client.Close();
    server.Close();
}

TEST(Socket, ShutdownFromAnotherThreadWakesTheReader) {
    ServerSocket server([](int fd) {
        TcpConnection conn(fd, false);
        while (conn.WaitForData(50) == TcpConnection::Wait::kNothing) {}
    });
    std::string error;
    const int port = testnet::FreePort();
    ASSERT_TRUE(server.Open(port, error));
    TcpConnection client;
    ASSERT_TRUE(client.Connect("127.0.0.1", static_cast<uint16_t>(port), error));
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        client.Shutdown();
    });
    const auto start = std::chrono::steady_clock::now();
    const auto result = client.WaitForData(30000);
    stopper.join();
    EXPECT_NE(result, TcpConnection::Wait::kData);
    EXPECT_NE(result, TcpConnection::Wait::kNothing);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST(Socket, ConnectFailures) {
    TcpConnection client;
    std::string error;
    EXPECT_FALSE(client.Connect("127.0.0.1", static_cast<uint16_t>(testnet::FreePort()), error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(client.Connect("no-such-host.invalid", 104, error));
    EXPECT_FALSE(client.IsConnected());

    ServerSocket taken([](int) {});
    ServerSocket second([](int) {});
    const int port = testnet::FreePort();
    ASSERT_TRUE(taken.Open(port, error));
    EXPECT_FALSE(second.Open(port, error));
    EXPECT_FALSE(error.empty());
}

TEST(Socket, ConnectGivesUpWhenCancelled) {
    // A loopback listener whose backlog is full drops further handshakes, so
    // the next connect hangs until it is given up.
    const int port = testnet::FreePort();
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 0), 0);
    std::vector<std::unique_ptr<TcpConnection>> fillers;
    std::string error;
    std::atomic<bool> cancel{false};
    bool hung = false;
    for (int i = 0; i < 8 && !hung; ++i) {
        auto c = std::make_unique<TcpConnection>();
        const auto start = std::chrono::steady_clock::now();
        if (c->Connect("127.0.0.1", static_cast<uint16_t>(port), error, &cancel, 300)) {
            fillers.push_back(std::move(c));
            continue;
        }
        hung = true;
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));  // it waited, then gave up
    }
    if (!hung) {
        ::close(listener);
        GTEST_SKIP() << "the backlog never filled";
    }
    TcpConnection late;
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        cancel = true;
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(late.Connect("127.0.0.1", static_cast<uint16_t>(port), error, &cancel, 60000));
    canceller.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_FALSE(late.IsConnected());
    ::close(listener);
}
