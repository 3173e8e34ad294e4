// Positioned byte streams with typed operators in a switchable byte order.
// Files, PDUs and DIMSE messages are all read and written through them.
#pragma once

#include <cstdint>

#include "medwire/export.h"

// Byte order of the typed operators: 1 is little endian, any other value big endian.
typedef unsigned char ENDIAN;
inline constexpr ENDIAN kBigEndian = 0;
inline constexpr ENDIAN kLittleEndian = 1;

// Seek origins.
enum : int { kSeekBegin = 0, kSeekCurrent = 1, kSeekEnd = 2 };

class MW_API MyStream {
public:
    ENDIAN endian = kLittleEndian;

    MyStream() = default;
    MyStream(const MyStream&) = delete;
    MyStream& operator=(const MyStream&) = delete;

    // Position in bytes from the start.
    virtual int32_t GetPos() = 0;
    // Bytes that remain to be read from the position (not the total size).
    virtual int32_t GetSize() = 0;
    // Reads up to n bytes; returns how many were read.
    virtual unsigned int Read(void* data, unsigned int n) = 0;
    // Writes n bytes at the position; returns success.
    virtual bool Write(void* data, unsigned int n) = 0;
    // Moves the position: origin 0 from the start, 1 from the position, 2 from the end.
    virtual bool Seek(int32_t offset, int origin) = 0;
    virtual ~MyStream();

    void SetEndian(ENDIAN e) { endian = e; }

    // Typed reads. When fewer bytes remain than the width, the missing bytes read as zero.
    MyStream& operator>>(unsigned char& v);
    MyStream& operator>>(char& v);
    MyStream& operator>>(uint16_t& v);
    MyStream& operator>>(int16_t& v);
    MyStream& operator>>(uint32_t& v);
    MyStream& operator>>(int32_t& v);

    // Typed writes; a failed write is not reported (check Write where it matters).
    MyStream& operator<<(unsigned char v);
    MyStream& operator<<(char v);
    MyStream& operator<<(uint16_t v);
    MyStream& operator<<(int16_t v);
    MyStream& operator<<(uint32_t v);
    MyStream& operator<<(int32_t v);
};

// A growable block of memory. Never throws: failures are false or 0 results.
class MW_API MemStream : public MyStream {
public:
    int32_t position = 0;
    int32_t size = 0;                 // valid bytes: the high-water mark of writes
    unsigned char* memory = nullptr;  // owned; null until the first write
    int32_t capacity = 0;             // bytes allocated for memory

    MemStream() = default;
    ~MemStream() override;

    void Clear();
    unsigned int Read(void* data, unsigned int n) override;
    bool Write(void* data, unsigned int n) override;
    int32_t GetPos() override { return position; }
    int32_t GetSize() override;
    int32_t MemSize() { return memory != nullptr ? size : 0; }
    bool Seek(int32_t offset, int origin) override;
    // Removes up to count bytes at pos; returns how many were removed.
    int Delete(int pos, int count);
};

// A file opened by name (others may read it meanwhile, not write it) or adopted
// from a descriptor. Seek and Read throw std::runtime_error on failure with the
// file name, CR LF and the system's message.
class MW_API FileStream : public MyStream {
public:
    int handle = -1;     // file descriptor; -1 when not open
    int lastError = 0;   // errno of the last failure; 0 after Close
    int mode = 0;        // 0 read, 1 write, 2 read and write
    int32_t fileSize = 0;
    int32_t position = 0;
    bool ownsHandle = false;
    char fileName[300] = {};

    FileStream() = default;
    ~FileStream() override;

    bool Open(const char* name, int openMode);
    bool OpenForRead(const char* name) { return Open(name, 0); }
    bool OpenForWrite(const char* name) { return Open(name, 1); }
    bool OpenForRdWr(const char* name) { return Open(name, 2); }
    void Assign(int fd, int openMode, bool owns);
    void Close();

    bool Seek(int32_t offset, int origin) override;
    unsigned int Read(void* data, unsigned int n) override;
    bool Write(void* data, unsigned int n) override;
    int GetErrorString(char* buffer, int bufferSize);
    int32_t GetPos() override { return position; }
    bool IsOpen() { return handle >= 0; }
    int32_t GetSize() override;
    int32_t GetFileSize() { return fileSize; }
    const char* GetFileName() { return fileName; }
    bool SetFileSize(int32_t newSize);
};
