// Our A-ASSOCIATE-RQ against a real peer: DCMTK's storescp on 127.0.0.1.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "net/pdu.h"
#include "pdu_bytes.h"

namespace {

// Returns true if some non-empty PATH entry holds an executable of that name. An unset PATH
// searches nothing.
bool OnPath(const char* program) {
    const char* path = std::getenv("PATH");
    std::string rest = path != nullptr ? path : "";
    size_t start = 0;
    // The <= bound lets a trailing colon yield one last empty entry, which is skipped rather than
    // read past the string.
    while (start <= rest.size()) {
        const size_t end = rest.find(':', start);
        const std::string dir = rest.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0) return true;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return false;
}

// Binding loopback port 0 makes the kernel pick a free port, which getsockname reports. Zero comes
// back if either call fails.
int FreePort() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size) == 0)
        port = ntohs(addr.sin_port);
    // The socket is closed so the child storescp can bind the same port itself.
    close(fd);
    return port;
}

class StorescpPeer : public ::testing::Test {
protected:
    // Skips when storescp is absent. Otherwise it gives the peer a per-process output folder,
    // starts it on the chosen port, and connects the fixture's socket to it.
    void SetUp() override {
        if (!OnPath("storescp")) GTEST_SKIP() << "storescp (DCMTK) is not installed";
        folder_ = std::filesystem::temp_directory_path() / ("pdu-peer-" + std::to_string(getpid()));
        std::filesystem::create_directories(folder_);
        port_ = FreePort();
        ASSERT_NE(port_, 0);
        const std::string port = std::to_string(port_);
        const std::string out = folder_.string();
        pid_ = fork();
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            // The child sends storescp's stdout and stderr to /dev/null so its output does not mix
            // with the test log.
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            // The -ta, -td and -ts options are each given 5, and -od sends anything received into
            // the temporary folder.
            execlp("storescp", "storescp", "-ta", "5", "-td", "5", "-ts", "5", "-od", out.c_str(), port.c_str(),
                   static_cast<char*>(nullptr));
            // Reached only if exec fails. _exit keeps the child from running the parent's exit
            // handlers.
            _exit(127);
        }
        socket_ = Connect();
        ASSERT_GE(socket_, 0) << "storescp did not listen on port " << port_;
        // Five-second receive and send timeouts make ReceiveAll and Send fail instead of blocking
        // when the peer goes silent.
        timeval timeout{5, 0};
        setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        setsockopt(socket_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    }

    // Order: close our end, then stop the child with SIGTERM and reap it so no zombie is left,
    // then delete the folder it may have written to.
    void TearDown() override {
        if (socket_ >= 0) close(socket_);
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (!folder_.empty()) std::filesystem::remove_all(folder_);
    }

    // Retries for up to five seconds while the peer starts.
    int Connect() const {
        // 100 attempts with 50 ms pauses give the five seconds. The loop stops early when waitpid
        // shows the child has already exited.
        for (int attempt = 0; attempt < 100; ++attempt) {
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(static_cast<uint16_t>(port_));
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
            close(fd);
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) return -1;  // the peer gave up
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return -1;
    }

    bool Send(MemStream& s) const {
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE. A partial
        // send counts as failure.
        return send(socket_, s.memory, static_cast<size_t>(s.MemSize()), MSG_NOSIGNAL) == s.MemSize();
    }

    // Receives one whole PDU into a stream positioned after its header.
    bool ReceivePdu(MemStream& s, uint8_t& type, uint32_t& length) const {
        // A PDU header is 6 bytes: type, a reserved byte and a 4-byte length.
        Bytes header(6);
        if (!ReceiveAll(header.data(), header.size())) return false;
        Load(s, header);
        // Lengths over 1 MiB are refused before the body buffer is allocated.
        if (!ReadPduHeader(s, type, length) || length > 1 << 20) return false;
        Bytes body(length);
        if (!ReceiveAll(body.data(), body.size())) return false;
        Load(s, body);
        return true;
    }

    bool ReceiveAll(unsigned char* out, size_t n) const {
        size_t done = 0;
        while (done < n) {
            const ssize_t got = recv(socket_, out + done, n - done, 0);
            // Zero is an orderly close. Negative covers errors, including the receive timeout set
            // in SetUp.
            if (got <= 0) return false;
            done += static_cast<size_t>(got);
        }
        return true;
    }

    std::filesystem::path folder_;
    int port_ = 0;
    pid_t pid_ = -1;
    int socket_ = -1;
};

// Sends three contexts: one for 1.2.840.10008.1.1, one for the CT class with two transfer
// syntaxes, and one with an abstract syntax the peer will not know. It also adds a role selection
// for the CT class, then checks each context's result in the accept.
TEST_F(StorescpPeer, AcceptsOurRequestAndWeParseItsAccept) {
    constexpr char kCtImage[] = "1.2.840.10008.5.1.4.1.1.2";
    AssociateRQ rq;
    rq.SetCalledAE("STORESCP");
    rq.SetCallingAE("MEDWIRE");
    ContextRequst echo(1, "1.2.840.10008.1.1");
    echo.AddTransferSyntax("1.2.840.10008.1.2");
    ContextRequst ct(3, kCtImage);
    ct.AddTransferSyntax("1.2.840.10008.1.2.1");
    ct.AddTransferSyntax("1.2.840.10008.1.2");
    ContextRequst unknown(5, "1.2.840.999999.77.1");
    unknown.AddTransferSyntax("1.2.840.10008.1.2");
    rq.AddContext(echo);
    rq.AddContext(ct);
    rq.AddContext(unknown);
    rq.GetUserInformation().AddRoleSelection(kCtImage, 1, 0);
    MemStream out;
    ASSERT_TRUE(rq.Write(out));
    ASSERT_TRUE(Send(out));

    MemStream in;
    uint8_t type = 0;
    uint32_t length = 0;
    ASSERT_TRUE(ReceivePdu(in, type, length));
    ASSERT_EQ(type, kPduAssociateAC);
    AssociateAC ac;
    ASSERT_TRUE(ac.Read(in, type, length)) << "error " << int(ac.error);
    // A size of 0 after Read shows the accept body was consumed exactly.
    EXPECT_EQ(in.GetSize(), 0);
    // AE titles come back padded with spaces to 16 characters.
    EXPECT_STREQ(ac.calledAE, "STORESCP        ");
    EXPECT_STREQ(ac.callingAE, "MEDWIRE         ");
    EXPECT_STREQ(ac.applicationContext.uid, "1.2.840.10008.3.1.1.1");
    EXPECT_GT(ac.userInfo.maxLength, 0u);
    EXPECT_GT(ac.userInfo.implementationClass.uidLength, 0);

    ASSERT_EQ(ac.contexts.size(), 3u);
    EXPECT_EQ(ac.contexts[0].contextId, 1);
    EXPECT_EQ(ac.contexts[0].result, 0);
    EXPECT_STREQ(ac.contexts[0].transferSyntax.uid, "1.2.840.10008.1.2");
    EXPECT_EQ(ac.contexts[1].contextId, 3);
    EXPECT_EQ(ac.contexts[1].result, 0);
    const std::string ctSyntax = ac.contexts[1].transferSyntax.uid;
    // The peer may choose either of the two syntaxes offered for CT.
    EXPECT_TRUE(ctSyntax == "1.2.840.10008.1.2.1" || ctSyntax == "1.2.840.10008.1.2") << ctSyntax;
    EXPECT_EQ(ac.contexts[2].contextId, 5);
    EXPECT_EQ(ac.contexts[2].result, 3);  // abstract syntax not supported

    MemStream release;
    // A release request must be answered with a release reply before TearDown stops the peer.
    ASSERT_TRUE(ShortPdu(kPduReleaseRQ, 0, 0, 0).Write(release));
    ASSERT_TRUE(Send(release));
    ASSERT_TRUE(ReceivePdu(in, type, length));
    ShortPdu rp;
    EXPECT_TRUE(rp.Read(in, type, length));
    EXPECT_EQ(rp.pduType, kPduReleaseRP);
}

}  // namespace
