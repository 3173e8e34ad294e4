// mwecho: C-ECHO to one application entity.
//   mwecho [-aet TITLE] [-aec TITLE] [-pdu BYTES] [-to SECONDS] [-r COUNT] HOST PORT
// Prints each event and the outcome; exits 0 only when every echo got status 0.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <medwire/medwire.h>

namespace {

// Shared by OnEvent and main: main reads the flags under the same lock once WaitComm returns, and
// each attempt gets a fresh instance.
struct Outcome {
    std::mutex lock;
    bool finished = false;  // the association's final event came
    // Set from the response status, and cleared again by any later event other than connected (1)
    // or released (8).
    bool success = false;
    // Off when repeating, so only failures and the summary are printed.
    bool verbose = true;
};

// Unknown codes fall back to the generic text instead of failing.
const char* EventText(int code) {
    switch (code) {
        case 0: return "response";
        case 1: return "connected";
        case 2: return "peer unknown (no host or port)";
        case 3: return "cannot connect";
        case 4: return "peer closed the connection";
        case 5: return "presentation context rejected";
        case 6: return "association rejected";
        case 7: return "association aborted";
        case 8: return "released";
        case 9: return "time-out";
        case 10: return "invalid data";
        case 255: return "failure";
        default: return "event";
    }
}

void OnEvent(SCUParam* param, void* context) {
    auto* outcome = static_cast<Outcome*>(context);
    std::lock_guard<std::mutex> guard(outcome->lock);
    if (param->code == 0) {
        uint16_t status = 0xC000;
        // The command's Status element (0000,0900) is read only when it is exactly two bytes,
        // combined little-endian (bytes 0x10, 0x01 give 0x0110); otherwise the non-zero default
        // makes a missing or malformed status count as failure.
        if (VR* vr = param->command != nullptr ? param->command->GetVR(0x0000, 0x0900) : nullptr; vr && vr->length == 2)
            status = static_cast<uint16_t>(vr->data[0] | (vr->data[1] << 8));
        outcome->success = status == 0;
        if (outcome->verbose) std::printf("event 0: %s from %s, status %04X\n", EventText(0), param->title, status);
        return;
    }
    // The connected event is printed only in verbose mode, but every other event is printed even
    // during repeats.
    if (outcome->verbose || param->code != 1) std::printf("event %d: %s\n", param->code, EventText(param->code));
    if (param->code == 1) return;
    // An abort or time-out after a status-0 response still makes the attempt fail; only a release
    // keeps the result.
    if (param->code != 8) outcome->success = false;
    // A rejected context is not the end: the association still releases.
    if (param->code != 5) outcome->finished = true;
}

int Usage() {
    std::fprintf(stderr, "usage: mwecho [-aet TITLE] [-aec TITLE] [-pdu BYTES] [-to SECONDS] [-r COUNT] HOST PORT\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    const char* aet = "MWECHO";
    const char* aec = "ANY-SCP";
    long pdu = 16384, repeat = 1;
    int i = 1;
    // Options come in name-value pairs, and parsing stops at the first argument without a leading
    // dash. A lone trailing option is therefore left for the count check below.
    for (; i + 1 < argc && argv[i][0] == '-'; i += 2) {
        const char* opt = argv[i];
        const char* value = argv[i + 1];
        if (std::strcmp(opt, "-aet") == 0) aet = value;
        else if (std::strcmp(opt, "-aec") == 0) aec = value;
        else if (std::strcmp(opt, "-pdu") == 0) pdu = std::strtol(value, nullptr, 10);
        else if (std::strcmp(opt, "-to") == 0) SetTimeOut(std::atoi(value));
        else if (std::strcmp(opt, "-r") == 0) repeat = std::strtol(value, nullptr, 10);
        else return Usage();
    }
    // Exactly HOST and PORT must remain, and -r below 1 is rejected.
    if (argc - i != 2 || repeat < 1) return Usage();
    // Non-numeric text parses as 0 and is rejected by the range check.
    const long port = std::strtol(argv[i + 1], nullptr, 10);
    if (port <= 0 || port > 65535) return Usage();
    if (pdu > 65535) pdu = 65535;  // the largest PDU a peer record holds
    // Example: -pdu 100 becomes 1024 and -pdu 100000 becomes 65535.
    if (pdu < 1024) pdu = 1024;

    SetLocalAE(aet);
    // Built once and reused for every repetition.
    AEUnit peer(aec, argv[i], static_cast<unsigned short>(port), 0, static_cast<unsigned short>(pdu));
    int failures = 0;
    for (long n = 0; n < repeat; ++n) {
        Outcome outcome;
        outcome.verbose = repeat == 1;
        const int handle = DoEchoSCU(&peer, OnEvent, &outcome);
        // A failure to start stops the whole run at once, without counting the remaining
        // repetitions.
        if (handle == 0) {
            std::fprintf(stderr, "mwecho: cannot start the association\n");
            return 1;
        }
        WaitComm(static_cast<uint32_t>(handle));  // every association ends with one final event
        std::lock_guard<std::mutex> guard(outcome.lock);
        // An attempt succeeds only if a status-0 response came and a final event ended the
        // association.
        if (!outcome.success || !outcome.finished) ++failures;
    }
    if (repeat > 1) std::printf("%ld echoes, %d failed\n", repeat, failures);
    else std::printf("%s\n", failures == 0 ? "echo succeeded" : "echo failed");
    return failures == 0 ? 0 : 1;
}
