// The page side of the bridge: `window.__LRPM__`, run in the top-level
// document of every web view before the page's own scripts. The shell
// appends the call, `("<token>", "<window label>");`: the token goes into
// every message, so a framed page (which reaches the same message handler
// but not this closure) cannot speak with the window's rights.
(function (TOKEN, LABEL) {
  if (window.__LRPM__) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers ? handlers.lrpm : undefined;
  var nextId = 1;
  var listeners = new Map();
  var nextListener = 1;

  function post(kind, name, args) {
    if (!channel) return Promise.reject("the page bridge is not available");
    var message = { token: TOKEN, id: nextId++, kind: kind, name: String(name) };
    try {
      if (args instanceof ArrayBuffer) {
        message.bytes = Array.from(new Uint8Array(args));
      } else if (ArrayBuffer.isView(args)) {
        message.bytes = Array.from(new Uint8Array(args.buffer, args.byteOffset, args.byteLength));
      } else {
        message.args = args === undefined ? {} : args;
      }
      message = JSON.stringify(message);
    } catch (e) {
      return Promise.reject(String(e && e.message ? e.message : e));
    }
    // The shell answers through the reply's error message: the envelope
    // {ok, value} or {ok, error} as JSON text. Anything else is the engine's
    // own failure.
    return channel.postMessage(message).then(function () {
      throw "the page bridge gave no answer";
    }, function (e) {
      var text = e && typeof e.message === 'string' ? e.message : String(e);
      if (text.lastIndexOf('{"ok":', 0) !== 0) throw text;
      var answer = JSON.parse(text);
      if (answer.ok) return answer.value;
      throw answer.error;
    });
  }

  // A frame's events from the back end, in sending order. `text` holds the
  // frame's JSON texts one after another; `index` their number n, then
  // where each of them ends in `text`, then three numbers per event: its
  // text's place among the n, its name's in `names` and the window's it was
  // sent to in `names` (-1 when it went to every page). Each listener parses
  // the text itself, so it gets a value of its own that no other listener
  // has seen (or changed); a text nobody listens to is never parsed.
  function deliver(text, index, names) {
    var count = index[0];
    for (var i = count + 1; i + 2 < index.length; i += 3) {
      var event = names[index[i + 1]];
      var taken = listeners.get(event);
      if (!taken) continue;
      var t = index[i];
      var payloadText = text.slice(t > 0 ? index[t] : 0, index[t + 1]);
      var windowLabel = index[i + 2] < 0 ? null : names[index[i + 2]];
      for (var k = 0; k < taken.length; k++) {
        var payload;
        try {
          payload = JSON.parse(payloadText);
        } catch (e) {
          console.error("event delivery failed", event, e);
          break;
        }
        try {
          taken[k].handler({ event: event, payload: payload, windowLabel: windowLabel });
        } catch (e) {
          console.error("event handler failed", event, e);
        }
      }
    }
  }

  var bridge = {
    invoke: function (command, args) { return post("invoke", command, args); },
    listen: function (event, handler) {
      event = String(event);
      return post("listen", event, {}).then(function () {
        if (typeof handler !== "function") throw "listen needs a function";
        var id = nextListener++;
        // Replaced, never changed in place: a delivery under way goes on
        // with the listeners it started with.
        listeners.set(event, (listeners.get(event) || []).concat([{ id: id, handler: handler }]));
        return function () {
          var left = (listeners.get(event) || []).filter(function (l) { return l.id !== id; });
          if (left.length) listeners.set(event, left);
          else listeners.delete(event);
        };
      });
    },
    emit: function (event, payload) {
      return post("emit", event, { payload: payload === undefined ? null : payload }).then(function () {});
    },
    window: Object.freeze({
      label: LABEL,
      minimize: function () { return post("window", "minimize").then(function () {}); },
      toggleMaximize: function () { return post("window", "toggleMaximize").then(function () {}); },
      isMaximized: function () { return post("window", "isMaximized"); },
      close: function () { return post("window", "close").then(function () {}); },
      startDragging: function () { return post("window", "startDragging").then(function () {}); }
    }),
    dialog: Object.freeze({
      open: function (options) { return post("dialog", "open", options || {}); },
      message: function (text, options) {
        return post("dialog", "message", { text: String(text), options: options || {} }).then(function () {});
      },
      ask: function (text, options) {
        return post("dialog", "ask", { text: String(text), options: options || {} });
      }
    }),
    app: Object.freeze({
      getVersion: function () { return post("app", "getVersion"); }
    }),
    deepLink: Object.freeze({
      getCurrent: function () { return post("deepLink", "getCurrent"); }
    }),
    _deliver: deliver
  };
  Object.defineProperty(window, "__LRPM__", { value: Object.freeze(bridge), writable: false, configurable: false, enumerable: false });
})
