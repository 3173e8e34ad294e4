// Storage commitment data sets: reading the referenced instances of a request
// or a report, and building the report a provider sends.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "medwire/dataset.h"

namespace medwire {

inline constexpr char kCommitmentClass[] = "1.2.840.10008.1.20.1";
inline constexpr char kCommitmentInstance[] = "1.2.840.10008.1.20.1.1";

struct CommitItem {
    std::string sopClass;     // Referenced SOP Class UID (0008,1150)
    std::string sopInstance;  // Referenced SOP Instance UID (0008,1155)
    uint16_t failureReason = 0;  // (0008,1197), failed items only
};

// The Transaction UID and the items of Referenced SOP Sequence (0008,1199)
// and Failed SOP Sequence (0008,1198) of a commitment data set. An item
// without its two UIDs is kept with what it has: the callback decides.
struct CommitSet {
    std::string transactionUid;
    std::vector<CommitItem> referenced;
    std::vector<CommitItem> failed;
};

// False, with the status and the text of the refusal, when a request lacks
// its Transaction UID or a Referenced SOP Sequence with at least one item.
bool ReadCommitRequest(DICOMObject& dataset, CommitSet& out, uint16_t& status, std::string& text);
// Reads what a report holds; never fails (missing parts stay empty).
void ReadCommitReport(DICOMObject& dataset, CommitSet& out);

// The report for a request: the request's other elements, the committed items
// in (0008,1199), the failed ones with their reason in (0008,1198) (left out
// when none failed), and Retrieve AE Title (0008,0054).
void BuildCommitReport(DICOMObject& request, const CommitSet& result, const char* retrieveAE, DICOMObject& report);

}  // namespace medwire
