/*
 * Edits an ini file as a list of its lines, so comments, blank lines and key order survive a save.
 * A section is found by its header name, ignoring case, and a key only between that header and the
 * next one. Reads fall back when the section, key or number is missing. Writes change a key in
 * place or insert it after the section's last non-blank line, adding the section at the end when
 * needed. Save writes all lines back through ReplaceFile with the line ending seen on load.
 */
#include "filmpost/core/ini_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "filmpost/core/files.h"
#include "platform/file.h"

namespace filmpost {

namespace {

std::string Trim(const std::string& s) { return TrimBlanks(s); }
bool SameText(const std::string& a, const std::string& b) { return SameTextNoCase(a, b); }

// The section name of a header line, or false.
bool HeaderName(const std::string& line, std::string* name) {
    const std::string t = Trim(line);
    if (t.size() < 2 || t.front() != '[' || t.back() != ']') return false;
    *name = Trim(t.substr(1, t.size() - 2));
    return true;
}

// Key and value of a "Key=Value" line.
bool KeyValue(const std::string& line, std::string* key, std::string* value) {
    const std::string t = Trim(line);
    if (t.empty() || t[0] == ';' || t[0] == '#') return false;
    // Only the first '=' splits, so "a=b=c" gives key "a" and value "b=c".
    const auto eq = t.find('=');
    if (eq == std::string::npos) return false;
    *key = Trim(t.substr(0, eq));
    if (value != nullptr) *value = Trim(t.substr(eq + 1));
    return true;
}

}  // namespace

long ParseDecimal(const std::string& text, bool* ok) {
    const std::string t = Trim(text);
    *ok = false;
    if (t.empty()) return 0;
    // Only an optional sign and digits are accepted. " 42 " gives 42, while "+", "12x" and values
    // outside int give 0 with ok false.
    size_t i = (t[0] == '-' || t[0] == '+') ? 1 : 0;
    if (i == t.size()) return 0;
    for (size_t j = i; j < t.size(); ++j)
        if (t[j] < '0' || t[j] > '9') return 0;
    errno = 0;
    const long v = std::strtol(t.c_str(), nullptr, 10);
    if (errno == ERANGE || v > INT_MAX || v < INT_MIN) return 0;
    *ok = true;
    return v;
}

IniFile::IniFile(std::string path) : path_(std::move(path)) {}

bool IniFile::Load() {
    lines_.clear();
    const auto whole = platform::ReadWholeFile(path_, 1 << 20);
    if (!whole) return false;
    const std::string& text = *whole;
    // A single CR LF anywhere makes every saved line end in CR LF.
    newline_ = text.find("\r\n") != std::string::npos ? "\r\n" : "\n";
    size_t start = 0;
    // A final LF adds no empty line, since start then reaches the size. lines_ was cleared first,
    // so a failed load leaves it empty.
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines_.push_back(std::move(line));
        start = end + 1;
    }
    return true;
}

std::string IniFile::Text() const {
    std::string text;
    // Every line, the last included, gets an ending, so a file without a final newline gains one.
    for (const auto& line : lines_) text += line + newline_;
    return text;
}

bool IniFile::Save() const { return ReplaceFile(path_, Text()); }

int IniFile::FindSection(const std::string& section) const {
    std::string name;
    for (size_t i = 0; i < lines_.size(); ++i)
        if (HeaderName(lines_[i], &name) && SameText(name, section)) return static_cast<int>(i);
    return -1;
}

int IniFile::FindKey(int header, const std::string& key) const {
    std::string name, k;
    for (size_t i = header + 1; i < lines_.size(); ++i) {
        if (HeaderName(lines_[i], &name)) break;
        if (KeyValue(lines_[i], &k, nullptr) && SameText(k, key)) return static_cast<int>(i);
    }
    return -1;
}

int IniFile::SectionEnd(int header) const {
    std::string name;
    int end = header + 1;
    for (size_t i = header + 1; i < lines_.size(); ++i) {
        if (HeaderName(lines_[i], &name)) break;
        // Blank lines do not move the end, so a new key goes before the blank lines that separate
        // sections. An empty section ends at header + 1.
        if (!Trim(lines_[i]).empty()) end = static_cast<int>(i) + 1;
    }
    return end;
}

std::string IniFile::ReadString(const std::string& section, const std::string& key, const std::string& fallback) const {
    const int header = FindSection(section);
    if (header < 0) return fallback;
    const int line = FindKey(header, key);
    if (line < 0) return fallback;
    std::string k, v;
    KeyValue(lines_[line], &k, &v);
    // A key that is present with an empty value gives "", not the fallback.
    return v;
}

long IniFile::ReadInteger(const std::string& section, const std::string& key, long fallback) const {
    bool ok = false;
    const long v = ParseDecimal(ReadString(section, key, ""), &ok);
    return ok ? v : fallback;
}

bool IniFile::ReadBool(const std::string& section, const std::string& key, bool fallback) const {
    // Any non-zero integer is true, and text such as "yes" gives the fallback.
    return ReadInteger(section, key, fallback ? 1 : 0) != 0;
}

void IniFile::WriteString(const std::string& section, const std::string& key, const std::string& value) {
    int header = FindSection(section);
    if (header < 0) {
        // A new section is set off by one blank line unless the file already ends with one.
        if (!lines_.empty() && !Trim(lines_.back()).empty()) lines_.emplace_back();
        lines_.push_back("[" + section + "]");
        header = static_cast<int>(lines_.size()) - 1;
    }
    const int line = FindKey(header, key);
    if (line >= 0) {
        std::string k;
        KeyValue(lines_[line], &k, nullptr);
        // The key keeps its spelling from the file, but the blanks around '=' and the old value
        // are lost: "Port = 104" becomes "Port=105".
        lines_[line] = k + "=" + value;
        return;
    }
    lines_.insert(lines_.begin() + SectionEnd(header), key + "=" + value);
}

void IniFile::WriteInteger(const std::string& section, const std::string& key, long value) {
    WriteString(section, key, std::to_string(value));
}

void IniFile::WriteBool(const std::string& section, const std::string& key, bool value) {
    WriteString(section, key, value ? "1" : "0");
}

}  // namespace filmpost
