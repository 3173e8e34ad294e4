// The spooler's settings: what the settings file holds, the rules applied when
// it is read, the checks a page of the window must pass before it is applied,
// and what applying a page writes back.
#pragma once

#include <string>

#include <medwire/front.h>

#include "filmpost/core/ini_file.h"

namespace filmpost {

inline constexpr char kLocalSection[] = "Local Setting";
inline constexpr char kSendSection[] = "Send Settings";
inline constexpr char kPrintSection[] = "Print Settings";

struct LocalSettings {
    std::string title = "VELORIN_7000";
    int port = 104;
    bool limitLog = false;
    int maxLogKb = 1024;
    std::string commLog;
};

// One server and its queue: the send server, and the print server with the
// same fields.
struct ServerSettings {
    AEUnit server;
    int timeout = 180;
    int retry = 3;
    std::string imageFolder;  // with a trailing '/', or empty when unusable
    std::string failedFolder;
    bool limitFailed = false;
    int maxFailedMb = 500;
};

// What a print job is given besides its server.
struct PrintOptions {
    std::string copies = "1";
    std::string filmDestination;
    std::string mediumType;
    std::string filmOrientation = "PORTRAIT";
    std::string filmSize;
    std::string borderDensity = "BLACK";
    std::string emptyDensity = "BLACK";
    std::string magnification = "BILINEAR";
    std::string configInfo;
    int timeoutMinutes = 3;
    int multiFrame = 0;  // 0 first, 1 middle, 2 last frame
    int priority = 2;    // 0 low, 1 medium, 2 high
};

struct Settings {
    LocalSettings local;
    ServerSettings send;
    ServerSettings print;
    PrintOptions printOptions;
    // A server without title or address, or an image folder equal to its
    // failed folder: the window stays on screen at start.
    bool configIncomplete = false;
};

// Reads every key with its default and rule. `baseFolder` (with '/') holds the
// default folders, created when missing; `defaultLog` is the default log path.
Settings ReadSettings(const IniFile& ini, const std::string& baseFolder, const std::string& defaultLog);

// The fixed entries of the print page's lists.
inline constexpr const char* kMagnifications[] = {"Printer Default", "REPLICATE", "BILINEAR", "CUBIC", "NONE"};

// PDU size in kilobytes as the window shows it.
int PduKilobytes(unsigned maxPdu);

// ---- The pages of the window as texts, checked before they are applied ----

enum class Field {
    kNone,
    kCommLogFile, kMaxCommLog, kLocalTitle, kLocalPort,
    kServerTitle, kServerAddress, kServerPort, kServerPdu, kServerTimeout, kImagePath, kFailedPath, kFailedMax,
};

enum class Page { kLocal, kSend, kPrint };

// The outcome of a check: the page and field to show, and a message when
// there is one to show (an error box).
struct Verdict {
    bool ok = true;
    Page page = Page::kLocal;
    Field field = Field::kNone;
    std::string message;
};

struct LocalForm {
    std::string title, port, commLog, maxLog;
    bool limitLog = false;
};

struct ServerForm {
    std::string title, host, port, pdu, timeout, retry, imagePath, failedPath, maxFailed;
    bool limitFailed = false;
};

struct PrintForm {
    ServerForm server;
    int multiFrame = 0, priority = 2;
    std::string copies = "1", configInfo;
    // List texts as selected ("Printer Default" stands for an empty value).
    std::string filmDestination, mediumType, filmOrientation, filmSize, borderDensity, emptyDensity, magnification;
};

// The page texts for the current settings (what the window shows).
LocalForm FormOf(const LocalSettings& local, const std::string& localTitle);
ServerForm FormOf(const ServerSettings& server);
PrintForm FormOf(const ServerSettings& print, const PrintOptions& options);

Verdict CheckLocal(const LocalForm& form);
Verdict CheckServer(const ServerForm& form, Page page);

// Takes a checked page into the settings and writes its keys.
void TakeLocal(const LocalForm& form, LocalSettings& local, IniFile& ini);
void TakeServer(const ServerForm& form, Page page, ServerSettings& server, IniFile& ini);
void TakePrintOptions(const PrintForm& form, const ServerSettings& print, PrintOptions& options, IniFile& ini);

// A field's text as a number (text that is not a number counts as 0).
long FieldNumber(const std::string& text);

}  // namespace filmpost
