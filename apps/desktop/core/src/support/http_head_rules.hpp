#pragma once
// Framing rules for a request head that the HTTP/1.1 parser lets through (RFC 9112 §3.2, §6.1):
// Transfer-Encoding must be one final "chunked" and is refused in HTTP/1.0, and Host occurs
// once. Such a head is answered with an error and the connection closed: its body would
// otherwise be read as the next request.
//
//   pw::RequestHeadRules rules;
//   for (const auto& f : head) rules.add(f.name_string(), f.value());
//   if (auto refusal = rules.check(head.version())) ...answer refusal->status, close...
#include <optional>
#include <string_view>

namespace pw {

struct HeadRefusal {
    unsigned status = 400;  // 400, or 501 for a transfer coding that is not decoded here
    std::string_view text;  // the answer's plain-text body
};

class RequestHeadRules {
public:
    // Every header field of the head, in order.
    void add(std::string_view name, std::string_view value);
    // Why the head is refused, or nullopt when it may be served.
    [[nodiscard]] std::optional<HeadRefusal> check(unsigned version) const;

private:
    int hosts_ = 0;
    bool coded_ = false;         // a Transfer-Encoding field was seen
    int chunked_ = 0;            // "chunked" codings among them
    bool other_ = false;         // codings other than chunked
    bool chunked_last_ = false;  // the final coding is chunked
};

}  // namespace pw
