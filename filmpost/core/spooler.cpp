/*
 * Runs the spooler's whole life outside any window. Start loads the settings file, pushes the
 * local title, port, time-out and print priority to the library, opens the log and configures both
 * queues. Tick and Continue then drive the send queue and after it the print queue. The Apply
 * methods check a form, write it into the settings and the settings file, and push the changed
 * part to the library and the queue, so later ticks work with it. DescribeEcho turns one C-ECHO
 * event into what the window shows and logs.
 */
#include "filmpost/core/spooler.h"

#include <cstdio>

#include <medwire/medwire.h>

#include "filmpost/core/files.h"

namespace filmpost {

Spooler::Spooler(std::string iniPath, std::string baseFolder, const Clock& clock)
    : baseFolder_(WithSlash(baseFolder)), ini_(std::move(iniPath)), log_(clock), send_(log_, clock), print_(log_, clock) {}

Spooler::~Spooler() { Stop(); }

// Both queues are stopped before either is waited for, so neither starts a batch while the other
// finishes. Each wait is the queue's association time-out plus 5 s. With a 30 s time-out, a batch
// still in flight after 35 s is aborted, so Stop takes at most about 70 s.
void Spooler::Stop() {
    send_.Stop();
    print_.Stop();
    send_.Finish(std::chrono::seconds(settings_.send.timeout + 5));
    print_.Finish(std::chrono::seconds(settings_.print.timeout + 5));
}

void Spooler::SetTick(std::chrono::milliseconds tick) {
    // Files must settle for kSettle, and an unusable one is given up after two ticks unchanged: a
    // 5000 ms tick gives 10000 ms.
    for (FolderQueue* queue : {static_cast<FolderQueue*>(&send_), static_cast<FolderQueue*>(&print_)})
        queue->SetPatience(FolderQueue::kSettle, 2 * tick);
}

void Spooler::SetWake(std::function<void()> wake) {
    // send_ receives a copy before the function is moved into print_; in the other order send_
    // would get an empty function.
    send_.SetWake(wake);
    print_.SetWake(std::move(wake));
}

std::string Spooler::LocalTitle() const {
    // Room for 16 characters and the terminator, zeroed so that an empty title yields an empty
    // string. Trailing blanks are stripped, so a padded title comes back bare.
    char title[17] = {};
    unsigned short port = 0;
    GetLocal(title, &port);
    std::string t = title;
    while (!t.empty() && t.back() == ' ') t.pop_back();
    return t;
}

void Spooler::Start() {
    SetLogType(0);
    CheckCallingAE(false);
    ini_.Load();
    // The default folders and the default log file lie under baseFolder_, which the constructor
    // ended with a slash.
    settings_ = ReadSettings(ini_, baseFolder_, baseFolder_ + "commlog.txt");
    SetTimeOut(settings_.send.timeout);
    SetLocalAE(settings_.local.title.c_str());
    // The listener starts only for a positive port; a port of 0 leaves it off.
    if (settings_.local.port > 0) Listen(settings_.local.port, 4);
    // The size limit is set before the log is opened, so it holds from the first line written.
    log_.SetLimit(settings_.local.limitLog, settings_.local.maxLogKb);
    log_.Open(settings_.local.commLog);
    // The queues are configured last, after the library already has its local title and time-out.
    send_.Configure(settings_.send);
    ConfigurePrint();
}

void Spooler::ConfigurePrint() {
    // Shared by Start and ApplyPrint, so both push the priority, the server and the options in the
    // same order.
    SetPrintPrio(settings_.printOptions.priority);
    print_.Configure(settings_.print);
    print_.SetOptions(settings_.printOptions);
}

void Spooler::Tick() {
    send_.Tick();
    print_.Tick();
}

void Spooler::Continue() {
    send_.Continue();
    print_.Continue();
}

Verdict Spooler::ApplyLocal(const LocalForm& form) {
    const Verdict v = CheckLocal(form);
    if (!v.ok) return v;
    // The old path is kept so the log is reopened only when its path really changed; a change of
    // letter case alone keeps the open file.
    const std::string oldLog = settings_.local.commLog;
    TakeLocal(form, settings_.local, ini_);
    SetLocalAE(form.title.c_str());
    Listen(settings_.local.port, 4);
    log_.SetLimit(settings_.local.limitLog, settings_.local.maxLogKb);
    if (!SameTextNoCase(oldLog, settings_.local.commLog)) log_.Open(settings_.local.commLog);
    ini_.Save();
    return v;
}

Verdict Spooler::ApplySend(const ServerForm& form) {
    const Verdict v = CheckServer(form, Page::kSend);
    if (!v.ok) return v;
    TakeServer(form, Page::kSend, settings_.send, ini_);
    // The library's association time-out follows the send server's value.
    SetTimeOut(settings_.send.timeout);
    send_.Configure(settings_.send);
    ini_.Save();
    return v;
}

Verdict Spooler::ApplyPrint(const PrintForm& form) {
    const Verdict v = CheckServer(form.server, Page::kPrint);
    if (!v.ok) return v;
    TakeServer(form.server, Page::kPrint, settings_.print, ini_);
    TakePrintOptions(form, settings_.print, settings_.printOptions, ini_);
    ConfigurePrint();
    ini_.Save();
    return v;
}

Verdict Spooler::Apply(const LocalForm& local, const ServerForm& send, const PrintForm& print) {
    Verdict v = ApplyLocal(local);
    if (v.ok) v = ApplySend(send);
    if (v.ok) v = ApplyPrint(print);
    return v;
}

EchoOutcome DescribeEcho(const SCUParam& param) {
    EchoOutcome out;
    // Codes 1 and 8 return the default outcome: nothing shown and nothing logged. The codes with a
    // fixed text break out of the switch and are shown as warnings and logged as failures.
    switch (param.code) {
        case 1:
        case 8: return out;
        case 2: out.text = "Cannot retrive IP/Port of AE."; break;
        case 3: out.text = "Cannot connect to server."; break;
        case 4: out.text = "Connection was closed by server."; break;
        case 5: out.text = "Presentation context was rejected."; break;
        case 6: out.text = "Association was rejected by server."; break;
        case 7: out.text = "Abort by server."; break;
        case 9: out.text = "Timeout."; break;
        case 10: out.text = "Invalid Data."; break;
        case 255: out.text = "Other unknown error!"; break;
        case 0: {
            out.shown = out.logged = true;
            DICOMObject* command = param.command;
            // Reads a text element of the command group and drops its trailing NUL and blank
            // padding. A missing command or element gives an empty string.
            auto text = [&](uint16_t element) {
                VR* vr = command != nullptr ? command->GetVR(0x0000, element) : nullptr;
                std::string t = vr != nullptr && vr->data != nullptr ? std::string(reinterpret_cast<char*>(vr->data), vr->length) : "";
                while (!t.empty() && (t.back() == '\0' || t.back() == ' ')) t.pop_back();
                return t;
            };
            // Reads a two-byte little-endian number: bytes 0x34 0x12 give 0x1234. An element
            // shorter than two bytes counts as absent.
            auto number = [&](uint16_t element, uint16_t* value) {
                VR* vr = command != nullptr ? command->GetVR(0x0000, element) : nullptr;
                if (vr == nullptr || vr->data == nullptr || vr->length < 2) return false;
                *value = static_cast<uint16_t>(vr->data[0] | (vr->data[1] << 8));
                return true;
            };
            uint16_t field = 0, type = 0, status = 0;
            // The checks run in order and the first that fails sets the text. Only a response
            // passing them all with status 0 becomes an information box and a logged success.
            if (text(0x0002) != "1.2.840.10008.1.1") out.text = "Invalid class UID.";
            else if (!number(0x0100, &field) || field != 0x8030) out.text = "Invalid command!";
            else if (!number(0x0800, &type)) out.text = "Invalid data set type!";
            else if (!number(0x0900, &status)) out.text = "No status in response!";
            else if (status == 0) {
                out.text = "Echo Success!";
                out.warning = false;
                out.success = true;
            } else {
                // Any other status is shown in hexadecimal without a prefix: 0xC000 gives "Failed:
                // status is c000.".
                char buffer[48];
                std::snprintf(buffer, sizeof buffer, "Failed: status is %hx.", status);
                out.text = buffer;
            }
            return out;
        }
        default:
            out.logged = true;  // a failure without a box
            return out;
    }
    out.shown = out.logged = true;
    return out;
}

}  // namespace filmpost
