#include "webhook/webhook_capture_store.hpp"

#include <utility>
#include <vector>

namespace pw {
namespace {
// At most this many captures share one transaction.
constexpr std::size_t kMaxBatch = 256;
}  // namespace

CaptureStore::CaptureStore(std::uint32_t keep) : keep_(keep), thread_([this] { run(); }) {}

CaptureStore::~CaptureStore() {
    {
        std::lock_guard lk(mu_);
        stopping_ = true;
    }
    cv_.notify_one();
    thread_.join();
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
        auto outcomes = db::WebhookRequestRepository::insert_batch(records, keep_);
        for (std::size_t i = 0; i < batch.size(); ++i) batch[i].done(std::move(outcomes[i]));
        batch.clear();
    }
}

}  // namespace pw
