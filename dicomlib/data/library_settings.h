// Process-wide settings of the library, set by the application through the
// front's setters before use and read by every room: the network layer and
// services, and the image pipeline (shutter switch, presets switch, auto-level
// modalities). Plain values, as the setters give them; the start folder the
// library reads its presets file from.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace medwire {

struct LibrarySettings {
    char localAE[17] = {};
    uint32_t timeoutMs = 300000;
    uint16_t maxAssociations = 16;
    int logType = 0;
    bool checkCallingAE = false;
    bool priQuery = true;
    std::vector<uint32_t> priSeKeys;
    bool filterWorklistChar = false;
    char locale[4] = {};
    bool useExtLevel = false;
    bool shutter = true;
    char autoWinLevel[31] = "CTMR";
    std::vector<std::string> storeUIDs;
    std::vector<std::string> queryUIDs;
    void* window = nullptr;
};

LibrarySettings& Settings();

// Puts another folder in place of the program's own as the start folder
// (GetStartPath); null or empty goes back to the program's folder.
void ReplaceStartPath(const char* folder);

}  // namespace medwire
