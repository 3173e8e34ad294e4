// The application's check function for data sets read from files and
// importers. The library front registers it (SetCheckProc); the data room
// only calls it, so it keeps the pointer itself.
#pragma once

#include <cstdint>

class DICOMObject;

namespace medwire {

using DataSetCheck = int32_t (*)(DICOMObject* dataset, int source);

void SetDataSetCheck(DataSetCheck check);
// Offers a data set to the check function; true when none is registered or it accepts.
bool PassesDataSetCheck(DICOMObject* dataset, int source);

}  // namespace medwire
