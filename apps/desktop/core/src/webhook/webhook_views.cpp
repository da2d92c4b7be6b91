/*
 * Turns database records into the JSON that the commands and live events hand out. The list and
 * detail views of a captured request share request_json and differ in one key, the preview or the
 * whole body. Keys appear in the order they are assigned here, because ordered_json keeps
 * insertion order, and a missing optional value is written as null, not left out.
 */
#include "webhook/webhook_views.hpp"

#include <string_view>

#include "webhook/webhook_service.hpp"
#include "support/text.hpp"

namespace pw {
namespace {

template <class T>
ordered_json opt(const std::optional<T>& v) {
    return v ? ordered_json(*v) : ordered_json(nullptr);
}

// A stored headers text as an object of strings; anything else gives {}.
ordered_json headers_object(std::string_view text) {
    auto parsed = parse_json(text);
    ordered_json out = ordered_json::object();
    if (!parsed || !parsed->is_object()) return out;
    for (auto& [k, v] : parsed->items()) {
        // Drops the pairs gathered so far as well, so a view has the full set of headers or none.
        if (!v.is_string()) return ordered_json::object();
        out[k] = v;
    }
    return out;
}

ordered_json text_or_null(std::string_view bytes) {
    return is_valid_utf8(bytes) ? ordered_json(std::string(bytes)) : ordered_json(nullptr);
}

// A caller that still has the headers as an object passes them in and saves parsing r.headers.
ordered_json request_json(const WebhookRequestRecord& r, bool full, std::optional<ordered_json> headers = {}) {
    std::string_view body;
    // A view into the record's bytes, not a copy. Without a body it stays empty and bodySize is 0.
    if (r.body) body = std::string_view(reinterpret_cast<const char*>(r.body->data()), r.body->size());
    ordered_json j;
    j["id"] = r.id;
    j["webhookId"] = r.webhook_id;
    j["timestamp"] = r.timestamp;
    j["method"] = r.method;
    j["path"] = r.path;
    j["queryString"] = opt(r.query_string);
    j["headers"] = headers ? std::move(*headers) : headers_object(r.headers);
    if (full)
        j["body"] = r.body ? text_or_null(body) : ordered_json(nullptr);
    else
        j["bodyPreview"] = r.body ? text_or_null(body.substr(0, kBodyPreviewBytes)) : ordered_json(nullptr);
    // Counts the whole body in both views: 250 ASCII bytes give a preview of 200 characters and a
    // bodySize of 250.
    j["bodySize"] = static_cast<std::uint64_t>(body.size());
    j["sourceIp"] = opt(r.source_ip);
    j["responseStatus"] = opt(r.response_status);
    return j;
}

}  // namespace

ordered_json WebhookInfo::to_json() const {
    ordered_json j;
    j["id"] = id;
    j["name"] = opt(name);
    j["publicUrl"] = opt(public_url);
    j["tunnelId"] = opt(tunnel_id);
    j["autoResponseStatus"] = auto_response_status;
    // Built as an object first so that no headers give {} and not null.
    ordered_json h = ordered_json::object();
    for (auto& [k, v] : auto_response_headers) h[k] = v;
    j["autoResponseHeaders"] = std::move(h);
    j["autoResponseBody"] = opt(auto_response_body);
    j["requestCount"] = request_count;
    j["createdAt"] = created_at;
    return j;
}

WebhookInfo make_webhook_info(const WebhookRecord& row, std::uint32_t request_count) {
    WebhookInfo info;
    info.id = row.id;
    info.name = row.name;
    info.public_url = row.public_url;
    info.tunnel_id = row.tunnel_id;
    info.auto_response_status = row.auto_response_status;
    info.auto_response_headers = parse_header_object(row.auto_response_headers).value_or(std::map<std::string, std::string>{});
    info.auto_response_body = row.auto_response_body;
    info.request_count = request_count;
    info.created_at = row.created_at;
    return info;
}

ordered_json webhook_request_info_json(const WebhookRequestRecord& r) { return request_json(r, false); }
ordered_json webhook_request_info_json(const WebhookRequestRecord& r, ordered_json headers) {
    return request_json(r, false, std::move(headers));
}
ordered_json webhook_request_detail_json(const WebhookRequestRecord& r) { return request_json(r, true); }

}  // namespace pw
