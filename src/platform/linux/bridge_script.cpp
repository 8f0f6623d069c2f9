#include "platform/linux/bridge_script.hpp"

#include <array>

#include "core/text.hpp"

namespace lrpm::platform::gtk {
namespace {

// The bytes a script literal cannot hold as they are: the quote, the
// backslash, controls, and every byte of a non-ASCII character (written as
// \u escapes, so the script stays ASCII and the page reads it as 8-bit text).
constexpr std::array<bool, 256> kNeedsEscape = [] {
    std::array<bool, 256> table{};
    for (int c = 0; c < 256; ++c) table[c] = c < 0x20 || c >= 0x7F || c == '\'' || c == '\\';
    return table;
}();

// One UTF-16 code unit as \uXXXX.
void append_unit(std::string& out, char32_t unit) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(unit >> shift) & 0xF];
}

}  // namespace

void append_script_literal(std::string& out, std::string_view text) {
    out += '\'';
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t run = i;
        while (i < text.size() && !kNeedsEscape[static_cast<unsigned char>(text[i])]) ++i;
        out.append(text, run, i - run);
        if (i == text.size()) break;
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte == '\'' || byte == '\\') {
            out += '\\';
            out += static_cast<char>(byte);
            ++i;
            continue;
        }
        char32_t code_point = byte;
        std::size_t length = byte < 0x80 ? 1 : core::decode_utf8_at(text, i, code_point);
        if (length == 0) {
            code_point = 0xFFFD;  // an invalid byte reads as the replacement character
            length = 1;
        }
        if (code_point >= 0x10000) {
            append_unit(out, 0xD800 + ((code_point - 0x10000) >> 10));
            append_unit(out, 0xDC00 + ((code_point - 0x10000) & 0x3FF));
        } else {
            append_unit(out, code_point);
        }
        i += length;
    }
    out += '\'';
}

namespace {

std::string js_string(std::string_view text) {
    std::string out;
    append_script_literal(out, text);
    return out;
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

  // A frame's events from the back end, in sending order: `queue` holds
  // three numbers per event, the indexes of its payload's JSON text in
  // `texts`, of its name in `names` and of the window it was sent to in
  // `names` (-1 when it went to every page). Each listener parses the text
  // itself, so it gets a value of its own that no other listener has seen
  // (or changed); a text nobody listens to is never parsed.
  function deliver(texts, queue, names) {
    for (var i = 0; i + 2 < queue.length; i += 3) {
      var event = names[queue[i + 1]];
      var taken = listeners.get(event);
      if (!taken) continue;
      var text = texts[queue[i]];
      var windowLabel = queue[i + 2] < 0 ? null : names[queue[i + 2]];
      for (var k = 0; k < taken.length; k++) {
        var payload;
        try {
          payload = JSON.parse(text);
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
)JS";

}  // namespace

std::string bridge_script(std::string_view window_label, std::string_view token) {
    std::string script =
        "(function () {\n  var TOKEN = " + js_string(token) + ";\n  var LABEL = " + js_string(window_label) + ";\n";
    script += kBridgeBody;
    script += "})();\n";
    return script;
}

std::string event_batch_script(std::span<const PageEvent> events) {
    std::size_t room = 64;
    for (const PageEvent& e : events) room += e.payload->size() + 8;
    std::string script;
    script.reserve(room + room / 8);
    script += "window.__LRPM__ && window.__LRPM__._deliver([";
    // Each text written once where it comes again at once under another
    // name (every envelope goes out so, twice in a row); names and labels
    // each written once.
    std::string queue, names;
    std::vector<std::string_view> named;
    const auto index_of_name = [&](std::string_view name) {
        for (std::size_t i = 0; i < named.size(); ++i)
            if (named[i] == name) return i;
        if (!named.empty()) names += ',';
        append_script_literal(names, name);
        named.push_back(name);
        return named.size() - 1;
    };
    const core::SharedText* last = nullptr;
    std::size_t texts = 0;
    for (const PageEvent& e : events) {
        if (e.payload.get() != last) {
            if (last) script += ',';
            std::size_t pieces = 0;
            e.payload->for_each_piece([&](std::string_view) { ++pieces; });
            if (pieces == 1) append_script_literal(script, e.payload->first_piece());
            else append_script_literal(script, e.payload->joined());
            last = e.payload.get();
            ++texts;
        }
        if (!queue.empty()) queue += ',';
        queue += std::to_string(texts - 1);
        queue += ',';
        queue += std::to_string(index_of_name(e.event));
        queue += ',';
        queue += e.windowLabel ? std::to_string(index_of_name(*e.windowLabel)) : std::string("-1");
    }
    script += "], [";
    script += queue;
    script += "], [";
    script += names;
    script += "]); void 0;";
    return script;
}

}  // namespace lrpm::platform::gtk
