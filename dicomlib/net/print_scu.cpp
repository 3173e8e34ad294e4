// The print service user: one association per job, on which the printer is
// asked for its status, a film session is created, and per film an optional
// presentation LUT, a film box, its image boxes, the print action and the
// deletion follow, each request sent only after the answer to the last one.
#include "net/print_scu.h"

#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "medwire/helpers.h"
#include "net/dimse.h"
#include "net/print_job.h"

namespace medwire {

namespace {

// Each presentation context that StartDICOMPrint offers proposes only this transfer syntax.
constexpr char kImplicitLittle[] = "1.2.840.10008.1.2";
constexpr char kGrayscaleMeta[] = "1.2.840.10008.5.1.1.9";
constexpr char kColorMeta[] = "1.2.840.10008.5.1.1.18";
constexpr char kFilmSession[] = "1.2.840.10008.5.1.1.1";
constexpr char kFilmBox[] = "1.2.840.10008.5.1.1.2";
constexpr char kGrayscaleImageBox[] = "1.2.840.10008.5.1.1.4";
constexpr char kColorImageBox[] = "1.2.840.10008.5.1.1.4.1";
constexpr char kPrinter[] = "1.2.840.10008.5.1.1.16";
constexpr char kPrinterInstance[] = "1.2.840.10008.5.1.1.17";
constexpr char kPresentationLut[] = "1.2.840.10008.5.1.1.23";

struct StatusText {
    uint16_t status;
    const char* text;
};
// Searched by TableText. A status missing here still gets its hexadecimal code from
// StatusFailsJob, only without words.
constexpr StatusText kStatusTexts[] = {
    {0xB600, "Warning - Memory allocation not supported"},
    {0xB601, "Warning - Film session printing (collation) is not supported"},
    {0xB602, "Warning - Film Session SOP Instance hierarchy does not contain Image Box SOP Instances (empty page)"},
    {0xB603, "Warning - Film Box SOP Instance hierarchy does not contain Image Box SOP Instances (empty page)"},
    {0xB604, "Warning - Image size is larger than image box size, the image has been demagnified"},
    {0xB605, "Warning - Requested Min Density or Max Density outside of printer's operating range"},
    {0xC600, "Failure - Film Session SOP Instance hierarchy does not contain Film Box SOP Instances"},
    {0xC601, "Failure - Unable to create Print Job SOP Instance; print queue is full"},
    {0xC602, "Failure - Unable to create Print Job SOP Instance; print queue is full"},
    {0xC603, "Failure - Image contains more pixels than the printer can print in the image box"},
    {0xC604, "Failure - Image position collision: multiple images assigned to single image position"},
    {0xC605, "Failure - Insufficient memory in printer to store the image"},
};

// An unknown status gives an empty string rather than null, so callers can test its first
// character.
const char* TableText(uint16_t status) {
    for (const StatusText& row : kStatusTexts)
        if (row.status == status) return row.text;
    return "";
}

// DIMSE warnings: 0001H, 0107H, 0116H and Bxxx; every other non-zero status fails.
bool IsWarning(uint16_t status) {
    // The print warnings B600H–B605H pass the last test, since for example B604H & F000H is B000H.
    return status == 0x0001 || status == 0x0107 || status == 0x0116 || (status & 0xF000) == 0xB000;
}

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Output longer than 511 characters is cut short by vsnprintf, which still ends the buffer with a
// NUL, so the returned string is never unterminated.
std::string Format(const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

}  // namespace

// Returns true only when the status fails the job; a zero status leaves `text` empty. For example,
// C601H fails and gives "Print fails. Failure - Unable to create Print Job SOP Instance; print
// queue is full Status=C601". B604H passes with its warning text and " Status=B604". 0107H passes
// with just " Status=0107". A700H, which is in no table row, fails with "Print fails.
// Status=A700".
bool StatusFailsJob(uint16_t status, std::string& text) {
    text.clear();
    if (status == 0) return false;
    const bool fails = !IsWarning(status);
    if (fails) text = "Print fails.";
    if (const char* table = TableText(status); table[0] != '\0') text += fails ? std::string(" ") + table : table;
    text += Format(" Status=%04X", status);
    return fails;
}

// Reads Printer Status (2110,0010) from the N-GET answer. A missing dataset or an empty status
// fails, and so does any value beginning with FAILURE in any letter case. NORMAL, WARNING and
// every other value let the job go on.
bool PrinterReady(DICOMObject* data, std::string& text) {
    const std::string status = data != nullptr ? GetText(*data, 0x2110, 0x0010) : std::string();
    if (status.empty()) {
        text = "Print fails. Can't get status";
        return false;
    }
    if (strncasecmp(status.c_str(), "FAILURE", 7) == 0) {
        text = "Print fails. Printer Status - " + status;
        return false;
    }
    return true;
}

// Takes the image box UIDs and the printer's film box settings from the film box N-CREATE answer.
// The answer fails only when the Referenced Image Box Sequence is missing or has no items.
bool ReadFilmBoxAnswer(DICOMObject* data, FilmBoxAnswer& answer, std::string& text) {
    answer = FilmBoxAnswer();
    VR* boxes = data != nullptr ? data->GetVR(0x2010, 0x0510) : nullptr;
    if (boxes == nullptr || boxes->items == nullptr || boxes->items->Count() == 0) {
        text = "\"Referenced Image Box Sequence\" is absent";
        return false;
    }
    for (DICOMObject* item : *boxes->items) {
        std::string uid = item != nullptr ? GetText(*item, 0x0008, 0x1155) : std::string();
        if (uid.size() > 64) uid.clear();  // no UID is that long: the box cannot be addressed
        if (uid.empty()) answer.notes.push_back("Image Box UID is NULL");
        // An empty UID is still pushed, so each entry keeps its place: SetImageBox reads a
        // position's UID at index position − 1 and fails on an empty one.
        answer.imageBoxes.push_back(uid);
    }
    // data cannot be null here, because a null data already returned through the sequence test
    // above.
    answer.magnification = GetText(*data, 0x2010, 0x0060);
    // Magnification counts as given whenever the element exists, even when it is empty, while
    // smoothing counts only when it has a value.
    answer.hasMagnification = data->GetVR(0x2010, 0x0060) != nullptr;
    answer.smoothing = GetText(*data, 0x2010, 0x0080);
    answer.hasSmoothing = !answer.smoothing.empty();
    answer.hasMin = GetUS(*data, 0x2010, 0x0120, answer.minDensity);
    answer.hasMax = GetUS(*data, 0x2010, 0x0130, answer.maxDensity);
    return true;
}

// The printer's answer overrides the job's own settings. Smoothing is replaced, or cleared, only
// together with magnification. A minimum of −1 and a maximum of 0 are what FillFilmBox reads as
// "unset".
void AdoptFilmBoxAnswer(const FilmBoxAnswer& answer, PrintParam& param) {
    if (answer.hasMagnification) {
        // The copies are bounded by "%.9s" and "%.16s" as well as by the size of the target field,
        // so an over-long answer is cut short and never overflows.
        std::snprintf(param.magnificationType, sizeof param.magnificationType, "%.9s", answer.magnification.c_str());
        std::snprintf(param.smoothingType, sizeof param.smoothingType, "%.16s", answer.hasSmoothing ? answer.smoothing.c_str() : "");
    }
    if (answer.hasMin) param.minDensity = static_cast<int16_t>(answer.minDensity);
    if (answer.hasMax) param.maxDensity = answer.maxDensity;
}

namespace {

// What a print thread carries for its exchange.
struct PrintRun {
    PrintStruct* job = nullptr;
    bool assignUids = false;
};

// The print requestor's thread: it owns the job and destroys it at its end.
class PrintThread : public TPrnSCUThread {
public:
    // The thread owns the job, so the job lives exactly as long as the thread that prints it.
    ~PrintThread() override { DestroyPrintJob(run.job); }
    PrintRun run;
};

// Atomic, so sessions started on several print threads at once still draw distinct numbers.
std::atomic<unsigned> g_sessionCounter{0};

std::string NewSessionUid() {
    char date[9] = {}, time[7] = {};
    GetDateString(date);
    GetTimeString(time);
    // atoi drops the leading zeros of the time, for example "093015" becomes 93015. A UID
    // component must not begin with a zero.
    return Format("1.2.840.999999.%s.%d.%u", date, std::atoi(time), ++g_sessionCounter);
}

void SetIfAny(DICOMObject& set, uint16_t group, uint16_t element, const char* text) {
    // Empty optional fields are left out of the dataset rather than sent as empty elements.
    if (text[0] != '\0') SetText(set, group, element, text, ' ');
}

// A sequence element with one item.
void SetSequence(DICOMObject& set, uint16_t group, uint16_t element, std::unique_ptr<DICOMObject> item) {
    auto sequence = std::make_unique<VR>(group, element, 0u, nullptr);
    // If the item cannot be added, both unique_ptrs free their objects and `set` stays unchanged.
    // On success the sequence owns the item and `set` owns the sequence.
    if (!sequence->AddSQItem(item.get())) return;
    item.release();
    set.Push(sequence.release());
}

// An item holding the Referenced SOP Class UID and Referenced SOP Instance UID, used to point a
// film box at its session or at its presentation LUT.
std::unique_ptr<DICOMObject> Reference(const char* sopClass, const std::string& instance) {
    auto item = std::make_unique<DICOMObject>();
    SetUID(*item, 0x0008, 0x1150, sopClass);
    SetUID(*item, 0x0008, 0x1155, instance.c_str());
    return item;
}

class PrintSCU : public DicomSCU {
public:
    PrintSCU(PDUClass& association, const ContextItem& context, PrintRun& run)
        : DicomSCU(association, context), job_(*run.job), assignUids_(run.assignUids) {
        // The image box N-SETs then use the colour image box class and the colour image sequence.
        job_.color = context.abstractSyntax != kGrayscaleMeta;
        job_.Prune();
        totalBoxes_ = static_cast<int>(job_.boxes.size());
        // Clamped to at least 1, because the film index and the position within a film are found
        // by dividing by this value.
        boxesPerFilm_ = std::max(1, job_.BoxesPerFilm());
        // Only an accepted LUT context (one with a transfer syntax) counts. If several qualify,
        // the last one listed wins.
        for (const auto& c : association.Contexts())
            if (c->abstractSyntax == kPresentationLut && !c->transferSyntax.empty()) lutContext_ = c->id;
        // The presentation LUT's answers belong to this exchange.
        if (lutContext_ != 0) association.ShareHandler(lutContext_, this);
    }
    const char* ServiceName() override { return "Print-SCU"; }

    bool StartRequest() override {
        // Request IDs continue from the association's message ID; Send then increments the counter
        // for each request.
        nextId_ = messageId;
        // A job with no boxes left after Prune finishes without sending any request.
        if (totalBoxes_ == 0) {
            Finish();
            return true;
        }
        NGetRQ get;
        if (!Send(get, kPrinter, kPrinterInstance, nullptr)) return false;
        Step(kPrintGetPrinter, "Step: Get Printer.");
        return true;
    }

    void MessageComplete() override {
        uint16_t field = 0;
        GetUS(Command(), 0x0000, 0x0100, field);
        // Answers carry the high bit of the command field. Without it, the message is a request
        // from the printer itself.
        if ((field & 0x8000) == 0) {
            AnswerPeerRequest(field);
            return;
        }
        // After Fail, Complete or a broken send, late answers are dropped so that they cannot
        // restart the sequence.
        if (ended_) return;
        uint16_t status = 0;
        if (!GetUS(Command(), 0x0000, 0x0900, status)) return Fail("Print fails. Printer doesnot return status");
        std::string text;
        const bool fails = StatusFailsJob(status, text);
        if (fails) return Fail(text);
        // A warning is reported and logged, but the step goes on.
        if (!text.empty()) Problem(text);
        // Indexed by the current step, so the step values must follow this order. N-GET answers
        // are 8110H, N-CREATE answers (session, LUT, film box) are 8140H, N-SET answers are 8120H,
        // N-ACTION answers are 8130H and N-DELETE answers are 8150H.
        static constexpr uint16_t kExpected[8] = {0, 0x8110, 0x8140, 0x8140, 0x8140, 0x8120, 0x8130, 0x8150};
        if (step_ > kPrintDelete || field != kExpected[step_])
            return Fail(Format("Print: fails. Invalid command. Step: %d Command=%04X", step_, field));
        switch (step_) {
            case kPrintGetPrinter: return PrinterAnswered();
            case kPrintCreateSession: return SessionCreated();
            case kPrintCreateLut: return LutCreated();
            case kPrintCreateFilmBox: return FilmBoxCreated();
            case kPrintSetImageBox: return SendImageBoxes();
            case kPrintAction: return DeleteAfterPrint();
            case kPrintDelete: return Deleted();
            default: return;
        }
    }

private:
    // ---- requests ----

    // Sends a request on `context` (0: this handler's), leaving out an empty instance UID.
    bool Send(NBaseRQ& request, const char* sopClass, const std::string& instance, DICOMObject* data, uint8_t context = 0) {
        // Each request takes the next ID, so no two requests on this association share one.
        request.messageId = nextId_++;
        std::snprintf(request.sopClassUID, sizeof request.sopClassUID, "%s", sopClass);
        std::snprintf(request.sopInstanceUID, sizeof request.sopInstanceUID, "%s", instance.c_str());
        std::unique_ptr<DICOMObject> command = request.BuildCommand(data != nullptr);
        // An empty instance lets the printer assign the UID on N-CREATE. The UID element picked by
        // the selector is removed, and the group length is recomputed so that it matches the
        // shortened command.
        if (instance.empty()) {
            command->Remove(0x0000, static_cast<uint16_t>(0x1000 + request.selector));
            command->ResetGroupLen(0x0000);
        }
        // The LUT request goes out on its own context. The handler's context is restored right
        // after, so later requests use the meta SOP class context again.
        const uint8_t own = contextId;
        if (context != 0) contextId = context;
        const bool sent = SendMessage(*command, data);
        contextId = own;
        if (!sent) {
            // The message broke off: nothing more can be said on this association.
            ended_ = true;
            status_.result = kPrintFailed;
            Finish();
        }
        return sent;
    }

    // Without assigned UIDs, the session UID stays empty and the printer's answer has to supply it
    // (see SessionCreated).
    void CreateSession() {
        if (assignUids_) sessionUid_ = NewSessionUid();
        DICOMObject data;
        const PrintParam& p = job_.param;
        SetText(data, 0x2000, 0x0010, p.copies, ' ');
        SetText(data, 0x2000, 0x0020, PrintPriority(), ' ');
        SetIfAny(data, 0x2000, 0x0030, p.mediumType);
        SetIfAny(data, 0x2000, 0x0040, p.filmDestination);
        SetIfAny(data, 0x2000, 0x0050, p.filmSessionLabel);
        NCreateRQ create;
        if (Send(create, kFilmSession, sessionUid_, &data)) Step(kPrintCreateSession, "Step: Create Film Session");
    }

    void OpenFilmBox(bool afterLut) {
        // Films hold boxesPerFilm_ consecutive boxes. For example, with 6 per film, box 7 falls in
        // film 1.
        const int film = nextBox_ / boxesPerFilm_;
        const bool wantsLut = job_.lutFilms.count(film) != 0;
        // A film that wants a LUT first sends the LUT N-CREATE. Its answer calls back here with
        // afterLut true, which skips this branch.
        if (!afterLut && wantsLut) {
            if (lutContext_ != 0) return CreateLut(film);
            Problem("Presentation LUT not supported by the printer; film printed without it");
        }
        // Clearing the LUT UID keeps an earlier film's LUT from being referenced by this film.
        if (!afterLut) lutUid_.clear();
        imageBoxUids_.clear();
        // Film 0 gets "<session>.1000", while its LUT (see CreateLut) gets "<session>.1". The two
        // offsets keep film box and LUT UIDs apart unless films are 999 apart.
        filmBoxUid_ = assignUids_ ? Format("%s.%u", sessionUid_.c_str(), static_cast<unsigned>(film + 1000)) : std::string();
        DICOMObject data;
        FillFilmBox(data, afterLut && !lutUid_.empty());
        NCreateRQ create;
        // Reset so that SendImageBoxes takes the film from the first box it actually renders.
        currentFilm_ = -1;
        if (Send(create, kFilmBox, filmBoxUid_, &data)) Step(kPrintCreateFilmBox, "Step: Create Film Box");
    }

    void FillFilmBox(DICOMObject& data, bool withLut) {
        const PrintParam& p = job_.param;
        SetText(data, 0x2010, 0x0010, p.imageDisplayFormat, ' ');
        SetText(data, 0x2010, 0x0040, p.filmOrientation, ' ');
        SetIfAny(data, 0x2010, 0x0050, p.filmSizeId);
        SetIfAny(data, 0x2010, 0x0060, p.magnificationType);
        // Smoothing is sent only when magnification is CUBIC.
        if (p.smoothingType[0] != '\0' && std::strncmp(p.magnificationType, "CUBIC", 5) == 0)
            SetText(data, 0x2010, 0x0080, p.smoothingType, ' ');
        SetIfAny(data, 0x2010, 0x0100, p.borderDensity);
        SetIfAny(data, 0x2010, 0x0110, p.emptyImageDensity);
        // −1 marks an unset minimum and 0 an unset maximum. A set pair is sent only when the
        // minimum is below the maximum: 20/300 sends both, 300/20 and 20/20 send neither, 20/0
        // sends only the minimum, and −1/300 sends only the maximum.
        const auto minimum = static_cast<uint16_t>(p.minDensity);
        if (p.minDensity != -1 && minimum != p.maxDensity && (minimum < p.maxDensity || p.maxDensity == 0))
            SetUS(data, 0x2010, 0x0120, minimum);
        if (p.maxDensity != 0 && minimum != p.maxDensity && (minimum < p.maxDensity || p.minDensity == -1))
            SetUS(data, 0x2010, 0x0130, p.maxDensity);
        if (p.trim != 0) SetText(data, 0x2010, 0x0140, "YES", ' ');
        SetIfAny(data, 0x2010, 0x0150, p.configurationInformation);
        SetSequence(data, 0x2010, 0x0500, Reference(kFilmSession, sessionUid_));
        if (withLut) {
            SetSequence(data, 0x2050, 0x0500, Reference(kPresentationLut, lutUid_));
            // Illumination (2010,015E) and Reflected Ambient Light (2010,0160) go only with a
            // referenced presentation LUT.
            SetUS(data, 0x2010, 0x015E, 2000);
            SetUS(data, 0x2010, 0x0160, 10);
        }
    }

    void CreateLut(int film) {
        lutUid_ = assignUids_ ? Format("%s.%u", sessionUid_.c_str(), static_cast<unsigned>(film + 1)) : std::string();
        DICOMObject data;
        // Presentation LUT Shape IDENTITY; the request carries no LUT table.
        SetText(data, 0x2050, 0x0020, "IDENTITY", ' ');
        NCreateRQ create;
        if (Send(create, kPresentationLut, lutUid_, &data, lutContext_)) Step(kPrintCreateLut, "Step: Create Presentation LUT");
    }

    // The next box with an image goes out in an N-SET; a film whose boxes are
    // all out is printed.
    void SendImageBoxes() {
        // Each call sends at most one N-SET. Its answer brings control back here, so the loop
        // resumes at nextBox_. While currentFilm_ is −1, the film bound does not apply, and boxes
        // that fail to render are skipped until one renders.
        while (nextBox_ < totalBoxes_ && (currentFilm_ < 0 || nextBox_ < (currentFilm_ + 1) * boxesPerFilm_)) {
            const int box = nextBox_++;
            // Boxes without an image are passed over silently. Only a failed render is reported as
            // skipped.
            if (!job_.HasImage(box)) continue;
            // A merged film's boxes go into its picture, the others out one by one.
            std::unique_ptr<DICOMObject> item = merging_ ? nullptr : RenderBox(job_, box);
            if (merging_ ? !MergeBox(job_, box) : item == nullptr) {
                ReportBox(box, kPrintImageSkipped, "Cannot retrive data");
                continue;
            }
            if (currentFilm_ < 0) currentFilm_ = box / boxesPerFilm_;
            if (merging_) {
                merged_.push_back(box);
                continue;
            }
            // The position is the box's place within its film, mapped through the job's layout and
            // turn. It is 1-based, as SetImageBox expects.
            return SetImageBox(ImagePosition(job_.layout, job_.turned, box % boxesPerFilm_), std::move(item), {box});
        }
        if (!merged_.empty()) return SetMergedFilm();
        // Only a film box just created can be left without an image: none of
        // its images could be rendered. It goes, instead of staying behind empty.
        if (currentFilm_ < 0) return DeleteEmptyFilmBox();
        currentFilm_ = -1;
        filmOpen_ = false;
        // In per-film mode each finished film is printed at once. In session mode the next film is
        // opened, and the session is printed after the last one.
        if (job_.param.actionOnSession == 0) return PrintFilm();
        if (nextBox_ < totalBoxes_) return OpenFilmBox(false);
        PrintFilm();
    }

    // The film's picture as its one image box, for all the boxes in it.
    void SetMergedFilm() {
        // Cleared after the move, because a moved-from vector is not guaranteed to be empty.
        std::vector<int> boxes = std::move(merged_);
        merged_.clear();
        merging_ = false;
        std::unique_ptr<DICOMObject> item = MergedItem(job_);
        // The merge ends whether or not the picture could be built.
        job_.mergeFilm.active = false;
        if (item == nullptr) return Fail("Print fails. No memory for the film's picture");
        SetImageBox(1, std::move(item), boxes);
    }

    // One N-SET of the image box at `position`; every box in `boxes` is reported.
    void SetImageBox(int position, std::unique_ptr<DICOMObject> item, const std::vector<int>& boxes) {
        // Positions start at 1. Position 0 becomes the largest size_t and fails the bound test.
        const size_t slot = static_cast<size_t>(position - 1);
        if (slot >= imageBoxUids_.size() || imageBoxUids_[slot].empty())
            return Fail(Format("Print fails. The printer gave no image box for position %d", position));
        DICOMObject data;
        SetUS(data, 0x2020, 0x0010, static_cast<uint16_t>(position));
        SetText(data, 0x2020, 0x0020, job_.param.reversePolarity != 0 ? "REVERSE" : "NORMAL", ' ');
        // Basic Grayscale Image Sequence (2020,0110) or Basic Color Image Sequence (2020,0111),
        // following the job's colour mode.
        SetSequence(data, 0x2020, job_.color ? 0x0111 : 0x0110, std::move(item));
        if (job_.param.requestImageSize != 0) AddRequestedSize(data, boxes.front());
        NSetRQ set;
        // Set before sending, so the reports from here on include the open film's file name.
        filmOpen_ = true;
        anySent_ = true;
        if (!Send(set, job_.color ? kColorImageBox : kGrayscaleImageBox, imageBoxUids_[slot], &data)) return;
        Step(kPrintSetImageBox, "Step: Set Film Box");
        // Boxes are reported as printed only after the N-SET has gone out; a failed send has
        // already finished the exchange.
        for (int box : boxes) ReportBox(box, kPrintFine, "");
    }

    // The printed width of the image in millimetres, from its calibration in centimetres.
    void AddRequestedSize(DICOMObject& data, int box) {
        // Only the first region calibrated in centimetres on both axes is used. With none, no
        // requested size is sent.
        const ImageInfo& image = *job_.boxes[static_cast<size_t>(box)].image;
        for (const Region* region : image.Regions) {
            if (region->unitsX != 3 || region->unitsY != 3) continue;
            const double delta = image.QuarterTurn ? region->deltaY : region->deltaX;
            // A quarter-turned image uses the vertical spacing. For example, 0.01 cm per pixel ×
            // 512 columns × 10 gives "51.2000" millimetres.
            const std::string size = Format("%6.4f", delta * image.Columns * 10);
            SetText(data, 0x2020, 0x0030, size.c_str(), ' ');
            SetText(data, 0x2020, 0x0040, "CROP", ' ');
            return;
        }
    }

    void PrintFilm() {
        NActionRQ action;
        // Action Type ID 1 asks for the film box or the whole session to be printed.
        action.typeId = 1;
        const bool session = job_.param.actionOnSession != 0;
        if (Send(action, session ? kFilmSession : kFilmBox, session ? sessionUid_ : filmBoxUid_, nullptr))
            Step(kPrintAction, session ? "Step: Action Film Session" : "Step: Action Film Box");
    }

    void DeleteEmptyFilmBox() {
        NDeleteRQ remove;
        // Marks this deletion, so that Deleted does not treat it as the delete that follows a
        // print.
        deletingEmpty_ = true;
        if (Send(remove, kFilmBox, filmBoxUid_, nullptr)) Step(kPrintDelete, "Step: Delete Film Box");
    }

    void DeleteAfterPrint() {
        NDeleteRQ remove;
        const bool session = job_.param.actionOnSession != 0;
        if (Send(remove, session ? kFilmSession : kFilmBox, session ? sessionUid_ : filmBoxUid_, nullptr))
            Step(kPrintDelete, session ? "Step: Delete Film Session" : "Step: Delete Film Box");
    }

    // ---- answers ----

    void PrinterAnswered() {
        std::string text;
        // An empty answer dataset counts as none, so it fails with "Can't get status".
        if (!PrinterReady(DataSet().elements.Count() > 0 ? &DataSet() : nullptr, text)) return Fail(text);
        CreateSession();
    }

    void SessionCreated() {
        // The printer's Affected SOP Instance UID replaces the UID the job proposed.
        if (const std::string uid = GetText(Command(), 0x0000, 0x1000); !uid.empty()) sessionUid_ = uid;
        // A film box must name its film session.
        if (sessionUid_.empty()) return Fail("Print fails. The printer gave no film session UID");
        // Box numbering restarts for the session's first film.
        nextBox_ = 0;
        OpenFilmBox(false);
    }

    void LutCreated() {
        // A printer-assigned LUT UID replaces the proposed one; the film box then references it.
        if (const std::string uid = GetText(Command(), 0x0000, 0x1000); !uid.empty()) lutUid_ = uid;
        OpenFilmBox(true);
    }

    void FilmBoxCreated() {
        if (const std::string uid = GetText(Command(), 0x0000, 0x1000); !uid.empty()) filmBoxUid_ = uid;
        if (filmBoxUid_.empty()) return Fail("Print fails. The printer gave no film box UID");
        FilmBoxAnswer answer;
        std::string text;
        if (!ReadFilmBoxAnswer(DataSet().elements.Count() > 0 ? &DataSet() : nullptr, answer, text)) return Fail(text);
        // Missing image box UIDs are only logged here. They fail the job only when a box is sent
        // to that position.
        for (const std::string& note : answer.notes) Association().Log().Add("%s\n", note.c_str());
        imageBoxUids_ = std::move(answer.imageBoxes);
        AdoptFilmBoxAnswer(answer, job_.param);
        merged_.clear();
        // Merging starts only for merge jobs, and only when StartMergeFilm accepts the film
        // beginning at nextBox_.
        merging_ = job_.merge && StartMergeFilm(job_, nextBox_);
        SendImageBoxes();
    }

    void Deleted() {
        if (deletingEmpty_) {
            deletingEmpty_ = false;
            // A job of which nothing reached the printer did not print.
            if (!anySent_) return Fail("Print fails. No image could be printed");
            // In session mode the session is still printed. Its deletion then comes back here with
            // deletingEmpty_ false and completes the job.
            if (job_.param.actionOnSession != 0) return PrintFilm();
            return Complete();
        }
        // In per-film mode a deleted film box leads to the next film while boxes remain. Otherwise
        // the job is done.
        if (job_.param.actionOnSession == 0 && nextBox_ < totalBoxes_) return OpenFilmBox(false);
        Complete();
    }

    // A request of the printer's own: events are answered and reported, anything else refused.
    void AnswerPeerRequest(uint16_t field) {
        // 0100H is N-EVENT-REPORT; any other request from the printer is answered as unrecognized.
        if (field != 0x0100) {
            AnswerUnrecognized(field);
            return;
        }
        NEventRSP answer;
        // The answer echoes the event's message ID, event type and affected SOP class and
        // instance.
        GetUS(Command(), 0x0000, 0x0110, answer.messageId);
        GetUS(Command(), 0x0000, 0x1002, answer.typeId);
        std::snprintf(answer.sopClassUID, sizeof answer.sopClassUID, "%s", GetText(Command(), 0x0000, 0x0002).c_str());
        std::snprintf(answer.sopInstanceUID, sizeof answer.sopInstanceUID, "%s", GetText(Command(), 0x0000, 0x1000).c_str());
        answer.Send(*this, nullptr);
        // Event types 1–3 name the printer status. Any other value is reported with an empty kind.
        static const char* const kinds[] = {"", "NORMAL", "WARNING", "FAILURE"};
        const char* kind = answer.typeId <= 3 ? kinds[answer.typeId] : "";
        const std::string printer = GetText(DataSet(), 0x2110, 0x0010), info = GetText(DataSet(), 0x2110, 0x0020);
        // After the job has ended, events are still answered but no longer reported.
        if (!ended_) Problem(Format("Printer event %u %s: %.64s %.64s", answer.typeId, kind, printer.c_str(), info.c_str()));
    }

    // ---- reports ----

    void Report() {
        SCUParam param;
        param.code = 0;
        std::snprintf(param.title, sizeof param.title, "%s", Association().PeerTitle().c_str());
        // A report names a file only while a film box has had an image box set.
        param.file = filmOpen_ ? status_.fileName : nullptr;
        param.command = &Command();
        param.dataset = &DataSet();
        param.extra = &status_;
        status_.step = step_;
        Association().Deliver(param);
    }

    void Step(uint8_t step, const char* text) {
        Association().Log().Add("%s\n", text);
        step_ = step;
        // Each step report starts from a blank status, so nothing from the previous box leaks into
        // it.
        status_.text[0] = '\0';
        // A step report names no image; the box reports that follow do.
        status_.image = nullptr;
        status_.fileName[0] = '\0';
        status_.frame = -1;
        Report();
    }

    // A problem that does not stop the job (or, after Fail set the result, one that does).
    void Problem(const std::string& text) {
        Association().Log().Add("%s\n", text.c_str());
        std::snprintf(status_.text, sizeof status_.text, "%s", text.c_str());
        Report();
    }

    void ReportBox(int box, uint8_t result, const char* text) {
        const PrintUnit& unit = job_.boxes[static_cast<size_t>(box)];
        // The box's result holds for this report only and is reset to fine afterwards, so later
        // step reports do not carry a skip.
        status_.result = result;
        status_.frame = unit.frame;
        status_.image = unit.image.get();
        std::snprintf(status_.fileName, sizeof status_.fileName, "%s", unit.image != nullptr ? unit.image->FileName.c_str() : "");
        if (text[0] != '\0') Association().Log().Add("%s\n", text);
        std::snprintf(status_.text, sizeof status_.text, "%s", text);
        Report();
        status_.result = kPrintFine;
    }

    void Fail(const std::string& text) {
        status_.result = kPrintFailed;
        Problem(text);
        // Set before Finish, so that answers arriving afterwards are dropped by MessageComplete.
        ended_ = true;
        Finish();
    }

    void Complete() {
        ended_ = true;
        Finish();
        // The final report carries the finished step and no text. Its result is whatever earlier
        // reports left.
        step_ = kPrintFinished;
        status_.text[0] = '\0';
        Report();
    }

    PrintStruct& job_;
    const bool assignUids_;
    uint8_t step_ = kPrintNotStarted;
    std::string sessionUid_, filmBoxUid_, lutUid_;
    // nextBox_ is the next job box to consider. currentFilm_ is −1 until a box of the open film
    // box has rendered.
    int nextBox_ = 0, currentFilm_ = -1, totalBoxes_ = 0, boxesPerFilm_ = 1;
    std::vector<std::string> imageBoxUids_;
    uint8_t lutContext_ = 0;
    // The ID for the next request; StartRequest reseeds it from the association.
    uint16_t nextId_ = 1;
    bool ended_ = false;
    bool filmOpen_ = false;
    bool anySent_ = false;        // an image box went out in this job
    bool deletingEmpty_ = false;  // the N-DELETE of a film box left without images
    bool merging_ = false;        // the open film is merged into one picture
    std::vector<int> merged_;     // the boxes in that picture
    PrintStatus status_;
};

std::unique_ptr<DicomClass> MakePrintSCU(PDUClass& association, const ContextItem& context, RequestJob* job) {
    // serviceJob is the PrintRun that StartDICOMPrint hands to every request it offers. Without
    // it, no handler is made.
    if (job == nullptr || job->serviceJob == nullptr) return nullptr;
    return std::make_unique<PrintSCU>(association, context, *static_cast<PrintRun*>(job->serviceJob));
}

}  // namespace

void RegisterPrintRequestor() { RegisterService(Service::kPrint, MakePrintSCU, nullptr); }

}  // namespace medwire

using namespace medwire;

// Returns 0 on any failure, otherwise the thread's handle. Once a thread is created, it owns the
// job. On a missing printer title the job is destroyed here.
uint32_t StartDICOMPrint(void* handle, AEUnit* printer, SCUCallback callback, void* user, uint8_t assignUids) {
    PrintStruct* job = FindPrintJob(handle);
    if (job == nullptr) return 0;
    if (printer == nullptr || AEIsNull(printer->title)) {
        DestroyPrintJob(job);
        return 0;
    }
    try {
        auto* thread = CreateRequestor<PrintThread>();
        thread->run.job = job;
        thread->run.assignUids = assignUids != 0;
        thread->printJob = job;
        thread->printFlag = assignUids;
        thread->peer = *printer;
        thread->callback = callback;
        thread->context = user;
        PDUClass& association = thread->Association();
        auto offer = [&](const char* sopClass, bool done) {
            auto request = std::make_unique<RequestJob>();
            request->serviceJob = &thread->run;
            request->done = done;
            association.AddRequest(std::move(request), sopClass, kImplicitLittle);
        };
        // The colour context is offered only for jobs that need colour or ask for it. The
        // grayscale context is offered every time.
        if (job->NeedsColor() || job->offerColor) offer(kColorMeta, false);
        offer(kGrayscaleMeta, false);
        // The LUT context is offered only when some film wants a presentation LUT.
        if (!job->lutFilms.empty()) offer(kPresentationLut, true);
        // The timeout is given in minutes and converted to milliseconds, so 5 minutes becomes
        // 300000.
        if (job->param.timeoutMinutes != 0) association.SetTimeOut(job->param.timeoutMinutes * 60000u);
        const uint32_t id = thread->handle;  // the thread may end and go before Start returns
        if (!thread->Start()) return 0;
        return id;
    } catch (const std::exception&) {
        return 0;
    }
}
