// A watched folder and its queue. Each tick looks at the folder, queues the
// files that are complete and acceptable, and hands one batch at a time to the
// library; the batch's events decide each file's fate: delivered files are
// deleted, files whose retries ran out go to the failed folder. What it
// guarantees: a file still being written is left alone, a file is deleted only
// after the peer took it, and a file that cannot be moved to the failed folder
// stays where it is. `SendQueue` is the C-STORE queue, `PrintQueue` the Basic
// Print one; each brings its own batch and reads its own events.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <medwire/medwire.h>

#include "filmpost/core/clock.h"
#include "filmpost/core/comm_log.h"
#include "filmpost/core/failed_folder.h"
#include "filmpost/core/files.h"
#include "filmpost/core/settings.h"

namespace filmpost {

struct FileUnit {
    uint8_t retries = 0;
    uint16_t frame = 0;
    std::string path;
    FileIdentity identity;      // as it was when queued
    bool offered = false;       // part of the attempt in flight
    bool answered = false;      // the current attempt has said something about it
    bool waiting = false;       // failed a try: offered again from the next tick on
};

class FolderQueue {
public:
    FolderQueue(CommLog& log, const Clock& clock);
    virtual ~FolderQueue();
    FolderQueue(const FolderQueue&) = delete;
    FolderQueue& operator=(const FolderQueue&) = delete;

    // Server, retries, folders and cap; a new failed folder starts its bookkeeping anew.
    void Configure(const ServerSettings& settings);
    // The timer: looks at the folder and starts a batch when none is in
    // flight. Files that failed a try are offered again from a tick on.
    void Tick();
    // Starts the next batch at once after one ended, with the files that are
    // not waiting for their next try and new ones from the folder.
    void Continue();
    // Called (on the library's thread) when a batch ended normally and moved
    // files on, so that the next one need not wait for the timer: the owner
    // then calls Continue.
    void SetWake(std::function<void()> wake);
    // No new batch from now on.
    void Stop();
    // Waits until no batch is in flight; after `limit` the batch is aborted
    // (its files stay in the folder). True when it ended by itself.
    bool Finish(std::chrono::milliseconds limit);

    bool Busy() const;
    size_t Queued() const;
    std::vector<FileUnit> Entries() const;
    FailedFolder& Failed() { return failed_; }

    // A file is looked at only when its last change is `settle` old and no
    // process holds it open for writing; a file that cannot be read is given
    // up only after it stayed unchanged for `unreadable`.
    void SetPatience(std::chrono::milliseconds settle, std::chrono::milliseconds unreadable);
    static constexpr std::chrono::milliseconds kSettle{2000};

protected:
    // Whether a data set read from the folder belongs in this queue.
    virtual bool Acceptable(DICOMObject& dataset) const = 0;
    // Looks at a settled file before it is queued: whether it is a data set
    // this queue takes, and its frame. This reads the file; a queue whose
    // transfer reads it anyway checks it there instead.
    virtual bool Examine(const std::string& path, uint16_t* frame) const;
    // The frame of an accepted data set that the queue works on.
    virtual uint16_t FrameOf(DICOMObject& dataset) const;
    virtual size_t BatchLimit() const = 0;
    // Whether new files join a queue that still holds files (else a batch is
    // formed only when the queue is empty).
    virtual bool TopUp() const { return true; }
    // Starts the library's transfer of `batch`; the handle, or 0 when nothing started.
    virtual uint32_t StartBatch(const std::vector<FileUnit>& batch, const AEUnit& server) = 0;

    // Event handling shared by the queues, called with the event's data.
    void FileDelivered(const std::string& path);
    void FileRefused(const std::string& path);
    // The file left the batch as unreadable or not acceptable: it is looked at
    // again only once it changed, and given up once it stayed so long enough.
    void FileUnreadable(const std::string& path);
    // The attempt in flight goes on without this file; it keeps its place and its retries.
    void LeaveOut(const std::string& path);
    // The attempt failed as a whole: each file offered and not answered yet
    // loses a try (or, with none left, is given up).
    void AttemptFailed();
    void BatchEnded(bool failed, bool countsAsTry);
    // The events every requestor reports the same way: 1 connected, 3 no
    // connection, 8 ended, 11 a file unreadable, the others a failed
    // association (or a failed try of the file named, when one is).
    void ConnectionEvent(int16_t code, const std::string& file);

    static void EventCallback(SCUParam* param, void* context);
    virtual void OnEvent(const SCUParam& param) = 0;
    // A log line about the queue itself (no file), for the queue's server.
    void NoteLine(const std::string& text);

private:
    void Cycle(bool timer);
    // New files from the folder, at most `room`, none of `queued`, their paths within `listBytes`.
    std::vector<FileUnit> FormBatch(const ServerSettings& settings, size_t room, const std::vector<std::string>& queued, size_t listBytes);
    bool Settled(const std::string& path, const FileIdentity& id) const;
    // Each file offered and unanswered loses a try; the ones without tries come back to be given up.
    std::vector<std::string> CountFailedTryLocked(bool countsAsTry);
    // Notes a file that could not be used in the version `id`, from now on.
    void NoteUnreadable(const std::string& path, const FileIdentity& id);
    // For a file noted unusable: whether to skip it for now (the version noted,
    // not yet long enough) and whether to give it up (that version long enough).
    // A new version is forgotten, to be looked at anew.
    enum class Unusable { kNo, kWait, kGiveUp };
    Unusable UnusableVersion(const std::string& path, const FileIdentity& id);
    void ForgetVanishedUnreadable();
    // Logs the failure and moves the file; a file that cannot be moved stays and is tried again.
    void GiveUp(const std::string& path, const std::string& title);
    void RetryHeldFiles();
    int FindLocked(const std::string& path) const;
    std::string Title() const;

    CommLog& log_;
    const Clock& clock_;
    FailedFolder failed_;

    mutable std::mutex lock_;
    std::condition_variable idle_;
    ServerSettings settings_;
    std::vector<FileUnit> entries_;
    bool busy_ = false;
    bool stopped_ = false;
    uint32_t handle_ = 0;
    size_t progress_ = 0;  // files delivered or given up by the batch in flight
    std::function<void()> wake_;
    std::chrono::milliseconds settle_{kSettle};
    std::chrono::milliseconds unreadableWait_{10000};

    // Files that could not be used, with the version seen and since when.
    std::mutex unreadableLock_;
    std::map<std::string, std::pair<FileIdentity, WallTime>> unreadable_;
    // Files given up that could not be moved to the failed folder.
    std::mutex heldLock_;
    std::map<std::string, FileIdentity> held_;
};

// Sends the DICOM files of the send folder to the send server by C-STORE.
class SendQueue : public FolderQueue {
public:
    using FolderQueue::FolderQueue;
    ~SendQueue() override;

    static constexpr size_t kBatchLimit = 64;
    static constexpr size_t kNameListBytes = 32768;

protected:
    bool Acceptable(DICOMObject& dataset) const override;
    // Nothing is read here: the library reads each file as it prepares the
    // batch and asks Acceptable then, so a file is read once before it is sent.
    bool Examine(const std::string& path, uint16_t* frame) const override;
    size_t BatchLimit() const override { return kBatchLimit; }
    uint32_t StartBatch(const std::vector<FileUnit>& batch, const AEUnit& server) override;
    void OnEvent(const SCUParam& param) override;

private:
    static bool AcceptFile(DICOMObject* dataset, void* context);
};

// Prints the images of the print folder on the print server, one job per
// batch of at most 8 files, each placed into image box 0 of the job's film:
// the box keeps the last one placed, which is printed; the others stay queued
// with their retries and go into the next job, which starts at once.
class PrintQueue : public FolderQueue {
public:
    using FolderQueue::FolderQueue;
    ~PrintQueue() override;

    static constexpr size_t kBatchLimit = 8;

    // The film and job settings, and which frame of a multi-frame image is printed.
    void SetOptions(const PrintOptions& options);

protected:
    bool Acceptable(DICOMObject& dataset) const override;
    uint16_t FrameOf(DICOMObject& dataset) const override;
    size_t BatchLimit() const override { return kBatchLimit; }
    bool TopUp() const override { return false; }
    uint32_t StartBatch(const std::vector<FileUnit>& batch, const AEUnit& server) override;
    void OnEvent(const SCUParam& param) override;

private:
    mutable std::mutex optionsLock_;
    PrintOptions options_;
    std::string refusal_;  // the settings the library last refused, logged once (tick thread)
    // The files of the job's film whose image box went out (library thread).
    std::mutex filmLock_;
    std::vector<std::string> film_;
};

// The job record for the print settings.
PrintParam PrintParamOf(const PrintOptions& options);
// The frame printed of an image with `numberOfFrames` (its text, blanks
// stripped; empty when absent) in multi-frame mode `mode` (0 first, 1 middle,
// 2 last).
uint16_t FrameToPrint(const std::string& numberOfFrames, int mode);

// Ultrasound, ultrasound multi-frame and secondary capture image storage:
// the character after "1.2.840.10008.5.1.4.1.1." is 3, 6 or 7.
bool AcceptableSopClass(const std::string& uid);
// Status of a response command set; 0xA900 when there is none.
uint16_t ResponseStatus(DICOMObject* command);
// 0000 and the warnings B000..B00F count as delivered.
bool Delivered(uint16_t status);

}  // namespace filmpost
