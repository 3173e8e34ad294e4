// Process-wide state of the library front, read by the association layer and
// the services. Settings are plain values set by the application before use.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "data/library_settings.h"
#include "medwire/front.h"
#include "medwire/netlog.h"
#include "medwire/providers.h"

namespace medwire {

struct CallbackSlots {
    GetAEProc getAE = nullptr;
    ShowMsgProc showMsg = nullptr;
    CheckProc check = nullptr;
    StoreFileProc storeFile = nullptr;
    StoreObjectProc storeObject = nullptr;
    StoreDoneProc storeDone = nullptr;
    QuerySCPProc query = nullptr;
    QuerySCPProc worklist = nullptr;
    MoveSCPProc move = nullptr;
    MppsSCPProc mpps = nullptr;
    CommitSCPProc commit = nullptr;
    CommitReportProc commitReport = nullptr;
    KeyImgSCPProc keyImage = nullptr;
    AssociationLogProc associationLog = nullptr;
};

CallbackSlots& Callbacks();

// The AE registry: one list per kind (1, 2, 4) under one lock.
class AERegistry {
public:
    // Reloads the kinds in the mask through the get-AE callback.
    void Reload(int kinds);
    // Copies maxPdu, host and port of the first entry with the entity's title.
    bool Retrieve(AEUnit* entity, uint8_t kinds);
    // Runs `visit` over kind 1 under the lock, reloading it first when empty.
    template <typename Visit>
    void VisitCallers(Visit visit) {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        if (lists_[0].Count() == 0) ReloadLocked(1);
        for (int i = 0; i < lists_[0].Count(); ++i) visit(*lists_[0].Item(i));
    }
    void Clear();

private:
    void ReloadLocked(int kinds);
    AEList* ListOf(int kind) { return &lists_[kind == 1 ? 0 : kind == 2 ? 1 : 2]; }

    std::recursive_mutex lock_;
    AEList lists_[3];
    bool loaded_ = false;
};

AERegistry& Registry();

// The listener the association layer provides; Listen and friends drive it.
class ListenerPort {
public:
    virtual ~ListenerPort() = default;
    virtual bool Open(int port, std::string& error) = 0;
    virtual void Close() = 0;
    // Close in two steps: stop listening and wake the connections (quick),
    // then wait for their threads (which may take a while).
    virtual void Stop() { Close(); }
    virtual void WaitForConnections() {}
    virtual bool IsOpen() const = 0;
    virtual int Port() const = 0;
    virtual int ConnectionCount() const = 0;
};

// Made by the association layer at the first Listen; null until then.
using ListenerFactory = std::unique_ptr<ListenerPort> (*)();
void SetListenerFactory(ListenerFactory factory);

// Runs the library's start-up and close-down steps (also done at load and unload).
void StartLibrary();
void StopLibrary();

}  // namespace medwire
