#pragma once
// What services need of the desktop shell: events pushed to the page and desktop
// notifications. The shell implements both; tests record them.
#include <string>
#include <string_view>

#include "support/json.hpp"

namespace pw {

class EventSink {
public:
    virtual ~EventSink() = default;
    // Delivered to the page in order, as JSON data.
    virtual void emit(std::string_view event, const ordered_json& payload) = 0;
};

class Notifier {
public:
    virtual ~Notifier() = default;
    // `body` is handed to the notification server as is, which may render it as markup:
    // callers escape outside text (the webhook receiver does).
    virtual void notify(std::string_view title, std::string_view body) = 0;
};

}  // namespace pw
