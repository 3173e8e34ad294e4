// The streams as exported by libmedwire.so, and their exception caught outside it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include <medwire/medwire.h>

TEST(StreamsThroughTheLibrary, MemoryAndFileStreamsWork) {
    MemStream m;
    m.SetEndian(kBigEndian);
    // In big-endian order the most significant byte is stored first, so after seeking back to 0
    // the first byte read is 1.
    m << static_cast<uint32_t>(0x01020304);
    ASSERT_TRUE(m.Seek(0, kSeekBegin));
    unsigned char first = 0;
    m >> first;
    EXPECT_EQ(first, 1);

    const std::string path =
        (std::filesystem::temp_directory_path() / ("streams-api-" + std::to_string(::getpid()))).string();
    FileStream f;
    ASSERT_TRUE(f.OpenForWrite(path.c_str()));
    // memory holds the four bytes streamed in above and MemSize gives their count, so the file
    // ends up 4 bytes long.
    ASSERT_TRUE(f.Write(m.memory, static_cast<unsigned>(m.MemSize())));
    ASSERT_TRUE(f.OpenForRead(path.c_str()));
    EXPECT_EQ(f.GetSize(), 4);
    bool caught = false;
    try {
        // Seeking to 5 in this 4-byte read-only file throws, and the message must start with the
        // path followed by "\r\n".
        f.Seek(5, kSeekBegin);
    } catch (const std::runtime_error& e) {
        caught = std::string(e.what()).rfind(path + "\r\n", 0) == 0;
    }
    EXPECT_TRUE(caught);
    f.Close();
    std::filesystem::remove(path);
}
