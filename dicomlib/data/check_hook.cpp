/*
 * Holds the registered check in an atomic pointer; when none is registered, every data set passes.
 */
#include "data/check_hook.h"

#include <atomic>

namespace medwire {

namespace {
std::atomic<DataSetCheck> g_check{nullptr};
}  // namespace

void SetDataSetCheck(DataSetCheck check) { g_check.store(check); }

bool PassesDataSetCheck(DICOMObject* dataset, int source) {
    const DataSetCheck check = g_check.load();
    return check == nullptr || check(dataset, source) != 0;
}

}  // namespace medwire
