// Composing one image box: the pixels of a box before they become the image
// item of its N-SET, so that annotations, turning and tests see one form.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "medwire/dataset.h"
#include "net/print_job.h"

namespace medwire {

struct GreyPlane {
    std::vector<uint32_t> samples;
};

// A composed box: one grey plane or three colour planes (R, G, B), rows from
// the top, each sample within `depth` bits.
struct ComposedBox {
    int width = 0, height = 0;
    int depth = 8;
    bool color = false;
    bool monochrome1 = false;  // sent as MONOCHROME1
    bool invertNow = false;    // a MONOCHROME1 image inverted for a presentation LUT
    std::vector<std::vector<uint32_t>> planes;
};

// The box's region of its frame, one plane per sample, raw stored values.
bool ReadRegion(ImageInfo& image, int frame, const PrintUnit& unit, std::vector<std::vector<uint32_t>>& planes);
// The box as it is printed; false when it cannot be rendered.
bool ComposeBox(PrintStruct& job, int box, ComposedBox& out);
// Labels and the ruler, on every plane.
void BurnAnnotations(const PrintStruct& job, const PrintUnit& unit, ComposedBox& box);
void TurnClockwise(ComposedBox& box);
// Pixel Aspect Ratio of the item: vertical\horizontal, reduced.
std::string AspectRatioText(const ImageInfo& image, bool turned);
std::unique_ptr<DICOMObject> ItemOf(const ComposedBox& box, const std::string& aspect);

}  // namespace medwire
