// Value and AE-title helpers shared by the library and its applications.
#pragma once

#include <cstdint>

#include "medwire/export.h"

// Results of CheckDate and CheckTime.
enum : int { kCheckInvalid = 0, kCheckSingle = 1, kCheckAny = 2 };

// DICOM time (hhmmss[.f]) or date (yyyymmdd) to display text: "hh:mm:ss[.f]" or
// the date in the user's short date pattern; anything else is copied (at most
// 15 characters). `out` needs 16 bytes. True when the output is not empty.
MW_API bool TimeToLocal(const char* value, char* out);
// Display time "hh:mm:ss[.f]" or a 10-character date in the user's pattern back
// to DICOM text; anything else is copied (at most 15 characters). `out` needs
// 16 bytes. True when the output is not empty.
MW_API bool TimeToDICOM(const char* text, char* out);
// Today as yyyymmdd (9 bytes) and now as hhmmss (7 bytes); return the buffer.
MW_API char* GetDateString(char* buffer);
MW_API char* GetTimeString(char* buffer);
// Query date (yyyymmdd, range "a-b", "-b", "a-") and time (hh[mm[ss[.f]]], ranges)
// checks: 0 invalid, 1 a single value, 2 a range or anything (empty).
MW_API int CheckDate(const char* text);
MW_API int CheckTime(char* text);
// Cuts leading and trailing blanks; with `move` the result starts at `text`.
MW_API char* StripSpace(char* text, bool move);
// AE titles are 16 characters padded with blanks (17 bytes with the NUL).
MW_API bool AEIsNull(const char* title);
MW_API void AddAESpace(char* title);
MW_API bool IsSameAE(const char* a, const char* b);
// -1: not an absolute path of an existing folder; 0: read-only while
// `writable` was asked for; 1: usable.
MW_API int CheckPath(const char* path, bool writable);
// Reverse the bytes of every 2-, 4- or 8-byte unit in place; a short tail is left alone.
MW_API void SwapWord(void* buffer, int length);
MW_API void SwapLong(void* buffer, int length);
MW_API void SwapDouble(void* buffer, int length);
// Wildcards "*" and "?". With n < 0 the whole text must match the whole
// pattern; otherwise the first n pattern characters must match a prefix.
MW_API bool IsStrMatched(const char* text, const char* pattern, int n);
// The dictionary's VR code and name of a tag (GetTagType).
MW_API unsigned short GetTypeDesc(unsigned short group, unsigned short element, char** name);
// Shows the text (or "Out of Memory!") as a caution.
MW_API void ShowOutMemory(const char* text);
// Memory the system can still give, in KiB.
MW_API uint32_t GetAvailMemory();
