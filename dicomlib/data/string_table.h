// The library's string table: fixed texts looked up by number where they are used.
#pragma once

// Upper-layer reject and abort words.
enum : int {
    kStrSource = 1360,
    kStrReason = 1361,
    kStrRejectedPermanent = 1362,
    kStrRejectedTransient = 1363,
    kStrUlServiceUser = 1364,
    kStrUlProviderAcse = 1365,
    kStrUlProviderPresentation = 1366,
    kStrRejectUserNoReason = 1367,
    kStrRejectAppContext = 1368,
    kStrRejectCallingAE = 1369,
    kStrRejectCalledAE = 1370,
    kStrRejectAcseNoReason = 1371,
    kStrRejectProtocolVersion = 1372,
    kStrRejectCongestion = 1373,
    kStrRejectLocalLimit = 1374,
    kStrAbortByUser = 1375,
    kStrAbortByProvider = 1376,
    kStrAbortNotSpecified = 1377,
    kStrAbortUnrecognizedPdu = 1378,
    kStrAbortUnexpectedPdu = 1379,
    kStrAbortUnrecognizedParameter = 1380,
    kStrAbortUnexpectedParameter = 1381,
    kStrAbortInvalidParameter = 1382,
};

// The text stored under `id`; "" when the table has no such entry.
const char* LoadResString(int id);
