// The abstract syntaxes the library knows, in one table: the service each
// belongs to and, for find, move and get, the query model. Negotiation, the
// handler factory, the extended negotiation answers and the socket dump all
// classify a UID here, so that they can never disagree about one.
#pragma once

#include <cstdint>
#include <span>

namespace medwire {

inline constexpr char kVerificationClass[] = "1.2.840.10008.1.1";
inline constexpr char kStudyRootFindClass[] = "1.2.840.10008.5.1.4.1.2.2.1";
inline constexpr char kPrivateFindClass[] = "1.2.840.999999.5.1.4.1.2.2.1";
inline constexpr char kWorklistClass[] = "1.2.840.10008.5.1.4.31";
inline constexpr char kStorageCommitmentClass[] = "1.2.840.10008.1.20.1";
inline constexpr char kMppsClass[] = "1.2.840.10008.3.1.2.3.3";
inline constexpr char kGrayscalePrintMetaClass[] = "1.2.840.10008.5.1.1.9";
inline constexpr char kColorPrintMetaClass[] = "1.2.840.10008.5.1.1.18";
inline constexpr char kPresentationLutClass[] = "1.2.840.10008.5.1.1.23";
inline constexpr char kKeyImageClass[] = "1.2.840.999999.1.1";
// Every storage class starts so (and has something after it).
inline constexpr char kStorageClassPrefix[] = "1.2.840.10008.5.1.4.1.1.";

// The services, by the abstract syntaxes they serve.
enum class Service { kVerification, kFind, kMove, kGet, kWorklist, kCommitment, kMpps, kPrint, kStorage, kKeyImage };
inline constexpr int kServiceCount = 10;

// Query/retrieve information models.
enum : uint8_t { kModelPatientRoot = 0, kModelStudyRoot = 1, kModelPatientStudyOnly = 2 };

// One row of the table: a UID, or the start of a family of UIDs.
struct SopClassRule {
    const char* uid;
    bool prefix;
    Service service;
    uint8_t model;  // find, move and get; study root for the others
};

// The table itself (for tests that walk it).
std::span<const SopClassRule> SopClassRules();

// The service (and model) of `uid`: a row of the table, else a UID the
// application registered (SetStoreUID: storage; SetQueryUID: find, study
// root). False for anything else.
bool ClassifySopClass(const char* uid, Service& service, uint8_t& model);
bool IsSopClassOf(const char* uid, Service service);

}  // namespace medwire
