/*
 * Pins down the exact JSON text of tunnel frames and of the records and events handed on about
 * tunnels. Frames are checked in both directions: a message is written and compared with its text,
 * and texts are read and written again, so one string shows both what the reader understood and
 * what the writer makes of it. Unreadable texts must give an error with a known reason. The
 * records are only written, with key order, key spelling and nulls compared as text. Nothing here
 * needs a network or a running tunnel.
 */
#include "tunnel/tunnel_protocol.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "tunnel/tunnel_types.hpp"

using namespace pw;

namespace {

// Turns a text into a comparable string: the frame written anew if it can be read, or "ERR " and
// the reason if not. Differences the reader ignores, such as key order or unknown keys, disappear
// in the result.
std::string write_read(const std::string& text) {
    auto m = read_message(text);
    return m ? write_message(*m) : "ERR " + m.error().message;
}

}  // namespace

// Compares whole strings, so a changed key order or a null that is left out fails as well.
// Optional values appear once empty and once filled: bodies of requests and responses, and the
// code of an error.
TEST(TunnelFrames, EveryKindIsWrittenWithTypeFirstAndNullsKept) {
    struct Case {
        TunnelMessage msg;
        std::string text;
    };
    const std::vector<Case> cases = {
        {tunnel_message::Request{"r1", "GET", "/a?b=1", {{"Accept", "*/*"}}, std::nullopt},
         R"({"type":"request","requestId":"r1","method":"GET","path":"/a?b=1","headers":{"Accept":"*/*"},"body":null})"},
        {tunnel_message::Request{"r2", "POST", "/", {}, "aGVsbG8="},
         R"({"type":"request","requestId":"r2","method":"POST","path":"/","headers":{},"body":"aGVsbG8="})"},
        {tunnel_message::Response{"r1", 204, {}, std::nullopt},
         R"({"type":"response","requestId":"r1","status":204,"headers":{},"body":null})"},
        {tunnel_message::Response{"r1", 200, {{"x", "y"}}, "aA=="},
         R"({"type":"response","requestId":"r1","status":200,"headers":{"x":"y"},"body":"aA=="})"},
        {tunnel_message::Ping{-5}, R"({"type":"ping","timestamp":-5})"},
        {tunnel_message::Pong{7}, R"({"type":"pong","timestamp":7})"},
        {tunnel_message::Connected{"s", "https://s.example"},
         R"({"type":"connected","subdomain":"s","publicUrl":"https://s.example"})"},
        {tunnel_message::Error{"boom", std::nullopt}, R"({"type":"error","message":"boom","code":null})"},
        {tunnel_message::Error{"boom", "E1"}, R"({"type":"error","message":"boom","code":"E1"})"},
    };
    for (const auto& c : cases) {
        // Checks the writer on its own first; the round trip below could hide a mistake that
        // reader and writer share.
        EXPECT_EQ(write_message(c.msg), c.text);
        // Reading the written text gives the same frame back.
        EXPECT_EQ(write_read(c.text), c.text);
    }
}

// The cases fix how tolerant the reader is. Unknown keys, an absent body or code, and a late
// "type" are fine. A missing or repeated known field, a wrong type, a number out of range or text
// after the frame is an error.
TEST(TunnelFrames, ReaderAcceptsAndRejectsAsSpecified) {
    struct Case {
        std::string text;
        std::string expect;  // the re-written frame, or "ERR" + a fragment of the reason
    };
    // Number limits are tried on both sides. A status of 65535 fits 16 bits and 70000 does not;
    // 200.0 is refused although its value is whole. A timestamp of 9223372036854775807 is the
    // largest signed 64-bit value, and one more fails. A repeated header name is allowed where a
    // repeated field is not: with b, a, b the last b wins and the headers are written as a, b. The
    // 100000 open brackets must fail on depth, before the missing end of the text is noticed.
    const std::vector<Case> cases = {
        // body absent or null: no body
        {R"({"type":"request","requestId":"a","method":"GET","path":"/","headers":{}})",
         R"({"type":"request","requestId":"a","method":"GET","path":"/","headers":{},"body":null})"},
        {R"({"type":"request","requestId":"a","method":"GET","path":"/","headers":{},"body":null})",
         R"({"type":"request","requestId":"a","method":"GET","path":"/","headers":{},"body":null})"},
        // "type" last; unknown keys ignored; white space around
        {" \n{\"requestId\":\"a\",\"method\":\"GET\",\"path\":\"/\",\"headers\":{},\"zz\":[1,{\"q\":2}],\"type\":\"request\"}\t",
         R"({"type":"request","requestId":"a","method":"GET","path":"/","headers":{},"body":null})"},
        {R"({"type":"connected","subdomain":"s","publicUrl":"u","extra":true})",
         R"({"type":"connected","subdomain":"s","publicUrl":"u"})"},
        // a repeated header name: the last value counts
        {R"({"type":"request","requestId":"a","method":"GET","path":"/","headers":{"X":"1","X":"2"}})",
         R"({"type":"request","requestId":"a","method":"GET","path":"/","headers":{"X":"2"},"body":null})"},
        {R"({"type":"ping","timestamp":-42})", R"({"type":"ping","timestamp":-42})"},
        {R"({"type":"pong","timestamp":9223372036854775807})", R"({"type":"pong","timestamp":9223372036854775807})"},
        {R"({"type":"response","requestId":"a","status":65535,"headers":{}})",
         R"({"type":"response","requestId":"a","status":65535,"headers":{},"body":null})"},
        {R"({"type":"error","message":"m"})", R"({"type":"error","message":"m","code":null})"},
        // unreadable
        {R"({"type":"request","requestId":"a","method":"GET","path":"/"})", "ERR missing field `headers`"},
        {R"({"type":"bogus"})",
         "ERR unknown variant `bogus`, expected one of `request`, `response`, `ping`, `pong`, `connected`, `error`"},
        {R"({"type":"response","requestId":"a","status":70000,"headers":{}})", "ERR invalid value: integer `70000`"},
        {R"({"type":"response","requestId":"a","status":200.5,"headers":{}})", "ERR invalid type: floating point"},
        {R"({"type":"response","requestId":"a","status":200.0,"headers":{}})", "ERR invalid type: floating point"},
        {R"({"type":"response","requestId":"a","status":-1,"headers":{}})", "ERR expected u16"},
        {R"({"type":"ping","timestamp":9223372036854775808})", "ERR expected i64"},
        {R"({"type":"ping","timestamp":1.5})", "ERR expected i64"},
        {R"({"type":"ping","timestamp":1}{"type":"ping","timestamp":2})", "ERR"},
        {R"({"type":"ping","timestamp":1} x)", "ERR"},
        {R"({"type":"request","requestId":"a","requestId":"b","method":"GET","path":"/","headers":{}})",
         "ERR duplicate field `requestId`"},
        {R"({"type":"ping","type":"ping","timestamp":1})", "ERR duplicate field `type`"},
        {R"({"timestamp":1})", "ERR missing field `type`"},
        {R"({"type":5,"timestamp":1})", "ERR invalid type: integer `5`, expected variant identifier"},
        {R"({"type":"request","requestId":"a","method":"GET","path":"/","headers":{"X":1}})",
         "ERR invalid type: integer `1`, expected a string"},
        {R"({"type":"request","requestId":null,"method":"GET","path":"/","headers":{}})", "ERR invalid type: null"},
        {R"({"type":"request","requestId":"a","method":"GET","path":"/","headers":[]})", "ERR expected a map"},
        {R"({"type":"connected","publicUrl":"u"})", "ERR missing field `subdomain`"},
        {R"(["ping",1])", "ERR invalid type: sequence, expected struct variant TunnelMessage::Ping"},
        {R"("request")", "ERR"},
        {R"()", "ERR"},
        {"{\"type\":\"ping\",\"timestamp\":1", "ERR"},
        // nesting: the frame's object and 511 levels inside it are read, 513 levels are not
        {R"({"type":"ping","timestamp":1,"x":)" + std::string(511, '[') + std::string(511, ']') + "}",
         R"({"type":"ping","timestamp":1})"},
        {R"({"type":"ping","timestamp":1,"x":)" + std::string(512, '[') + std::string(512, ']') + "}",
         "ERR nested deeper than 512 levels"},
        {std::string(100000, '['), "ERR nested deeper than 512 levels"},
        {R"({"type":"request","requestId":"a","method":"GET","path":"/","headers":{"b":"1","a":"2","b":"3"}})",
         R"({"type":"request","requestId":"a","method":"GET","path":"/","headers":{"a":"2","b":"3"},"body":null})"},
        {R"({"type":"request","requestId":"a","method":"GET","path":"/","headers":{"B":"1","A":{"n":[1]}}})",
         "ERR invalid type: map, expected a string"},
    };
    for (const auto& c : cases) {
        const std::string got = write_read(c.text);
        // Picks the part after "ERR " as the fragment to look for. "ERR expected u16" is longer
        // than 3, so substr(4) gives "expected u16". A bare "ERR" gives substr(3), an empty string
        // that is found in every text, so such a case accepts whatever reason is given.
        if (c.expect.starts_with("ERR"))
            EXPECT_TRUE(got.starts_with("ERR") && got.find(c.expect.substr(3 + (c.expect.size() > 3))) != std::string::npos)
                << c.text << " -> " << got;
        else
            EXPECT_EQ(got, c.expect) << c.text;
    }
}

// Readers of this JSON depend on the key names and on nulls being present, so the full text is
// compared. The spelling is not uniform: the info uses publicUrl, while the connected event uses
// public_url.
TEST(TunnelRecords, JsonFormsHaveTheirKeysInOrderWithNulls) {
    // Both optional fields are empty here, to show that they are written as null and not dropped.
    TunnelInfo info{"id1", "dom1", "myapp-abc123", std::nullopt, TunnelState::disconnected, std::nullopt,
                    "2026-01-01T00:00:00+00:00"};
    EXPECT_EQ(dump_json(to_json(info)),
              R"({"id":"id1","domainId":"dom1","subdomain":"myapp-abc123","publicUrl":null,"state":"disconnected","errorMessage":null,"createdAt":"2026-01-01T00:00:00+00:00"})");

    // The same event with and without a message: the key stays, and its value is null or the text.
    EXPECT_EQ(dump_json(to_json(TunnelEvent{tunnel_event::StateChanged{TunnelState::connecting, std::nullopt}})),
              R"({"type":"stateChanged","state":"connecting","message":null})");
    EXPECT_EQ(dump_json(to_json(TunnelEvent{tunnel_event::StateChanged{TunnelState::disconnected, "Connection closed"}})),
              R"({"type":"stateChanged","state":"disconnected","message":"Connection closed"})");
    EXPECT_EQ(dump_json(to_json(TunnelEvent{tunnel_event::Connected{"https://x"}})),
              R"({"type":"connected","public_url":"https://x"})");
    EXPECT_EQ(dump_json(to_json(TunnelEvent{tunnel_event::Disconnected{"User requested disconnect"}})),
              R"({"type":"disconnected","reason":"User requested disconnect"})");
    EXPECT_EQ(dump_json(to_json(TunnelEvent{tunnel_event::Error{"e"}})), R"({"type":"error","message":"e"})");

    // The request size is 0 and the response size is empty, which must remain distinguishable: 0
    // is written as a number, the other as null. Empty header maps are written as {}.
    TunnelTrafficEntry e{"e1", "t1", "ts", "GET", "/", 204, 3, {}, std::nullopt, {}, std::nullopt, 0, std::nullopt};
    EXPECT_EQ(dump_json(to_json(TunnelEvent{tunnel_event::TrafficEntry{e}})),
              R"({"type":"trafficEntry","entry":{"id":"e1","tunnelId":"t1","timestamp":"ts","method":"GET","path":"/","status":204,"durationMs":3,"requestHeaders":{},"requestBody":null,"responseHeaders":{},"responseBody":null,"requestSize":0,"responseSize":null}})");

    std::vector<std::string> states;
    // Lists the states by hand, so a newly added state is not covered until it is put here and in
    // the expected names.
    for (auto s : {TunnelState::disconnected, TunnelState::connecting, TunnelState::connected,
                   TunnelState::reconnecting, TunnelState::error})
        states.push_back(dump_json(to_json(s)));
    EXPECT_EQ(states, (std::vector<std::string>{R"("disconnected")", R"("connecting")", R"("connected")",
                                                R"("reconnecting")", R"("error")"}));

    // A replay answer has no request id, unlike a response frame, but carries the duration in
    // milliseconds.
    EXPECT_EQ(dump_json(to_json(ReplayResponse{200, {{"a", "b"}}, std::nullopt, 12})),
              R"({"status":200,"headers":{"a":"b"},"body":null,"durationMs":12})");
}
