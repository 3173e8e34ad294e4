/*
 * Turns the settings file into a Settings value and back, with the window's pages in between.
 * ReadSettings reads each key with a default, clamps numbers into ranges, picks or creates folders
 * and flags a configuration the spooler cannot run. FormOf turns settings into page texts.
 * CheckLocal and CheckServer test a page's texts in a fixed order and report only the first field
 * that fails. TakeLocal, TakeServer and TakePrintOptions copy a page into the settings and write
 * its keys through IniFile; they convert texts with FieldNumber and mostly do not range-check
 * again, so they expect a page that already passed its check.
 */
#include "filmpost/core/settings.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <medwire/helpers.h>

#include "filmpost/core/files.h"

namespace filmpost {

namespace {

long Clamp(long v, long low, long high) { return std::clamp(v, low, high); }

std::string Left(const std::string& s, size_t n) { return s.substr(0, std::min(n, s.size())); }

// Title and host are cut twice: by Left to 16 and 64 characters, and by snprintf to the size of
// the record's fields. Port and PDU are narrowed to 16 bits without a range check here.
void SetServer(AEUnit& unit, const std::string& title, const std::string& host, unsigned port, unsigned maxPdu) {
    std::snprintf(unit.title, sizeof unit.title, "%s", Left(title, 16).c_str());
    std::snprintf(unit.host, sizeof unit.host, "%s", Left(host, 64).c_str());
    unit.port = static_cast<uint16_t>(port);
    unit.maxPdu = static_cast<uint16_t>(maxPdu);
}

// A configured folder when it exists, otherwise the default one, created.
std::string FolderOrDefault(const std::string& value, const std::string& fallback) {
    if (FolderExists(value)) return WithSlash(value);
    MakeFolders(fallback);  // a failure shows later as a folder the spooler cannot use
    return WithSlash(fallback);
}

// A server counts as incomplete when AEIsNull rejects its title or its host is empty. Such a
// server leaves configIncomplete set.
bool ServerIncomplete(const AEUnit& unit) { return AEIsNull(unit.title) || unit.host[0] == '\0'; }

ServerSettings ReadServer(const IniFile& ini, const char* section, const char* defaultTitle) {
    ServerSettings s;
    // The file holds the PDU size in kilobytes, clamped to 1..64. 64 kB (65536) does not fit the
    // 16-bit field, so it is stored as 65534; 16 becomes 16384.
    const long kb = Clamp(ini.ReadInteger(section, "PDUSize", 16), 1, 64);
    SetServer(s.server, ini.ReadString(section, "AE", defaultTitle), ini.ReadString(section, "IPAddr", ""),
              static_cast<unsigned>(ini.ReadInteger(section, "Port", 104)), kb < 64 ? kb * 1024 : 65534);
    s.timeout = Clamp(ini.ReadInteger(section, "Timeout", 180), 30, 600);
    s.retry = Clamp(ini.ReadInteger(section, "Retry", 3), 0, 9);
    s.maxFailedMb = Clamp(ini.ReadInteger(section, "MaxFailSize", 500), 16, 8192);
    s.limitFailed = ini.ReadInteger(section, "LimitFailSize", 0) != 0;
    return s;
}

// Any nonzero value, not only 1, reads as WHITE. TakePrintOptions writes WHITE back as 1 and
// everything else as 0.
std::string Density(long v) { return v == 0 ? "BLACK" : "WHITE"; }

// Matches exactly and with case: "bilinear" is not in the list.
bool InList(const std::string& text) {
    return std::any_of(std::begin(kMagnifications), std::end(kMagnifications), [&](const char* m) { return text == m; });
}

// Inverse of the "Printer Default" display used by FormOf for print: the list entry stands for an
// empty value, which is what the file holds.
std::string ListValue(const std::string& selected) { return selected == "Printer Default" ? "" : selected; }

}  // namespace

// Text that ParseDecimal rejects gives 0, e.g. "12a" gives 0 while " 42 " gives 42. Range checks
// that start at 1 therefore also catch non-numbers.
long FieldNumber(const std::string& text) {
    bool ok = false;
    const long v = ParseDecimal(text, &ok);
    return ok ? v : 0;
}

// Rounds to the nearest kilobyte: 16384 gives (16896)/1024 = 16, and 65534 gives 66046/1024 = 64,
// so a stored 64 kB shows as 64 again.
int PduKilobytes(unsigned maxPdu) { return static_cast<int>((maxPdu + 512) / 1024); }

Settings ReadSettings(const IniFile& ini, const std::string& baseFolder, const std::string& defaultLog) {
    Settings s;
    // Send settings
    s.send = ReadServer(ini, kSendSection, "DICOM_SERVER");
    s.send.imageFolder = FolderOrDefault(ini.ReadString(kSendSection, "Image Path", ""), baseFolder + "SendImages");
    s.send.failedFolder = FolderOrDefault(ini.ReadString(kSendSection, "Fail Path", ""), baseFolder + "SendFailed");
    // An image folder equal to the failed folder is emptied. FolderQueue::Cycle sends nothing
    // while imageFolder is empty, so files are never spooled straight out of the failed folder.
    if (SameTextNoCase(s.send.failedFolder, s.send.imageFolder)) {
        s.send.imageFolder.clear();
        s.configIncomplete = true;
    }
    // Print settings
    s.print = ReadServer(ini, kPrintSection, "DICOM_PRINTER");
    const std::string printImages = ini.ReadString(kPrintSection, "Image Path", "");
    // When the print image folder names the send image folder, an empty value is passed instead so
    // that PrintImages is taken. This stops both queues from taking files out of one folder.
    const bool sameAsSend = !s.send.imageFolder.empty() && SameTextNoCase(WithSlash(printImages), s.send.imageFolder);
    s.print.imageFolder = FolderOrDefault(sameAsSend ? "" : printImages, baseFolder + "PrintImages");
    s.print.failedFolder = FolderOrDefault(ini.ReadString(kPrintSection, "Fail Path", ""), baseFolder + "PrintFailed");
    if (SameTextNoCase(s.print.failedFolder, s.print.imageFolder)) {
        s.print.imageFolder.clear();
        s.configIncomplete = true;
    }
    PrintOptions& p = s.printOptions;
    // Seconds rounded up to whole minutes: 180 gives 3, 30 gives 1, 600 gives 10.
    p.timeoutMinutes = (s.print.timeout + 59) / 60;
    p.copies = std::to_string(Clamp(ini.ReadInteger(kPrintSection, "Copies", 1), 1, 9));
    p.filmDestination = Left(ini.ReadString(kPrintSection, "Film Destination", ""), 9);
    p.mediumType = Left(ini.ReadString(kPrintSection, "Medium Type", ""), 10);
    p.filmOrientation = Left(ini.ReadString(kPrintSection, "Film Orientation", "PORTRAIT"), 9);
    p.filmSize = Left(ini.ReadString(kPrintSection, "Film Size", ""), 9);
    p.borderDensity = Density(ini.ReadInteger(kPrintSection, "Border Density", 0));
    p.emptyDensity = Density(ini.ReadInteger(kPrintSection, "Empty Density", 0));
    const std::string magnification = ini.ReadString(kPrintSection, "Magnification Type", "BILINEAR");
    // Text outside kMagnifications falls back to BILINEAR; the result is then cut to 9 characters.
    p.magnification = Left(InList(magnification) ? magnification : "BILINEAR", 9);
    p.configInfo = Left(ini.ReadString(kPrintSection, "Config Infomation", ""), 64);
    const long frame = ini.ReadInteger(kPrintSection, "Multi-Frame", 0);
    // Unlike Priority, an out-of-range frame mode is reset to 0 (first frame), not clamped: 5
    // gives 0, while a Priority of 5 gives 2.
    p.multiFrame = frame < 0 || frame > 2 ? 0 : static_cast<int>(frame);
    p.priority = Clamp(ini.ReadInteger(kPrintSection, "Priority", 2), 0, 2);
    if (ServerIncomplete(s.send.server) || ServerIncomplete(s.print.server)) s.configIncomplete = true;
    // Local settings
    LocalSettings& l = s.local;
    l.title = ini.ReadString(kLocalSection, "AE", "VELORIN_7000");
    l.port = Clamp(ini.ReadInteger(kLocalSection, "Port", 104), 0, 65535);
    l.limitLog = ini.ReadBool(kLocalSection, "LimitLog", false);
    l.maxLogKb = Clamp(ini.ReadInteger(kLocalSection, "MaxLog", 1024), 4, 99999);
    const std::string log = ini.ReadString(kLocalSection, "CommLog", defaultLog);
    // The configured log is kept only when it contains a '/' and its folder exists; otherwise
    // defaultLog is used.
    l.commLog = FolderExists(FolderPart(log)) && log.find('/') != std::string::npos ? log : defaultLog;
    return s;
}

// The title shown comes from localTitle, not from local.title.
LocalForm FormOf(const LocalSettings& local, const std::string& localTitle) {
    LocalForm f;
    f.title = localTitle;
    f.port = std::to_string(local.port);
    f.commLog = local.commLog;
    f.maxLog = std::to_string(local.maxLogKb);
    f.limitLog = local.limitLog;
    return f;
}

ServerForm FormOf(const ServerSettings& s) {
    ServerForm f;
    f.title = s.server.title;
    f.host = s.server.host;
    f.port = std::to_string(static_cast<unsigned>(s.server.port));
    f.pdu = std::to_string(PduKilobytes(s.server.maxPdu));
    f.timeout = std::to_string(s.timeout);
    f.retry = std::to_string(s.retry);
    f.imagePath = s.imageFolder;
    f.failedPath = s.failedFolder;
    f.maxFailed = std::to_string(s.maxFailedMb);
    f.limitFailed = s.limitFailed;
    return f;
}

PrintForm FormOf(const ServerSettings& print, const PrintOptions& o) {
    PrintForm f;
    f.server = FormOf(print);
    f.multiFrame = o.multiFrame;
    f.priority = o.priority;
    f.copies = o.copies;
    f.configInfo = o.configInfo;
    // An empty value shows as the "Printer Default" list entry; ListValue turns it back into an
    // empty value when the page is taken.
    auto shown = [](const std::string& v) { return v.empty() ? std::string("Printer Default") : v; };
    f.filmDestination = shown(o.filmDestination);
    f.mediumType = shown(o.mediumType);
    f.filmOrientation = o.filmOrientation;
    f.filmSize = shown(o.filmSize);
    f.borderDensity = o.borderDensity;
    f.emptyDensity = o.emptyDensity;
    f.magnification = shown(o.magnification);
    return f;
}

// Checks run in order and return at the first failure, so the Verdict names one field. Only the
// log folder failure carries a message, taken from strerror.
Verdict CheckLocal(const LocalForm& f) {
    Verdict v;
    v.page = Page::kLocal;
    auto fail = [&](Field field, std::string message = "") {
        v.ok = false;
        v.field = field;
        v.message = std::move(message);
        return v;
    };
    // The folder of the log must exist; the box shows why it does not.
    struct stat st {};
    const std::string folder = FolderPart(f.commLog);
    if (::stat(folder.c_str(), &st) != 0) return fail(Field::kCommLogFile, std::strerror(errno));
    if (!S_ISDIR(st.st_mode)) return fail(Field::kCommLogFile, std::strerror(ENOTDIR));
    // The maximum log size is checked only when the limit is on, and only from below. A text that
    // is not a number counts as 0 and fails.
    if (f.limitLog && FieldNumber(f.maxLog) < 4) return fail(Field::kMaxCommLog);
    if (TrimBlanks(f.title).empty()) return fail(Field::kLocalTitle);
    const long port = FieldNumber(f.port);
    if (port < 1 || port > 65535) return fail(Field::kLocalPort);
    return v;
}

// Order decides which field is shown when several are wrong. Retry is not checked here; TakeServer
// clamps it to 0..9 instead.
Verdict CheckServer(const ServerForm& f, Page page) {
    Verdict v;
    v.page = page;
    const std::string who = page == Page::kSend ? "Send" : "Print";
    auto fail = [&](Field field, std::string message = "") {
        v.ok = false;
        v.field = field;
        v.message = std::move(message);
        return v;
    };
    auto outside = [](const std::string& text, long low, long high) {
        const long n = FieldNumber(text);
        return n < low || n > high;
    };
    if (TrimBlanks(f.title).empty()) return fail(Field::kServerTitle);
    if (TrimBlanks(f.host).empty()) return fail(Field::kServerAddress);
    if (outside(f.port, 1, 65535)) return fail(Field::kServerPort);
    if (outside(f.pdu, 1, 64)) return fail(Field::kServerPdu);
    if (outside(f.timeout, 30, 600)) return fail(Field::kServerTimeout);
    if (!FolderExists(f.imagePath)) return fail(Field::kImagePath, who + " image path does not exist.");
    if (!FolderExists(f.failedPath)) return fail(Field::kFailedPath, who + " failed path doesnot exist.");
    // This comparison is exact, with case, unlike the case-blind test in ReadSettings.
    if (f.failedPath == f.imagePath) return fail(Field::kFailedPath, who + " failed path cannot be same as image path.");
    if (f.limitFailed && outside(f.maxFailed, 4, 8192)) return fail(Field::kFailedMax);
    return v;
}

// local.title keeps the text as typed, while the file gets it trimmed. The port goes to the file
// as trimmed text, not as the parsed number.
void TakeLocal(const LocalForm& f, LocalSettings& local, IniFile& ini) {
    local.title = f.title;
    local.port = static_cast<int>(FieldNumber(f.port));
    ini.WriteString(kLocalSection, "AE", TrimBlanks(f.title));
    ini.WriteString(kLocalSection, "Port", TrimBlanks(f.port));
    if (f.limitLog) {
        local.maxLogKb = static_cast<int>(FieldNumber(f.maxLog));
        // With the limit off, MaxLog and local.maxLogKb keep their earlier value, so turning the
        // limit on again brings it back.
        ini.WriteInteger(kLocalSection, "MaxLog", local.maxLogKb);
    }
    local.limitLog = f.limitLog;
    ini.WriteBool(kLocalSection, "LimitLog", f.limitLog);
    // The log path is written only when it differs ignoring case, so a change of case alone is
    // neither stored nor written.
    if (!SameTextNoCase(f.commLog, local.commLog)) {
        local.commLog = f.commLog;
        ini.WriteString(kLocalSection, "CommLog", f.commLog);
    }
}

void TakeServer(const ServerForm& f, Page page, ServerSettings& s, IniFile& ini) {
    const char* section = page == Page::kSend ? kSendSection : kPrintSection;
    const long kb = FieldNumber(f.pdu);
    // Same kilobyte rule as ReadServer, except that 64 kB is stored as 65535 here. A PDU text of
    // 16 gives 16384.
    SetServer(s.server, f.title, f.host, static_cast<unsigned>(FieldNumber(f.port)), kb < 64 ? kb * 1024 : 65535);
    s.timeout = static_cast<int>(FieldNumber(f.timeout));
    s.retry = static_cast<int>(std::clamp(FieldNumber(f.retry), 0L, 9L));
    s.imageFolder = f.imagePath;
    s.failedFolder = f.failedPath;
    s.limitFailed = f.limitFailed;
    if (f.limitFailed) s.maxFailedMb = static_cast<int>(FieldNumber(f.maxFailed));
    ini.WriteString(section, "AE", TrimBlanks(f.title));
    ini.WriteString(section, "Port", TrimBlanks(f.port));
    ini.WriteString(section, "IPAddr", TrimBlanks(f.host));
    ini.WriteString(section, "PDUSize", TrimBlanks(f.pdu));
    ini.WriteString(section, "Timeout", TrimBlanks(f.timeout));
    ini.WriteString(section, "Retry", TrimBlanks(f.retry));
    ini.WriteBool(section, "LimitFailSize", f.limitFailed);
    // MaxFailSize is written even with the limit off; it then holds the earlier s.maxFailedMb.
    ini.WriteInteger(section, "MaxFailSize", s.maxFailedMb);
    ini.WriteString(section, "Image Path", f.imagePath);
    ini.WriteString(section, "Fail Path", f.failedPath);
}

// There is no check for the print options. Frame mode and priority are clamped to 0..2, Copies is
// stored as typed, and configInfo is cut to 64 characters.
void TakePrintOptions(const PrintForm& f, const ServerSettings& print, PrintOptions& o, IniFile& ini) {
    o.multiFrame = std::clamp(f.multiFrame, 0, 2);
    o.priority = std::clamp(f.priority, 0, 2);
    ini.WriteInteger(kPrintSection, "Multi-Frame", o.multiFrame);
    ini.WriteInteger(kPrintSection, "Priority", o.priority);
    o.timeoutMinutes = (print.timeout + 59) / 60;
    o.copies = f.copies;
    o.configInfo = Left(f.configInfo, 64);
    // "Printer Default" becomes an empty value in both the settings and the file.
    o.mediumType = ListValue(f.mediumType);
    o.filmDestination = ListValue(f.filmDestination);
    o.filmSize = ListValue(f.filmSize);
    o.emptyDensity = f.emptyDensity;
    o.borderDensity = f.borderDensity;
    o.filmOrientation = f.filmOrientation;
    o.magnification = ListValue(f.magnification);
    ini.WriteString(kPrintSection, "Copies", o.copies);
    ini.WriteString(kPrintSection, "Film Destination", o.filmDestination);
    ini.WriteString(kPrintSection, "Medium Type", o.mediumType);
    ini.WriteString(kPrintSection, "Film Orientation", o.filmOrientation);
    ini.WriteString(kPrintSection, "Film Size", o.filmSize);
    // Densities go to the file as 1 for WHITE and 0 for any other text, matching Density when read
    // back.
    ini.WriteInteger(kPrintSection, "Border Density", o.borderDensity == "WHITE" ? 1 : 0);
    ini.WriteInteger(kPrintSection, "Empty Density", o.emptyDensity == "WHITE" ? 1 : 0);
    ini.WriteString(kPrintSection, "Magnification Type", o.magnification);
    ini.WriteString(kPrintSection, "Config Infomation", o.configInfo);
}

}  // namespace filmpost
