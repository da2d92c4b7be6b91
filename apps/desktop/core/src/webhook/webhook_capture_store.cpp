/*
 * Passes captures through two threads linked by queues: run inserts waiting records in batches
 * with the sync deferred, and run_sync makes the commits durable and then calls each capture's
 * callback. Each queue has its own mutex, held only to move entries, so neither database work nor
 * callbacks block enqueue.
 */
#include "webhook/webhook_capture_store.hpp"

#include "db/database.hpp"

#include <utility>
#include <vector>

namespace pw {
namespace {
// At most this many captures share one transaction.
constexpr std::size_t kMaxBatch = 256;
}  // namespace

CaptureStore::CaptureStore(std::uint32_t keep)
    : keep_(keep), sync_thread_([this] { run_sync(); }), thread_([this] { run(); }) {}

CaptureStore::~CaptureStore() {
    {
        std::lock_guard lk(mu_);
        stopping_ = true;
    }
    // The writer must be joined before the sync thread is told to stop. If both stopped together,
    // run_sync could find its queue empty and return while a last batch was still being written,
    // and that batch's callbacks would never run.
    cv_.notify_one();
    thread_.join();
    {
        std::lock_guard lk(sync_mu_);
        sync_stopping_ = true;
    }
    sync_cv_.notify_one();
    sync_thread_.join();
}

void CaptureStore::enqueue(WebhookRequestRecord record, Done done) {
    {
        std::lock_guard lk(mu_);
        pending_.push_back(Pending{std::move(record), std::move(done)});
    }
    cv_.notify_one();
}

void CaptureStore::run() {
    std::vector<Pending> batch;
    std::vector<WebhookRequestRecord> records;
    for (;;) {
        {
            std::unique_lock lk(mu_);
            cv_.wait(lk, [this] { return stopping_ || !pending_.empty(); });
            if (pending_.empty()) return;  // stopping, nothing left
            while (!pending_.empty() && batch.size() < kMaxBatch) {
                batch.push_back(std::move(pending_.front()));
                pending_.pop_front();
            }
        }
        records.clear();
        for (auto& p : batch) records.push_back(std::move(p.record));
        Committed c;
        // Called without the lock, so new captures queue up meanwhile and form the next batch.
        // Outcomes are matched to callbacks by index, so they must come back one per record, in
        // order.
        c.outcomes = db::WebhookRequestRepository::insert_batch(records, keep_, /*defer_sync=*/true);
        for (auto& p : batch) c.done.push_back(std::move(p.done));
        batch.clear();
        {
            std::lock_guard lk(sync_mu_);
            committed_.push_back(std::move(c));
        }
        sync_cv_.notify_one();
    }
}

void CaptureStore::run_sync() {
    std::deque<Committed> ready;
    for (;;) {
        {
            std::unique_lock lk(sync_mu_);
            sync_cv_.wait(lk, [this] { return sync_stopping_ || !committed_.empty(); });
            if (committed_.empty()) return;  // stopping, nothing left
            ready.swap(committed_);
        }
        // One sync covers every commit made before it.
        Result<void> synced = db::sync_write_ahead_log();
        for (auto& c : ready) {
            for (std::size_t i = 0; i < c.done.size(); ++i) {
                auto& o = c.outcomes[i];
                // A failed sync turns a successful insert into an error, since the row might not
                // survive a power loss; a failed insert keeps its own error.
                if (o.inserted && !synced) o.inserted = std::unexpected(synced.error());
                c.done[i](std::move(o));
            }
        }
        ready.clear();
    }
}

}  // namespace pw
