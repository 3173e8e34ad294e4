// A print job as the library keeps it: the caller's record, the layout of a
// film, the image boxes with their images and annotations, and the services
// the print exchange asks of it (pruning, image positions, rendering a box).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "medwire/dataset.h"
#include "medwire/image.h"
#include "medwire/print.h"

namespace medwire {

// Image display formats.
enum class LayoutKind { kStandard, kRow, kColumn };

struct FilmLayout {
    LayoutKind kind = LayoutKind::kStandard;
    std::vector<int> counts;  // STANDARD: columns then rows; ROW/COL: as written
    int boxesPerFilm = 0;
};

// Reads an image display format; false for anything outside the grammar
// (counts 1 to 128, no empty item, at least one count).
bool ParseLayout(const char* format, FilmLayout& layout);
// The format of the layout turned by a quarter (rows and columns exchanged).
std::string TurnedFormat(const FilmLayout& layout);
// Image Position (1-based) of the box at index `k` within its film.
int ImagePosition(const FilmLayout& layout, bool turned, int k);

// A packed bitmap the job owns (freed with GlobalFree).
struct FreeBitmap {
    void operator()(void* bitmap) const;
};
using OwnedBitmap = std::unique_ptr<void, FreeBitmap>;

struct PrintUnit {
    uint8_t ruler = 0;
    uint8_t color = 255;
    int32_t frame = -1;
    std::vector<PrintLabel> labels;
    OwnedBitmap overlay;              // one bit per pixel, burnt in over the image
    std::optional<LOGFONT> font;      // of the labels; else the job's
    std::shared_ptr<ImageInfo> image;
    int32_t left = 0, top = 0, right = 0, bottom = 0;  // right and bottom exclusive
};

// The merge canvas: 64 MiB reserved for the job at once, its pages taken only
// as far as a film's picture reaches.
class MergeCanvas {
public:
    static constexpr size_t kBytes = size_t{64} << 20;
    MergeCanvas();
    ~MergeCanvas();
    MergeCanvas(const MergeCanvas&) = delete;
    MergeCanvas& operator=(const MergeCanvas&) = delete;
    uint8_t* Bytes() const { return bytes_; }

private:
    uint8_t* bytes_ = nullptr;
};

// The film being merged: the size of a cell and the depth of its samples.
struct MergeFilm {
    bool active = false;
    int cellWidth = 0, cellHeight = 0;
    int depth = 8;
    bool color = false;
    size_t Bytes(int columns, int rows) const {
        return static_cast<size_t>(cellWidth) * static_cast<size_t>(cellHeight) * static_cast<size_t>(columns) *
               static_cast<size_t>(rows) * (color ? 3 : depth > 8 ? 2 : 1);
    }
};

struct PrintStruct {
    PrintParam param;
    FilmLayout layout;
    std::vector<PrintUnit> boxes;
    // The images the boxes show, once per file (told apart by device and inode,
    // so that two names of one file share an image and two files never do).
    struct HeldImage {
        uint64_t device = 0, inode = 0;
        std::shared_ptr<ImageInfo> image;
    };
    std::vector<HeldImage> images;
    // The job's image of the file at `path`, or null.
    std::shared_ptr<ImageInfo> HeldImageOf(const char* path) const;
    std::set<int> lutFilms;
    std::optional<LOGFONT> defaultFont;
    bool color = false;
    bool turned = false;
    bool offerColor = false;  // the colour service even for grey images
    bool merge = false;
    int mergeColumns = 0, mergeRows = 0;
    int mergeMaxMB = 0, mergePreferredMB = 0;
    std::unique_ptr<MergeCanvas> canvas;
    MergeFilm mergeFilm;

    int BoxesPerFilm() const { return layout.boxesPerFilm; }
    bool HasImage(int box) const;
    // Empties boxes without a usable image and removes films left without any.
    void Prune();
    // Whether any image needs the colour print class.
    bool NeedsColor() const;
};

// The registered job behind a handle, or null. The lookup holds the list's lock.
PrintStruct* FindPrintJob(void* handle);
// Unregisters and destroys a job.
void DestroyPrintJob(PrintStruct* job);

// The process-wide Print Priority text ("LOW ", "MED " or "HIGH").
const char* PrintPriority();

// One box as an image item of an image box (Basic Grayscale or Color Image
// Sequence item), or null when it cannot be rendered.
std::unique_ptr<DICOMObject> RenderBox(PrintStruct& job, int box);

// Merge printing: the geometry of the film whose first box is `first` (false:
// the film is printed box by box); a box rendered into the film's picture
// (false when it cannot be rendered); the picture as the film's one image item.
bool StartMergeFilm(PrintStruct& job, int first);
bool MergeBox(PrintStruct& job, int box);
std::unique_ptr<DICOMObject> MergedItem(PrintStruct& job);

}  // namespace medwire
