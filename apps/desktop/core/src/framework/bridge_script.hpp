#pragma once
// The page side of the command bridge, injected at document start into the top frame:
//   window.__PONDWISP__.invoke(cmd, args) -> Promise of the JSON result; rejects with the error text
//   window.__PONDWISP__.onEvent(sink)     -> sink(name, payload) for every event pushed to the page
// The page keeps its own listener table (it subscribes through "plugin:event|listen").
// Events arrive as JSON text through __PONDWISP_INTERNAL__.emit and are parsed here, so no
// data is ever part of a script's source.
#include <string_view>

namespace pw {

inline constexpr std::string_view kBridgeScript = R"JS((function () {
  'use strict';
  if (window.__PONDWISP__) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.pondwisp;
  var sink = null;
  function invoke(cmd, args) {
    if (!channel) return Promise.reject('bridge unavailable');
    var text;
    try {
      text = JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject('arguments are not JSON: ' + e);
    }
    return channel.postMessage(text).then(function (answer) {
      var r = JSON.parse(answer);
      if (r.ok) return r.value;
      throw r.error;
    });
  }
  function onEvent(fn) {
    sink = typeof fn === 'function' ? fn : null;
  }
  function emit(name, payloadText) {
    var payload;
    try { payload = JSON.parse(payloadText); } catch (e) { return; }
    if (!sink) return;
    try { sink(name, payload); } catch (e) { console.error(e); }
  }
  Object.defineProperty(window, '__PONDWISP__', {
    value: Object.freeze({ invoke: invoke, onEvent: onEvent })
  });
  Object.defineProperty(window, '__PONDWISP_INTERNAL__', { value: Object.freeze({ emit: emit }) });
})();)JS";

}  // namespace pw
