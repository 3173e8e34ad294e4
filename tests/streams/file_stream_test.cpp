// FileStream: open modes, sharing, seek and read failures, truncation, adoption.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <stdexcept>
#include <string>

#include "medwire/stream.h"

namespace fs = std::filesystem;

namespace {

// Each test gets its own empty folder, named after the process id and the test, so parallel runs
// don't collide; TearDown deletes the folder and everything in it.
class FileStreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = fs::temp_directory_path() /
                  ("streams-test-" + std::to_string(::getpid()) + "-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears a folder left by an earlier run that had the same process id and test name.
        fs::remove_all(folder_);
        fs::create_directories(folder_);
    }
    void TearDown() override { fs::remove_all(folder_); }

    std::string PathOf(const std::string& name) const { return (folder_ / name).string(); }

    std::string MakeFile(const std::string& name, const std::string& content) const {
        const std::string path = PathOf(name);
        // The temporary ofstream is flushed and closed at the end of this statement, so the file
        // is complete before the path is returned.
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    static std::string Slurp(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        // The empty braces give the end-of-stream iterator, so the whole file is read in binary,
        // zero bytes included.
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    fs::path folder_;
};

// strerror gives the text the stream's error string and exception messages are compared against.
std::string SystemText(int error) { return std::strerror(error); }

// The message of the exception a call throws, or "" when it does not throw.
template <typename F>
std::string ThrownMessage(F&& call) {
    // Only runtime_error is caught here; any other exception escapes and fails the test.
    try {
        call();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

TEST_F(FileStreamTest, ReadModeNeedsAnExistingFile) {
    FileStream s;
    const std::string missing = PathOf("missing.dcm");
    EXPECT_FALSE(s.OpenForRead(missing.c_str()));
    EXPECT_FALSE(s.IsOpen());
    // A failed open keeps errno in lastError.
    EXPECT_EQ(s.lastError, ENOENT);
    char text[200];
    // GetErrorString returns the number of characters it wrote, so the text is rebuilt from
    // exactly n characters.
    const int n = s.GetErrorString(text, sizeof text);
    EXPECT_EQ(std::string(text, n), SystemText(ENOENT));
    // Opening for reading must not create the missing file.
    EXPECT_FALSE(fs::exists(missing));

    const std::string path = MakeFile("a.dcm", "abcdef");
    ASSERT_TRUE(s.OpenForRead(path.c_str()));
    EXPECT_EQ(s.GetFileSize(), 6);
    EXPECT_EQ(s.GetSize(), 6);
    EXPECT_EQ(s.GetPos(), 0);
    EXPECT_STREQ(s.GetFileName(), path.c_str());
    char buffer[10] = {};
    // Only 6 bytes exist, so a request for 10 returns 6; the zeroed buffer keeps the text
    // terminated.
    EXPECT_EQ(s.Read(buffer, 10), 6u);
    EXPECT_STREQ(buffer, "abcdef");
    // GetSize counts the bytes from the position to the end, here 6 - 6 = 0.
    EXPECT_EQ(s.GetSize(), 0);
    // A read-only stream does not write.
    EXPECT_FALSE(s.Write(buffer, 1));
    EXPECT_NE(s.lastError, 0);
}

TEST_F(FileStreamTest, WriteModeCreatesOrTruncatesAndHasNothingToRead) {
    const std::string path = MakeFile("w.dcm", "old content");
    FileStream s;
    ASSERT_TRUE(s.OpenForWrite(path.c_str()));
    // Opening for writing truncated "old content" to nothing.
    EXPECT_EQ(s.GetFileSize(), 0);
    char data[] = "new";
    EXPECT_TRUE(s.Write(data, 3));
    EXPECT_EQ(s.GetPos(), 3);
    EXPECT_EQ(s.GetFileSize(), 3);
    // Nothing lies past position 3, so GetSize is 0 although the file now holds 3 bytes.
    EXPECT_EQ(s.GetSize(), 0);
    s.Close();
    EXPECT_EQ(Slurp(path), "new");

    const std::string fresh = PathOf("fresh.dcm");
    ASSERT_TRUE(s.OpenForWrite(fresh.c_str()));
    s.Close();
    EXPECT_TRUE(fs::exists(fresh));
}

TEST_F(FileStreamTest, ReadWriteModeKeepsContentAndCreatesWhenMissing) {
    const std::string path = MakeFile("rw.dcm", "0123456789");
    FileStream s;
    ASSERT_TRUE(s.OpenForRdWr(path.c_str()));
    EXPECT_EQ(s.GetFileSize(), 10);
    ASSERT_TRUE(s.Seek(4, kSeekBegin));
    char data[] = "xy";
    EXPECT_TRUE(s.Write(data, 2));
    // Writing 2 bytes at 4 leaves the position at 6, so 10 - 6 = 4 bytes remain.
    EXPECT_EQ(s.GetSize(), 4);
    ASSERT_TRUE(s.Seek(0, kSeekEnd));
    EXPECT_TRUE(s.Write(data, 2));
    // The end is at 10, so the two appended bytes make 12.
    EXPECT_EQ(s.GetFileSize(), 12);
    s.Close();
    EXPECT_EQ(Slurp(path), "0123xy6789xy");

    const std::string fresh = PathOf("fresh.dcm");
    // Mode 2 opens for reading and writing and creates a missing file with size 0.
    ASSERT_TRUE(s.Open(fresh.c_str(), 2));
    EXPECT_EQ(s.GetFileSize(), 0);
}

TEST_F(FileStreamTest, TypedOperatorsInBigEndian) {
    const std::string path = PathOf("be.dcm");
    FileStream s;
    ASSERT_TRUE(s.OpenForRdWr(path.c_str()));
    s.SetEndian(kBigEndian);
    // 0x1234 is stored as 12 34 and 0xA1B2C3D4 as A1 B2 C3 D4, the six bytes checked after
    // closing.
    s << static_cast<uint16_t>(0x1234) << static_cast<uint32_t>(0xA1B2C3D4);
    ASSERT_TRUE(s.Seek(0, kSeekBegin));
    uint16_t a = 0;
    uint32_t b = 0;
    s >> a >> b;
    EXPECT_EQ(a, 0x1234);
    EXPECT_EQ(b, 0xA1B2C3D4u);
    s.Close();
    EXPECT_EQ(Slurp(path), std::string("\x12\x34\xA1\xB2\xC3\xD4", 6));
}

TEST_F(FileStreamTest, BadArgumentsFailOpen) {
    FileStream s;
    // A null name fails, and mode 3 lies outside 0 to 2, which sets EINVAL.
    EXPECT_FALSE(s.Open(nullptr, 0));
    EXPECT_FALSE(s.Open(PathOf("x").c_str(), 3));
    EXPECT_EQ(s.lastError, EINVAL);
    // A directory opened for reading is refused with EISDIR.
    EXPECT_FALSE(s.OpenForRead(folder_.c_str()));
    EXPECT_EQ(s.lastError, EISDIR);
}

TEST_F(FileStreamTest, SeekBeyondTheEndOfAReadOnlyFileThrowsWithNameAndMessage) {
    const std::string path = MakeFile("short.dcm", "12345");
    FileStream s;
    ASSERT_TRUE(s.OpenForRead(path.c_str()));
    ASSERT_TRUE(s.Seek(2, kSeekBegin));
    // Position 6 lies past the end of this 5-byte read-only file; the message is the path, "\r\n",
    // then the EINVAL text.
    const std::string message = ThrownMessage([&] { s.Seek(6, kSeekBegin); });
    EXPECT_EQ(message, path + "\r\n" + SystemText(EINVAL));
    EXPECT_EQ(s.lastError, EINVAL);
    // The refused seek left the stream where it was.
    EXPECT_EQ(s.GetPos(), 2);
    char c = 0;
    // The next read gets the byte at position 2, which is '3'.
    s >> c;
    EXPECT_EQ(c, '3');

    EXPECT_TRUE(s.Seek(0, kSeekEnd));
    EXPECT_EQ(s.GetPos(), 5);
    // -6 from the end of 5 bytes gives -1, before the start; an origin of 9 throws as well.
    EXPECT_NE(ThrownMessage([&] { s.Seek(-6, kSeekEnd); }), "");
    EXPECT_NE(ThrownMessage([&] { s.Seek(0, 9); }), "");
}

TEST_F(FileStreamTest, SeekOfAWriterSeesTheFileAsItIsNow) {
    const std::string path = PathOf("grow.dcm");
    FileStream s;
    ASSERT_TRUE(s.OpenForWrite(path.c_str()));
    // Grown behind the stream's back, through a second descriptor.
    std::ofstream(path, std::ios::binary | std::ios::app) << "0123456789";
    // The end comes from the file as it is now, 10 bytes, not from the empty size seen at open.
    EXPECT_TRUE(s.Seek(0, kSeekEnd));
    EXPECT_EQ(s.GetPos(), 10);
    EXPECT_EQ(s.GetFileSize(), 10);
}

TEST_F(FileStreamTest, ReadFailureThrowsWithNameAndMessage) {
    const std::string path = PathOf("wo.dcm");
    FileStream s;
    ASSERT_TRUE(s.OpenForWrite(path.c_str()));
    char buffer[4];
    // A write-only stream cannot read: the system reports EBADF, and the message puts the path and
    // "\r\n" before it.
    EXPECT_EQ(ThrownMessage([&] { s.Read(buffer, 4); }), path + "\r\n" + SystemText(EBADF));

    // A stream without a name gives the system's message alone.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    FileStream adopted;
    adopted.Assign(fd, 0, true);
    // The adopted stream has no file name, so its message is the system text with nothing before
    // it.
    EXPECT_EQ(ThrownMessage([&] { adopted.Read(buffer, 4); }), SystemText(EBADF));

    FileStream closed;
    // A stream that was never opened throws on reading and on seeking too.
    EXPECT_NE(ThrownMessage([&] { closed.Read(buffer, 4); }), "");
    EXPECT_NE(ThrownMessage([&] { closed.Seek(0, kSeekBegin); }), "");
}

// One sharing case: the mode of the stream that opens first, the mode of the second opener, and
// whether the second open must succeed.
struct ShareCase {
    int holder;
    int second;
    bool allowed;
};

// Lets gtest name a failing case by its two modes instead of printing the raw bytes.
void PrintTo(const ShareCase& c, std::ostream* os) { *os << "mode " << c.holder << " then " << c.second; }

class FileSharing : public FileStreamTest, public ::testing::WithParamInterface<ShareCase> {};

TEST_P(FileSharing, OthersMayReadButNotWrite) {
    const ShareCase& c = GetParam();
    const std::string path = MakeFile("shared.dcm", "payload");
    FileStream holder, second;
    ASSERT_TRUE(holder.Open(path.c_str(), c.holder));
    EXPECT_EQ(second.Open(path.c_str(), c.second), c.allowed);
    if (!c.allowed) {
        // A refused open reports EBUSY and leaves the second stream closed.
        EXPECT_EQ(second.lastError, EBUSY);
        EXPECT_FALSE(second.IsOpen());
    }
    // A refused writer never truncated the file of the stream that holds it.
    if (c.holder != 1) {
        EXPECT_EQ(Slurp(path), "payload");
    }
    holder.Close();
    second.Close();
    // Once the holder is closed, the same mode opens, so the earlier refusal came from the holder.
    EXPECT_TRUE(second.Open(path.c_str(), c.second));
}

// Readers are never kept out; a writer needs the file to itself among writers
// and readers already there.
INSTANTIATE_TEST_SUITE_P(Modes, FileSharing, ::testing::Values(
    ShareCase{0, 0, true},
    ShareCase{0, 1, false},
    ShareCase{0, 2, false},
    ShareCase{1, 0, true},
    ShareCase{2, 0, true},
    ShareCase{2, 2, false},
    ShareCase{1, 1, false},
    ShareCase{1, 2, false},
    ShareCase{2, 1, false}));

TEST_F(FileStreamTest, AnotherProcessCannotWriteWhileWeRead) {
    const std::string path = MakeFile("proc.dcm", "payload");
    FileStream holder;
    ASSERT_TRUE(holder.OpenForRead(path.c_str()));
    // The child opens the file in another process, so this shows the refusal holds between
    // processes and not only between streams of one process.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        FileStream writer, reader;
        const bool wrote = writer.OpenForWrite(path.c_str());
        const bool read = reader.OpenForRead(path.c_str());
        // _exit skips the gtest teardown the child inherited; exit code 0 means the writer was
        // refused and the reader admitted.
        _exit(!wrote && read ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The refused writer in the child did not truncate the file.
    EXPECT_EQ(Slurp(path), "payload");
}

TEST_F(FileStreamTest, AnotherProcessMayReadButNotWriteWhileWeWrite) {
    const std::string path = MakeFile("written.dcm", "old");
    FileStream holder;
    ASSERT_TRUE(holder.OpenForWrite(path.c_str()));
    char text[] = "new payload";
    // The bytes are written before forking, and the child's reader must see them while the holder
    // is still open.
    ASSERT_TRUE(holder.Write(text, 11));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        FileStream writer, reader;
        // Opening for reading and writing is refused as well while another process holds the file
        // for writing.
        const bool wrote = writer.OpenForRdWr(path.c_str());
        char seen[12] = {};
        const bool read = reader.OpenForRead(path.c_str()) && reader.Read(seen, 11) == 11;
        _exit(!wrote && read && std::strcmp(seen, "new payload") == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(FileStreamTest, SetFileSizeCutsOnlyDownwardsOnAWritableStream) {
    const std::string path = MakeFile("cut.dcm", std::string(100, 'z'));
    FileStream s;
    ASSERT_TRUE(s.OpenForRead(path.c_str()));
    // A read-only stream cannot change the file size.
    EXPECT_FALSE(s.SetFileSize(40));

    ASSERT_TRUE(s.OpenForRdWr(path.c_str()));
    // Growing past 100 and negative sizes are both refused.
    EXPECT_FALSE(s.SetFileSize(101));
    EXPECT_FALSE(s.SetFileSize(-1));
    EXPECT_TRUE(s.SetFileSize(100));  // same size: only the seek
    EXPECT_EQ(s.GetPos(), 100);
    // Cutting to 40 also moves the position to the new end, so the next write lands at 40.
    EXPECT_TRUE(s.SetFileSize(40));
    EXPECT_EQ(s.GetFileSize(), 40);
    EXPECT_EQ(s.GetPos(), 40);
    char tail[] = "END";
    EXPECT_TRUE(s.Write(tail, 3));
    s.Close();
    // 40 'z' bytes are left, with "END" written after them.
    EXPECT_EQ(Slurp(path), std::string(40, 'z') + "END");

    FileStream closed;
    // A stream that was never opened cannot set a size.
    EXPECT_FALSE(closed.SetFileSize(0));
}

TEST_F(FileStreamTest, AssignAdoptsTheHandleAtItsPosition) {
    const std::string path = MakeFile("adopt.dcm", "0123456789");
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The descriptor sits at 5 before it is handed over, and the stream starts reading from there.
    ASSERT_EQ(::lseek(fd, 5, SEEK_SET), 5);
    {
        FileStream s;
        ASSERT_TRUE(s.OpenForRead(MakeFile("other.dcm", "x").c_str()));
        // Assign replaces the file already open; false leaves the descriptor open after the stream
        // is destroyed.
        s.Assign(fd, 0, false);
        EXPECT_TRUE(s.IsOpen());
        EXPECT_STREQ(s.GetFileName(), "");
        EXPECT_EQ(s.GetFileSize(), 10);
        EXPECT_EQ(s.GetPos(), 5);
        // Size 10 at position 5 leaves 5 bytes to read.
        EXPECT_EQ(s.GetSize(), 5);
        char c = 0;
        s >> c;
        EXPECT_EQ(c, '5');
    }
    // Not owned: the handle outlives the stream.
    char c = 0;
    // The stream's read of '5' moved the shared offset, so the next raw read gives '6'.
    EXPECT_EQ(::read(fd, &c, 1), 1);
    EXPECT_EQ(c, '6');
    ::close(fd);

    FileStream s;
    // An invalid descriptor leaves the stream closed.
    s.Assign(-1, 0, true);
    EXPECT_FALSE(s.IsOpen());
}

TEST_F(FileStreamTest, CloseForgetsTheErrorAndTheSizes) {
    const std::string path = MakeFile("c.dcm", "abc");
    FileStream s;
    ASSERT_TRUE(s.OpenForRead(path.c_str()));
    // Seeking to 9 in a 3-byte file throws and leaves an error code that Close must clear.
    EXPECT_NE(ThrownMessage([&] { s.Seek(9, kSeekBegin); }), "");
    EXPECT_NE(s.lastError, 0);
    s.Close();
    EXPECT_FALSE(s.IsOpen());
    EXPECT_EQ(s.lastError, 0);
    EXPECT_EQ(s.GetFileSize(), 0);
    EXPECT_EQ(s.GetPos(), 0);
    EXPECT_EQ(s.GetSize(), 0);
}

// Offsets are 32-bit: a file of 2 GiB or more is refused for reading and for
// reading and writing (never read in part, never written over), and writing
// stops before the limit.
// Sparse files: nothing of their size is on disk.
TEST_F(FileStreamTest, FilesOf2GiBOrMoreAreRefusedAndWritesStopAtTheLimit) {
    const std::string big = PathOf("big"), edge = PathOf("edge");
    // resize_file extends the files sparsely: big is 2^31 bytes, one past INT32_MAX, and edge is
    // 2^31 - 2, which is INT32_MAX - 1.
    fs::resize_file(MakeFile("big", "DICM"), uint64_t{1} << 31);
    fs::resize_file(MakeFile("edge", "DICM"), (uint64_t{1} << 31) - 2);
    for (int mode : {0, 2}) {
        FileStream s;
        // Both reading and reading and writing refuse big with EFBIG, and its size stays
        // untouched.
        EXPECT_FALSE(s.Open(big.c_str(), mode)) << "mode " << mode;
        EXPECT_EQ(s.lastError, EFBIG) << "mode " << mode;
    }
    EXPECT_EQ(fs::file_size(big), uint64_t{1} << 31);
    FileStream s;
    ASSERT_TRUE(s.OpenForRdWr(edge.c_str()));
    EXPECT_EQ(s.GetFileSize(), INT32_MAX - 1);
    // The end is at INT32_MAX - 1, so 4 bytes would end at INT32_MAX + 3, past the limit, while 1
    // byte ends exactly at INT32_MAX.
    s.Seek(0, kSeekEnd);
    char bytes[4] = {1, 2, 3, 4};
    EXPECT_FALSE(s.Write(bytes, 4));
    EXPECT_EQ(s.lastError, EFBIG);
    EXPECT_TRUE(s.Write(bytes, 1));  // up to the last addressable byte
    s.Close();
    // A size of exactly INT32_MAX shows the refused 4-byte write left nothing behind.
    EXPECT_EQ(fs::file_size(edge), uint64_t{INT32_MAX});
}

TEST(FileStreamErrorString, FitsTheBuffer) {
    FileStream s;
    s.lastError = ENOENT;
    char small[5];
    // Five bytes hold 4 characters and the terminator, so 4 is returned along with the first four
    // characters of the text.
    EXPECT_EQ(s.GetErrorString(small, sizeof small), 4);
    EXPECT_EQ(std::string(small), SystemText(ENOENT).substr(0, 4));
    // A null buffer or a size of zero gets nothing written and returns 0.
    EXPECT_EQ(s.GetErrorString(nullptr, 10), 0);
    EXPECT_EQ(s.GetErrorString(small, 0), 0);
}

}  // namespace
