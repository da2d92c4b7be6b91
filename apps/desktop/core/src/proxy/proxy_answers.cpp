/*
 * Builds complete in-memory answers and tracks which ports lead back to the proxy. The page
 * builders escape the host, fill an HTML template and take the content length from the finished
 * body. OwnPorts is a fixed table of atomic slots used without a lock: add claims an index from a
 * shared counter and then stores the port, while contains scans the claimed slots, possibly at the
 * same time.
 */
#include "proxy/proxy_answers.hpp"

#include <algorithm>
#include <boost/beast/core/string.hpp>
#include <fmt/format.h>

#include "proxy/loop_detected_page_html.hpp"
#include "proxy/not_found_page_html.hpp"
#include "support/text.hpp"

namespace pw {
namespace beast = boost::beast;

std::string html_escape(std::string_view s) { return escape_markup(s, "&#39;"); }

// The view points into this response's headers, so it holds only while that entry is unchanged;
// wire_headers is not searched.
std::optional<std::string_view> ProxyResponse::header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (beast::iequals(n, name)) return std::string_view(v);
    return std::nullopt;
}

ProxyResponse plain_response(unsigned status, std::string_view text) {
    ProxyResponse res;
    res.status = status;
    res.body.assign(text.begin(), text.end());
    res.headers.emplace_back("content-length", std::to_string(res.body.size()));
    return res;
}

ProxyResponse not_found_response(std::string_view host) {
    const std::string name = html_escape(host);
    // not_found_page.html is a format template: {0} the host; its literal braces are doubled.
    std::string page = fmt::format(fmt::runtime(pages::not_found_page), name);
    ProxyResponse res;
    res.status = 404;
    res.body.assign(page.begin(), page.end());
    res.headers.emplace_back("content-type", "text/html");
    res.headers.emplace_back("content-length", std::to_string(res.body.size()));
    return res;
}

OwnPorts::OwnPorts(const std::vector<std::uint16_t>& forwarded) {
    for (auto p : forwarded) add(p);
}

void OwnPorts::add(std::uint16_t port) {
    if (port == 0 || contains(port)) return;
    // The two listeners bind at the same time on different threads: each takes its own slot.
    const std::size_t at = used_.fetch_add(1);
    if (at < ports_.size()) ports_[at].store(port);
}

bool OwnPorts::contains(std::uint16_t port) const {
    if (port == 0) return false;
    // The counter can pass the array size: with eight slots taken, a ninth port gets index 8, is
    // not stored and leaves used_ at 9, so the scan is capped at 8. A slot claimed but not yet
    // stored reads 0, which cannot match because port 0 was rejected above.
    const std::size_t n = std::min(used_.load(), ports_.size());
    for (std::size_t i = 0; i < n; ++i)
        if (ports_[i].load(std::memory_order_relaxed) == port) return true;
    return false;
}

ProxyResponse loop_detected_response(std::string_view host, std::uint16_t port) {
    const std::string name = html_escape(host);
    // loop_detected_page.html is a format template: {0} the host, {1} the port; its literal
    // braces are doubled.
    std::string page = fmt::format(fmt::runtime(pages::loop_detected_page), name, port);
    ProxyResponse res;
    res.status = 508;
    res.reason = "Loop Detected";
    res.body.assign(page.begin(), page.end());
    res.headers.emplace_back("content-type", "text/html");
    res.headers.emplace_back("content-length", std::to_string(res.body.size()));
    return res;
}

}  // namespace pw
