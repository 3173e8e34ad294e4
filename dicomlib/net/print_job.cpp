// Print jobs before they start: the job record and its checks, the registry of
// live handles, film layouts (with turned films), and the calls that place
// images and annotations into image boxes.
#include "net/print_job.h"

#include <strings.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "medwire/helpers.h"
#include "platform/global_memory.h"

namespace {

// Copies `text` into a fixed char array; snprintf cuts a longer text to N-1 characters and always
// writes the terminator, so the field stays a string.
template <size_t N>
void CopyText(char (&field)[N], const char* text) {
    std::snprintf(field, N, "%s", text);
}

// Forces a terminator into the last byte of a fixed array, so a field a caller filled to its end
// still reads as a string of at most N-1 characters.
template <size_t N>
void EndText(char (&field)[N]) {
    field[N - 1] = '\0';
}

}  // namespace

PrintParam::PrintParam() {
    // The whole record starts zeroed, so every field not set below, the texts included, is empty
    // or zero.
    std::memset(static_cast<void*>(this), 0, sizeof *this);
    CopyText(copies, "1");
    CopyText(imageDisplayFormat, "STANDARD\\1,1");
    CopyText(filmOrientation, "PORTRAIT");
    minDensity = -1;
}

// Copies the record byte for byte; this, like the memset above, holds only while PrintParam has
// plain fields and no owning members.
PrintParam::PrintParam(const PrintParam& other) { std::memcpy(static_cast<void*>(this), &other, sizeof *this); }

PrintStatus::PrintStatus() { std::memset(static_cast<void*>(this), 0, sizeof *this); }

namespace medwire {

namespace {

// Largest count one item of a display format may take; ReadCount also limits an item to three
// characters.
constexpr int kMaxCount = 128;
// Highest box index the image calls accept, so a job's box list grows to at most 2049 entries.
constexpr int kMaxBox = 2048;

// The handles CreatePrint handed out and DestroyPrintJob has not yet taken back; FindPrintJob
// accepts a handle only if it is in `jobs`.
struct PrintList {
    std::mutex lock;
    std::set<PrintStruct*> jobs;
};

// Never destroyed: when the library is unloaded the print threads it ends
// still take their jobs off the list, after the process's statics are gone.
PrintList& Jobs() {
    static PrintList* list = new PrintList;
    return *list;
}

// A decimal count of 1 to 128 from [begin, end); false for anything else.
bool ReadCount(const char* begin, const char* end, int& count) {
    // An empty item (as in "2,,3" or after a trailing comma) or one longer than three characters
    // fails before any digit is read; leading zeros pass, so "012" reads as 12.
    if (begin == end || end - begin > 3) return false;
    count = 0;
    for (const char* p = begin; p < end; ++p) {
        if (*p < '0' || *p > '9') return false;
        count = count * 10 + (*p - '0');
    }
    return count >= 1 && count <= kMaxCount;
}

// Splits `text` at commas and appends each item's count; one bad item fails the whole text, though
// counts already read stay in the vector. "3,2,1" appends 3, 2 and 1, while "3,,1" fails at the
// second item.
bool ReadCounts(const char* text, std::vector<int>& counts) {
    for (;;) {
        const char* comma = std::strchr(text, ',');
        const char* end = comma != nullptr ? comma : text + std::strlen(text);
        int count = 0;
        if (!ReadCount(text, end, count)) return false;
        counts.push_back(count);
        if (comma == nullptr) return true;
        text = comma + 1;
    }
}

// strncmp stops at the end of the shorter text, so a `text` shorter than the prefix never matches.
bool StartsWith(const char* text, const char* prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }

// Accepts one or two decimal digits and nothing more in the three-byte field: "1" and "25" pass,
// so do "0" and "00", while "" and "1a" fail.
bool CopiesValid(const char (&copies)[3]) {
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    return digit(copies[0]) && (copies[1] == '\0' || (digit(copies[1]) && copies[2] == '\0'));
}

// Compares only the first nine characters and ignores case, so "landscape" and "LANDSCAPEX" both
// count as landscape.
bool IsLandscape(const char* orientation) { return strncasecmp(orientation, "LANDSCAPE", 9) == 0; }

// Every image a job holds, whether it read it or a caller handed it in: jobs
// that hold one image share one count, and the last to let it go destroys it.
struct SharedImages {
    std::mutex lock;
    std::map<ImageInfo*, std::weak_ptr<ImageInfo>> held;
};

// Never destroyed, like the job list: print threads ended when the library is
// unloaded let their images go after the process's statics are gone.
SharedImages& Shared() {
    static SharedImages* images = new SharedImages;
    return *images;
}

// Returns the owner already counting `image` while one is alive, so jobs handed the same pointer
// share one count instead of each deleting it.
std::shared_ptr<ImageInfo> ShareImage(ImageInfo* image) {
    SharedImages& shared = Shared();
    std::lock_guard<std::mutex> guard(shared.lock);
    // operator[] makes an empty slot for a new pointer; an expired slot fails lock() and is
    // overwritten below.
    std::weak_ptr<ImageInfo>& slot = shared.held[image];
    if (std::shared_ptr<ImageInfo> kept = slot.lock()) return kept;
    // The deleter runs when the last owner lets go: it drops the map entry first and then deletes
    // the image.
    std::shared_ptr<ImageInfo> made(image, [](ImageInfo* gone) {
        {
            SharedImages& images = Shared();
            std::lock_guard<std::mutex> lock(images.lock);
            const auto at = images.held.find(gone);
            // The entry is erased only while still expired. Between the last release and this
            // lock, another ShareImage call for the same address may have put a new owner in the
            // slot, which must stay.
            if (at != images.held.end() && at->second.expired()) images.held.erase(at);
        }
        delete gone;
    });
    slot = made;
    return made;
}

// An image is usable only with a known source kind, a nonzero size and at least one frame; the
// image calls refuse anything else.
bool Printable(const ImageInfo& image) {
    return image.SourceKind != kSourceNone && image.Columns != 0 && image.Rows != 0 && image.FrameCount >= 1;
}

std::shared_ptr<ImageInfo> LoadImage(const char* path) {
    try {
        // The ImageInfo constructor reads the file and may throw, which gives null like an
        // unusable image; the unique_ptr deletes an image that fails the check.
        auto image = std::make_unique<ImageInfo>(path, "");
        if (!Printable(*image)) return nullptr;
        // Ownership passes to the shared count only after the check, so the deleter never sees a
        // rejected image.
        return ShareImage(image.release());
    } catch (const std::exception&) {
        return nullptr;
    }
}

// The box at `index`, appending empty boxes until it exists.
PrintUnit& BoxAt(PrintStruct& job, int index) {
    // Growing fills the new slots with default boxes: no image, frame -1 and colour 255. Callers
    // keep `index` from 0 to kMaxBox.
    if (static_cast<size_t>(index) >= job.boxes.size()) job.boxes.resize(static_cast<size_t>(index) + 1);
    return job.boxes[static_cast<size_t>(index)];
}

void PlaceImage(PrintStruct& job, int box, const std::shared_ptr<ImageInfo>& image, int frame) {
    PrintUnit& unit = BoxAt(job, box);
    // Placing an image resets the region to the whole frame, undoing an earlier SetPrintRegion.
    // The box's labels, font, overlay and colour stay as they were.
    unit.image = image;
    unit.frame = frame;
    unit.left = unit.top = 0;
    unit.right = image->Columns;
    unit.bottom = image->Rows;
}

// An existing box of a registered job, or null.
PrintUnit* ExistingBox(void* handle, int32_t box) {
    // Unlike BoxAt this never grows the list, so the annotation calls only reach boxes an image
    // call has already made.
    PrintStruct* job = FindPrintJob(handle);
    if (job == nullptr || box < 0 || static_cast<size_t>(box) >= job->boxes.size()) return nullptr;
    return &job->boxes[static_cast<size_t>(box)];
}

}  // namespace

bool ParseLayout(const char* format, FilmLayout& layout) {
    // Parsing goes into a local record, so `layout` stays unchanged when the format fails.
    FilmLayout parsed;
    if (format == nullptr) return false;
    if (StartsWith(format, "STANDARD\\")) {
        parsed.kind = LayoutKind::kStandard;
        // The offset 9 skips "STANDARD\". Exactly two counts are allowed, columns then rows, so
        // "STANDARD\3,4" gives 12 boxes per film.
        if (!ReadCounts(format + 9, parsed.counts) || parsed.counts.size() != 2) return false;
        parsed.boxesPerFilm = parsed.counts[0] * parsed.counts[1];
    } else if (StartsWith(format, "ROW\\") || StartsWith(format, "COL\\")) {
        // ROW and COL take any number of counts, one per row or column, and a film holds their
        // sum: "ROW\2,3" gives 5 boxes.
        parsed.kind = format[0] == 'R' ? LayoutKind::kRow : LayoutKind::kColumn;
        if (!ReadCounts(format + 4, parsed.counts)) return false;
        for (int c : parsed.counts) parsed.boxesPerFilm += c;
    } else {
        return false;
    }
    layout = std::move(parsed);
    return true;
}

std::string TurnedFormat(const FilmLayout& layout) {
    // A STANDARD grid swaps its columns and rows, so "STANDARD\2,3" becomes "STANDARD\3,2";
    // ParseLayout guarantees both counts exist.
    if (layout.kind == LayoutKind::kStandard)
        return "STANDARD\\" + std::to_string(layout.counts[1]) + "," + std::to_string(layout.counts[0]);
    // Rows become columns and the counts reverse their order: "ROW\1,2,3" becomes "COL\3,2,1".
    std::string text = layout.kind == LayoutKind::kRow ? "COL\\" : "ROW\\";
    for (auto c = layout.counts.rbegin(); c != layout.counts.rend(); ++c) {
        if (c != layout.counts.rbegin()) text += ",";
        text += std::to_string(*c);
    }
    return text;
}

int ImagePosition(const FilmLayout& layout, bool turned, int k) {
    // Unturned films, and layouts never parsed, number their boxes in order, so index 0 is
    // position 1.
    if (!turned || layout.counts.empty()) return k + 1;
    if (layout.kind == LayoutKind::kStandard) {
        // Box (r, c), with r = k / columns, moves to row c and column rows-1-r of the turned grid,
        // which has `rows` columns. For STANDARD\2,3, k = 0 gives position 3 and k = 5 gives 4.
        const int columns = layout.counts[0], rows = layout.counts[1];
        return (rows - k / columns) + (k % columns) * rows;
    }
    // Boxes of the turned film are numbered row by row of the new layout.
    int before = 0;
    for (int count : layout.counts) {
        if (k < before + count) {
            const int offset = k - before;
            // Within a column the order is reversed: for COL\2,3, k = 0 gives position 2 and k = 1
            // gives 1.
            if (layout.kind == LayoutKind::kColumn) return before + (count - 1 - offset) + 1;
            // A written row lands where the rows counted from the end begin: for ROW\2,3 (5
            // boxes), k = 0 gives 4 and k = 2 gives 1.
            return (layout.boxesPerFilm - before - count) + offset + 1;
        }
        before += count;
    }
    // An index past the film's boxes is numbered as if unturned.
    return k + 1;
}

std::shared_ptr<ImageInfo> PrintStruct::HeldImageOf(const char* path) const {
    struct stat st {};
    // A path that does not exist or cannot be examined finds nothing, like a file the job has not
    // read.
    if (path == nullptr || ::stat(path, &st) != 0) return nullptr;
    for (const HeldImage& held : images)
        if (held.device == st.st_dev && held.inode == st.st_ino) return held.image;
    return nullptr;
}

bool PrintStruct::HasImage(int box) const {
    if (box < 0 || static_cast<size_t>(box) >= boxes.size()) return false;
    const PrintUnit& unit = boxes[static_cast<size_t>(box)];
    // A box counts as holding an image only when its frame lies within the image's frame count; a
    // box grown by BoxAt has frame -1 and fails.
    return unit.image != nullptr && unit.frame >= 0 && unit.frame < unit.image->FrameCount;
}

void PrintStruct::Prune() {
    // Boxes whose frame is out of range lose their image first, so the film check below sees them
    // as empty.
    for (size_t i = 0; i < boxes.size(); ++i)
        if (!HasImage(static_cast<int>(i))) boxes[i].image.reset();
    // A layout of zero boxes is taken as one box per film, so the walk over films never steps by
    // zero.
    const size_t perFilm = static_cast<size_t>(std::max(1, BoxesPerFilm()));
    std::vector<PrintUnit> kept;
    // Films without any image are dropped whole and later boxes move up. With 4 boxes per film and
    // images only in boxes 1 and 8, films 0 and 2 stay, box 8 becomes box 4, and the empty box 9
    // goes, leaving 5 boxes.
    for (size_t film = 0; film * perFilm < boxes.size(); ++film) {
        const size_t first = film * perFilm, end = std::min(boxes.size(), first + perFilm);
        const bool any = std::any_of(boxes.begin() + first, boxes.begin() + end, [](const PrintUnit& u) { return u.image != nullptr; });
        if (any) std::move(boxes.begin() + first, boxes.begin() + end, std::back_inserter(kept));
    }
    // The last film's empty tail carries nothing to print.
    while (!kept.empty() && kept.back().image == nullptr) kept.pop_back();
    boxes = std::move(kept);
}

bool PrintStruct::NeedsColor() const {
    // Any palette or RGB-like image calls for colour; MONOCHROME1 and MONOCHROME2 images alone do
    // not.
    return std::any_of(boxes.begin(), boxes.end(), [](const PrintUnit& u) {
        return u.image != nullptr && u.image->PhotoKind != kPhotoMonochrome1 && u.image->PhotoKind != kPhotoMonochrome2;
    });
}

MergeCanvas::MergeCanvas() {
    // MAP_NORESERVE reserves the 64 MiB of address space without committing memory, so pages are
    // backed only once written. On failure bytes_ stays null, which UseMergePrint checks before
    // keeping the canvas.
    void* block = ::mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (block != MAP_FAILED) bytes_ = static_cast<uint8_t*>(block);
}

MergeCanvas::~MergeCanvas() {
    // Only a mapping that succeeded is unmapped.
    if (bytes_ != nullptr) ::munmap(bytes_, kBytes);
}

void FreeBitmap::operator()(void* bitmap) const {
    // Only a block of ours can be given back; anything else is left alone.
    if (bitmap != nullptr && platform::IsGlobalBlock(bitmap)) platform::GlobalFree(bitmap);
}

PrintStruct* FindPrintJob(void* handle) {
    // The handle is only compared with the registered pointers, never dereferenced, so a handle
    // not in the list gives null. The lock covers this lookup only, not the caller's later use of
    // the job.
    PrintList& list = Jobs();
    std::lock_guard<std::mutex> guard(list.lock);
    auto* job = static_cast<PrintStruct*>(handle);
    return list.jobs.count(job) != 0 ? job : nullptr;
}

void DestroyPrintJob(PrintStruct* job) {
    if (job == nullptr) return;
    {
        PrintList& list = Jobs();
        std::lock_guard<std::mutex> guard(list.lock);
        // The job leaves the list before it is deleted, so no lookup can return it while it is
        // being destroyed.
        list.jobs.erase(job);
    }
    delete job;
}

namespace {

// The checks of a new job's record; fills the layout.
bool CheckJob(PrintStruct& job) {
    PrintParam& p = job.param;
    if (!CopiesValid(p.copies)) return false;
    // The caller's texts may run to the end of their fields.
    EndText(p.mediumType), EndText(p.filmDestination), EndText(p.filmSessionLabel);
    EndText(p.imageDisplayFormat), EndText(p.filmOrientation), EndText(p.filmSizeId), EndText(p.magnificationType);
    EndText(p.smoothingType), EndText(p.borderDensity), EndText(p.emptyImageDensity), EndText(p.configurationInformation);
    // Longer timeouts are cut to 30 minutes rather than refused.
    if (p.timeoutMinutes > 30) p.timeoutMinutes = 30;
    // A format that fails to parse refuses the job. On success job.layout gives the box count that
    // Prune, ImagePosition and merge printing use.
    if (!ParseLayout(p.imageDisplayFormat, job.layout)) return false;
    StripSpace(p.filmOrientation, true);
    // This comparison is exact and case-sensitive, unlike IsLandscape.
    if (std::strcmp(p.filmOrientation, "PORTRAIT") != 0 && std::strcmp(p.filmOrientation, "LANDSCAPE") != 0) return false;
    // A bit depth of 0 lets each box's depth follow its image (see OutputDepth); 8 and 12 fix it,
    // and any other value refuses the job.
    return p.bitDepth == 0 || p.bitDepth == 8 || p.bitDepth == 12;
}

// Index into kPriorities, 1 ("MED ") until SetPrintPrio changes it, and shared by every job of the
// process; being atomic, it can be read and set from different threads without the list's lock.
std::atomic<int> g_priority{1};
// Four characters each, the shorter names padded with a space.
constexpr const char* kPriorities[3] = {"LOW ", "MED ", "HIGH"};

}  // namespace

const char* PrintPriority() { return kPriorities[g_priority.load()]; }

}  // namespace medwire

using namespace medwire;

void* CreatePrint(PrintParam* param) {
    if (param == nullptr) return nullptr;
    try {
        // The allocation and the copy may throw, which the catch below turns into null; the
        // caller's record is copied, not kept.
        auto* job = new PrintStruct;
        job->param = *param;
        {
            PrintList& list = Jobs();
            std::lock_guard<std::mutex> guard(list.lock);
            // The job is registered before its checks, so DestroyPrintJob below takes it off the
            // list again when they fail.
            list.jobs.insert(job);
        }
        if (!CheckJob(*job)) {
            DestroyPrintJob(job);
            return nullptr;
        }
        return job;
    } catch (const std::exception&) {
        return nullptr;
    }
}

const char* SetPrintPrio(int32_t level) {
    // Levels outside 0 to 2 leave the priority unchanged, and the current text comes back either
    // way.
    if (level >= 0 && level <= 2) g_priority = level;
    return PrintPriority();
}

int32_t SetPrintImage(void* handle, int32_t box, const char* path, int32_t frame) {
    PrintStruct* job = FindPrintJob(handle);
    // The box index runs up to kMaxBox inclusive, and the file must be readable before anything is
    // loaded.
    if (job == nullptr || box < 0 || box > kMaxBox || frame < 0 || path == nullptr || ::access(path, R_OK) != 0) return 0;
    try {
        // A file this job has already read is reused, so placing it in several boxes loads it
        // once.
        std::shared_ptr<ImageInfo> image = job->HeldImageOf(path);
        struct stat st {};
        const bool fresh = image == nullptr;
        if (fresh) {
            // The file's device and inode are taken before loading, so the image can be recorded
            // under them.
            if (::stat(path, &st) != 0) return 0;
            image = LoadImage(path);
        }
        // The frame is checked against the loaded image; on failure nothing is recorded and the
        // box stays as it was.
        if (image == nullptr || frame >= image->FrameCount) return 0;
        // Only a new image is recorded, once per file.
        if (fresh) job->images.push_back({static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), image});
        PlaceImage(*job, box, image, frame);
        return 1;
    } catch (const std::exception&) {
        return 0;
    }
}

int32_t SetPrintImage1(void* handle, int32_t box, ImageInfo* image, int32_t frame) {
    PrintStruct* job = FindPrintJob(handle);
    // The caller's image is checked before anything is stored, so a rejected image is never taken
    // in.
    if (job == nullptr || image == nullptr || box < 0 || box > kMaxBox || frame < 0 || !Printable(*image) ||
        frame >= image->FrameCount)
        return 0;
    try {
        std::shared_ptr<ImageInfo> held;
        // Images a caller handed in are found by pointer, not by file.
        for (const PrintStruct::HeldImage& h : job->images)
            if (h.image.get() == image) held = h.image;
        if (held == nullptr) {
            // From here the image belongs to the shared count and is deleted when the last job
            // holding it lets it go.
            held = ShareImage(image);
            job->images.push_back({0, 0, held});  // no file: never found by a path
        }
        PlaceImage(*job, box, held, frame);
        return 1;
    } catch (const std::exception&) {
        return 0;
    }
}

int32_t SetPrintOverlay(void* handle, int32_t box, void* bitmap) {
    if (bitmap == nullptr) return 0;
    // Taken over before the box is looked up, so on a missing job or box the bitmap is freed here
    // all the same; only a null pointer is left with the caller.
    OwnedBitmap owned(bitmap);
    PrintUnit* unit = ExistingBox(handle, box);
    if (unit == nullptr) return 0;
    // The assignment frees any overlay the box held before.
    unit->overlay = std::move(owned);
    return 1;
}

int32_t SetPrintFont(void* handle, int32_t box, const LOGFONT* font) {
    PrintStruct* job = FindPrintJob(handle);
    if (job == nullptr || font == nullptr) return 0;
    // A negative box sets the font for every box that has none of its own.
    if (box < 0) {
        job->defaultFont = *font;
        return 1;
    }
    PrintUnit* unit = ExistingBox(handle, box);
    if (unit == nullptr) return 0;
    unit->font = *font;
    return 1;
}

int32_t SetPrintRegion(void* handle, int32_t box, int32_t left, int32_t top, int32_t right, int32_t bottom) {
    PrintUnit* unit = ExistingBox(handle, box);
    if (unit == nullptr || unit->image == nullptr) return 0;
    // Corners given the wrong way round are swapped and then clipped to the image. On a 256 by 256
    // image, (50, 10, -5, 300) becomes left 0, top 10, right 50 and bottom 256.
    if (left > right) std::swap(left, right);
    if (top > bottom) std::swap(top, bottom);
    left = std::max(left, 0);
    top = std::max(top, 0);
    right = std::min<int32_t>(right, unit->image->Columns);
    bottom = std::min<int32_t>(bottom, unit->image->Rows);
    // A region left without a whole column or row after clipping is refused, and the old region
    // stays.
    if (right - left < 1 || bottom - top < 1) return 0;
    unit->left = left, unit->top = top, unit->right = right, unit->bottom = bottom;
    return 1;
}

int32_t SetPrintColor(void* handle, int32_t box, uint8_t level) {
    PrintUnit* unit = ExistingBox(handle, box);
    if (unit == nullptr) return 0;
    // The level is stored as given; a new box holds 255.
    unit->color = level;
    return 1;
}

int32_t SetPrintRuler(void* handle, int32_t box, uint8_t on) {
    PrintUnit* unit = ExistingBox(handle, box);
    if (unit == nullptr) return 0;
    unit->ruler = on;
    return 1;
}

int32_t AddPrintLabel(void* handle, int32_t box, PrintLabel* label) {
    PrintUnit* unit = ExistingBox(handle, box);
    if (unit == nullptr || label == nullptr) return 0;
    try {
        unit->labels.push_back(*label);
        // The copy's text is terminated at its last byte, so a caller text without a terminator
        // stays within the field.
        unit->labels.back().text[sizeof label->text - 1] = '\0';
        return 1;
    } catch (const std::exception&) {
        return 0;
    }
}

int32_t SetPrnWinLevel(void* handle, const char* path, int32_t width, int32_t center) {
    PrintStruct* job = FindPrintJob(handle);
    if (job == nullptr) return 0;
    // The image is found by its file among those the job holds, so the window applies to every box
    // showing that file, whatever its frame.
    const std::shared_ptr<ImageInfo> image = job->HeldImageOf(path);
    if (image == nullptr) return 0;
    // The statistics first, as the display takes them before a window is
    // chosen: taken later they would move the window into the value range.
    try {
        if (image->StatsPending) image->InitImage(nullptr);
    } catch (const std::exception&) {
        return 0;
    }
    image->SetWinCenter(center);
    // A width below 1 is raised to 1.
    image->SetWinWidth(std::max(width, 1));
    return 1;
}

void SetPrintLut(void* handle, int32_t film) {
    PrintStruct* job = FindPrintJob(handle);
    if (job == nullptr || film < 0) return;
    try {
        // The film index is kept as given, and the set ignores duplicates; ComposeBox inverts the
        // MONOCHROME1 images of these films itself. A failure to store is dropped without a
        // result.
        job->lutFilms.insert(film);
    } catch (const std::exception&) {
    }
}

int32_t SetPrintOrient(void* handle, int32_t portrait) {
    PrintStruct* job = FindPrintJob(handle);
    // A job without a layout, or one set up for merge printing, cannot be turned.
    if (job == nullptr || job->layout.counts.empty() || job->merge) return 0;
    // Asking for the orientation the job already has succeeds without change.
    if (IsLandscape(job->param.filmOrientation) == (portrait == 0)) return 1;
    // The turned format comes from the layout parsed at creation, which itself stays as parsed;
    // box positions and pixels are then turned through ImagePosition and the turned flag.
    const std::string format = TurnedFormat(job->layout);
    // A turned format too long for the record's field is refused before anything changes.
    if (format.size() >= sizeof job->param.imageDisplayFormat) return 0;
    CopyText(job->param.filmOrientation, portrait != 0 ? "PORTRAIT" : "LANDSCAPE");
    CopyText(job->param.imageDisplayFormat, format.c_str());
    job->turned = true;
    return 1;
}

int32_t UseColorPrint(void* handle, uint8_t on) {
    PrintStruct* job = FindPrintJob(handle);
    if (job == nullptr) return 0;
    // This flag is kept apart from job.color, which is what rendering reads.
    job->offerColor = on != 0;
    return 1;
}

int32_t UseMergePrint(void* handle, int32_t maxMB, int32_t preferredMB) {
    PrintStruct* job = FindPrintJob(handle);
    // A turned job cannot merge, and a job already merging succeeds again without change.
    if (job == nullptr || job->turned) return 0;
    if (job->merge) return 1;
    const FilmLayout& layout = job->layout;
    // Only a STANDARD grid of two or more boxes can be merged into one picture.
    if (layout.kind != LayoutKind::kStandard || layout.boxesPerFilm <= 1) return 0;
    try {
        // The canvas is made once per job and kept, so a later call does not map it again.
        if (job->canvas == nullptr) {
            auto canvas = std::make_unique<MergeCanvas>();
            if (canvas->Bytes() == nullptr) return 0;
            job->canvas = std::move(canvas);
        }
    } catch (const std::exception&) {
        return 0;
    }
    PrintParam& p = job->param;
    // Each film is then printed as one STANDARD\1,1 image box holding the whole grid, so trim,
    // requested image size and border density are cleared.
    p.trim = 0;
    p.requestImageSize = 0;
    p.borderDensity[0] = '\0';
    CopyText(p.imageDisplayFormat, "STANDARD\\1,1");
    // The merged picture keeps the layout's columns and rows; job.layout stays as parsed, so its
    // boxes per film still count the grid.
    job->mergeColumns = layout.counts[0];
    job->mergeRows = layout.counts[1];
    // The maximum is held to 4 to 64 MB, whose upper end is the canvas size. A preferred size is
    // taken only when positive and never exceeds the maximum, so if none was ever given it stays
    // 0.
    job->mergeMaxMB = std::clamp(maxMB, 4, 64);
    if (preferredMB > 0) job->mergePreferredMB = preferredMB;
    job->mergePreferredMB = std::min(job->mergePreferredMB, job->mergeMaxMB);
    job->merge = true;
    return 1;
}
