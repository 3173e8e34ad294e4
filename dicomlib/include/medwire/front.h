// The library front: messages for people, process-wide settings, the AE
// registry, callback registration, listening and the program folders.
#pragma once

#include <cstdint>

#include "medwire/export.h"

class DICOMObject;

// Message kinds of ShowMessage.
enum : int { kMsgError = 1, kMsgCaution = 2, kMsgInformation = 3 };

// One application entity.
struct MW_API AEUnit {
    uint8_t flag;        // the application's own marker, copied, never interpreted
    char title[17];      // AE title, up to 16 characters
    uint16_t port;       // TCP port
    char host[65];       // host name or dotted address, up to 64 characters
    uint16_t maxPdu;     // largest PDU the entity receives

    AEUnit();
    AEUnit(const char* title, const char* host, unsigned short port, char flag, unsigned short maxPdu);
    AEUnit(AEUnit& other);
    AEUnit(const AEUnit& other);
    AEUnit& operator=(const AEUnit& other);
};

// The event record every requestor service hands to its callback.
struct MW_API SCUParam {
    int16_t code;            // event code
    char title[17];          // peer AE title
    char* file;              // the file the event concerns, or null
    DICOMObject* command;    // response command set of event 0
    DICOMObject* dataset;    // response data set of event 0, when there was one
    void* extra;             // a service's own progress record

    SCUParam();
};

// A growable list of AEUnit records that the get-AE callback fills; the
// library owns the records appended to it.
class MW_API AEList {
public:
    AEList();
    ~AEList();
    AEList(const AEList&) = delete;
    AEList& operator=(const AEList&) = delete;

    // Takes ownership of a record made with new.
    void Add(AEUnit* unit);
    int Count() const;
    AEUnit* Item(int index) const;
    void Clear();

private:
    AEUnit** items_;
    int count_;
    int capacity_;
};

// Callback of the requestor services: the event record and the caller's
// context value. It runs on the association's own thread.
typedef void (*SCUCallback)(SCUParam* param, void* context);

// Records handed to the provider callbacks (their fields belong to the services).
struct ReceiveM;
struct FindParam;
struct MoveParam;
struct MppsParam;
struct CommitParam;

typedef void (*ShowMsgProc)(const char* text, int kind);
typedef void (*GetAEProc)(AEList* list, int kind);
typedef int32_t (*CheckProc)(DICOMObject* dataset, int source);
typedef int32_t (*StoreFileProc)(char* path, int32_t megabytes);
typedef int32_t (*StoreObjectProc)(ReceiveM* received, char* message);
typedef void (*StoreDoneProc)(ReceiveM* received);
typedef int32_t (*QuerySCPProc)(FindParam* param);
typedef int32_t (*MoveSCPProc)(MoveParam* param);
typedef int32_t (*MppsSCPProc)(MppsParam* param);
typedef int32_t (*CommitSCPProc)(CommitParam* param);
typedef int32_t (*KeyImgSCPProc)(DICOMObject* dataset);

// Settings.
MW_API void SetLocalAE(const char* title);
MW_API void GetLocal(char* title, unsigned short* port);
MW_API bool IsLocalAE(const char* title);
MW_API void SetTimeOut(int seconds);
MW_API int SetLogType(int type);
MW_API bool CheckCallingAE(bool on);
MW_API bool UseExtLevel(bool on);
MW_API bool SetShutter(bool on);
MW_API bool SetPriQuery(bool on);
MW_API bool FilterWorklistChar(bool on);
MW_API void AddPriSeKey(uint32_t tag);
MW_API void SetLocaleLan(const char* locale);
MW_API void SetAutoWinLevel(const char* list);
MW_API void SetStoreUID(const char* uid, bool add);
MW_API void SetQueryUID(const char* uid, bool add);
MW_API void SetDLLWindow(void* window);

// AE registry: kinds are the bits 1, 2 and 4.
MW_API void AEChanged(int kinds);
MW_API bool RetriveAE(AEUnit* entity, uint8_t kinds);

// Listening for incoming associations.
MW_API bool Listen(int port, int maximum);
MW_API bool StopListen();
MW_API bool IsListen();
MW_API int GetCommCount();

// Requestor associations, by the handle a service entry point returned:
// AbortComm ends one at once (no more events); WaitComm waits until it ends.
MW_API bool AbortComm(uint32_t handle);
MW_API bool WaitComm(uint32_t handle);

// Callback registration; each call replaces its slot.
MW_API void SetGetAEProc(GetAEProc proc);
MW_API void SetShowMsgProc(ShowMsgProc proc);
MW_API void SetCheckProc(CheckProc proc);
MW_API void SetStoreSCPProc(StoreFileProc fileProc, StoreObjectProc storeProc, StoreDoneProc doneProc);
MW_API void SetQuerySCPProc(QuerySCPProc proc);
MW_API void SetWorklistSCPProc(QuerySCPProc proc);
MW_API void SetMoveSCPProc(MoveSCPProc proc);
MW_API void SetMppsSCPProc(MppsSCPProc proc);
MW_API void SetCommitSCPProc(CommitSCPProc proc);
MW_API void SetKeyImgSCPProc(KeyImgSCPProc proc);

// Shows a message: through the registered callback when there is one,
// otherwise as "Caption: text" on standard error. Null or empty text shows nothing.
MW_API void ShowMessage(const char* text, int kind);

// Folder of the host program, without a trailing separator.
MW_API const char* GetStartPath();
// The library's temporary folder, without a trailing separator.
MW_API const char* GetTempPathA();
