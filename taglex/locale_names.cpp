#include "locale_names.h"

#include <strings.h>

#include <array>
#include <cstdio>
#include <cstring>

#include "platform/file.h"
#include "platform/module.h"
#include "platform/sync.h"

namespace taglex {

namespace {

bool IsKeyLine(const char* line, std::size_t length) {
    return length >= 11 && line[0] == '(' && line[5] == ',' && line[10] == ')';
}

bool IsTrailingJunk(char c) { return c == '\n' || c == '\r' || c == '\t' || c == '"' || c == ' '; }

struct LocalDict {
    char locale[4] = "";
    std::unique_ptr<char[]> text;  // null when the locale has no usable file
};

class LocaleCache {
public:
    const char* Lookup(const char* locale, uint16_t group, uint16_t element) {
        const LocalDict* dict = nullptr;
        {
            platform::LockGuard guard(lock_);
            for (auto& slot : slots_) {
                if (!slot) {
                    slot = Load(locale);
                    dict = slot.get();
                    break;
                }
                if (strcasecmp(slot->locale, locale) == 0) {
                    dict = slot.get();
                    break;
                }
            }
        }
        // Texts never change once built, so the scan needs no lock.
        if (dict == nullptr || !dict->text) return nullptr;
        return FindNameInText(dict->text.get(), group, element);
    }

private:
    static std::unique_ptr<LocalDict> Load(const char* locale) {
        auto dict = std::make_unique<LocalDict>();
        std::snprintf(dict->locale, sizeof dict->locale, "%s", locale);
        if (dict->locale[0] == '\0' || LibraryFolder().empty()) return dict;
        const auto data = platform::ReadWholeFile(LibraryFolder() + "dcmdict." + dict->locale, 64u << 20);
        if (data) dict->text = BuildNameText(data->data(), data->size());
        return dict;
    }

    platform::Lock lock_;
    std::array<std::unique_ptr<LocalDict>, 8> slots_;
};

LocaleCache& Cache() {
    static LocaleCache cache;
    return cache;
}

}  // namespace

std::unique_ptr<char[]> BuildNameText(const char* data, std::size_t size) {
    if (data == nullptr || size == 0) return nullptr;
    // Accepted lines never grow and each line end takes at least one byte, so
    // the text and its closing empty string fit in size + 2.
    auto text = std::make_unique<char[]>(size + 2);
    char* out = text.get();
    const char* const end = data + size;
    for (const char* line = data; line < end;) {
        const char* eol = static_cast<const char*>(std::memchr(line, '\n', static_cast<std::size_t>(end - line)));
        if (eol == nullptr) eol = end;
        std::size_t length = static_cast<std::size_t>(eol - line);
        const char* next = eol < end ? eol + 1 : end;
        if (length <= kMaxLocaleLine) {
            // An embedded NUL ends the line as far as the text is concerned.
            if (const void* nul = std::memchr(line, '\0', length)) length = static_cast<std::size_t>(static_cast<const char*>(nul) - line);
            if (IsKeyLine(line, length)) {
                while (length > 11 && IsTrailingJunk(line[length - 1])) --length;
                if (length > 11) {
                    std::memcpy(out, line, length);
                    out += length;
                    *out++ = '\0';
                }
            }
        }
        line = next;
    }
    return text;  // the zeros after the last line end the text
}

const char* FindNameInText(const char* text, uint16_t group, uint16_t element) {
    if (text == nullptr) return nullptr;
    char key[12];
    std::snprintf(key, sizeof key, "(%04hX,%04hX)", group, element);
    for (const char* line = text; *line != '\0'; line += std::strlen(line) + 1) {
        if (strncasecmp(line, key, 11) != 0) continue;
        const char* name = line + 11;
        while (*name == ' ' || *name == '\t') ++name;
        if (*name == '"') ++name;
        return name;
    }
    return nullptr;
}

const char* LocalizedName(const char* locale, uint16_t group, uint16_t element) {
    return Cache().Lookup(locale, group, element);
}

const std::string& LibraryFolder() {
    static const std::string folder = platform::FolderOf(platform::ModulePathOf(reinterpret_cast<const void*>(&LibraryFolder)));
    return folder;
}

namespace {
// Record the library's own path while it is being loaded.
[[maybe_unused]] const bool g_pathRecorded = !LibraryFolder().empty();
}  // namespace

}  // namespace taglex
