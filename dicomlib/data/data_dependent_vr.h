// VRs that the standard leaves to the data: "US or SS" follows Pixel
// Representation, "OB or OW" the bits allocated. An implicit VR encoding does
// not carry them, so they are chosen from the data set before it is written
// explicitly, as other toolkits choose them.
#pragma once

#include <cstdint>

#include "medwire/dataset.h"

namespace medwire {

// A binary US value of `ds` (Rows, Bits Allocated...), or -1 when absent.
long UShortValue(DICOMObject& ds, uint16_t group, uint16_t element);

// The VR to write for `vr` in `ds` (the data set or item that holds it), given
// the dictionary's answer: the dictionary's answer for every tag whose VR does
// not depend on the data.
uint16_t DataDependentVR(const VR& vr, DICOMObject& ds, uint16_t dictionaryVR);

// Sets the VR of every data-dependent element of `ds` (not of its items) from
// the data set; for data sets read without VRs, once each is complete.
void ChooseDataDependentVRs(DICOMObject& ds);

// The VR of native pixel data in `ds`: OW above 8 bits allocated, OB up to 8;
// without Bits Allocated the VR it was read with (OB or OW), else OW.
uint16_t NativePixelVR(DICOMObject& ds, uint16_t readVR);

}  // namespace medwire
