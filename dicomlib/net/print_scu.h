// The print exchange's readers of what a printer answers, kept apart from the
// exchange so that they can be tried on any bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "medwire/dataset.h"
#include "medwire/print.h"

namespace medwire {

// The text of a response status and whether it fails the job. Success gives
// no text; the printer's warnings (B600H-B605H) and failures (C600H-C605H)
// their table texts; every non-zero status " Status=XXXX" after it. Any
// failure status fails the job, not only the print-specific ones.
bool StatusFailsJob(uint16_t status, std::string& text);

// Step 1: the printer's N-GET answer. True when it may print; otherwise
// `text` says why ("Print fails. ...").
bool PrinterReady(DICOMObject* data, std::string& text);

// What a film box N-CREATE answer tells.
struct FilmBoxAnswer {
    std::vector<std::string> imageBoxes;  // Referenced SOP Instance UIDs in order ("" for an item without one)
    std::vector<std::string> notes;       // lines for the association log
    bool hasMagnification = false, hasSmoothing = false, hasMin = false, hasMax = false;
    std::string magnification, smoothing;
    uint16_t minDensity = 0, maxDensity = 0;
};
// False (with `text`) when the answer has no image box to fill.
bool ReadFilmBoxAnswer(DICOMObject* data, FilmBoxAnswer& answer, std::string& text);
// Takes the values the printer chose into the job's record for its next film boxes.
void AdoptFilmBoxAnswer(const FilmBoxAnswer& answer, PrintParam& param);

}  // namespace medwire
