/*
 * Hands list writes to a background thread through a queue. save() replaces a waiting request for
 * the same list and wakes the thread; run() takes requests from the front and writes them with the
 * mutex released. A failed write is kept in failed_ until a newer save replaces it or flush()
 * retries it. mutex_ guards the queue, the flags, the failed lists and the handler.
 */
#include "profiles/list_saver.h"

#include <algorithm>
#include <exception>

#include "core/app_logging.h"
#include "profiles/storage.h"

namespace bexlor::profiles {

namespace {

std::size_t slot(ListKind kind) { return static_cast<std::size_t>(kind); }

}  // namespace

// thread_ is the last member, so everything run() uses is constructed before the thread starts.
ListSaver::ListSaver(ProfileStore& store) : store_(store), thread_([this] { run(); }) {}

ListSaver::~ListSaver() {
    try {
        // Comes before stopping_ is set, because run() never retries a failed list.
        flush();
    } catch (const std::exception&) {
        app::get_logger("bexlor").exception("list_save_failed");
    }
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void ListSaver::set_failure_handler(FailureHandler handler) {
    const std::lock_guard lock(mutex_);
    on_failure_ = std::move(handler);
}

void ListSaver::save(ListKind kind, RecordList records) {
    {
        const std::lock_guard lock(mutex_);
        std::erase_if(queue_, [kind](const Pending& each) { return each.kind == kind; });
        queue_.push_back({kind, std::move(records)});
        // Newer content makes the failed one obsolete; a retry would overwrite it with old
        // records.
        failed_[slot(kind)].reset();
    }
    wake_.notify_one();
}

void ListSaver::write(const Pending& pending) {
    switch (pending.kind) {
        case ListKind::Profiles: store_.save_profiles(pending.records); break;
        case ListKind::Proxies: store_.save_proxies(pending.records); break;
        case ListKind::Folders: store_.save_folders(pending.records); break;
    }
}

void ListSaver::flush() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return queue_.empty() && !writing_; });
    // The thread is idle and only the caller queues, so the store is ours meanwhile.
    for (ListKind kind : {ListKind::Profiles, ListKind::Proxies, ListKind::Folders}) {
        std::optional<RecordList>& failed = failed_[slot(kind)];
        if (!failed) continue;
        const Pending retry{kind, std::move(*failed)};
        failed.reset();
        try {
            write(retry);
        } catch (...) {
            // The records go back, so a later flush can try again. Lists not reached yet keep
            // their entries too.
            failed = retry.records;
            throw;
        }
    }
}

void ListSaver::run() {
    std::unique_lock lock(mutex_);
    while (true) {
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        // Stopping alone does not end the loop; requests still queued are written first.
        if (queue_.empty()) return;  // stopping, and everything is written
        Pending next = std::move(queue_.front());
        queue_.pop_front();
        writing_ = true;
        lock.unlock();
        std::string failure;
        try {
            write(next);
        } catch (const std::exception& error) {
            app::get_logger("bexlor").exception("list_save_failed");
            failure = error.what();
        }
        lock.lock();
        writing_ = false;
        // A newer save may have been queued while the mutex was released. The failed records are
        // then dropped, or flush() could write them over the newer ones.
        const bool superseded = std::any_of(queue_.begin(), queue_.end(),
                                            [&](const Pending& each) { return each.kind == next.kind; });
        if (!failure.empty() && !superseded) failed_[slot(next.kind)] = std::move(next.records);
        const FailureHandler handler = failure.empty() ? FailureHandler() : on_failure_;
        idle_.notify_all();
        if (handler) {
            // The handler runs without the mutex, so it may call save() without a deadlock.
            lock.unlock();
            handler(failure);
            lock.lock();
        }
    }
}

}  // namespace bexlor::profiles
