/*
 * Carries values from many senders to one receiver through a shared, mutex-guarded state. A send
 * goes straight into the buffer when there is room and nobody is waiting; otherwise its value is
 * parked until a receive makes space. Wake-ups are chosen under the mutex and completed after it
 * is released. A waiting sender is woken with its value already in the buffer, while a woken
 * receiver goes back to look for one.
 */
#pragma once
// A bounded multi-producer, single-consumer channel. A sender waits while the channel is
// full; the channel closes for the receiver when the last Sender is gone (after the values
// already sent are taken), and for senders when the Receiver is gone.
//
//   auto [tx, rx] = pw::make_channel<Event>(50);
//   auto ok = co_await tx.send(ev);          // Result<void>: error once the receiver is gone
//   while (auto ev = co_await rx.recv()) {}  // nullopt once closed and drained
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "support/awaitable.hpp"
#include "support/error.hpp"
#include "support/waiter.hpp"

namespace pw {

namespace detail {

// Sends are parked only while the buffer is full, because every receive refills the freed space
// from pending_sends before it lets go of the mutex. That keeps values in the order in which they
// were accepted.
template <class T>
struct ChannelState {
    std::mutex mu;
    std::size_t capacity;
    std::deque<T> buffer;
    // Starts at 1 for the Sender that make_channel builds, whose constructor does not count
    // itself. Copies add one and moves leave it alone.
    std::size_t senders = 1;
    bool receiver_alive = true;
    struct PendingSend {
        std::optional<T> value;
        WaiterPtr waiter;
    };
    std::deque<std::shared_ptr<PendingSend>> pending_sends;
    // There is room for one waiter only, so at most one recv() may be waiting at a time.
    WaiterPtr pending_recv;

    // A capacity of 0 is raised to 1, since otherwise no value could ever enter the buffer.
    explicit ChannelState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}

    // Moves waiting senders' values into free space; returns whom to wake.
    std::vector<WaiterPtr> admit_locked() {
        std::vector<WaiterPtr> out;
        while (buffer.size() < capacity && !pending_sends.empty()) {
            auto ps = std::move(pending_sends.front());
            pending_sends.pop_front();
            buffer.push_back(std::move(*ps->value));
            // Set under the mutex, so a cancellation arriving before the wake sees a finished send
            // and does not report an abort for a value already in the buffer.
            ps->waiter->done = true;
            out.push_back(ps->waiter);
        }
        return out;
    }
    // Claims the waiting receiver, or returns null if there is none. Marking it done here means
    // that only one party, a sender or a cancellation, completes it.
    WaiterPtr take_recv_locked() {
        auto w = std::move(pending_recv);
        pending_recv.reset();
        if (w) w->done = true;
        return w;
    }
};

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
public:
    Sender(const Sender& o) : s_(o.s_) {
        if (s_) {
            std::lock_guard lk(s_->mu);
            ++s_->senders;
        }
    }
    // The count stays the same because the reference only changes hands. The source is left
    // without state, so its destructor does nothing.
    Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
    // Taking the parameter by value serves both copy and move. The old state leaves in `o`, whose
    // destructor lowers that channel's count.
    Sender& operator=(Sender o) noexcept {
        std::swap(s_, o.s_);
        return *this;
    }
    ~Sender() { release(); }

    // Waits while the channel is full; fails when the receiver is gone.
    boost::asio::awaitable<Result<void>> send(T value) {
        auto [ec] = co_await async_send(std::move(value), tuple_awaitable);
        // A cancelled wait arrives here too and gives the same error as a closed channel.
        if (ec) co_return fail("channel closed");
        co_return Result<void>{};
    }
    // Never waits: fails when full or closed, and then leaves `value` as it was.
    Result<void> try_send(T&& value) {
        detail::WaiterPtr r;
        {
            std::lock_guard lk(s_->mu);
            if (!s_->receiver_alive) return fail("channel closed");
            // Parked sends also count as full, so this value cannot overtake them.
            if (s_->buffer.size() >= s_->capacity || !s_->pending_sends.empty()) return fail("channel full");
            s_->buffer.push_back(std::move(value));
            r = s_->take_recv_locked();
        }
        if (r) r->complete({});
        return {};
    }
    // For plain threads (never from the pool).
    Result<void> blocking_send(T value) {
        auto p = std::make_shared<std::promise<boost::system::error_code>>();
        auto f = p->get_future();
        {
            std::unique_lock lk(s_->mu);
            if (!s_->receiver_alive) return fail("channel closed");
            if (s_->buffer.size() < s_->capacity && s_->pending_sends.empty()) {
                s_->buffer.push_back(std::move(value));
                auto r = s_->take_recv_locked();
                lk.unlock();
                if (r) r->complete({});
                return {};
            }
            auto ps = std::make_shared<typename detail::ChannelState<T>::PendingSend>();
            ps->value.emplace(std::move(value));
            ps->waiter = std::make_shared<detail::Waiter>();
            ps->waiter->promise = p;
            s_->pending_sends.push_back(ps);
        }
        // Waits with the mutex released. The result is success once a receive has moved the value
        // into the buffer, or an error code when close() rejects it.
        if (f.get()) return fail("channel closed");
        return {};
    }
    // A snapshot: the receiver may go away right after a false answer, so a send still has to
    // check its result.
    bool is_closed() const {
        std::lock_guard lk(s_->mu);
        return !s_->receiver_alive;
    }

private:
    friend class Receiver<T>;
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t);
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}

    void release() {
        if (!s_) return;
        detail::WaiterPtr r;
        {
            std::lock_guard lk(s_->mu);
            // The last sender wakes a waiting receiver so that recv() can see the end; without
            // this it would wait forever.
            if (--s_->senders == 0) r = s_->take_recv_locked();
        }
        if (r) r->complete({});
        s_.reset();
    }

    // The value travels as an initiation argument, so it is moved into the buffer or the parked
    // entry and T need not be copyable.
    template <class Token>
    auto async_send(T value, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
            [state = s_](auto handler, T v) {
                std::unique_lock lk(state->mu);
                if (!state->receiver_alive) {
                    lk.unlock();
                    detail::post_completion(std::move(handler), boost::asio::error::broken_pipe);
                    return;
                }
                if (state->buffer.size() < state->capacity && state->pending_sends.empty()) {
                    state->buffer.push_back(std::move(v));
                    auto r = state->take_recv_locked();
                    lk.unlock();
                    if (r) r->complete({});
                    detail::post_completion(std::move(handler), {});
                    return;
                }
                auto w = std::make_shared<detail::Waiter>();
                auto ps = std::make_shared<typename detail::ChannelState<T>::PendingSend>();
                ps->value.emplace(std::move(v));
                ps->waiter = w;
                auto slot = boost::asio::get_associated_cancellation_slot(handler);
                std::weak_ptr<detail::ChannelState<T>> ws = state;
                // Weak, because the entry owns the waiter and the waiter stores `leave`: a strong
                // pointer would be a cycle.
                std::weak_ptr<typename detail::ChannelState<T>::PendingSend> wps = ps;
                auto leave = [ws, wps] {
                    auto st = ws.lock();
                    auto p = wps.lock();
                    if (!st || !p) return;
                    {
                        std::lock_guard g(st->mu);
                        if (p->waiter->done) return;
                        p->waiter->done = true;
                        // The unsent value is dropped with its entry. No buffer space becomes
                        // free, so no other sender has to be woken.
                        std::erase(st->pending_sends, p);
                    }
                    p->waiter->complete(boost::asio::error::operation_aborted);
                };
                if (slot.is_connected()) slot.assign([leave](boost::asio::cancellation_type) { leave(); });
                w->on_abandon = leave;
                w->set_handler(std::move(handler));
                // Still under the mutex taken before the capacity check, so a receive cannot free
                // space unseen and leave this send parked.
                state->pending_sends.push_back(std::move(ps));
            },
            token, std::move(value));
    }

    std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
class Receiver {
public:
    Receiver(Receiver&& o) noexcept : s_(std::move(o.s_)) {}
    // The channel held so far is closed first, which fails its waiting senders instead of leaving
    // them parked.
    Receiver& operator=(Receiver&& o) noexcept {
        if (this != &o) {
            close();
            s_ = std::move(o.s_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    ~Receiver() { close(); }

    // The next value; nullopt once every sender is gone and the buffer is drained.
    boost::asio::awaitable<std::optional<T>> recv() {
        // A wake carries no value, so each round looks again. If the last sender leaves two values
        // behind, two calls return them and the third returns nullopt.
        for (;;) {
            if (auto v = try_recv()) co_return v;
            {
                std::lock_guard lk(s_->mu);
                // The buffer is checked again together with the count: a sender may have stored a
                // value and gone since try_recv looked.
                if (s_->buffer.empty() && s_->senders == 0) co_return std::nullopt;
            }
            auto [ec] = co_await async_wait(tuple_awaitable);
            // Cancellation surfaces as an exception, which keeps nullopt for the end of the
            // channel.
            if (ec) throw boost::system::system_error(ec);
        }
    }
    // Here nullopt means only that the buffer is empty now, not that the channel is closed. With
    // capacity 2, two values buffered and one send parked, taking a value lets the parked one in
    // and the buffer is at 2 again.
    std::optional<T> try_recv() {
        std::vector<detail::WaiterPtr> woken;
        std::optional<T> out;
        {
            std::lock_guard lk(s_->mu);
            if (s_->buffer.empty()) return std::nullopt;
            out.emplace(std::move(s_->buffer.front()));
            s_->buffer.pop_front();
            woken = s_->admit_locked();
        }
        for (auto& w : woken) w->complete({});
        return out;
    }
    // Closes for senders; values already buffered can still be taken.
    void close() {
        if (!s_) return;
        std::deque<std::shared_ptr<typename detail::ChannelState<T>::PendingSend>> pending;
        {
            std::lock_guard lk(s_->mu);
            s_->receiver_alive = false;
            pending.swap(s_->pending_sends);
            for (auto& p : pending) p->waiter->done = true;
        }
        for (auto& p : pending) p->waiter->complete(boost::asio::error::broken_pipe);
    }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t);
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}

    template <class Token>
    auto async_wait(Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
            [state = s_](auto handler) {
                std::unique_lock lk(state->mu);
                // Checked again under the mutex, since a value or the last sender's exit may have
                // come after recv() looked; waiting then could miss the only wake.
                if (!state->buffer.empty() || state->senders == 0) {
                    lk.unlock();
                    detail::post_completion(std::move(handler), {});
                    return;
                }
                auto w = std::make_shared<detail::Waiter>();
                auto slot = boost::asio::get_associated_cancellation_slot(handler);
                std::weak_ptr<detail::ChannelState<T>> ws = state;
                std::weak_ptr<detail::Waiter> ww = w;
                auto leave = [ws, ww] {
                    auto st = ws.lock();
                    auto wt = ww.lock();
                    if (!st || !wt) return;
                    {
                        std::lock_guard g(st->mu);
                        if (wt->done) return;
                        wt->done = true;
                        if (st->pending_recv == wt) st->pending_recv.reset();
                    }
                    wt->complete(boost::asio::error::operation_aborted);
                };
                if (slot.is_connected()) slot.assign([leave](boost::asio::cancellation_type) { leave(); });
                w->on_abandon = leave;
                w->set_handler(std::move(handler));
                state->pending_recv = w;
            },
            token);
    }

    std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
    // Both ends share this one state, which lives until the last of them, or an operation still
    // holding it, lets go.
    auto s = std::make_shared<detail::ChannelState<T>>(capacity);
    return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace pw
