#pragma once
// The page side of the command bridge, injected at document start into the top frame:
//   window.__PONDWISP__.invoke(cmd, args)  -> Promise of the JSON result; rejects with the error text
//   window.__PONDWISP__.listen(event, cb)  -> Promise of an unlisten function; cb({event, id, payload})
//   window.__PONDWISP__.unlisten(event, id)
// Events arrive as JSON text through __PONDWISP_INTERNAL__.emit and are parsed here, so no
// data is ever part of a script's source.
#include <string_view>

namespace pw {

inline constexpr std::string_view kBridgeScript = R"JS((function () {
  'use strict';
  if (window.__PONDWISP__) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.pondwisp;
  var listeners = new Map();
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
  function unlisten(event, id) {
    listeners.delete(id);
    return invoke('plugin:event|unlisten', { event: event, eventId: id });
  }
  function listen(event, cb) {
    return invoke('plugin:event|listen', { event: event }).then(function (id) {
      listeners.set(id, { event: event, cb: cb });
      return function () { return unlisten(event, id); };
    });
  }
  function emit(name, payloadText) {
    var payload;
    try { payload = JSON.parse(payloadText); } catch (e) { return; }
    listeners.forEach(function (l, id) {
      if (l.event !== name) return;
      try { l.cb({ event: name, id: id, payload: payload }); } catch (e) { console.error(e); }
    });
  }
  Object.defineProperty(window, '__PONDWISP__', {
    value: Object.freeze({ invoke: invoke, listen: listen, unlisten: unlisten })
  });
  Object.defineProperty(window, '__PONDWISP_INTERNAL__', { value: Object.freeze({ emit: emit }) });
})();)JS";

}  // namespace pw
