/*
 * Lets many readers or one writer reach a value. A request takes the lock at once when nobody is
 * queued and the holders allow it; otherwise it leaves an entry that a later unlock or
 * cancellation grants. RwLock pairs this mutex with its value and hands out guards, whose
 * destructors give the lock back.
 */
#pragma once
// A fair (FIFO) read-write lock for Asio coroutines and blocking callers alike.
// A reader waits behind a queued writer, so writers are never starved. A waiting
// coroutine can be cancelled through its cancellation slot; it then leaves the queue. A
// coroutine still waiting when its io_context is destroyed is destroyed with it.
//
//   pw::RwLock<std::map<std::string, Domain>> domains;
//   { auto g = co_await domains.read();  use(*g); }
//   { auto g = co_await domains.write(); g->clear(); }
//   { auto g = domains.blocking_read(); }      // from a plain thread, never from the pool
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "support/waiter.hpp"

namespace pw {

class AsyncRwMutex {
public:
    AsyncRwMutex() : s_(std::make_shared<State>()) {}
    AsyncRwMutex(const AsyncRwMutex&) = delete;
    AsyncRwMutex& operator=(const AsyncRwMutex&) = delete;

    template <class Token = boost::asio::use_awaitable_t<>>
    auto async_lock_shared(Token&& token = {}) {
        return async_acquire(false, std::forward<Token>(token));
    }
    template <class Token = boost::asio::use_awaitable_t<>>
    auto async_lock(Token&& token = {}) {
        return async_acquire(true, std::forward<Token>(token));
    }
    void blocking_lock_shared() { blocking_acquire(false); }
    void blocking_lock() { blocking_acquire(true); }
    bool try_lock_shared();
    bool try_lock();
    void unlock_shared();
    void unlock();

private:
    struct Entry {
        bool writer;
        detail::WaiterPtr waiter;
    };
    // Held by shared pointer so that a late cancellation can find out through a weak one whether
    // the lock still exists. `mu` guards every other field, and `writer` is true only while
    // `readers` is 0.
    struct State {
        std::mutex mu;
        int readers = 0;
        bool writer = false;
        std::deque<Entry> queue;
    };

    // Looks at the holders only, so callers that arrive from outside must first check that the
    // queue is empty. With readers at 2, a third reader may join but a writer may not.
    static bool can_grant(const State& s, bool writer) {
        return writer ? (!s.writer && s.readers == 0) : !s.writer;
    }
    static void take(State& s, bool writer) {
        if (writer)
            s.writer = true;
        else
            ++s.readers;
    }
    // Grants from the front of the queue; returns the waiters to wake (outside the mutex).
    static std::vector<detail::WaiterPtr> grant_locked(State& s);
    // Call it with the mutex released, so that whatever a completion sets off can use this lock
    // again.
    static void wake(std::vector<detail::WaiterPtr>& ws) {
        for (auto& w : ws) w->complete({});
    }
    static void cancel(const std::shared_ptr<State>& s, const detail::WaiterPtr& w);
    void blocking_acquire(bool writer);

    template <class Token>
    auto async_acquire(bool writer, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
            [state = s_, writer](auto handler) {
                // Fetched first, because the handler is moved away below.
                auto slot = boost::asio::get_associated_cancellation_slot(handler);
                std::unique_lock lk(state->mu);
                if (state->queue.empty() && can_grant(*state, writer)) {
                    take(*state, writer);
                    lk.unlock();
                    // The lock is already taken for the caller here; only the news of it is still
                    // to be delivered.
                    detail::post_completion(std::move(handler), {});
                    return;
                }
                auto w = std::make_shared<detail::Waiter>();
                // Weak pointers, because the waiter stores `leave` and the queue in the state
                // stores the waiter: strong ones would form cycles that keep both alive.
                std::weak_ptr<State> ws = state;
                std::weak_ptr<detail::Waiter> ww = w;
                auto leave = [ws, ww] {
                    auto st = ws.lock();
                    auto wt = ww.lock();
                    if (st && wt) cancel(st, wt);
                };
                if (slot.is_connected()) slot.assign([leave](boost::asio::cancellation_type) { leave(); });
                w->on_abandon = leave;
                w->set_handler(std::move(handler));
                // The mutex has been held since the check above, so no unlock can pass unnoticed
                // before the entry is queued, and a cancellation that fires early waits for the
                // mutex and then finds the entry.
                state->queue.push_back(Entry{writer, w});
            },
            token);
    }

    std::shared_ptr<State> s_;
};

template <class T>
class RwLock {
public:
    template <class... Args>
    explicit RwLock(Args&&... args) : value_(std::forward<Args>(args)...) {}

    class ReadGuard {
    public:
        // The source is left with a null pointer, so the lock is released once, by the last guard
        // to receive it.
        ReadGuard(ReadGuard&& o) noexcept : l_(std::exchange(o.l_, nullptr)) {}
        ReadGuard& operator=(ReadGuard&&) = delete;
        ~ReadGuard() {
            if (l_) l_->m_.unlock_shared();
        }
        const T& operator*() const { return l_->value_; }
        const T* operator->() const { return &l_->value_; }

    private:
        friend class RwLock;
        // Takes over a lock that is already held: it must be built only after m_ has been acquired
        // for reading.
        explicit ReadGuard(RwLock* l) : l_(l) {}
        RwLock* l_;
    };

    class WriteGuard {
    public:
        WriteGuard(WriteGuard&& o) noexcept : l_(std::exchange(o.l_, nullptr)) {}
        WriteGuard& operator=(WriteGuard&&) = delete;
        ~WriteGuard() {
            if (l_) l_->m_.unlock();
        }
        T& operator*() const { return l_->value_; }
        T* operator->() const { return &l_->value_; }

    private:
        friend class RwLock;
        // As with ReadGuard, the exclusive lock must already be held, since the destructor unlocks
        // without asking.
        explicit WriteGuard(RwLock* l) : l_(l) {}
        RwLock* l_;
    };

    // A cancelled wait throws from the co_await, so no guard exists and nothing is released. The
    // guard points back to this object, which must outlive it.
    boost::asio::awaitable<ReadGuard> read() {
        co_await m_.async_lock_shared(boost::asio::use_awaitable);
        co_return ReadGuard(this);
    }
    boost::asio::awaitable<WriteGuard> write() {
        co_await m_.async_lock(boost::asio::use_awaitable);
        co_return WriteGuard(this);
    }
    ReadGuard blocking_read() {
        m_.blocking_lock_shared();
        return ReadGuard(this);
    }
    WriteGuard blocking_write() {
        m_.blocking_lock();
        return WriteGuard(this);
    }
    // Gives nullopt when a writer holds the lock and also when anyone is queued, so a failure does
    // not prove that a writer is active.
    std::optional<ReadGuard> try_read() {
        if (!m_.try_lock_shared()) return std::nullopt;
        return ReadGuard(this);
    }
    std::optional<WriteGuard> try_write() {
        if (!m_.try_lock()) return std::nullopt;
        return WriteGuard(this);
    }

private:
    AsyncRwMutex m_;
    T value_;
};

}  // namespace pw
