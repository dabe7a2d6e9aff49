#include "app/background_jobs.h"

#include <exception>

#include "core/app_logging.h"

namespace bexlor::app {

BackgroundJobs::BackgroundJobs(QObject* parent) : QObject(parent) {
    starts_.setMaxThreadCount(PARALLEL_STARTS);
    // A proxy agent ends when the thread that started it ends (on Linux the agent asks for a
    // signal then), so the threads that start profiles live as long as the window.
    starts_.setExpiryTimeout(-1);
    others_.setMaxThreadCount(PARALLEL_OTHERS);
    connect(this, &BackgroundJobs::finished, this, &BackgroundJobs::deliver, Qt::QueuedConnection);
}

BackgroundJobs::~BackgroundJobs() {
    starts_.waitForDone();
    others_.waitForDone();
}

void BackgroundJobs::run(Lane lane, std::function<void()> work, std::function<void()> done) {
    const quint64 ticket = next_ticket_++;
    done_.emplace(ticket, std::move(done));
    running_.insert(ticket);
    QThreadPool& pool = lane == Lane::Start ? starts_ : others_;
    pool.start([this, ticket, work = std::move(work)] {
        try {
            work();
        } catch (const std::exception&) {
            // Each job reports its own failures; this only keeps a stray one from ending the program.
            get_logger("bexlor").exception("background_job_failed");
        }
        emit finished(ticket);
    });
}

void BackgroundJobs::deliver(quint64 ticket) {
    running_.erase(ticket);
    if (abandoned_ && running_.empty()) {
        deleteLater();
    }
    const auto found = done_.find(ticket);
    if (found == done_.end()) {
        return;  // already delivered by drain(), or dropped by abandon()
    }
    const std::function<void()> done = std::move(found->second);
    done_.erase(found);
    done();
}

void BackgroundJobs::abandon() {
    done_.clear();
    abandoned_ = true;
    if (running_.empty()) {
        deleteLater();
    }
}

void BackgroundJobs::drain() {
    // A done handler may start more work (a cancelled start hands its browser to a stop).
    while (!done_.empty()) {
        starts_.waitForDone();
        others_.waitForDone();
        deliver(done_.begin()->first);
    }
}

}  // namespace bexlor::app
