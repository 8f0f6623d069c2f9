/*
 * Builds the JavaScript that prepares a plugin window's page. The result is one self-calling
 * function: its opening line and the window's own values are generated here, and the fixed body
 * that follows uses those values and closes the function. In the page, the body publishes the
 * plugin's data on window, hides scrollbars, asks the back end to resize the window to its content
 * and turns back-end events into DOM events. Text values are made valid UTF-8, decoded one
 * character at a time and escaped before they enter the source; the part takes a simpler route.
 * Nothing is kept between calls.
 */
#include "plugins/window_script.hpp"

#include <array>
#include <cstdio>
#include <utility>

#include "core/text.hpp"

namespace lrpm::plugins {
namespace {

using Range = std::pair<char32_t, char32_t>;

// Characters written as \u{...}: controls, format characters, separators
// other than the ASCII blank, private use, noncharacters, and the common
// combining-mark blocks. Escaping a printable character by mistake costs
// nothing (the page reads the same text), so the table errs on that side.
constexpr std::array<Range, 49> kEscapedRanges{{
    {0x0000, 0x001F},   {0x007F, 0x00A0},   {0x00AD, 0x00AD},    {0x0300, 0x036F},   {0x0483, 0x0489},
    {0x0591, 0x05BD},   {0x05BF, 0x05BF},   {0x05C1, 0x05C2},    {0x05C4, 0x05C5},   {0x05C7, 0x05C7},
    {0x0600, 0x0605},   {0x0610, 0x061A},   {0x061C, 0x061C},    {0x064B, 0x065F},   {0x0670, 0x0670},
    {0x06D6, 0x06DD},   {0x06DF, 0x06E4},   {0x06E7, 0x06E8},    {0x06EA, 0x06ED},   {0x070F, 0x070F},
    {0x0E31, 0x0E31},   {0x0E34, 0x0E3A},   {0x0E47, 0x0E4E},    {0x1680, 0x1680},   {0x180E, 0x180E},
    {0x1AB0, 0x1AFF},   {0x1DC0, 0x1DFF},   {0x2000, 0x200F},    {0x2028, 0x202F},   {0x205F, 0x206F},
    {0x20D0, 0x20FF},   {0x3000, 0x3000},   {0x302A, 0x302F},    {0x3099, 0x309A},   {0xD800, 0xF8FF},
    {0xFDD0, 0xFDEF},   {0xFE00, 0xFE0F},   {0xFE20, 0xFE2F},    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},
    {0xFFFE, 0xFFFF},   {0x1FFFE, 0x1FFFF}, {0x2FFFE, 0x2FFFF},  {0x3FFFE, 0x3FFFF}, {0xE0000, 0xE007F},
    {0xE0100, 0xE01EF}, {0xEFFFE, 0xEFFFF}, {0xF0000, 0x10FFFF}, {0x1D167, 0x1D169},
}};

// Both ends of a range are included, and the scan runs through the whole table until one matches,
// so the order of the ranges does not matter; a new one can go at the end if the array's size is
// raised with it. U+2028 and U+2029, which JavaScript treats as line terminators, are covered by
// the range that starts at 0x2028.
bool needs_unicode_escape(char32_t c) {
    for (const auto& [low, high] : kEscapedRanges)
        if (c >= low && c <= high) return true;
    return false;
}

// Decodes valid UTF-8 (the caller made it valid) one scalar at a time.
char32_t next_scalar(std::string_view text, size_t& i) {
    // char may be signed; without the cast, lead bytes from 0x80 up could turn negative and pass
    // the first comparison below as ASCII.
    const auto lead = static_cast<unsigned char>(text[i]);
    size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    // Keeps the loop below from reading past the end when a sequence is cut short. Valid text does
    // not get here.
    if (i + length > text.size()) length = 1;
    // The mask strips the length marker from the lead byte: 0x1F for two bytes, 0x0F for three,
    // 0x07 for four. For C3 A9, 0xC3 & 0x1F is 3, and the loop then makes (3 << 6) | 0x29 = 0xE9.
    char32_t code = length == 1 ? lead : lead & (0xFF >> (length + 1));
    for (size_t k = 1; k < length; ++k) code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    // i moves on by at least one byte, which is what ends the caller's loop, as that has no
    // increment of its own.
    i += length;
    return code;
}

// Quotes and backslashes are dropped, not escaped, so a part written a"b reaches the page as "ab".
// That differs from script_string_literal, which keeps the text intact.
std::string part_literal(const std::optional<std::string>& part) {
    // The bare word null, not a string: the body tests plugin.part for truth before it adds a
    // "qz-part-" class, and the string "null" would pass that test.
    if (!part) return "null";
    std::string out = "\"";
    for (char c : *part)
        if (c != '"' && c != '\\') out.push_back(c);
    out.push_back('"');
    return out;
}

// The fixed body; the values above it are the window's own.
constexpr std::string_view kScriptBody = R"JS(
  var plugin = {
    folderId: QZ_FOLDER_ID,
    id: QZ_ID,
    name: QZ_NAME,
    version: QZ_VERSION,
    surface: QZ_SURFACE,
    part: QZ_PART,
    hudsInteractive: QZ_HUDS_INTERACTIVE
  };
  window.__QZ_PLUGIN__ = plugin;
  window.__QZ_SPRITES_BASE__ = QZ_SPRITES_BASE;

  try {
    var root = document.documentElement;
    root.classList.add("qz-surface-" + plugin.surface);
    if (plugin.part) root.classList.add("qz-part-" + plugin.part);
  } catch (e) {}

  try {
    var style = document.createElement("style");
    style.textContent =
      "html,body,#app,.qz-hud-root{overflow:hidden!important;scrollbar-width:none!important;}" +
      "html::-webkit-scrollbar,body::-webkit-scrollbar{width:0!important;height:0!important;display:none!important;}";
    (document.head || document.documentElement).appendChild(style);
  } catch (e) {}

  function bridge() {
    return window.__LRPM__;
  }

  function invoke(command, args) {
    try {
      var b = bridge();
      if (!b || typeof b.invoke !== "function") return;
      var answer = b.invoke(command, args);
      if (answer && typeof answer.catch === "function") answer.catch(function () {});
    } catch (e) {}
  }

  // Auto-fit: the window follows the size of the page's content.
  var lastWidth = 0, lastHeight = 0, lastShiftX = 0, lastShiftY = 0, fitTimer = null;

  function fitTarget() {
    var p = window.__QZ_PLUGIN__;
    if (p && p.surface === "config") return document.getElementById("config") || document.body;
    return document.getElementById("hud") || document.querySelector(".qz-hud-root") || document.body;
  }

  function contentBox(element) {
    var origin = element.getBoundingClientRect();
    var left = 0, top = 0, right = origin.width, bottom = origin.height;
    var stack = [element];
    while (stack.length) {
      var node = stack.pop();
      var r = node.getBoundingClientRect();
      if (r.width > 0 || r.height > 0) {
        var l = r.left - origin.left, t = r.top - origin.top;
        var rr = r.right - origin.left, b = r.bottom - origin.top;
        if (l < left) left = l;
        if (t < top) top = t;
        if (rr > right) right = rr;
        if (b > bottom) bottom = b;
      }
      for (var child = node.lastElementChild; child; child = child.previousElementSibling) stack.push(child);
    }
    return {
      shiftX: Math.max(0, -left),
      shiftY: Math.max(0, -top),
      width: Math.max(1, right - left),
      height: Math.max(1, bottom - top)
    };
  }

  // Measured shrunk to its content: laid out as it is, a block target (the
  // body above all) is as wide as the window, so its box would ask for the
  // window's own size plus the margin, again after every resize, and the
  // window would grow without end.
  function measuredBox(element) {
    var style = element.style, width = style.width, height = style.height;
    style.width = "max-content";
    style.height = "max-content";
    try {
      return contentBox(element);
    } finally {
      style.width = width;
      style.height = height;
    }
  }

  function fit() {
    try {
      if (window.__QZ_HUD_SHELL__) return;
      var element = fitTarget();
      if (!element) return;
      element.style.paddingLeft = "0px";
      element.style.paddingTop = "0px";
      var box = measuredBox(element);
      var sx = Math.max(0, Math.ceil(box.shiftX));
      var sy = Math.max(0, Math.ceil(box.shiftY));
      if (sx !== 0) element.style.paddingLeft = sx + "px"; else element.style.removeProperty("padding-left");
      if (sy !== 0) element.style.paddingTop = sy + "px"; else element.style.removeProperty("padding-top");
      var w = Math.max(120, Math.ceil(box.width + 8));
      var h = Math.max(48, Math.ceil(box.height + 8));
      var dx = sx - lastShiftX, dy = sy - lastShiftY;
      if (w === lastWidth && h === lastHeight && dx === 0 && dy === 0) return;
      lastWidth = w; lastHeight = h; lastShiftX = sx; lastShiftY = sy;
      invoke("resize_plugin_window", {
        id: window.__QZ_PLUGIN__.folderId, width: w, height: h, shiftX: dx, shiftY: dy
      });
    } catch (e) {}
  }

  function scheduleFit() {
    if (fitTimer) return;
    fitTimer = setTimeout(function () { fitTimer = null; fit(); }, 50);
  }

  window.addEventListener("load", function () {
    fit();
    setTimeout(fit, 80);
    setTimeout(fit, 300);
  });
  try {
    if (typeof ResizeObserver === "function") {
      var observer = new ResizeObserver(function () { scheduleFit(); });
      var observe = function () {
        try {
          var element = fitTarget();
          if (element) observer.observe(element);
        } catch (e) {}
      };
      if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", observe);
      else observe();
    }
  } catch (e) {}

  // Event bridge: back-end events become DOM events on window.
  function partText(value) {
    return value === null || value === undefined ? "" : String(value);
  }

  function meantForThisWindow(payload) {
    if (!payload || typeof payload !== "object") return true;
    var me = window.__QZ_PLUGIN__ || {};
    var target = payload.id || payload.folderId || payload.pluginId;
    if (target && target !== me.folderId && target !== me.id) return false;
    if (Object.prototype.hasOwnProperty.call(payload, "part") && partText(payload.part) !== partText(me.part))
      return false;
    return true;
  }

  function fire(name, detail) {
    try { window.dispatchEvent(new CustomEvent(name, { detail: detail })); } catch (e) {}
  }

  var routes = [
    ["__qz_game_state", false, ["qz-api"]],
    ["qz://api", false, ["qz-api"]],
    ["qz://game-state", false, ["qz-game-state", "__qz_game_state"]],
    ["qz://plugin-ui", true, ["qz-plugin-ui", "qz-hud-interactive"]],
    ["qz://hud-interactive", true, ["qz-hud-interactive"]],
    ["qz://hotkey", true, ["qz-hotkey"]],
    ["qz://plugin-scale", true, ["qz-plugin-scale"]],
    ["qz://plugin-scale-end", true, ["qz-plugin-scale-end"]]
  ];

  function bind() {
    var b = bridge();
    var listen = b && typeof b.listen === "function" ? b.listen : null;
    if (!listen) return false;
    try {
      routes.forEach(function (route) {
        var register = function () {
          var filtered = route[1], names = route[2];
          var registered = listen.call(b, route[0], function (message) {
            var payload = message ? message.payload : undefined;
            if (filtered && !meantForThisWindow(payload)) return;
            for (var i = 0; i < names.length; i++) fire(names[i], payload);
          });
          if (registered && typeof registered.catch === "function") registered.catch(function () {});
        };
        if (route[0] === "qz://api") {
          try { register(); } catch (e) {}
        } else {
          register();
        }
      });
      return true;
    } catch (e) {
      return false;
    }
  }

  if (!bind()) {
    var retries = 0;
    var retryTimer = setInterval(function () {
      retries += 1;
      if (bind() || retries >= 50) clearInterval(retryTimer);
    }, 100);
  }
})();
)JS";

}  // namespace

std::string script_string_literal(std::string_view raw) {
    // Has to come first, because next_scalar trusts the lead byte and does not check the bytes
    // after it.
    const std::string text = core::to_valid_utf8(raw);
    std::string out = "\"";
    for (size_t i = 0; i < text.size();) {
        // Remembers where the character begins, as next_scalar moves i past it; an unescaped
        // character is then copied as its original bytes instead of being encoded again.
        const size_t start = i;
        const char32_t c = next_scalar(text, i);
        switch (c) {
            // Each continue goes on with the for loop, skipping the range check below. That
            // matters for the control characters: they are in the escape table too and would
            // otherwise be written a second time.
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            case 0:
                // Before a digit, "\0" would read as a legacy octal escape
                // ("\01" is U+0001), so the page would see another text.
                out += (i < text.size() && text[i] >= '0' && text[i] <= '9') ? "\\u{0}" : "\\0";
                continue;
            default: break;
        }
        if (needs_unicode_escape(c)) {
            char buffer[16];
            std::snprintf(buffer, sizeof buffer, "\\u{%x}", static_cast<unsigned>(c));
            out += buffer;
        } else {
            out.append(text, start, i - start);
        }
    }
    out.push_back('"');
    return out;
}

std::string build_plugin_init_script(std::string_view folder_id, const PluginManifest& manifest,
                                     std::string_view surface, const std::optional<std::string>& part,
                                     bool huds_interactive) {
    std::string script = "(function () {\n";
    // The value is pasted in as source code, so the caller must pass a finished JavaScript
    // expression, with any string already quoted and escaped. The variables are local to the
    // wrapping function and do not become globals of the page.
    const auto define = [&](std::string_view name, const std::string& value) {
        script += "  var " + std::string(name) + " = " + value + ";\n";
    };
    // The body sends this one as the id of resize_plugin_window. For filtered events it accepts a
    // target equal to either this or the manifest's id; a payload that names no target passes that
    // test.
    define("QZ_FOLDER_ID", script_string_literal(folder_id));
    define("QZ_ID", script_string_literal(manifest.id));
    define("QZ_NAME", script_string_literal(manifest.name));
    define("QZ_VERSION", script_string_literal(manifest.version));
    // Besides naming a "qz-surface-" class, the surface picks the element that is measured:
    // "config" takes #config, others #hud or .qz-hud-root, with the body as the last resort. The
    // request adds 8 pixels each way and is at least 120 by 48: content of 200.4 by 30 asks for
    // 209 by 48. Shifts are sent as the change since the last request, so going from 10 to 4 sends
    // -6, and nothing is sent when size and shift are unchanged.
    define("QZ_SURFACE", script_string_literal(surface));
    // An event carrying a "part" reaches the window only if it matches this value; the comparison
    // treats null and an empty string as equal, so a window without a part accepts both.
    define("QZ_PART", part_literal(part));
    // Written without quotes, since the string "false" would count as true in the page. It is the
    // state at the time of building; the body does not update it and passes later changes on as
    // "qz-hud-interactive" events.
    define("QZ_HUDS_INTERACTIVE", huds_interactive ? "true" : "false");
    define("QZ_SPRITES_BASE", script_string_literal(kSpritesBaseAddress));
    // Must come after the definitions: the body reads the QZ_ names as soon as it runs, and a var
    // assigned further down would still be undefined. It also supplies the "})();" that closes the
    // function opened above, so the two ends have to be changed together. If the bridge is not
    // there yet, the body tries again every 100 ms, up to 50 times, or about five seconds. Fitting
    // runs at load, again 80 and 300 ms later, and at most once per 50 ms when the observed
    // element changes size.
    script += kScriptBody;
    return script;
}

}  // namespace lrpm::plugins
