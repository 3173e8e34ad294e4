// mwprint: prints images on a DICOM printer as one job.
//   mwprint [-aet T] [-aec T] [-format 'STANDARD\C,R'] [-film SIZE] [-orientation O]
//           [-copies N] [-color] [-label TEXT] [-ruler] HOST PORT FILE[:FRAME]...
// The images fill the image boxes in order, film after film. Every step of the
// exchange, each image box and every problem the printer reports is printed
// on a line of its own; exits 0 only when the job reached its end.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include <medwire/medwire.h>

namespace {

// Code 0 reaches this only when it has no print status attached, and it then reads as a failure.
const char* EventText(int code) {
    switch (code) {
        case 1: return "connected";
        case 2: return "printer unknown (no host or port)";
        case 3: return "cannot connect";
        case 4: return "printer closed the connection";
        case 5: return "print service rejected";
        case 6: return "association rejected";
        case 7: return "association aborted";
        case 8: return "released";
        case 9: return "time-out";
        case 10: return "invalid data from the printer";
        default: return "association failed";
    }
}

// Written by OnEvent under the lock and read by main after WaitComm. The field finished is set
// only by the finished step. The field failed is set by a failed print status or by any
// association event except connected and released.
struct Progress {
    std::mutex lock;
    bool finished = false;
    bool failed = false;
    int skipped = 0;
};

// Two kinds of event arrive here. One is an association event: a non-zero code, or code 0 without
// a PrintStatus. The other is a print-status event, and for those the order of the checks decides
// which line is printed.
void OnEvent(SCUParam* param, void* context) {
    auto* progress = static_cast<Progress*>(context);
    std::lock_guard<std::mutex> guard(progress->lock);
    if (param->code != 0 || param->extra == nullptr) {
        // Connecting and releasing are normal steps of a job, so they leave the job unfailed.
        if (param->code != 1 && param->code != 8) progress->failed = true;
        std::printf("%s: %s\n", param->title, EventText(param->code));
        return;
    }
    const auto* status = static_cast<const PrintStatus*>(param->extra);
    if (status->result == kPrintFailed) progress->failed = true;
    if (status->result == kPrintImageSkipped) {
        ++progress->skipped;
        std::printf("skipped %s frame %d: %s\n", status->fileName, status->frame, status->text);
    } else if (status->text[0] != '\0') {
        std::printf("%s\n", status->text);
    } else if (status->step == kPrintSetImageBox && status->image != nullptr) {
        std::printf("  image box: %s frame %d\n", status->fileName, status->frame);
    } else if (status->step == kPrintFinished) {
        progress->finished = true;
        std::printf("printed\n");
    } else {
        std::printf("step %d\n", status->step);
    }
    // Flushed so that each step appears as it happens, even when the output is piped.
    std::fflush(stdout);
}

int Usage() {
    std::fprintf(stderr,
                 "usage: mwprint [-aet T] [-aec T] [-format 'STANDARD\\C,R'] [-film SIZE] [-orientation O]\n"
                 "               [-copies N] [-color] [-label TEXT] [-ruler] HOST PORT FILE[:FRAME]...\n"
                 "  -aet T          our AE title (default MWPRINT)\n"
                 "  -aec T          the printer's AE title (default ANY-SCP)\n"
                 "  -format F       image display format: STANDARD\\C,R, ROW\\n,n,... or COL\\n,n,... (default STANDARD\\1,1)\n"
                 "  -film SIZE      film size ID, e.g. 14INX17IN\n"
                 "  -orientation O  PORTRAIT or LANDSCAPE (default PORTRAIT)\n"
                 "  -copies N       number of copies, 1 to 99\n"
                 "  -color          offer the colour print service even for grey images\n"
                 "  -label TEXT     a label in the top-left corner of every image\n"
                 "  -ruler          a centimetre ruler along the left and bottom edges of every image\n"
                 "                  whose pixel spacing is known\n"
                 "  FILE:FRAME      frame FRAME (from 0) of a multi-frame image\n");
    // Bad usage exits with 2, the same code used for values that are too long or not valid.
    return 2;
}

template <size_t N>
bool CopyField(char (&field)[N], const char* text) {
    // The text must fit with its terminator: for a 16-byte field, 15 characters are accepted and
    // 16 are refused. On refusal the field is left as it was.
    if (std::strlen(text) >= N) return false;
    std::snprintf(field, N, "%s", text);
    return true;
}

// "path:frame" when the part after the last colon is a number and the whole
// argument is not an existing file.
void SplitFrame(const std::string& argument, std::string& path, int& frame) {
    path = argument;
    frame = 0;
    struct stat st {};
    const auto colon = argument.rfind(':');
    // The argument is kept whole when there is no colon, when the colon is last, or when a file of
    // that exact name exists. Example: "a.dcm:2" with no file of that name gives path "a.dcm" and
    // frame 2.
    if (colon == std::string::npos || colon + 1 == argument.size() || ::stat(argument.c_str(), &st) == 0) return;
    const std::string tail = argument.substr(colon + 1);
    // Only digits are accepted, and at most nine of them, so atoi stays within int (999999999 is
    // below INT_MAX).
    if (tail.find_first_not_of("0123456789") != std::string::npos || tail.size() > 9) return;
    path = argument.substr(0, colon);
    frame = std::atoi(tail.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    const char* aet = "MWPRINT";
    const char* aec = "ANY-SCP";
    const char* label = nullptr;
    bool color = false;
    bool ruler = false;
    PrintParam param;
    int i = 1;
    // -color and -ruler take no value. Every other option consumes the next argument.
    for (; i < argc && argv[i][0] == '-'; ++i) {
        const char* opt = argv[i];
        if (std::strcmp(opt, "-color") == 0) {
            color = true;
            continue;
        }
        if (std::strcmp(opt, "-ruler") == 0) {
            ruler = true;
            continue;
        }
        if (i + 1 >= argc) return Usage();
        const char* value = argv[++i];
        bool fits = true;
        if (std::strcmp(opt, "-aet") == 0) aet = value;
        else if (std::strcmp(opt, "-aec") == 0) aec = value;
        else if (std::strcmp(opt, "-format") == 0) fits = CopyField(param.imageDisplayFormat, value);
        else if (std::strcmp(opt, "-film") == 0) fits = CopyField(param.filmSizeId, value);
        else if (std::strcmp(opt, "-orientation") == 0) fits = CopyField(param.filmOrientation, value);
        else if (std::strcmp(opt, "-copies") == 0) fits = CopyField(param.copies, value);
        else if (std::strcmp(opt, "-label") == 0) label = value;
        else return Usage();
        if (!fits) {
            std::fprintf(stderr, "mwprint: %s %s is too long\n", opt, value);
            return 2;
        }
    }
    // HOST, PORT and at least one FILE must follow the options.
    if (argc - i < 3) return Usage();
    const long port = std::strtol(argv[i + 1], nullptr, 10);
    if (port <= 0 || port > 65535) return Usage();
    // A null job is reported as invalid copies, format or orientation.
    void* job = CreatePrint(&param);
    if (job == nullptr) {
        std::fprintf(stderr, "mwprint: the copies, format or orientation are not valid\n");
        return 2;
    }
    // Counts only the accepted images, so a rejected file leaves no gap. With files a, bad, c,
    // file a goes to box 0 and file c to box 1.
    int box = 0;
    for (int a = i + 2; a < argc; ++a) {
        std::string path;
        int frame = 0;
        SplitFrame(argv[a], path, frame);
        if (SetPrintImage(job, box, path.c_str(), frame) == 0) {
            std::fprintf(stderr, "mwprint: %s: not an image with frame %d\n", path.c_str(), frame);
            continue;
        }
        if (label != nullptr) {
            // The same label is placed at (4,4) in each box, cut by snprintf to the size of its
            // text field.
            PrintLabel text{};
            text.x = 4, text.y = 4;
            std::snprintf(text.text, sizeof text.text, "%s", label);
            AddPrintLabel(job, box, &text);
        }
        // The ruler is requested for every box, including those whose pixel spacing may be
        // unknown.
        if (ruler) SetPrintRuler(job, box, 1);
        ++box;
    }
    if (box == 0) {
        std::fprintf(stderr, "mwprint: no image to print\n");
        return 1;
    }
    // The local title is set after all option and file checks, just before the association starts.
    SetLocalAE(aet);
    if (color) UseColorPrint(job, 1);
    Progress progress;
    AEUnit printer(aec, argv[i], static_cast<unsigned short>(port), 0, 16384);
    const uint32_t handle = StartDICOMPrint(job, &printer, OnEvent, &progress, 1);
    if (handle == 0) {
        std::fprintf(stderr, "mwprint: the job could not be started\n");
        return 1;
    }
    // Blocks until the job's association has ended, so the flags below are final.
    WaitComm(handle);
    std::lock_guard<std::mutex> guard(progress.lock);
    return progress.finished && !progress.failed ? 0 : 1;
}
