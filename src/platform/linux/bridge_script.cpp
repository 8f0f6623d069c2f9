/*
 * Produces the two things the page side of the bridge consumes: the script that sets up
 * window.__LRPM__, and binary frames that carry batches of events. bridge_script writes the token
 * and the window label as escaped literals in front of a fixed JavaScript body, whose post
 * function sends requests and whose deliver function hands events to listeners. event_batch_frame
 * lays out the numbers, names and JSON texts that deliver expects as index, names and text. The
 * two sides must change together: the index layout and the counting of text ends in UTF-16 units
 * are agreed between the C++ and the JavaScript here.
 */
#include "platform/linux/bridge_script.hpp"

#include <array>
#include <cstring>
#include <deque>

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
        // The last run may end the text; without this check the next line would read past its end.
        if (i == text.size()) break;
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte == '\'' || byte == '\\') {
            out += '\\';
            out += static_cast<char>(byte);
            ++i;
            continue;
        }
        // A control byte is its own code point. For bytes from 0x80 up the decoder fills in the
        // code point and returns how many bytes it took, with 0 treated as undecodable.
        char32_t code_point = byte;
        std::size_t length = byte < 0x80 ? 1 : core::decode_utf8_at(text, i, code_point);
        if (length == 0) {
            code_point = 0xFFFD;  // an invalid byte reads as the replacement character
            // Moving on by one byte lets decoding start again at the next one, and keeps the loop
            // from standing still.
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

// Needs TOKEN and LABEL declared ahead of it and a function around it, because it starts with a
// return when the bridge already exists. That return keeps a second run from replacing the first
// run's listeners. Replies come as rejections: post treats a resolved message as a failure, and
// reads a rejection as an answer only if its text starts exactly with {"ok":. listen adds its
// handler only after the back end has answered, so events delivered before that do not reach it.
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
)JS";

}  // namespace

std::string bridge_script(std::string_view window_label, std::string_view token) {
    // The enclosing function keeps TOKEN and LABEL out of the page's global names while the
    // bridge's closures can still read them. Both values go through js_string, so a quote or line
    // break in them stays inside its literal.
    std::string script =
        "(function () {\n  var TOKEN = " + js_string(token) + ";\n  var LABEL = " + js_string(window_label) + ";\n";
    script += kBridgeBody;
    script += "})();\n";
    return script;
}

namespace {

void append_number(std::string& out, uint32_t value) {
    // Four bytes in the machine's own byte order, so the reader must use that order too. The copy
    // avoids any alignment demand on the string's buffer.
    char bytes[sizeof value];
    std::memcpy(bytes, &value, sizeof value);
    out.append(bytes, sizeof value);
}

// UTF-16 units of valid UTF-8: one per character, two for those above U+FFFF.
std::size_t utf16_units(std::string_view text) {
    std::size_t units = 0;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Continuation bytes (10xxxxxx) add nothing and other bytes add one; a lead byte from 0xF0
        // up adds a second. So é (C3 A9) counts 1 and U+1F600 (F0 9F 98 80) counts 2.
        units += (byte & 0xC0) != 0x80;
        units += byte >= 0xF0;
    }
    return units;
}

bool is_ascii(std::string_view text) {
    for (const char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

}  // namespace

// Frame layout: body length, index count, the index, name count, each name behind its byte length,
// then the texts. One event "tick" with payload {"a":1} for every page has the index 1, 7, 0, 0,
// -1: one text, ending at 7, then text 0, name 0, no window. Its body is 8 + 20 + 8 + 7 = 43 bytes
// and the frame 47. Payload pointers must not be null, and the events must outlive the call's
// views into them.
std::string event_batch_frame(std::span<const PageEvent> events) {
    // Each text written once where it comes again at once under another
    // name (every envelope goes out so, twice in a row); names and labels
    // each written once.
    std::vector<std::string_view> texts, names;
    std::deque<std::string> kept;  // texts that had to be joined or mended (a deque: views into it stay)
    // The page reads UTF-8; an invalid byte reads as the replacement character.
    const auto readable = [&](std::string_view text) {
        // The ASCII test comes first to spare plain text the full validation. Only text that fails
        // both tests is copied; the rest stays a view into the caller's data.
        return is_ascii(text) || core::is_valid_utf8(text)
                   ? text
                   : std::string_view(kept.emplace_back(core::to_valid_utf8(text)));
    };
    std::vector<int32_t> queue;
    queue.reserve(events.size() * 3);
    std::vector<std::string_view> named;  // the names as they were sent
    // Event names and window labels share one table. The search compares names as sent, while
    // names holds the readable form at the same position, so both vectors must grow together.
    const auto index_of_name = [&](std::string_view name) {
        for (std::size_t i = 0; i < named.size(); ++i)
            if (named[i] == name) return static_cast<int32_t>(i);
        named.push_back(name);
        names.push_back(readable(name));
        return static_cast<int32_t>(names.size() - 1);
    };
    const core::SharedText* last = nullptr;
    for (const PageEvent& e : events) {
        // Compares the payload's address with that of the event just before, not its content.
        // Payloads A, A, B, A therefore store three texts: A, B, A.
        if (e.payload.get() != last) {
            std::size_t pieces = 0;
            e.payload->for_each_piece([&](std::string_view) { ++pieces; });
            // A payload in one piece is viewed where it lies; otherwise the pieces are joined into
            // kept, which owns the result until the frame is written.
            texts.push_back(readable(pieces == 1 ? e.payload->first_piece()
                                                 : std::string_view(kept.emplace_back(e.payload->joined()))));
            last = e.payload.get();
        }
        // The current payload is always the last text stored, whether it was added just now or by
        // the event before. These three pushes form the triple deliver steps through, so their
        // order is fixed.
        queue.push_back(static_cast<int32_t>(texts.size() - 1));
        queue.push_back(index_of_name(e.event));
        queue.push_back(e.windowLabel ? index_of_name(*e.windowLabel) : -1);
    }

    // The sizes are added up before writing because the body length stands at the front of the
    // frame; they also let the frame be reserved in one go.
    std::size_t text_bytes = 0;
    for (const auto text : texts) text_bytes += text.size();
    std::size_t name_bytes = 0;
    for (const auto name : names) name_bytes += sizeof(uint32_t) + name.size();
    const std::size_t index_count = 1 + texts.size() + queue.size();
    // The two extra numbers are the index count and the name count. The leading length does not
    // count itself, hence one more number in the reserve below.
    const std::size_t body = 2 * sizeof(uint32_t) + index_count * sizeof(int32_t) + name_bytes + text_bytes;
    std::string frame;
    frame.reserve(sizeof(uint32_t) + body);
    append_number(frame, static_cast<uint32_t>(body));
    append_number(frame, static_cast<uint32_t>(index_count));
    append_number(frame, static_cast<uint32_t>(texts.size()));
    std::size_t end = 0;
    for (const auto text : texts) {
        // Ends are running totals in UTF-16 units, as deliver cuts with slice on a JavaScript
        // string. The texts "é" (quotes included, 4 bytes) and {} end at 3 and 5, not at the byte
        // offsets 4 and 6.
        end += utf16_units(text);
        append_number(frame, static_cast<uint32_t>(end));
    }
    // The cast keeps the bits, so -1 is written as 0xFFFFFFFF and is -1 again when read as a
    // signed number.
    for (const int32_t n : queue) append_number(frame, static_cast<uint32_t>(n));
    append_number(frame, static_cast<uint32_t>(names.size()));
    for (const auto name : names) {
        // Name lengths are in bytes, unlike the text ends above.
        append_number(frame, static_cast<uint32_t>(name.size()));
        frame += name;
    }
    // No separators and no length of their own: the texts fill the rest of the body, and the ends
    // in the index tell them apart.
    for (const auto text : texts) frame += text;
    return frame;
}

}  // namespace lrpm::platform::gtk
