// The choices follow what DCMTK writes when it turns implicit VR data sets
// explicit: SS for the pixel value attributes of a signed image (Pixel
// Representation 1 in the same data set; items without it keep US), US for
// the LUT descriptors and the rest of the "US or SS" family, OW for LUT data,
// OB or OW for waveform values by the waveform's bits allocated.
#include "data/data_dependent_vr.h"

#include "data/byte_order.h"
#include "data/vr_code.h"

namespace medwire {

namespace {

constexpr uint16_t kUS = VRCode("US");
constexpr uint16_t kSS = VRCode("SS");
constexpr uint16_t kOB = VRCode("OB");
constexpr uint16_t kOW = VRCode("OW");

// Smallest/Largest Image Pixel Value, Smallest/Largest Pixel Value in Series,
// Pixel Padding Value and Pixel Padding Range Limit, Real World Value
// First/Last Value Mapped, Histogram First/Last Bin Value.
bool SignedWithPixels(uint16_t group, uint16_t element) {
    if (group == 0x0040) return element == 0x9211 || element == 0x9216;
    if (group == 0x0060) return element == 0x3004 || element == 0x3006;
    return group == 0x0028 && ((element >= 0x0106 && element <= 0x0109) || element == 0x0120 || element == 0x0121);
}

// LUT Data and Gray Lookup Table Data: word tables.
bool LookupTableData(uint16_t group, uint16_t element) {
    return group == 0x0028 && (element == 0x3006 || element == 0x1200);
}

// Channel Minimum/Maximum Value, Waveform Padding Value, Waveform Data.
bool WaveformValue(uint16_t group, uint16_t element) {
    return group == 0x5400 && (element == 0x0110 || element == 0x0112 || element == 0x100A || element == 0x1010);
}

}  // namespace

long UShortValue(DICOMObject& ds, uint16_t group, uint16_t element) {
    VR* vr = ds.GetVR(group, element);
    if (vr == nullptr || vr->data == nullptr || vr->length < 2) return -1;
    return Load16(vr->data);
}

uint16_t DataDependentVR(const VR& vr, DICOMObject& ds, uint16_t dictionaryVR) {
    if (SignedWithPixels(vr.group, vr.element)) return UShortValue(ds, 0x0028, 0x0103) == 1 ? kSS : kUS;
    if (LookupTableData(vr.group, vr.element)) return kOW;
    if (WaveformValue(vr.group, vr.element)) return UShortValue(ds, 0x5400, 0x1004) > 8 ? kOW : kOB;
    return dictionaryVR;
}

void ChooseDataDependentVRs(DICOMObject& ds) {
    for (VR* vr : ds.elements)
        if (SignedWithPixels(vr->group, vr->element) || LookupTableData(vr->group, vr->element) ||
            WaveformValue(vr->group, vr->element))
            vr->type = DataDependentVR(*vr, ds, vr->type);
}

uint16_t NativePixelVR(DICOMObject& ds, uint16_t readVR) {
    const long bits = UShortValue(ds, 0x0028, 0x0100);
    if (bits > 8) return kOW;
    if (bits > 0) return kOB;
    return readVR == kOB ? kOB : kOW;
}

}  // namespace medwire
