/*
 * Loads and unloads the library through load and unload hooks, and implements its exported front:
 * settings, AE records and lists, the AE registry, listening, callback slots, messages and the
 * temporary folder. Settings, callback slots, the registry and the cached temporary path are never
 * destroyed, so calls made during unload still find them. The registry fills its three lists
 * lazily through the application's getAE callback on the first lookup. Listen makes the listener
 * through the factory that SetListenerFactory stores, and g_listenerLock guards every access to
 * that listener. StopLibrary ends requestor associations before the listener and the lists go.
 */
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <taglex/taglex.h>

#include "data/check_hook.h"
#include "medwire/helpers.h"
#include "image/outside_libraries.h"
#include "net/association.h"
#include "net/dimse.h"
#include "net/library_state.h"
#include "platform/immortal.h"

namespace medwire {

namespace {
// Stays null until SetListenerFactory runs; while it is null and no listener exists, Listen
// returns false.
ListenerFactory g_listenerFactory = nullptr;
ListenerPort* g_listenerPtr = nullptr;  // owned; see g_listener
// Held by every function that touches g_listener, so the listener cannot be deleted while another
// thread reads its port or connection count.
std::mutex g_listenerLock;

// The listener is owned through a plain pointer for the same reason.
struct ListenerHandle {
    ListenerPort* get() const { return g_listenerPtr; }
    ListenerPort* operator->() const { return g_listenerPtr; }
    explicit operator bool() const { return g_listenerPtr != nullptr; }
    // Deletes the listener held so far before keeping p; called with no argument it leaves no
    // listener, as StopLibrary does.
    void reset(ListenerPort* p = nullptr) {
        delete g_listenerPtr;
        g_listenerPtr = p;
    }
} g_listener;

// Storage SOP classes of other makers that the library accepts from the start.
const char* const kExtraStorageClasses[] = {
    "1.2.392.200039.103.9.1",
    "1.2.392.200039.103.9.2",
    "1.2.392.200039.103.9.3",
    "1.2.840.999999.5.1.1.88.11",
};

// Keeps each UID at most once: adding a UID already present does nothing, and removing one that is
// absent does nothing. A null or empty UID is ignored, so SetStoreUID("1.2.3", true) twice leaves
// a single entry.
void EditUIDList(std::vector<std::string>& list, const char* uid, bool add) {
    if (uid == nullptr || uid[0] == '\0') return;
    const auto it = std::find(list.begin(), list.end(), uid);
    if (add && it == list.end()) list.emplace_back(uid);
    if (!add && it != list.end()) list.erase(it);
}

// Filled by GetTempPathA; StopLibrary swaps it empty, so the next call searches again.
std::string& CachedTempPath() {
    static platform::Immortal<std::string> path;
    return *path;
}
}  // namespace

// The front's state is never destroyed, so that the close-down at unload never
// meets an object that static destruction already took away; it sits in static
// storage and goes with the library once the close-down has released its contents.
CallbackSlots& Callbacks() {
    static platform::Immortal<CallbackSlots> slots;
    return *slots;
}

AERegistry& Registry() {
    static platform::Immortal<AERegistry> registry;
    return *registry;
}

// The caller must hold lock_. Each bit of kinds picks one list, which is cleared and handed to the
// getAE callback to refill; kinds 5 reloads lists 1 and 4. Without a callback, every list is left
// untouched.
void AERegistry::ReloadLocked(int kinds) {
    const GetAEProc proc = Callbacks().getAE;
    if (proc == nullptr) return;
    for (int kind : {1, 2, 4}) {
        if ((kinds & kind) == 0) continue;
        AEList* list = ListOf(kind);
        list->Clear();
        proc(list, kind);
    }
}

void AERegistry::Reload(int kinds) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    ReloadLocked(kinds);
}

// Fails on a null entity or a null title. The first call loads all three lists and sets loaded_
// even when no callback is set, so lists left empty stay empty until AEChanged or Clear. Lists are
// searched in the order 2, 4, 1, so a title present in list 2 and in list 1 takes list 2's values.
// Only maxPdu, host and port are copied; the caller's title and flag stay as they were.
bool AERegistry::Retrieve(AEUnit* entity, uint8_t kinds) {
    if (entity == nullptr || AEIsNull(entity->title)) return false;
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (!loaded_) {
        ReloadLocked(1 | 2 | 4);
        loaded_ = true;
    }
    for (int kind : {2, 4, 1}) {
        if ((kinds & kind) == 0) continue;
        const AEList* list = ListOf(kind);
        for (int i = 0; i < list->Count(); ++i) {
            const AEUnit* unit = list->Item(i);
            if (!IsSameAE(unit->title, entity->title)) continue;
            entity->maxPdu = unit->maxPdu;
            std::memcpy(entity->host, unit->host, sizeof entity->host);
            entity->port = unit->port;
            return true;
        }
    }
    return false;
}

void AERegistry::Clear() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    for (auto& list : lists_) list.Clear();
    // Makes the next Retrieve load the lists again.
    loaded_ = false;
}

// Stored without the listener lock; the listener is only made on the next Listen.
void SetListenerFactory(ListenerFactory factory) { g_listenerFactory = factory; }

// Loading the library, in this order: start folder, defaults, lists and locks,
// the listener, handler factory and services, the optional zoom library, the
// JPEG codec libraries, the extra storage classes.
void StartLibrary() {
    GetStartPath();
    Settings() = LibrarySettings{};
    Callbacks() = CallbackSlots{};
    // Called only so that the registry exists before any service or callback can use it.
    Registry();
    WireNetworkServices();
    LoadZoomLibrary();
    LoadJpegLibraries();  // a missing codec library has kept the loader from getting here
    // Goes through SetStoreUID, so a class already in the list is not added twice.
    for (const char* uid : kExtraStorageClasses) SetStoreUID(uid, true);
}

// Unloading: every requestor association still running ends first.
void StopLibrary() {
    EndAllRequestors();
    {
        std::lock_guard<std::mutex> guard(g_listenerLock);
        // After this a later Listen would make a new listener through the factory.
        g_listener.reset();
    }
    Registry().Clear();
    FreeZoomLibrary();
    // Swapped with empty ones so that their blocks go too: the settings
    // themselves outlive the unload.
    std::vector<std::string>().swap(Settings().storeUIDs);
    std::vector<std::string>().swap(Settings().queryUIDs);
    FreeJpegLibraries();
    std::vector<uint32_t>().swap(Settings().priSeKeys);
    std::string().swap(CachedTempPath());
}

}  // namespace medwire

using medwire::Callbacks;
using medwire::Settings;

// ---- records -------------------------------------------------------------

AEUnit::AEUnit() {
    // Zero-fills the whole record and then sets the default port 104, the registered DICOM port.
    std::memset(this, 0, sizeof *this);
    port = 104;
}

AEUnit::AEUnit(const char* aeTitle, const char* hostName, unsigned short aePort, char aeFlag, unsigned short pdu) {
    std::memset(this, 0, sizeof *this);
    if (aeTitle != nullptr) std::strncpy(title, aeTitle, 16);
    if (hostName != nullptr) std::strncpy(host, hostName, 64);
    port = aePort;
    flag = static_cast<uint8_t>(aeFlag);
    // Keeps the PDU size at no less than 1024 bytes: 512 becomes 1024, and 16384 stays 16384.
    maxPdu = pdu > 1024 ? pdu : 1024;
}

// Both copy constructors copy the record byte for byte, as the memset constructors treat it as
// plain data.
AEUnit::AEUnit(AEUnit& other) { std::memcpy(this, &other, sizeof *this); }
AEUnit::AEUnit(const AEUnit& other) { std::memcpy(this, &other, sizeof *this); }
AEUnit& AEUnit::operator=(const AEUnit& other) {
    if (this != &other) std::memcpy(this, &other, sizeof *this);
    return *this;
}

SCUParam::SCUParam() { std::memset(this, 0, sizeof *this); }

AEList::AEList() : items_(nullptr), count_(0), capacity_(0) {}
AEList::~AEList() {
    Clear();
    std::free(items_);
}

void AEList::Add(AEUnit* unit) {
    if (unit == nullptr) return;
    if (count_ == capacity_) {
        // Capacity grows 0, 8, 16, 32 and so on, so each realloc doubles the array.
        const int grown = capacity_ == 0 ? 8 : capacity_ * 2;
        auto* bigger = static_cast<AEUnit**>(std::realloc(items_, sizeof(AEUnit*) * static_cast<size_t>(grown)));
        if (bigger == nullptr) {
            delete unit;  // the list owns what it is given, even when it cannot keep it
            return;
        }
        items_ = bigger;
        capacity_ = grown;
    }
    items_[count_++] = unit;
}

int AEList::Count() const { return count_; }
// Gives null for any index outside 0 to count_-1.
AEUnit* AEList::Item(int index) const { return index >= 0 && index < count_ ? items_[index] : nullptr; }
// Deletes the units the list owns but keeps the array and its capacity; only the destructor frees
// the array.
void AEList::Clear() {
    for (int i = 0; i < count_; ++i) delete items_[i];
    count_ = 0;
}

// ---- settings ------------------------------------------------------------

void SetLocalAE(const char* aeTitle) {
    // The field first holds 16 blanks, which is what a null or empty title leaves. Leading blanks
    // are skipped, at most 16 characters are copied, and the string ends right after them, so "
    // CT1" is stored as "CT1".
    char* stored = Settings().localAE;
    std::memset(stored, ' ', 16);
    stored[16] = '\0';
    if (aeTitle == nullptr || aeTitle[0] == '\0') return;
    while (*aeTitle == ' ') ++aeTitle;
    const size_t n = strnlen(aeTitle, 16);
    std::memcpy(stored, aeTitle, n);
    stored[n] = '\0';
}

void GetLocal(char* aeTitle, unsigned short* port) {
    // Copies 17 bytes, the 16 title characters and their terminator; the port is 0 while no
    // listener exists.
    if (aeTitle != nullptr) std::memcpy(aeTitle, Settings().localAE, 17);
    if (port != nullptr) {
        std::lock_guard<std::mutex> guard(medwire::g_listenerLock);
        *port = medwire::g_listener ? static_cast<unsigned short>(medwire::g_listener->Port()) : 0;
    }
}

bool IsLocalAE(const char* aeTitle) { return !AEIsNull(aeTitle) && IsSameAE(aeTitle, Settings().localAE); }

// Clamps the timeout to 16 to 1800 seconds and stores it in milliseconds: 5 gives 16000 and 3600
// gives 1800000.
void SetTimeOut(int seconds) { Settings().timeoutMs = static_cast<uint32_t>(std::clamp(seconds, 16, 1800)) * 1000u; }

int SetLogType(int type) {
    // Types outside 0 to 2 are ignored but still returned as given.
    if (type >= 0 && type <= 2) Settings().logType = type;
    return type;
}

// Each of these switches stores its flag and returns the value just set.
bool CheckCallingAE(bool on) { return Settings().checkCallingAE = on; }
bool UseExtLevel(bool on) { return Settings().useExtLevel = on; }
bool SetShutter(bool on) { return Settings().shutter = on; }
bool SetPriQuery(bool on) { return Settings().priQuery = on; }
bool FilterWorklistChar(bool on) { return Settings().filterWorklistChar = on; }

void AddPriSeKey(uint32_t tag) {
    auto& keys = Settings().priSeKeys;
    // Keeps each tag once, in the order the tags were first added.
    if (std::find(keys.begin(), keys.end(), tag) == keys.end()) keys.push_back(tag);
}

void SetLocaleLan(const char* locale) {
    char* stored = Settings().locale;
    // Cleared first, so a null or empty locale leaves no text stored; otherwise at most 3
    // characters are kept after the dictionary is switched.
    std::memset(stored, 0, 4);
    SetLocaleDict(locale);
    if (locale != nullptr && locale[0] != '\0') std::strncpy(stored, locale, 3);
}

void SetAutoWinLevel(const char* list) {
    char* stored = Settings().autoWinLevel;
    std::memset(stored, 0, 31);
    // Keeps at most 30 characters; the zero fill ends the text.
    if (list != nullptr) std::strncpy(stored, list, 30);
}

void SetStoreUID(const char* uid, bool add) { medwire::EditUIDList(Settings().storeUIDs, uid, add); }
void SetQueryUID(const char* uid, bool add) { medwire::EditUIDList(Settings().queryUIDs, uid, add); }

// There is no framework window on our platform; the handle is only kept.
void SetDLLWindow(void* window) { Settings().window = window; }

// ---- AE registry ---------------------------------------------------------

void AEChanged(int kinds) { medwire::Registry().Reload(kinds); }
bool RetriveAE(AEUnit* entity, uint8_t kinds) { return medwire::Registry().Retrieve(entity, kinds); }

// ---- listening -------------------------------------------------------------

bool Listen(int port, int maximum) {
    using namespace medwire;
    // Caps the association count at 64; a maximum of 0 or less keeps the earlier count.
    if (maximum > 0) Settings().maxAssociations = static_cast<uint16_t>(std::min(maximum, 64));
    std::lock_guard<std::mutex> guard(g_listenerLock);
    bool portIsNew = true;
    if (g_listener) {
        // A negative port means keeping the listener's current port.
        if (port < 0) port = g_listener->Port();
        portIsNew = port != g_listener->Port();
    } else if (g_listenerFactory != nullptr) {
        g_listener.reset(g_listenerFactory().release());
    }
    if (!g_listener) return false;
    // An unusable port only reports the state, so Listen(0, 10) changes the association limit and
    // says whether the listener is open.
    if (port <= 0 || port >= 65536) return g_listener->IsOpen();
    if (g_listener->IsOpen() && g_listener->Port() == port) return true;
    g_listener->Close();
    std::string error;
    // A failure is shown only for a new port, so repeated tries on the same port do not repeat the
    // message; a newly made listener counts as a new port.
    if (!g_listener->Open(port, error) && portIsNew) ShowMessage(error.c_str(), kMsgCaution);
    return g_listener->IsOpen();
}

bool StopListen() {
    medwire::ListenerPort* listener = nullptr;
    bool closed = false;
    {
        std::lock_guard<std::mutex> guard(medwire::g_listenerLock);
        if (!medwire::g_listener) return false;
        listener = medwire::g_listener.get();
        listener->Stop();
        // Reports whether the listener closed as soon as Stop returned, before its connections
        // have ended.
        closed = !listener->IsOpen();
    }
    // Outside the lock: IsListen, GetCommCount and GetLocal answer while a long
    // association ends. The listener itself goes only with the library.
    listener->WaitForConnections();
    return closed;
}

bool IsListen() {
    std::lock_guard<std::mutex> guard(medwire::g_listenerLock);
    return medwire::g_listener && medwire::g_listener->IsOpen();
}

int GetCommCount() {
    std::lock_guard<std::mutex> guard(medwire::g_listenerLock);
    return medwire::g_listener ? medwire::g_listener->ConnectionCount() : 0;
}

// ---- callback slots --------------------------------------------------------

void SetGetAEProc(GetAEProc proc) { Callbacks().getAE = proc; }
void SetShowMsgProc(ShowMsgProc proc) { Callbacks().showMsg = proc; }
void SetCheckProc(CheckProc proc) {
    Callbacks().check = proc;
    medwire::SetDataSetCheck(proc);  // the file reader offers what it reads
}
void SetStoreSCPProc(StoreFileProc fileProc, StoreObjectProc storeProc, StoreDoneProc doneProc) {
    Callbacks().storeFile = fileProc;
    Callbacks().storeObject = storeProc;
    Callbacks().storeDone = doneProc;
}
void SetQuerySCPProc(QuerySCPProc proc) { Callbacks().query = proc; }
void SetWorklistSCPProc(QuerySCPProc proc) { Callbacks().worklist = proc; }
void SetMoveSCPProc(MoveSCPProc proc) { Callbacks().move = proc; }
void SetMppsSCPProc(MppsSCPProc proc) { Callbacks().mpps = proc; }
void SetCommitSCPProc(CommitSCPProc proc) { Callbacks().commit = proc; }
void SetKeyImgSCPProc(KeyImgSCPProc proc) { Callbacks().keyImage = proc; }

// ---- messages and folders --------------------------------------------------

void ShowMessage(const char* text, int kind) {
    if (text == nullptr || text[0] == '\0') return;
    // An application callback takes the text instead of stderr.
    if (const ShowMsgProc proc = Callbacks().showMsg) {
        proc(text, kind);
        return;
    }
    const char* caption = "";
    // Kinds 1 and 5 print as errors, 2 as caution and 3 as information; any other kind prints the
    // text alone.
    switch (kind) {
        case 3: caption = "Information"; break;
        case 1:
        case 5: caption = "Error"; break;
        case 2: caption = "Caution"; break;
        default: break;
    }
    if (caption[0] != '\0') std::fprintf(stderr, "%s: %s\n", caption, text);
    else std::fprintf(stderr, "%s\n", text);
}

const char* GetTempPathA() {
    std::string& cached = medwire::CachedTempPath();
    if (!cached.empty()) return cached.c_str();
    // "tmp" and "temp" first, as the library always did; TMPDIR and /tmp are
    // where a temporary folder lives on our platform, and the program folder
    // is usually not writable there.
    for (const char* name : {"tmp", "temp", "TMPDIR"}) {
        // The first variable whose folder CheckPath accepts wins; trailing slashes are cut but a
        // lone "/" is kept, so "/var/tmp//" becomes "/var/tmp".
        const char* value = std::getenv(name);
        if (value == nullptr || CheckPath(value, false) < 0) continue;
        std::string folder = value;
        while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
        cached = folder;
        return cached.c_str();
    }
    if (CheckPath("/tmp", false) >= 0) {
        cached = "/tmp";
        return cached.c_str();
    }
    // The start folder is not cached, so every later call searches the environment again.
    return GetStartPath();
}

namespace {
// These run when the shared library is loaded and unloaded, so StartLibrary runs before any
// exported call and StopLibrary runs after the last.
__attribute__((constructor)) void LoadLibraryFront() { medwire::StartLibrary(); }
__attribute__((destructor)) void UnloadLibraryFront() { medwire::StopLibrary(); }
}  // namespace
