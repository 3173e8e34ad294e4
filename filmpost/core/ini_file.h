// The settings file in the classic initialisation-file format: "[Section]"
// lines and "Key=Value" lines. Sections and keys are found without regard to
// case; writing a key changes only its own line (or adds one), so comments,
// order, spelling and line endings of everything else stay as they were.
#pragma once

#include <string>
#include <vector>

namespace filmpost {

class IniFile {
public:
    explicit IniFile(std::string path);

    const std::string& Path() const { return path_; }
    // Reads the file; a missing or unreadable file reads as empty (false).
    bool Load();
    // Writes the file under a new name and moves it into place; false when it could not.
    bool Save() const;

    std::string ReadString(const std::string& section, const std::string& key, const std::string& fallback) const;
    // A decimal integer (optional sign, blanks around it); anything else gives the fallback.
    long ReadInteger(const std::string& section, const std::string& key, long fallback) const;
    bool ReadBool(const std::string& section, const std::string& key, bool fallback) const;

    void WriteString(const std::string& section, const std::string& key, const std::string& value);
    void WriteInteger(const std::string& section, const std::string& key, long value);
    void WriteBool(const std::string& section, const std::string& key, bool value);

    // The whole text as it would be saved.
    std::string Text() const;

private:
    // Index of the section's header line, or -1.
    int FindSection(const std::string& section) const;
    // Index of the key's line inside the section that starts at `header`, or -1.
    int FindKey(int header, const std::string& key) const;
    // One past the section's last line that is not blank.
    int SectionEnd(int header) const;

    std::string path_;
    std::vector<std::string> lines_;
    std::string newline_ = "\n";
};

// Decimal text to a number as the settings file takes it; `ok` false for anything else.
long ParseDecimal(const std::string& text, bool* ok);

}  // namespace filmpost
