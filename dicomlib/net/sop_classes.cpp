/*
 * Maps a SOP class UID to its service and query model by trying the rows of one fixed table in
 * order, then the storage and query UIDs the application registered in the library settings. A row
 * matches either exactly or, for a prefix row, any longer UID that starts with it.
 */
#include "net/sop_classes.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "net/library_state.h"

namespace medwire {

namespace {

// Rows are tried top to bottom and the first match decides, so a row placed below an overlapping
// one is never reached.
constexpr SopClassRule kRules[] = {
    {kVerificationClass, false, Service::kVerification, kModelStudyRoot},
    {"1.2.840.10008.5.1.4.1.2.1.1", false, Service::kFind, kModelPatientRoot},
    {"1.2.840.10008.5.1.4.1.2.1.2", false, Service::kMove, kModelPatientRoot},
    {"1.2.840.10008.5.1.4.1.2.1.3", false, Service::kGet, kModelPatientRoot},
    {kStudyRootFindClass, false, Service::kFind, kModelStudyRoot},
    {"1.2.840.10008.5.1.4.1.2.2.2", false, Service::kMove, kModelStudyRoot},
    {"1.2.840.10008.5.1.4.1.2.2.3", false, Service::kGet, kModelStudyRoot},
    {"1.2.840.10008.5.1.4.1.2.3.1", false, Service::kFind, kModelPatientStudyOnly},
    {"1.2.840.10008.5.1.4.1.2.3.2", false, Service::kMove, kModelPatientStudyOnly},
    {"1.2.840.10008.5.1.4.1.2.3.3", false, Service::kGet, kModelPatientStudyOnly},
    {kPrivateFindClass, false, Service::kFind, kModelStudyRoot},
    {kWorklistClass, false, Service::kWorklist, kModelStudyRoot},
    {kStorageCommitmentClass, false, Service::kCommitment, kModelStudyRoot},
    {kMppsClass, false, Service::kMpps, kModelStudyRoot},
    {kGrayscalePrintMetaClass, false, Service::kPrint, kModelStudyRoot},
    {kColorPrintMetaClass, false, Service::kPrint, kModelStudyRoot},
    {kKeyImageClass, false, Service::kKeyImage, kModelStudyRoot},
    {kStorageClassPrefix, true, Service::kStorage, kModelStudyRoot},
};

bool Matches(const SopClassRule& rule, const char* uid) {
    if (!rule.prefix) return std::strcmp(rule.uid, uid) == 0;
    const size_t n = std::strlen(rule.uid);
    // A prefix match needs at least one more character: "1.2.840.10008.5.1.4.1.1." itself fails,
    // "1.2.840.10008.5.1.4.1.1.2" matches.
    return std::strncmp(rule.uid, uid, n) == 0 && uid[n] != '\0';
}

bool InList(const std::vector<std::string>& list, const char* uid) {
    return std::find(list.begin(), list.end(), uid) != list.end();
}

}  // namespace

std::span<const SopClassRule> SopClassRules() { return kRules; }

bool ClassifySopClass(const char* uid, Service& service, uint8_t& model) {
    // Set before any return, so a registered UID or a rejected one leaves model as study root;
    // service is untouched on false.
    model = kModelStudyRoot;
    if (uid == nullptr || uid[0] == '\0') return false;
    for (const SopClassRule& rule : kRules) {
        if (!Matches(rule, uid)) continue;
        service = rule.service;
        model = rule.model;
        return true;
    }
    // Table rows win over the registered lists, and storage is checked before query, so a UID in
    // both lists is storage.
    if (InList(Settings().storeUIDs, uid)) {
        service = Service::kStorage;
        return true;
    }
    if (InList(Settings().queryUIDs, uid)) {
        service = Service::kFind;
        return true;
    }
    return false;
}

bool IsSopClassOf(const char* uid, Service service) {
    Service found;
    uint8_t model = 0;
    return ClassifySopClass(uid, found, model) && found == service;
}

}  // namespace medwire
