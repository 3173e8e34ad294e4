/*
 * Maps fixed message numbers to their English texts through one constant table sorted by number. A
 * compile-time check enforces that order, and a binary search depends on it. A number not in the
 * table gives an empty string rather than null, so callers can print the result directly. The
 * returned texts are string literals and last for the whole program.
 */
#include "data/string_table.h"

#include <algorithm>
#include <iterator>

namespace {

// One row of the table: a number from string_table.h and its text.
struct Entry {
    int id;
    const char* text;
};

// Kept sorted by id.
constexpr Entry kTable[] = {
    {kStrSource, "Source"},
    {kStrReason, "Reason"},
    {kStrRejectedPermanent, "Rejected permanent."},
    {kStrRejectedTransient, "Rejected transient."},
    {kStrUlServiceUser, "DICOM UL service user."},
    {kStrUlProviderAcse, "DICOM UL service provider (ACSE related function)."},
    {kStrUlProviderPresentation, "DICOM UL service provider (Presentation related function)."},
    {kStrRejectUserNoReason, "No reason given."},
    {kStrRejectAppContext, "Application context name not supported."},
    {kStrRejectCallingAE, "Calling AE title not recognized."},
    {kStrRejectCalledAE, "Called AE title not recognized."},
    {kStrRejectAcseNoReason, "No reason given."},
    {kStrRejectProtocolVersion, "Protocol version not supported."},
    {kStrRejectCongestion, "Temporary congestion."},
    {kStrRejectLocalLimit, "Local limit exceeded."},
    {kStrAbortByUser, "DICOM UL service user (initiated abort)."},
    {kStrAbortByProvider, "DICOM UL service provider (initiated abort)."},
    {kStrAbortNotSpecified, "Reason not specified."},
    {kStrAbortUnrecognizedPdu, "Unrecognized PDU."},
    {kStrAbortUnexpectedPdu, "Unexpected PDU."},
    {kStrAbortUnrecognizedParameter, "Unrecognized PDU parameter."},
    {kStrAbortUnexpectedParameter, "Unexpected PDU parameter."},
    {kStrAbortInvalidParameter, "Invalid PDU parameter value."},
};

// lower_bound needs the table ascending by id, so an entry added out of order stops the build
// instead of making lookups miss.
static_assert(std::is_sorted(std::begin(kTable), std::end(kTable),
                             [](const Entry& a, const Entry& b) { return a.id < b.id; }));

}  // namespace

// lower_bound finds the first row whose id is not below the one asked for. For 1370 that row is
// 1370 itself, giving "Called AE title not recognized."; for 1359 it is row 1360, which does not
// match, so the result is ""; past 1382 the search reaches the end, which also gives "".
const char* LoadResString(int id) {
    const auto it = std::lower_bound(std::begin(kTable), std::end(kTable), id,
                                     [](const Entry& e, int wanted) { return e.id < wanted; });
    return it != std::end(kTable) && it->id == id ? it->text : "";
}
