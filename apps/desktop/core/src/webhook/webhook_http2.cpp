/*
 * Serves one HTTP/2 connection by driving an nghttp2 session. serve_http2 feeds received bytes to
 * Connection::receive, where callbacks build a Stream per request and queue its id once the
 * request is complete or refused. The loop then takes the queue in order, runs the handler or uses
 * the preset answer, submits the result, and writes the session's pending output before it reads
 * again. Streams disappear when nghttp2 closes them, so the queue holds ids and the loop looks
 * them up. The phase and the progress flags decide how long the next read may wait.
 */
#include "webhook/webhook_http2.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "support/awaitable.hpp"
#include "support/http_head_rules.hpp"
#include "support/log.hpp"
#include "support/log_targets.hpp"
#include "support/text.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
using Clock = std::chrono::steady_clock;

namespace pw::webhook_http {
namespace {

auto& log() { return pw::logger(log_targets::kWebhookService); }

// Holds both halves of an exchange until nghttp2 closes the stream. refused and dispatched exclude
// each other, so a stream is queued at most once. The answer's body must stay in place after
// submit, because nghttp2 fetches it piece by piece through read_body.
struct Stream {
    Request request;
    std::string authority;
    std::size_t header_bytes = 0;
    bool headers_done = false;
    bool refused = false;    // a limit was hit; the answer is already queued
    bool dispatched = false;
    // the answer being sent
    std::string status_text;
    HeaderList response_headers;
    std::string response_body;
    std::size_t sent = 0;
};

// What a connection waits for, which decides the limit on its next read.
enum class Phase {
    idle,    // no request under way: the head (or idle) limit, counted from when it began
    body,    // a request body is arriving: the body limit, from its last progress
    answer,  // answers wait for the client's flow control: the write limit, from their last progress
};

struct Ready {
    std::int32_t id;
    std::optional<Response> preset;  // set when the server answers itself
};

// Connection-level headers have no place in HTTP/2.
bool connection_specific(std::string_view lower_name) {
    // Used to filter the handler's headers in submit. content-length is in the list because submit
    // writes its own from the actual body size.
    return lower_name == "connection" || lower_name == "keep-alive" || lower_name == "proxy-connection" ||
           lower_name == "transfer-encoding" || lower_name == "upgrade" || lower_name == "content-length";
}

// The fields an HTTP/1.1 message would carry: Host from :authority (unless sent), and the
// cookie crumbs joined into one field.
void to_http1_fields(Stream& s) {
    // HTTP/2 field names are lower case, so plain comparison is enough. Cookie fields "a=1" and
    // "b=2" become one field "a=1; b=2" at the end of the list, and a Host made from :authority
    // goes to the front.
    HeaderList out;
    std::string cookie;
    bool has_cookie = false, has_host = false;
    for (auto& [n, v] : s.request.headers) {
        if (n == "host") has_host = true;
        if (n == "cookie") {
            if (has_cookie) cookie += "; ";
            cookie += v;
            has_cookie = true;
            continue;
        }
        out.emplace_back(std::move(n), std::move(v));
    }
    if (!has_host && !s.authority.empty()) out.insert(out.begin(), {"host", s.authority});
    if (has_cookie) out.emplace_back("cookie", std::move(cookie));
    s.request.headers = std::move(out);
}

class Connection {
public:
    // A failure leaves session_ null instead of throwing, so ok must be checked before anything
    // else is called.
    Connection(const Limits& limits) : limits_(limits) {
        nghttp2_session_callbacks* cbs = nullptr;
        if (nghttp2_session_callbacks_new(&cbs) != 0) return;
        nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &Connection::on_begin_headers);
        nghttp2_session_callbacks_set_on_header_callback(cbs, &Connection::on_header);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &Connection::on_data_chunk);
        nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &Connection::on_frame_recv);
        nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &Connection::on_stream_close);
        if (nghttp2_session_server_new(&session_, cbs, this) != 0) session_ = nullptr;
        // The session keeps its own copy of the callback table, so this one can go whether or not
        // the session was created.
        nghttp2_session_callbacks_del(cbs);
        if (!session_) return;
        // The stream window is 1 MiB and the connection window set below is 4 MiB. A body larger
        // than its window still arrives, because nghttp2 queues window updates itself as data is
        // received. They leave with the next pending_output, as do these settings.
        nghttp2_settings_entry iv[] = {
            {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100},
            {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, limits_.header_limit},
            {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1 << 20},
        };
        nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, iv, std::size(iv));
        nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, 4 << 20);
    }
    ~Connection() {
        if (session_) nghttp2_session_del(session_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool ok() const { return session_ != nullptr; }

    bool receive(std::string_view data) {
        // The callbacks below run inside this call, so requests may be queued when it returns.
        // None of them pauses the session, so the data is consumed whole unless an error is
        // returned.
        auto rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(data.data()), data.size());
        if (rv < 0) {
            log().debug("HTTP/2 receive error: {}", nghttp2_strerror(static_cast<int>(rv)));
            return false;
        }
        return true;
    }

    // Bytes nghttp2 wants to send now; false on a session error.
    bool pending_output(std::string& out) {
        for (;;) {
            // The pointer is valid only until the next call into the session, so the bytes are
            // copied at once. Sending the last frame of an answer can close its stream in here and
            // remove it from streams_.
            const uint8_t* data = nullptr;
            auto n = nghttp2_session_mem_send(session_, &data);
            if (n < 0) return false;
            if (n == 0) return true;
            out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
        }
    }

    // Both turn false once the session is finished, for example after a GOAWAY with no streams
    // left, and the loop then closes the connection.
    bool want_io() const { return nghttp2_session_want_read(session_) || nghttp2_session_want_write(session_); }

    // An unfinished request body outranks waiting answers, so with one stream uploading and
    // another blocked the body limit applies. A stream whose header block is still incomplete
    // counts as idle and gains no time.
    Phase phase() const {
        bool answering = false;
        for (auto& [id, s] : streams_) {
            if (s->headers_done && !s->dispatched && !s->refused) return Phase::body;
            if (s->dispatched || s->refused) answering = true;
        }
        return answering ? Phase::answer : Phase::idle;
    }
    // Whether request bytes, or answer bytes, moved since the last call.
    bool take_request_progress() { return std::exchange(request_progress_, false); }
    bool take_answer_progress() { return std::exchange(answer_progress_, false); }
    std::uint64_t answered() const { return answered_; }

    std::optional<Ready> next_ready() {
        if (ready_.empty()) return std::nullopt;
        Ready r = std::move(ready_.front());
        ready_.pop_front();
        return r;
    }

    // The pointer holds until receive or pending_output next runs, as either can close the stream.
    // An id without a stream gives null.
    Stream* stream(std::int32_t id) {
        auto it = streams_.find(id);
        return it == streams_.end() ? nullptr : it->second.get();
    }

    // HTTP/2 requires lower-case field names, so the handler's are converted. A HEAD answer keeps
    // the content-length of the body it would have had, but gets no data.
    void submit(std::int32_t id, Stream& s, Response resp, bool head) {
        bool body_allowed = status_allows_body(resp.status);
        s.status_text = std::to_string(resp.status);
        for (auto& [name, value] : resp.headers) {
            std::string lower = to_lower_ascii(name);
            if (connection_specific(lower)) continue;
            s.response_headers.emplace_back(std::move(lower), value);
        }
        if (body_allowed) {
            // The size has to be taken before the next line moves the body away.
            s.response_headers.emplace_back("content-length", std::to_string(resp.body.size()));
            s.response_body = std::move(resp.body);
        }
        std::vector<nghttp2_nv> nva;
        nva.reserve(s.response_headers.size() + 1);
        // With no flags set, nghttp2 copies names and values during the submit call, so these
        // pointers need not outlive it.
        auto nv = [](const std::string& n, const std::string& v) {
            return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                              reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                              NGHTTP2_NV_FLAG_NONE};
        };
        static const std::string status_name = ":status";
        // Pseudo-headers must come before the ordinary fields.
        nva.push_back(nv(status_name, s.status_text));
        for (auto& [n, v] : s.response_headers) nva.push_back(nv(n, v));
        nghttp2_data_provider prd{};
        // A raw pointer that read_body uses in later pending_output calls. It stays good because
        // streams_ keeps the Stream on the heap until the close callback.
        prd.source.ptr = &s;
        prd.read_callback = &Connection::read_body;
        bool with_data = body_allowed && !head && !s.response_body.empty();
        // Without a data provider the header frame itself ends the stream, which suits HEAD, an
        // empty body and statuses that allow none.
        int rv = nghttp2_submit_response(session_, id, nva.data(), nva.size(), with_data ? &prd : nullptr);
        if (rv != 0) log().debug("HTTP/2 submit error: {}", nghttp2_strerror(rv));
        answer_progress_ = true;
        ++answered_;
    }

private:
    static Connection& self(void* p) { return *static_cast<Connection*>(p); }

    // The first refusal wins and a dispatched request can't be refused any more. The answer goes
    // through ready_ like the others, and clearing the body frees what had arrived, since later
    // chunks are ignored.
    void refuse(std::int32_t id, Stream& s, unsigned status, std::string body) {
        if (s.refused || s.dispatched) return;
        s.refused = true;
        s.request.body.clear();
        ready_.push_back(Ready{id, plain_response(status, std::move(body))});
    }

    static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
        // Trailers are also HEADERS frames but have a different category, so they neither replace
        // the Stream here nor add fields in on_header.
        if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
        auto s = std::make_unique<Stream>();
        s->request.http2 = true;
        self(user).streams_[frame->hd.stream_id] = std::move(s);
        self(user).request_progress_ = true;
        return 0;
    }

    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                         const uint8_t* value, size_t valuelen, uint8_t, void* user) {
        auto& c = self(user);
        if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
        Stream* s = c.stream(frame->hd.stream_id);
        if (!s || s->refused) return 0;
        std::string_view n(reinterpret_cast<const char*>(name), namelen);
        std::string_view v(reinterpret_cast<const char*>(value), valuelen);
        c.request_progress_ = true;
        // The 32 extra bytes per field follow HTTP/2's own definition of header list size: "host"
        // with a 9-byte value counts 4 + 9 + 32 = 45. Pseudo-headers count too, and a total equal
        // to the limit passes.
        s->header_bytes += namelen + valuelen + 32;
        if (s->header_bytes > c.limits_.header_limit) {
            s->request.headers.clear();
            c.refuse(frame->hd.stream_id, *s, 431, "Request Header Fields Too Large");
            return 0;
        }
        if (n == ":method")
            s->request.method = v;
        else if (n == ":path")
            s->request.target = v;
        else if (n == ":authority")
            s->authority = v;
        else if (!n.empty() && n.front() != ':')
            s->request.headers.emplace_back(n, v);
        return 0;
    }

    static int on_data_chunk(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
        auto& c = self(user);
        Stream* s = c.stream(id);
        if (!s || s->refused) return 0;
        c.request_progress_ = true;
        // Tested before the append, so the stored body never exceeds the limit. With a limit of
        // 2097152 and 2097000 bytes held, a chunk of 152 fits and one of 153 is refused.
        if (s->request.body.size() + len > c.limits_.body_limit) {
            c.refuse(id, *s, 413, "Payload Too Large");
            return 0;
        }
        s->request.body.append(reinterpret_cast<const char*>(data), len);
        return 0;
    }

    // nghttp2 calls this after the frame's fields or data have gone through the callbacks above,
    // so the head or the last chunk is complete here.
    static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
        auto& c = self(user);
        std::int32_t id = frame->hd.stream_id;
        Stream* s = c.stream(id);
        if (!s) return 0;
        if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
            s->headers_done = true;
            // The session refuses connection-specific fields itself; the head's rules hold here too.
            RequestHeadRules rules;
            for (auto& [n, v] : s->request.headers) rules.add(n, v);
            // 20 stands for HTTP/2 in the form Beast uses for versions, where HTTP/1.1 is 11.
            if (auto refusal = rules.check(20)) c.refuse(id, *s, refusal->status, std::string(refusal->text));
            // A declared length above the limit is refused before any data arrives.
            for (auto& [n, v] : s->request.headers) {
                if (n != "content-length") continue;
                std::size_t declared = 0;
                // At most 19 digits get through, and the largest such number is below 2^64, so
                // stoull can't overflow.
                bool digits = !v.empty() && v.size() < 20 &&
                              std::all_of(v.begin(), v.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
                if (digits) declared = std::stoull(v);
                if (digits && declared > c.limits_.body_limit) c.refuse(id, *s, 413, "Payload Too Large");
            }
        }
        // The end of a request can be marked on the head when there is no body, on the last DATA
        // frame, or on trailers. A refused stream is left out because its answer is already
        // queued.
        if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
            (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) && !s->refused && !s->dispatched) {
            s->dispatched = true;
            to_http1_fields(*s);
            c.ready_.push_back(Ready{id, std::nullopt});
        }
        return 0;
    }

    // The id may still be in ready_; the loop finds no stream for it and moves on.
    static int on_stream_close(nghttp2_session*, int32_t id, uint32_t, void* user) {
        self(user).streams_.erase(id);
        return 0;
    }

    static ssize_t read_body(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                             nghttp2_data_source* source, void* user) {
        auto* s = static_cast<Stream*>(source->ptr);
        // Continues from where the last call stopped. A 40000-byte body read with a length of
        // 16384 goes out as 16384, 16384 and 7232 bytes, and the third call sets the end flag
        // along with its data.
        std::size_t n = std::min(length, s->response_body.size() - s->sent);
        if (n > 0) std::memcpy(buf, s->response_body.data() + s->sent, n);
        if (n > 0) self(user).answer_progress_ = true;
        s->sent += n;
        if (s->sent >= s->response_body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
        return static_cast<ssize_t>(n);
    }

    Limits limits_;
    nghttp2_session* session_ = nullptr;
    std::map<std::int32_t, std::unique_ptr<Stream>> streams_;
    std::deque<Ready> ready_;
    bool request_progress_ = false;
    bool answer_progress_ = false;
    std::uint64_t answered_ = 0;
};

// Writes all of `out`, each write bounded by the write limit.
asio::awaitable<bool> write_all(beast::tcp_stream& stream, std::string_view out, const Limits& limits) {
    // A write may take just part of the data, so the view shrinks and the limit starts afresh for
    // the rest. Empty output returns true at once.
    while (!out.empty()) {
        stream.expires_after(limits.write_timeout);
        auto [ec, n] = co_await stream.async_write_some(asio::buffer(out), tuple_awaitable);
        if (ec) co_return false;
        out.remove_prefix(n);
    }
    co_return true;
}

}  // namespace

asio::awaitable<void> serve_http2(beast::tcp_stream& stream, std::string initial, const Handler& handler,
                                  const Limits& limits, Clock::time_point head_deadline) {
    Connection c(limits);
    if (!c.ok()) co_return;
    // Includes the preface, which the server session expects as its first bytes. Requests that
    // came with it may already be queued, so the loop answers before it reads.
    bool open = c.receive(initial);
    std::string out;
    std::array<char, 16384> buf{};
    // Until the first request the head limit from the accept holds; the read limit then
    // follows the phase (see Phase).
    Clock::time_point deadline = head_deadline;
    Phase last = Phase::idle;
    std::uint64_t answered = 0;
    for (;;) {
        while (open) {
            auto r = c.next_ready();
            if (!r) break;
            Stream* s = c.stream(r->id);
            if (!s) continue;
            // Must be read before the request is moved into the handler.
            bool head = s->request.method == "HEAD";
            // (no co_await inside ?: — GCC 12 mishandles its temporaries)
            Response resp;
            if (r->preset)
                resp = std::move(*r->preset);
            else
                resp = co_await handler(std::move(s->request));
            s = c.stream(r->id);
            if (s) c.submit(r->id, *s, std::move(resp), head);
        }
        out.clear();
        bool ok = c.pending_output(out);
        if (!co_await write_all(stream, out, limits)) co_return;
        // After an error, whatever output could be collected has been written by now, and then the
        // connection ends.
        if (!ok || !open || !c.want_io()) co_return;

        // Taken after the handlers and the write, so their time is not charged to the client's
        // next wait.
        const auto now = Clock::now();
        const Phase phase = c.phase();
        // Both flags are cleared on each pass whatever the phase, so old progress can't extend a
        // later deadline.
        const bool request_moved = c.take_request_progress();
        const bool answer_moved = c.take_answer_progress();
        // (A request can come and be answered between two reads.)
        if (phase == Phase::idle && (last != Phase::idle || c.answered() != answered))
            deadline = now + limits.idle_timeout;
        else if (phase == Phase::body && (request_moved || last != Phase::body))
            deadline = now + limits.body_timeout;
        else if (phase == Phase::answer && (answer_moved || last != Phase::answer))
            deadline = now + limits.write_timeout;
        last = phase;
        answered = c.answered();
        stream.expires_at(deadline);
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(buf), tuple_awaitable);
        if (ec) co_return;
        // On failure the next pass runs no handlers, writes what the session still has to send and
        // returns.
        open = c.receive(std::string_view(buf.data(), n));
    }
}

}  // namespace pw::webhook_http
