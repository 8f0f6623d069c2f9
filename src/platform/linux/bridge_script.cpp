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

std::string event_dispatch_script(std::string_view event, std::string_view payload_json,
                                  std::string_view window_label) {
    std::string label = window_label.empty() ? std::string("null") : js_string(window_label);
    return "(function () { var b = window.__LRPM__; if (b) b._dispatch(" + js_string(event) + ", JSON.parse(" +
           js_string(payload_json) + "), " + label + "); })();";
}

}  // namespace lrpm::platform::gtk
