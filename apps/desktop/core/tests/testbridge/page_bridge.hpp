#pragma once
// The page's calls over loopback HTTP instead of a window, for tests in a real browser: the
// embedded files, `invoke` as POST /__bridge/invoke and events over the WebSocket
// /__bridge/events, all through the same permission check and dispatcher as the window.
// Every request must carry the bridge's random token (a cookie set by /__bridge/login) and
// the Host header of the bridge's own address.
#include <cstdint>
#include <memory>
#include <string>

#include "framework/app.hpp"
#include "framework/assets.hpp"

namespace pw {

class PageBridge {
public:
    // Listens on 127.0.0.1:`port` (0 picks a free port); serves until destroyed.
    static Result<std::unique_ptr<PageBridge>> start(AppHandle app, const AssetTable& assets, std::uint16_t port = 0);
    ~PageBridge();
    PageBridge(const PageBridge&) = delete;
    PageBridge& operator=(const PageBridge&) = delete;

    std::uint16_t port() const;
    const std::string& token() const;
    // The address that logs a browser in and opens the page.
    std::string login_url() const;
    // Delivers events to the connected pages; hand it to App::set_event_sink.
    std::shared_ptr<EventSink> events() const;

    struct State;

private:
    explicit PageBridge(std::shared_ptr<State> s) : s_(std::move(s)) {}
    std::shared_ptr<State> s_;
};

}  // namespace pw
