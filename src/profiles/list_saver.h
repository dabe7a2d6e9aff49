// Writes an account's list files on a thread of its own, so a change never waits for the disk
// (each save ends in an fsync, tens of milliseconds on a busy machine).
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "profiles/list_file.h"

namespace bexlor::profiles {

class ProfileStore;

enum class ListKind { Profiles = 0, Proxies = 1, Folders = 2 };

class ListSaver {
public:
    /// Called on the saving thread with the failure of a write; the list then counts as unsaved.
    using FailureHandler = std::function<void(const std::string& message)>;

    /// `store` outlives the saver; only the saver writes its lists from now on.
    explicit ListSaver(ProfileStore& store);
    ListSaver(const ListSaver&) = delete;
    ListSaver& operator=(const ListSaver&) = delete;
    /// Writes whatever is still waiting (a failure is logged), then ends the thread.
    ~ListSaver();

    void set_failure_handler(FailureHandler handler);

    /// Queues `records` as the new content of the list. Writes keep the order they were asked
    /// in; a list asked again before it was written is written once, with the newest content,
    /// in the place of the newest request (so "proxies, then the profiles that use them" holds).
    void save(ListKind kind, RecordList records);

    /// Waits until every list asked for so far is on disk. A list whose write failed is written
    /// once more here, and that failure is thrown.
    void flush();

private:
    struct Pending {
        ListKind kind;
        RecordList records;
    };
    void run();
    void write(const Pending& pending);

    ProfileStore& store_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<Pending> queue_;
    std::optional<RecordList> failed_[3];
    bool writing_ = false;
    bool stopping_ = false;
    FailureHandler on_failure_;
    std::thread thread_;
};

}  // namespace bexlor::profiles
