/*
 * Builds the two JavaScript texts that join a page to the native side, each from a template whose
 * @NAME@ marks are filled in on a fresh copy. The page script keeps a promise per call in
 * `pending` under the call's id and sends the call as JSON text in a DOM event; the relay script
 * catches that event and posts its detail to the message handler. Answers do not pass the relay:
 * the receiver function takes a batch, skips messages of other loads, and settles promises or runs
 * listeners. The relay has to be listening before the page's first call, or that call's promise
 * stays pending.
 */
#include "shell/bridge_script.h"

#include <stdexcept>
#include <string>

#include "shell/bridge_protocol.h"

namespace {

// Every message to the native side is one JSON text:
//   {"key": run key, "load": page load key, "id": call id, "kind": "invoke" | "plugin",
//    "name": ..., "args": {...}}
// Every message back is an element of the array handed to __SHELL_RECEIVE__:
//   {"kind": "reply", "load": ..., "id": call id, "ok": value} or {..., "err": text}
//   {"kind": "event", "load": ..., "event": name, "payload": value}
// Call ids start again at 1 in every page load; the load key, drawn afresh
// by each load, keeps a reply meant for an earlier load from settling a call
// of this one.
constexpr std::string_view kScript = R"JS((function () {
  'use strict';
  if (window.top !== window || window.location.origin !== 'app://localhost') return;
  if (window.__SHELL__) return;
  var KEY = '@KEY@';
  function newLoadKey() {
    return Array.from(window.crypto.getRandomValues(new Uint8Array(@LOAD_BYTES@)), function (b) {
      return (b < 16 ? '0' : '') + b.toString(16);
    }).join('');
  }
  var LOAD = newLoadKey();
  // Calls go to the relay of the isolated world as a DOM event; the relay
  // listens first and stops the event, so no page listener sees it.
  var dispatch = window.dispatchEvent.bind(window);
  var CallEvent = window.CustomEvent;
  function post(text) {
    dispatch(new CallEvent('@CALL_EVENT@', { detail: text }));
  }
  var stringify = JSON.stringify;
  var parse = JSON.parse;
  var nextId = 1;
  var pending = new Map();
  var listeners = new Map();

  function call(kind, name, args, onOk) {
    return new Promise(function (resolve, reject) {
      var id = nextId++;
      pending.set(id, { resolve: resolve, reject: reject, onOk: onOk });
      try {
        post(stringify({ key: KEY, load: LOAD, id: id, kind: kind, name: String(name),
                         args: args === undefined || args === null ? {} : args }));
      } catch (e) {
        pending.delete(id);
        reject(String(e && e.message ? e.message : e));
      }
    });
  }

  function deliverEvent(message) {
    var handlersOfEvent = listeners.get(message.event);
    if (!handlersOfEvent) return;
    Array.from(handlersOfEvent.entries()).forEach(function (entry) {
      try {
        entry[1]({ event: message.event, id: entry[0], payload: message.payload });
      } catch (e) {
        console.error(e);
      }
    });
  }

  function receive(batch) {
    parse(batch).forEach(function (message) {
      if (!message || message.load !== LOAD) return;
      if (message.kind === 'event') {
        deliverEvent(message);
        return;
      }
      var waiting = pending.get(message.id);
      if (!waiting) return;
      pending.delete(message.id);
      if (Object.prototype.hasOwnProperty.call(message, 'err')) {
        waiting.reject(message.err);
      } else {
        // Runs before any later message of the batch, so a listener sees
        // every event queued after its registration was answered.
        if (waiting.onOk) waiting.onOk(message.ok);
        waiting.resolve(message.ok);
      }
    });
  }

  function listen(event, handler) {
    var name = String(event);
    var registered = null;
    return call('plugin', 'event:listen', { event: name }, function (id) {
      var forEvent = listeners.get(name);
      if (!forEvent) listeners.set(name, forEvent = new Map());
      forEvent.set(id, handler);
      registered = id;
    }).then(function () {
      var id = registered;
      return function unlisten() {
        var forEvent = listeners.get(name);
        if (!forEvent || !forEvent.delete(id)) return;
        call('plugin', 'event:unlisten', { event: name, id: id }).catch(function () {});
      };
    });
  }

  function options(value) {
    return value && typeof value === 'object' ? value : {};
  }

  var shell = Object.freeze({
    core: Object.freeze({
      invoke: function (cmd, args) { return call('invoke', cmd, args); },
      convertFileSrc: function (path) {
        return 'asset://localhost/' + encodeURIComponent(path);
      }
    }),
    event: Object.freeze({ listen: listen }),
    shell: Object.freeze({
      open: function (url) { return call('plugin', 'shell:open', { url: String(url) }); }
    }),
    dialog: Object.freeze({
      message: function (text, opts) {
        var o = options(typeof opts === 'string' ? { title: opts } : opts);
        return call('plugin', 'dialog:message', { message: String(text), title: o.title, kind: o.kind });
      },
      confirm: function (text, opts) {
        var o = options(typeof opts === 'string' ? { title: opts } : opts);
        return call('plugin', 'dialog:confirm', { message: String(text), title: o.title, kind: o.kind });
      },
      open: function (opts) { return call('plugin', 'dialog:open', options(opts)); },
      save: function (opts) { return call('plugin', 'dialog:save', options(opts)); }
    })
  });

  // A page shown again from the back-forward cache had its load ended by the
  // page shown meanwhile: it goes on as a new load, and calls it had in
  // flight, whose replies went nowhere, are rejected.
  window.addEventListener('pageshow', function (e) {
    if (!e.persisted) return;
    LOAD = newLoadKey();
    var waiting = Array.from(pending.values());
    pending.clear();
    waiting.forEach(function (call) { call.reject('the page was shown again from the history'); });
  });

  Object.defineProperty(window, '__SHELL__', { value: shell, enumerable: true });
  Object.defineProperty(window, '@RECEIVER@', { value: receive });

  // alert shows a native message box and returns at once; confirm answers
  // with a promise of the user's choice.
  window.alert = function (message) {
    shell.dialog.message(String(message)).catch(function () {});
  };
  window.confirm = function (message) {
    return shell.dialog.confirm(String(message));
  };

  function onClick(e) {
    var target = e.target;
    while (target && target.tagName !== 'A') target = target.parentElement;
    if (!target || target.target !== '_blank') return;
    var href = target.href;
    if (href && /^(https?:\/\/|mailto:|tel:)/.test(href)) {
      e.preventDefault();
      shell.shell.open(href).catch(function (error) { console.error(error); });
    }
  }
  function attachLinkHandler() {
    document.body.addEventListener('click', onClick);
  }
  if (document.readyState === 'interactive' || document.readyState === 'complete') {
    attachLinkHandler();
  } else {
    window.addEventListener('DOMContentLoaded', attachLinkHandler);
  }
})();
)JS";

// The relay neither parses nor checks a call: it passes the event's detail on as it is, and the
// key is tested where the message is parsed. Capture listeners on window run in the order they
// were added, and stopImmediatePropagation silences only the later ones, so this script must be
// installed before any page script. Without the top frame, the app origin or the handler it
// returns quietly and adds no listener. postMessage is bound to its channel because it is later
// called as a plain function.
constexpr std::string_view kRelayScript = R"JS((function () {
  'use strict';
  if (window.top !== window || window.location.origin !== 'app://localhost') return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers['@HANDLER@'];
  if (!channel) return;
  var post = channel.postMessage.bind(channel);
  window.addEventListener('@CALL_EVENT@', function (e) {
    e.stopImmediatePropagation();
    post(e.detail);
  }, true);
})();
)JS";

// Replaces every occurrence from left to right, in place. `from` must not be empty: an empty text
// is found at every position, and the loop would not end. A mark that does not occur changes
// nothing and is not reported, so a mistyped name would leave its mark in the script.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search goes on behind the inserted text, so a value that contains the mark is not expanded
  // again. Replacing "a" by "aa" in "ab" gives "aab": the match at 0 is replaced, the next search
  // starts at 2 and finds nothing.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

// The key is pasted between single quotes in the script, so a quote, a backslash or a line break
// in it would change the code around it. Admitting hexadecimal digits alone rules that out. The
// length is left to the caller.
std::string bridge_script(std::string_view run_key) {
  for (char c : run_key) {
    // Upper-case digits are refused too: "3f" passes, "3F" throws at its second character. This
    // happens before any text is built, so no half-filled script is returned.
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
      throw std::invalid_argument("run key is not hex");
  }
  // The template is a constant view, so the marks are replaced in a copy and stay in place for the
  // next call.
  std::string script(kScript);
  // The order of these four replacements is free: none of the inserted values contains an @, so no
  // value can form a mark that a later step would replace.
  replace_all(script, "@CALL_EVENT@", kBridgeCallEventName);
  replace_all(script, "@RECEIVER@", kBridgeReceiverName);
  replace_all(script, "@KEY@", run_key);
  // The script draws bytes, while the constant counts hexadecimal digits, two to a byte: 32 / 2 =
  // 16 bytes. The script pads each byte to two digits (10 becomes "0a"), so the load key always
  // has the full 32 digits. An odd length would be rounded down here and give a key one digit
  // short.
  replace_all(script, "@LOAD_BYTES@", std::to_string(kPageLoadKeyLength / 2));
  return script;
}

// Takes no run key, because the relay only forwards what the page script has already put together.
// The text is therefore the same at each call.
std::string bridge_relay_script() {
  std::string script(kRelayScript);
  // The name is looked up in webkit.messageHandlers, so the handler must be registered under this
  // same name and in the relay's script world. Otherwise the lookup finds nothing and the relay
  // ends without listening.
  replace_all(script, "@HANDLER@", kBridgeHandlerName);
  // Uses the same constant as bridge_script(), since the event name is all that links the two
  // scripts.
  replace_all(script, "@CALL_EVENT@", kBridgeCallEventName);
  return script;
}
