#pragma once
// Where the receiver's captures are stored: one thread of its own that writes whatever
// captures are waiting in one transaction (insert each, trim each webhook to the newest kept,
// one commit), so deliveries that arrive together share a commit and no SQLite call runs on
// the threads that serve the connections. The commits are synced to the disk by a second
// thread, one sync for every commit made since the last, while the first writes the next
// ones. A capture's wait ends once its commit is synced (or has failed): the answer to its
// delivery goes out after that, when the capture survives a power loss.
//
//   auto outcome = co_await store.store(record);   // on any executor
//   if (!outcome.inserted) ...
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "db/repositories.hpp"
#include "db/webhook_records.hpp"

namespace pw {

using CaptureOutcome = db::WebhookRequestRepository::BatchOutcome;

class CaptureStore {
public:
    explicit CaptureStore(std::uint32_t keep);
    // Stores what is still waiting, then ends the thread.
    ~CaptureStore();
    CaptureStore(const CaptureStore&) = delete;
    CaptureStore& operator=(const CaptureStore&) = delete;

    // Completes on the caller's executor with the capture's outcome.
    template <class Token>
    auto store(WebhookRequestRecord record, Token&& token) {
        return boost::asio::async_initiate<Token, void(CaptureOutcome)>(
            [this](auto handler, WebhookRequestRecord rec) {
                auto ex = boost::asio::get_associated_executor(handler);
                auto work = boost::asio::make_work_guard(ex);
                enqueue(std::move(rec), [h = std::move(handler), work = std::move(work)](CaptureOutcome o) mutable {
                    auto target = work.get_executor();
                    boost::asio::post(target, [h = std::move(h), o = std::move(o)]() mutable { std::move(h)(std::move(o)); });
                    work.reset();
                });
            },
            token, std::move(record));
    }

private:
    using Done = std::move_only_function<void(CaptureOutcome)>;
    struct Pending {
        WebhookRequestRecord record;
        Done done;
    };
    // A committed batch waiting for its sync.
    struct Committed {
        std::vector<Done> done;
        std::vector<CaptureOutcome> outcomes;
    };
    void enqueue(WebhookRequestRecord record, Done done);
    void run();
    void run_sync();

    const std::uint32_t keep_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Pending> pending_;
    bool stopping_ = false;
    std::mutex sync_mu_;
    std::condition_variable sync_cv_;
    std::deque<Committed> committed_;
    bool sync_stopping_ = false;
    std::thread sync_thread_;
    std::thread thread_;
};

}  // namespace pw
