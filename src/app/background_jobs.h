// Runs blocking work (browser starts and stops, proxy checks) on worker threads and hands each
// result back to the owner's thread through a queued signal.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <mutex>

#include <QObject>
#include <QThreadPool>

namespace bexlor::app {

class BackgroundJobs : public QObject {
    Q_OBJECT

public:
    enum class Lane {
        Start,  // bounded, so a bulk start of hundreds does not spawn them all at once
        Other,  // stops and checks: never queued behind a hanging start
    };
    // A start mostly waits (for its agent to come up, for the upstream to answer), so many
    // run side by side without competing for the processor.
    static constexpr int PARALLEL_STARTS = 24;
    static constexpr int PARALLEL_OTHERS = 8;

    explicit BackgroundJobs(QObject* parent = nullptr);
    /// Waits for the work still running; results not yet delivered are dropped.
    ~BackgroundJobs() override;

    /// `work` runs on a worker thread; `done` afterwards on this object's thread. `done` is
    /// never called if this object is destroyed first.
    void run(Lane lane, std::function<void()> work, std::function<void()> done);
    /// Jobs whose `done` has not run yet.
    std::size_t pending() const { return done_.size(); }
    /// Waits for every running job and delivers every result, right here. For shutting down.
    void drain();
    /// For an owner that goes away without waiting: every result still to come is dropped, and
    /// this object deletes itself once its running work has ended. Created without a parent.
    void abandon();

signals:
    void finished(quint64 ticket);

private:
    void deliver(quint64 ticket);

    QThreadPool starts_;
    QThreadPool others_;
    quint64 next_ticket_ = 1;
    std::map<quint64, std::function<void()>> done_;
    std::set<quint64> running_;  // jobs whose end has not been handled yet
    bool abandoned_ = false;
};

}  // namespace bexlor::app
