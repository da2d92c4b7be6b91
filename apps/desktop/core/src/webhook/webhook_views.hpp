#pragma once
// The JSON views of the webhook receiver: an endpoint (WebhookInfo) and a captured request
// in lists and live events (WebhookRequestInfo) or in full (WebhookRequestDetail).
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "db/webhook_records.hpp"
#include "support/json.hpp"

namespace pw {

struct WebhookInfo {
    std::string id;
    std::optional<std::string> name;
    std::optional<std::string> public_url;
    std::optional<std::string> tunnel_id;
    std::uint16_t auto_response_status = 200;
    std::map<std::string, std::string> auto_response_headers;
    std::optional<std::string> auto_response_body;
    std::uint32_t request_count = 0;
    std::string created_at;

    // id, name, publicUrl, tunnelId, autoResponseStatus, autoResponseHeaders,
    // autoResponseBody, requestCount, createdAt
    ordered_json to_json() const;
};

// The row's view; its headers text must be a JSON object of strings, else the view has {}.
WebhookInfo make_webhook_info(const WebhookRecord& row, std::uint32_t request_count);

// Characters of the body preview.
inline constexpr std::size_t kBodyPreviewBytes = 200;

// id, webhookId, timestamp, method, path, queryString, headers, bodyPreview, bodySize,
// sourceIp, responseStatus. bodyPreview: the first min(n, 200) bytes when they are UTF-8,
// else null; null without a body.
ordered_json webhook_request_info_json(const WebhookRequestRecord& r);
// The same with the headers given as the object that r.headers is the text of.
ordered_json webhook_request_info_json(const WebhookRequestRecord& r, ordered_json headers);
// The same keys with `body` (the whole body when UTF-8, else null) for bodyPreview.
ordered_json webhook_request_detail_json(const WebhookRequestRecord& r);

}  // namespace pw
