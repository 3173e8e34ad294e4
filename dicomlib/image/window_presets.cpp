// The window presets file "level.txt" in the start folder: a header line of
// attribute tags, then rules of value patterns with CENTER:, WIDTH: and
// INVERT: settings. The first rule that settles a window (or inversion) wins.
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "data/vr_code.h"
#include "image/image_internal.h"
#include "medwire/front.h"
#include "medwire/helpers.h"
#include "medwire/image.h"
#include "taglex/taglex.h"

using namespace medwire;

namespace {

// How one header column is compared with the matching field of each rule line, chosen from the
// dictionary VR of the column's tag.
enum class Compare { kInteger, kDecimal, kText };

// The data set's value for one header tag (upper-cased for text columns, empty when the element is
// absent) and how rule fields are compared with it.
struct Column {
    std::string value;
    Compare compare;
};

std::string Upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Splits a rule line into fields: blanks and tabs separate, a field opened by
// a double quote runs to the next one.
std::vector<std::string> Fields(const std::string& line, size_t& rest, size_t wanted) {
    std::vector<std::string> out;
    size_t at = 0;
    while (out.size() < wanted) {
        while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
        if (at >= line.size()) break;
        if (line[at] == '"') {
            // A quote with no closing quote takes the rest of the line as the field.
            const size_t end = line.find('"', at + 1);
            const size_t stop = end == std::string::npos ? line.size() : end;
            out.push_back(line.substr(at + 1, stop - at - 1));
            at = end == std::string::npos ? line.size() : end + 1;
        } else {
            size_t end = at;
            while (end < line.size() && line[end] != ' ' && line[end] != '\t') ++end;
            out.push_back(line.substr(at, end - at));
            at = end;
        }
    }
    // rest points just past the last field taken, so the caller can treat the remainder of the
    // line as settings.
    rest = at;
    return out;
}

bool ParseTag(const char* text, unsigned& group, unsigned& element) {
    unsigned short g = 0, e = 0;
    // Accepts a hexadecimal tag with or without parentheses, e.g. "(0008,0060)" or "0008,0060";
    // each part must fit 16 bits.
    if (std::sscanf(text, "(%hx,%hx)", &g, &e) == 2 || std::sscanf(text, "%hx,%hx", &g, &e) == 2) {
        group = g;
        element = e;
        return true;
    }
    return false;
}

bool Matches(const Column& column, const std::string& field) {
    switch (column.compare) {
        // Integer columns compare as whole numbers, so "040" matches a value "40".
        case Compare::kInteger: return std::atol(field.c_str()) == std::atol(column.value.c_str());
        case Compare::kDecimal: return std::fabs(std::atof(field.c_str()) - std::atof(column.value.c_str())) <= 0.00001;
        // The rule field is the upper-cased wildcard pattern and must match the whole upper-cased
        // data set value.
        default: return IsStrMatched(column.value.c_str(), Upper(field).c_str(), -1);
    }
}

// The number after a keyword in the settings, or false when it is absent.
bool Setting(const std::string& settings, const char* key, long& value) {
    const size_t at = settings.find(key);
    if (at == std::string::npos) return false;
    // Reads the number directly after the key; "CENTER:40" gives 40, and a non-numeric tail gives
    // 0.
    value = std::atol(settings.c_str() + at + std::strlen(key));
    return true;
}

}  // namespace

namespace medwire {

bool EvaluatePresets(const std::string& text, DICOMObject* dataset, PresetAnswer& answer) {
    // Resetting first means that every false return leaves center, width and invert at zero or
    // false.
    answer = PresetAnswer{};
    if (dataset == nullptr) return false;
    std::istringstream in(text);
    std::string line;
    std::vector<Column> columns;
    bool header = false;
    while (std::getline(in, line)) {
        // Over-long lines are cut to 511 characters before parsing.
        if (line.size() > 511) line.resize(511);
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
        const size_t start = line.find_first_not_of(" \t");
        // Blank lines and lines starting with '#' are skipped, both before and after the header.
        if (start == std::string::npos || line[start] == '#') continue;
        line.erase(0, start);
        if (!header) {
            header = true;
            size_t rest = 0;
            // A blank may follow the comma inside a tag: join "(0008, 0070)" first.
            std::string joined;
            for (size_t i = 0; i < line.size(); ++i)
                if (!(line[i] == ' ' && i > 0 && line[i - 1] == ',')) joined += line[i];
            // At most 8 header fields are read; fields that are not tags are ignored.
            for (const std::string& field : Fields(joined, rest, 8)) {
                unsigned group = 0, element = 0;
                if (!ParseTag(field.c_str(), group, element)) continue;
                const char* name = nullptr;
                const unsigned short vr = GetTagType(static_cast<unsigned short>(group),
                                                     static_cast<unsigned short>(element), &name);
                // Binary, unknown, sequence and tag-valued attributes get no column, so later rule
                // fields line up only with the tags that were kept.
                if (vr == VRCode("OB") || vr == VRCode("OW") || vr == VRCode("UN") || vr == VRCode("SQ") ||
                    vr == VRCode("AT"))
                    continue;
                char value[65] = {};
                if (VR* element_ = dataset->GetVR(static_cast<uint16_t>(group), static_cast<uint16_t>(element)))
                    element_->ToText(value, sizeof value, true);
                Compare compare = Compare::kText;
                if (vr == VRCode("UL") || vr == VRCode("SL") || vr == VRCode("IS") || vr == VRCode("SS") ||
                    vr == VRCode("US"))
                    compare = Compare::kInteger;
                else if (vr == VRCode("FD") || vr == VRCode("FL"))
                    compare = Compare::kDecimal;
                // A tag missing from the data set still gets a column, with an empty value.
                columns.push_back({compare == Compare::kText ? Upper(value) : std::string(value), compare});
            }
            // A header without a usable tag ends the search, because no rule could be matched
            // against it.
            if (columns.empty()) return false;
            continue;
        }
        size_t rest = 0;
        // Only as many fields as there are columns are split off; everything after them is
        // settings. A line with fewer fields is ignored.
        const std::vector<std::string> fields = Fields(line, rest, columns.size());
        if (fields.size() < columns.size()) continue;
        bool applies = true;
        for (size_t i = 0; i < columns.size() && applies; ++i) applies = Matches(columns[i], fields[i]);
        if (!applies) continue;
        // Keys are found anywhere in the upper-cased remainder, so "center:40" counts as well.
        const std::string settings = Upper(line.substr(rest));
        long invert = 0, center = 0, width = 0;
        const bool hasInvert = Setting(settings, "INVERT:", invert);
        // Each matching rule overwrites invert, so a later match that settles the window takes its
        // own INVERT: value, or false when it has none.
        answer.invert = hasInvert && invert > 0;
        // A window is only set when both keys are present. For "CT CENTER:40 WIDTH:400" it stops
        // with 40/400; with only CENTER: the search goes on.
        if (Setting(settings, "CENTER:", center) && Setting(settings, "WIDTH:", width)) {
            answer.center = static_cast<int>(center);
            answer.width = static_cast<int>(width);
            break;
        }
        // A match with INVERT: but no complete window still ends the search, leaving width 0.
        if (hasInvert) break;
    }
    // Any width of 5 or less counts as no preset, even when a rule set it.
    return answer.width > 5;
}

}  // namespace medwire

bool ImageInfo::GetExtWinLevel(DICOMObject* dataset, int& center, int& width, bool& invert) {
    center = width = 0;
    invert = false;
    // The presets file lives in the host program's folder and is read again on every call.
    const std::string path = std::string(GetStartPath()) + "/level.txt";
    std::ifstream file(path, std::ios::binary);
    if (!file) return false;
    std::string text;
    // The file is read as text lines; a presets file is small, a huge one is cut.
    text.resize(1 << 20);
    file.read(text.data(), static_cast<std::streamsize>(text.size()));
    // gcount gives the bytes actually read, so a file shorter than 1 MiB is not padded.
    text.resize(static_cast<size_t>(file.gcount()));
    PresetAnswer answer;
    const bool found = EvaluatePresets(text, dataset, answer);
    // Values are copied out even when the result is false, e.g. a width of 3 taken from a matching
    // rule.
    center = answer.center;
    width = answer.width;
    invert = answer.invert;
    return found;
}
