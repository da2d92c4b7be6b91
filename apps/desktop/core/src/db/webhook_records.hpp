#pragma once
// Stored webhook rows: an endpoint (`webhooks`) and a captured request (`webhook_requests`).
// Their JSON views (WebhookInfo, WebhookRequestInfo, WebhookRequestDetail) belong to the
// webhook service.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pw {

struct WebhookRecord {
    std::string id;  // "wh-" + 6 characters of 0-9a-z
    std::optional<std::string> tunnel_id;
    std::optional<std::string> name;
    std::optional<std::string> public_url;
    std::uint16_t auto_response_status = 200;
    std::optional<std::string> auto_response_headers;  // JSON text of an object of strings
    std::optional<std::string> auto_response_body;
    std::string created_at;  // RFC 3339; "" for rows filled by a migration default

    bool operator==(const WebhookRecord&) const = default;
};

struct WebhookRequestRecord {
    std::string id;  // UUID v4
    std::string webhook_id;
    std::string timestamp;  // RFC 3339 UTC, "+00:00" form (text order is time order)
    std::string method;
    std::string path;
    std::optional<std::string> query_string;
    std::string headers;  // JSON text of an object of lower-cased names to values
    std::optional<std::vector<std::uint8_t>> body;  // an empty body stays empty, distinct from none
    std::optional<std::string> source_ip;
    std::optional<std::uint16_t> response_status;

    bool operator==(const WebhookRequestRecord&) const = default;
};

}  // namespace pw
