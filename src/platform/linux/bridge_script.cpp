#include "platform/linux/bridge_script.hpp"

#include <nlohmann/json.hpp>

namespace lrpm::platform::gtk {
namespace {

// A JavaScript string literal of `text`: JSON's string syntax, ASCII only, so
// no line separator or invalid byte can end the literal early.
std::string js_string(std::string_view text) {
    return nlohmann::json(std::string(text)).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

constexpr const char* kBridgeBody = R"JS(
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
    return channel.postMessage(message).then(function (text) {
      var answer = JSON.parse(text);
      if (answer.ok) return answer.value;
      throw answer.error;
    }, function (e) {
      throw String(e && e.message ? e.message : e);
    });
  }

  function dispatch(event, payload, windowLabel) {
    var byId = listeners.get(event);
    if (!byId) return;
    Array.from(byId.values()).forEach(function (handler) {
      try {
        handler({ event: event, payload: payload, windowLabel: windowLabel });
      } catch (e) {
        console.error("event handler failed", event, e);
      }
    });
  }

  var bridge = {
    invoke: function (command, args) { return post("invoke", command, args); },
    listen: function (event, handler) {
      event = String(event);
      return post("listen", event, {}).then(function () {
        if (typeof handler !== "function") throw "listen needs a function";
        var id = nextListener++;
        if (!listeners.has(event)) listeners.set(event, new Map());
        listeners.get(event).set(id, handler);
        return function () {
          var byId = listeners.get(event);
          if (byId) byId.delete(id);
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
    _dispatch: dispatch
  };
  Object.defineProperty(window, "__LRPM__", { value: Object.freeze(bridge), writable: false, configurable: false, enumerable: false });
)JS";

}  // namespace

std::string bridge_script(std::string_view window_label, std::string_view token) {
    std::string script = "(function () {\n  var TOKEN = " + js_string(token) + ";\n  var LABEL = " +
                         js_string(window_label) + ";\n";
    script += kBridgeBody;
    script += "})();\n";
    return script;
}

std::string event_batch_script(const std::vector<BatchedEvent>& events, EscapedTexts& escaped) {
    std::string script = "(function () { var b = window.__LRPM__; if (!b) return; var t = [";
    // The same text sent again at once under another event name (each
    // envelope goes out twice in a row) is written once.
    const platform::SharedText* last = nullptr;
    std::size_t index = 0;
    std::string queue;
    for (const BatchedEvent& e : events) {
        if (e.payload != last) {
            if (last) {
                script += ',';
                ++index;
            }
            auto known = escaped.find(e.payload);
            if (known == escaped.end()) known = escaped.emplace(e.payload, js_string(e.payload->joined())).first;
            script += known->second;
            last = e.payload;
        }
        if (!queue.empty()) queue += ',';
        queue += '[';
        queue += js_string(e.event);
        queue += ',';
        queue += std::to_string(index);
        queue += ',';
        queue += e.windowLabel.empty() ? std::string("null") : js_string(e.windowLabel);
        queue += ']';
    }
    script += "], q = [";
    script += queue;
    script +=
        "]; for (var i = 0; i < q.length; i++) { try { b._dispatch(q[i][0], JSON.parse(t[q[i][1]]), q[i][2]); } "
        "catch (e) { console.error(\"event delivery failed\", q[i][0], e); } } })();";
    return script;
}

}  // namespace lrpm::platform::gtk
