// The print service user: a job record, images placed into image boxes, and
// the job run on an association of its own with the Basic Grayscale or Basic
// Color Print Management Meta SOP Class (and an IDENTITY presentation LUT for
// the films that ask for one).
//
// Calling order: CreatePrint with a PrintParam, the calls that fill image
// boxes, then StartDICOMPrint, which always consumes the job handle. The
// job's association handle goes to AbortComm and WaitComm.
#pragma once

#include <cstdint>

#include "medwire/export.h"
#include "medwire/front.h"

class ImageInfo;

// The job parameters. Text fields are NUL-terminated; an empty text leaves its
// attribute out. Field order and widths are part of the interface.
class MW_API PrintParam {
public:
    char copies[3];                    // Number of Copies, one or two digits
    char mediumType[11];               // Medium Type
    char filmDestination[10];          // Film Destination
    char filmSessionLabel[65];         // Film Session Label
    char imageDisplayFormat[25];       // "STANDARD\c,r", "ROW\n,n,..." or "COL\n,n,..."
    char filmOrientation[10];          // "PORTRAIT" or "LANDSCAPE"
    char filmSizeId[10];               // Film Size ID
    char magnificationType[10];        // Magnification Type
    char smoothingType[17];            // Smoothing Type (sent with a CUBIC magnification only)
    char borderDensity[6];             // Border Density
    char emptyImageDensity[6];         // Empty Image Density
    uint8_t trim;                      // non-zero: Trim YES
    uint8_t reversePolarity;           // non-zero: Polarity REVERSE
    uint8_t actionOnSession;           // non-zero: one print action on the film session
    uint8_t requestImageSize;          // non-zero: Requested Image Size with each image box
    uint8_t bitDepth;                  // grey depth of the image boxes: 0 per image, 8 or 12
    char configurationInformation[65]; // Configuration Information
    uint8_t timeoutMinutes;            // association time-out; 0: the library's own
    int16_t minDensity;                // Min Density; -1: not sent
    uint16_t maxDensity;               // Max Density; 0: not sent

    PrintParam();
    PrintParam(const PrintParam& other);
    PrintParam& operator=(const PrintParam& other) = default;
};

// Steps of a running job, as its callback sees them.
enum : uint8_t {
    kPrintNotStarted = 0,
    kPrintGetPrinter = 1,
    kPrintCreateSession = 2,
    kPrintCreateLut = 3,
    kPrintCreateFilmBox = 4,
    kPrintSetImageBox = 5,
    kPrintAction = 6,
    kPrintDelete = 7,
    kPrintFinished = 9,
};

// Results of a step report.
enum : uint8_t { kPrintFine = 0, kPrintFailed = 1, kPrintImageSkipped = 2 };

// The progress record a job's callback finds in SCUParam::extra.
struct MW_API PrintStatus {
    int32_t frame;          // frame of the image just reported
    char text[512];         // step or problem text; empty for progress only
    char fileName[300];     // file of the image just reported, or empty
    ImageInfo* image;       // the image just reported
    uint8_t step;           // the step above
    uint8_t result;         // kPrintFine, kPrintFailed or kPrintImageSkipped

    PrintStatus();
};

// One label burnt into an image box.
struct MW_API PrintLabel {
    int32_t x;
    int32_t y;
    int32_t flags;          // 2: x from the right edge, lines right-aligned; 8: y from the bottom
    char text[512];         // lines separated by CR LF, CR or LF
};
enum : int32_t { kLabelFromRight = 2, kLabelFromBottom = 8 };

// A font for labels, laid out as the platform's font description. Labels use
// the height (pixels; negative or positive alike), the weight (600 and above:
// bold), italic, and a fixed pitch (lfPitchAndFamily bit 0, or a face name
// with "Mono" or "Courier" in it); the faces are the packaged DejaVu fonts.
struct LOGFONT {
    int32_t lfHeight;
    int32_t lfWidth;
    int32_t lfEscapement;
    int32_t lfOrientation;
    int32_t lfWeight;
    uint8_t lfItalic;
    uint8_t lfUnderline;
    uint8_t lfStrikeOut;
    uint8_t lfCharSet;
    uint8_t lfOutPrecision;
    uint8_t lfClipPrecision;
    uint8_t lfQuality;
    uint8_t lfPitchAndFamily;
    char lfFaceName[32];
};

// A job from a copy of `param`; null for a null pointer or a record that fails
// its checks (copies, layout, orientation, bit depth). Time-outs above 30
// minutes become 30.
MW_API void* CreatePrint(PrintParam* param);
// The process-wide Print Priority of the film sessions created from now on:
// 0 "LOW ", 1 "MED ", 2 "HIGH"; other levels change nothing. Returns the value.
MW_API const char* SetPrintPrio(int32_t level);
// Shows frame `frame` of the file `path` in image box `box` (0 to 2048, counted
// across films). A file the job already holds (under any of its names) is read
// once. 1 when placed, 0 when refused.
MW_API int32_t SetPrintImage(void* job, int32_t box, const char* path, int32_t frame);
// Shows frame `frame` of an image the caller made (with its display state:
// window, overlays shown, reverse, shutter). Once placed the image belongs to
// the library: the jobs holding it share it and the last one to end destroys
// it. 1 when placed, 0 when refused (frame out of range; the caller keeps it).
MW_API int32_t SetPrintImage1(void* job, int32_t box, ImageInfo* image, int32_t frame);
// Burns a one-bit packed bitmap (GlobalAlloc block, e.g. from CreateDib) over a
// box's image in image coordinates: its set pixels in the box's grey level with
// a contrasting shadow. The bitmap always passes to the library (freed with
// the box, or at once when refused). 1 when taken, else 0.
MW_API int32_t SetPrintOverlay(void* job, int32_t box, void* bitmap);
// The font of a box's labels; box -1 (any negative): the job's default font.
// 1 when taken, 0 for a null font or a box that does not exist.
MW_API int32_t SetPrintFont(void* job, int32_t box, const LOGFONT* font);
// Prints only the part [left, right) x [top, bottom) of a box's image; the corners
// are put in order and clipped to the image. 1 when taken, else 0.
MW_API int32_t SetPrintRegion(void* job, int32_t box, int32_t left, int32_t top, int32_t right, int32_t bottom);
// Grey level (0-255) of a box's labels.
MW_API int32_t SetPrintColor(void* job, int32_t box, uint8_t level);
// A centimetre ruler along the left and bottom edges of a box (images with a
// calibration in centimetres only).
MW_API int32_t SetPrintRuler(void* job, int32_t box, uint8_t on);
// Appends a copy of `label` to a box's labels.
MW_API int32_t AddPrintLabel(void* job, int32_t box, PrintLabel* label);
// Window width and centre for every box showing the job's image from `path`.
MW_API int32_t SetPrnWinLevel(void* job, const char* path, int32_t width, int32_t center);
// Film `film` (0 first) gets an IDENTITY presentation LUT; negative values are ignored.
MW_API void SetPrintLut(void* job, int32_t film);
// Offers the colour print service even when every image is grey (grey images
// then go out as three equal planes when the printer takes colour).
MW_API int32_t UseColorPrint(void* job, uint8_t on);
// Merge printing: every film of a "STANDARD\c,r" job (more than one box) is
// pasted into one picture, cell by cell, and printed as the one image box of a
// "STANDARD\1,1" film box (trim, Requested Image Size and border density are
// dropped). The picture stays within `maxMB` MiB (4 to 64) and grows towards
// `preferredMB` when that is larger. Refused on a turned job. 1 when on.
MW_API int32_t UseMergePrint(void* job, int32_t maxMB, int32_t preferredMB);
// Turns the films to the other orientation: the layout is transposed and each
// image turned 90 degrees clockwise. 1 when the job has that orientation now;
// 0 with merge printing on.
MW_API int32_t SetPrintOrient(void* job, int32_t portrait);
// Starts the job on a thread of its own towards `printer`. The job handle is
// consumed whatever the result. Steps, problems, each image box and the end go
// to `callback` (SCUParam::extra points at the job's PrintStatus); the thread
// also reports its connection events (1 connected, 3 no connection, 8
// released, ...). With `assignUids` this side makes the film session, film box
// and LUT instance UIDs. Returns the association's handle, or 0.
MW_API uint32_t StartDICOMPrint(void* job, AEUnit* printer, SCUCallback callback, void* user, uint8_t assignUids);
