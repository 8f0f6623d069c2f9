// The plugin window script, run in node against a small stand-in DOM (the
// test is skipped where node is not installed).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "temp_env.hpp"
#include "plugins/overlay_visibility.hpp"
#include "plugins/window_script.hpp"

namespace lrpm::plugins {
namespace {

// Runs each scenario in a fresh context and prints one JSON object of results.
constexpr const char* kHarness = R"JS(
const fs = require("fs");
const vm = require("vm");
const scripts = JSON.parse(fs.readFileSync(process.argv[2], "utf8"));

function makeElement(id, rect, cls) {
  return {
    id: id, className: cls || "", rect: rect, children: [], style: {
      paddingLeft: "", paddingTop: "",
      removeProperty(name) { if (name === "padding-left") this.paddingLeft = ""; if (name === "padding-top") this.paddingTop = ""; }
    },
    getBoundingClientRect() { const r = this.rect; return { left: r.left, top: r.top, width: r.width, height: r.height, right: r.left + r.width, bottom: r.top + r.height }; },
    get lastElementChild() { return this.children[this.children.length - 1] || null; },
    appendChild(child) { child.parent = this; this.children.push(child); return child; },
  };
}
function linkSiblings(el) {
  el.children.forEach((c, i) => { Object.defineProperty(c, "previousElementSibling", { get: () => el.children[i - 1] || null }); linkSiblings(c); });
}

function run(scriptText, setup) {
  const timers = [];
  let now = 0;
  const listeners = {};
  const fired = [];
  const invoked = [];
  const classes = [];
  const body = makeElement("body", { left: 0, top: 0, width: 500, height: 300 });
  const hud = makeElement("hud", { left: 10, top: 10, width: 100, height: 20 });
  body.appendChild(hud);
  const docListeners = {};
  const document = {
    readyState: "complete",
    documentElement: { classList: { add(c) { classes.push(c); } }, appendChild() {} },
    head: { appendChild() {} },
    body: body,
    createElement() { return { textContent: "" }; },
    getElementById(id) { const find = (e) => e.id === id ? e : e.children.map(find).find(Boolean); return find(body) || null; },
    querySelector() { return null; },
    addEventListener(name, fn) { (docListeners[name] = docListeners[name] || []).push(fn); },
  };
  const bridge = {
    invoke(command, args) { invoked.push({ command, args }); return Promise.resolve(null); },
    listen(event, handler) { listeners[event] = handler; return Promise.resolve(() => {}); },
  };
  const win = {
    listeners: {},
    addEventListener(name, fn) { (this.listeners[name] = this.listeners[name] || []).push(fn); },
    dispatchEvent(e) { fired.push({ type: e.type, detail: e.detail }); return true; },
  };
  const context = {
    window: win, document,
    CustomEvent: class { constructor(type, init) { this.type = type; this.detail = init && init.detail; } },
    setTimeout(fn, ms) { timers.push({ at: now + ms, fn, repeat: 0 }); return timers.length; },
    setInterval(fn, ms) { timers.push({ at: now + ms, fn, repeat: ms }); return timers.length; },
    clearInterval(id) { if (timers[id - 1]) timers[id - 1].cancelled = true; },
    Math, Object, String, Promise,
  };
  win.__LRPM__ = bridge;
  const env = { win, document, hud, body, bridge, fired, invoked, classes, listeners,
    advance(ms) {
      const end = now + ms;
      for (;;) {
        const due = timers.filter(t => !t.cancelled && t.at <= end).sort((a, b) => a.at - b.at)[0];
        if (!due) break;
        now = due.at;
        if (due.repeat) due.at += due.repeat; else due.cancelled = true;
        due.fn();
      }
      now = end;
    },
    load() { (win.listeners.load || []).forEach(fn => fn()); },
    emit(event, payload) { if (listeners[event]) listeners[event]({ event, payload, windowLabel: "x" }); },
  };
  if (setup) setup(env, context);
  linkSiblings(body);
  vm.createContext(context);
  vm.runInContext(scriptText, context);
  return env;
}

const out = {};

{ // identity, classes, sprite base
  const env = run(scripts.part);
  out.plugin = env.win.__QZ_PLUGIN__;
  out.sprites = env.win.__QZ_SPRITES_BASE__;
  out.partClasses = env.classes;
  out.hudClasses = run(scripts.hud).classes;
}
{ // minimum size, sent once
  const env = run(scripts.hud);
  env.load();
  env.advance(1000);
  out.minimum = env.invoked;
}
{ // content overflowing to the left
  const env = run(scripts.hud, (e) => { e.hud.appendChild(makeElement("", { left: -0.2, top: 12, width: 30, height: 5 })); });
  env.load();
  env.advance(1000);
  const first = env.invoked.slice();
  const padding = env.hud.style.paddingLeft;
  env.hud.rect.width = 200;
  env.load();
  out.overflow = { first, padding, later: env.invoked.slice(first.length) };
}
{ // a body laid out as wide and high as the window: the fit measures what it holds
  const env = run(scripts.hud, (e) => {
    e.body.children = [];
    e.body.appendChild(makeElement("", { left: 0, top: 0, width: 100, height: 20 }));
    const laidOut = e.body.rect;
    Object.defineProperty(e.body, "rect", {
      get() { return e.body.style.width === "max-content" ? { left: 0, top: 0, width: 100, height: 20 } : laidOut; }
    });
    e.bridge.invoke = (command, args) => {
      e.invoked.push({ command, args });
      laidOut.width = args.width;
      laidOut.height = args.height;
      return Promise.resolve(null);
    };
  });
  for (let i = 0; i < 4; ++i) { env.load(); env.advance(1000); }
  out.bodyFollowsWindow = env.invoked.map(c => [c.args.width, c.args.height]);
}
{ // the page runs its own shell
  const env = run(scripts.hud, (e) => { e.win.__QZ_HUD_SHELL__ = true; });
  env.load();
  env.advance(1000);
  out.shellCalls = env.invoked.length;
}
{ // filters
  const hud = run(scripts.hud);
  const part = run(scripts.part);
  const other = run(scripts.other);
  const send = (event, payload) => [hud, part, other].map(e => { const before = e.fired.length; e.emit(event, payload); return e.fired.slice(before).map(f => f.type); });
  out.filters = {
    hostHotkey: send("qz://hotkey", { key: "reload-plugins", phase: "start" }),
    otherPlugin: send("qz://hotkey", { key: "x", pluginId: "other" }),
    byManifestId: send("qz://hotkey", { key: "x", pluginId: "com.example.hud" }),
    partOnly: send("qz://hud-interactive", { interactive: true, part: "hp" }),
    partOfOther: send("qz://hud-interactive", { id: "other-hud", interactive: true, part: "hp" }),
    settingsOpened: send("qz://hud-interactive", { id: "my-hud", folderId: "my-hud", pluginId: "com.example.hud", interactive: true, showConfig: false }),
    feed: send("qz://api", { domain: "combat" }),
    gameState: send("qz://game-state", 1),
    pluginUi: send("qz://plugin-ui", { id: "my-hud" }),
  };
}
{ // a late bridge binds at the next retry; a missing one stops after 50
  const late = run(scripts.hud, (e) => { delete e.win.__LRPM__; });
  late.advance(250);
  late.win.__LRPM__ = late.bridge;
  const before = Object.keys(late.listeners).length;
  late.advance(50);
  out.late = { before, after: Object.keys(late.listeners).length };
  let probes = 0;
  const never = run(scripts.hud, (e) => {
    delete e.win.__LRPM__;
    Object.defineProperty(e.win, "__LRPM__", { get() { probes += 1; return undefined; } });
  });
  never.advance(10000);
  out.neverProbes = probes;
}
process.stdout.write(JSON.stringify(out));
)JS";

// The shell returns a non-zero status when node cannot be found, so a missing program and a
// failing one both count as unavailable. Output is discarded to keep the test log readable.
bool node_available() { return std::system("node --version > /dev/null 2>&1") == 0; }

// Builds window scripts, runs them in a node process and hands back what it printed as JSON. Each
// test gets its own fixture object, and with it its own dir_, so files written by one test are not
// read by another.
class WindowScript : public ::testing::Test {
protected:
    // Returns the harness's result object, or a discarded JSON value when node printed nothing
    // usable. It does not fail the test itself, so callers must check is_object before reading any
    // member.
    nlohmann::json run_harness(bool huds_interactive) {
        PluginManifest manifest;
        manifest.id = "com.example.hud";
        // Mixes a quote, a backslash, a combining accent, a tab and U+2028, so the name survives
        // only if the script escapes it properly. BehavesInAPage compares it with the name the
        // page ends up with.
        manifest.name = "Say \"hi\" \\ \xc3\xa9\xcc\x81 tab\t\xe2\x80\xa8!";
        manifest.version = "1.0.0";
        // Copied after name and version are set, so the two plugins differ by manifest id here and
        // by folder id below.
        PluginManifest other = manifest;
        other.id = "com.other";
        // One HUD and two part windows. The first part name carries a quote and a backslash, which
        // are expected to be gone in the page, leaving "hp". That makes it equal to the other
        // plugin's part name, so the event filters have to tell those two windows apart by plugin.
        nlohmann::json scripts{
            {"hud", build_plugin_init_script("my-hud", manifest, "hud", std::nullopt, huds_interactive)},
            {"part", build_plugin_init_script("my-hud", manifest, "part", std::string("h\"p\\"), huds_interactive)},
            {"other", build_plugin_init_script("other-hud", other, "part", std::string("hp"), huds_interactive)},
        };
        // Passed as a file and not as an argument, so the scripts' quotes and backslashes never
        // meet the shell.
        lrpm::testing::write_text_file(dir_.path() / "scripts.json", scripts.dump());
        lrpm::testing::write_text_file(dir_.path() / "harness.js", kHarness);
        const std::string command =
            "node " + (dir_.path() / "harness.js").string() + " " + (dir_.path() / "scripts.json").string();
        // Stays empty if the pipe cannot be opened, which then shows up as a parse failure. Only
        // standard output is captured, so node's error messages do not mix with the JSON.
        std::string output;
        if (FILE* pipe = ::popen(command.c_str(), "r")) {
            char buffer[4096];
            size_t n;
            while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
            ::pclose(pipe);
        }
        // The last argument turns exceptions off: bad or empty input gives a discarded value, for
        // which is_object and is_array are false.
        return nlohmann::json::parse(output, nullptr, false);
    }
    lrpm::testing::TempDir dir_;
};

TEST(WindowScriptLiteral, EscapesWhatALiteralCannotCarry) {
    EXPECT_EQ(script_string_literal("a\"b\\c"), R"("a\"b\\c")");
    // The length is given because the text ends in a NUL, where construction from a plain C string
    // would stop after three characters.
    EXPECT_EQ(script_string_literal(std::string("\n\r\t\0", 4)), R"("\n\r\t\0")");
    EXPECT_EQ(script_string_literal("\x01\x7f"), R"("\u{1}\u{7f}")");
    EXPECT_EQ(script_string_literal("e\xcc\x81"), R"("e\u{301}")");     // a combining mark
    // The bytes e2 80 a8 decode to 2, 0 and 0x28 in groups of 4, 6 and 6 bits, which is 0x2028.
    EXPECT_EQ(script_string_literal("\xe2\x80\xa8"), R"("\u{2028}")");  // line separator
    // Ordinary letters outside ASCII pass through as their UTF-8 bytes; only the characters that
    // need it are escaped.
    EXPECT_EQ(script_string_literal("\xc3\xa9\xe4\xb8\xad"), "\"\xc3\xa9\xe4\xb8\xad\"");
    // A lone 0xff is not UTF-8. It is replaced by U+FFFD, the bytes ef bf bd, so the literal stays
    // valid text.
    EXPECT_EQ(script_string_literal("\xff"), "\"\xef\xbf\xbd\"");
}

// Every literal, read back by a real JavaScript engine, is the text it was made from.
TEST_F(WindowScript, LiteralsReadBackAsTheirTexts) {
    if (!node_available()) GTEST_SKIP() << "node is not installed";
    // The first cases put a NUL before a digit, where JavaScript would read \0 followed by 1 as an
    // octal escape. C++ has the same trap, so the pieces are split to end the escape before the
    // digit: "a\0" and "1b" join to the four characters a, NUL, 1, b. The explicit lengths keep
    // the NULs. The last case has a character beyond U+FFFF, which JavaScript holds as two units.
    const std::vector<std::string> texts = {
        std::string("\0", 1),
        std::string("a\0"
                    "1b",
                    4),
        std::string("\0"
                    "0\0"
                    "9",
                    4),
        std::string("\0\0"
                    "7",
                    3),
        "q\"b\\s\n\r\t",
        "\x01\x1f\x7f",
        "e\xcc\x81 \xe2\x80\xa8\xe2\x80\xa9",
        "\xef\xbb\xbf\xc2\xa0x",
        "\xf0\x9f\x98\x80 \xe4\xb8\xad",
    };
    // The program is a single array of literals printed as JSON. Each literal is followed by a
    // comma; JavaScript ignores one trailing comma in an array, so the element count still equals
    // the number of texts.
    std::string program = "process.stdout.write(JSON.stringify([";
    for (const auto& text : texts) program += script_string_literal(text) + ",";
    program += "]));";
    lrpm::testing::write_text_file(dir_.path() / "literals.js", program);
    std::string output;
    if (FILE* pipe = ::popen(("node " + (dir_.path() / "literals.js").string()).c_str(), "r")) {
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
        ::pclose(pipe);
    }
    const nlohmann::json read_back = nlohmann::json::parse(output, nullptr, false);
    // One broken literal is a syntax error for the whole program. Node then prints nothing to
    // standard output and no single case can be blamed, so this check must come before the
    // comparison.
    ASSERT_TRUE(read_back.is_array()) << output;
    // Guards the loop below: indexing past the end of a const JSON array is undefined.
    ASSERT_EQ(read_back.size(), texts.size());
    for (size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(read_back[i], texts[i]) << "case " << i;
}

TEST_F(WindowScript, BehavesInAPage) {
    if (!node_available()) GTEST_SKIP() << "node is not installed";
    // All scenarios run in one node process, each in its own context and on a simulated clock, so
    // advancing 10000 ms costs no real time. The harness is synchronous from start to end, so
    // promise callbacks in the scripts have not run when the results are printed and cannot be
    // observed here.
    const nlohmann::json out = run_harness(true);
    ASSERT_TRUE(out.is_object()) << out.dump();

    EXPECT_EQ(out["plugin"], (nlohmann::json{{"folderId", "my-hud"},
                                             {"id", "com.example.hud"},
                                             {"name", "Say \"hi\" \\ \xc3\xa9\xcc\x81 tab\t\xe2\x80\xa8!"},
                                             {"version", "1.0.0"},
                                             {"surface", "part"},
                                             {"part", "hp"},
                                             {"hudsInteractive", true}}));
    EXPECT_EQ(out["sprites"], "http://qzsprites.localhost/");
    // A brace list of plain strings becomes a JSON array, while the list of key and value pairs
    // above becomes an object. The order of the classes counts in the comparison.
    EXPECT_EQ(out["hudClasses"], (nlohmann::json{"qz-surface-hud"}));
    EXPECT_EQ(out["partClasses"], (nlohmann::json{"qz-surface-part", "qz-part-hp"}));

    // The harness HUD ends at x 110 and y 30, which falls under the smallest size, so 120 by 48 is
    // requested. The load event and a full second of timers together must lead to one request.
    EXPECT_EQ(out["minimum"], nlohmann::json::parse(R"([{"command":"resize_plugin_window","args":
        {"id":"my-hud","width":120,"height":48,"shiftX":0,"shiftY":0}}])"));

    // Measured as laid out, such a body would ask for the window's size plus
    // the margin after every resize, without end.
    EXPECT_EQ(out["bodyFollowsWindow"], nlohmann::json::parse("[[120, 48]]"));

    // A child starting at x -0.2 sticks out on the left. The request's shift and the padding put
    // on the HUD must be the same 11, otherwise the content would appear to jump.
    const auto& overflow = out["overflow"];
    ASSERT_EQ(overflow["first"].size(), 1u) << overflow.dump();
    EXPECT_EQ(overflow["first"][0]["args"]["shiftX"], 11);
    EXPECT_EQ(overflow["padding"], "11px");
    ASSERT_EQ(overflow["later"].size(), 1u) << overflow.dump();
    // The HUD then grows from 100 to 200 wide. The harness rectangles ignore padding, so the child
    // still measures -0.2; a shift of 0 shows that the earlier 11 is not applied a second time.
    EXPECT_EQ(overflow["later"][0]["args"]["shiftX"], 0);
    EXPECT_EQ(overflow["later"][0]["args"]["width"], 219);

    // The flag is set before the script runs, and from then on sizing is left to the page: no
    // command at all is sent.
    EXPECT_EQ(out["shellCalls"], 0);

    const auto& f = out["filters"];  // each: [hud of my-hud, part hp of my-hud, part hp of other-hud]
    // A hotkey payload without a pluginId belongs to no plugin and reaches all three windows.
    EXPECT_EQ(f["hostHotkey"], nlohmann::json::parse(R"([["qz-hotkey"],["qz-hotkey"],["qz-hotkey"]])"));
    // The id must match in full: "other" is not taken for "other-hud" or "com.other".
    EXPECT_EQ(f["otherPlugin"], nlohmann::json::parse(R"([[],[],[]])"));
    EXPECT_EQ(f["byManifestId"], nlohmann::json::parse(R"([["qz-hotkey"],["qz-hotkey"],[]])"));
    // With a part but no plugin id, both windows showing a part "hp" react, and the HUD does not.
    EXPECT_EQ(f["partOnly"], nlohmann::json::parse(R"([[],["qz-hud-interactive"],["qz-hud-interactive"]])"));
    // Adding the plugin's folder id narrows the same message to one window.
    EXPECT_EQ(f["partOfOther"], nlohmann::json::parse(R"([[],[],["qz-hud-interactive"]])"));
    // This payload has the same shape as the one sent when settings are opened. It names no part,
    // so the HUD and the part of my-hud both take it.
    EXPECT_EQ(f["settingsOpened"], nlohmann::json::parse(R"([["qz-hud-interactive"],["qz-hud-interactive"],[]])"));
    EXPECT_EQ(f["feed"], nlohmann::json::parse(R"([["qz-api"],["qz-api"],["qz-api"]])"));
    // One host event is dispatched to the page under two names, in this order.
    EXPECT_EQ(f["gameState"][0], nlohmann::json::parse(R"(["qz-game-state","__qz_game_state"])"));
    EXPECT_EQ(f["pluginUi"], nlohmann::json::parse(R"([["qz-plugin-ui","qz-hud-interactive"],
        ["qz-plugin-ui","qz-hud-interactive"],[]])"));

    EXPECT_EQ(out["late"]["before"], 0);
    // Listeners are stored by event name, so 8 is the number of different events the script
    // subscribes to. Subscribing to another one changes this number.
    EXPECT_EQ(out["late"]["after"], 8);
    // A getter counts every read of the bridge property, so this holds only while each try reads
    // it once. The 10000 simulated milliseconds leave room for further tries, which must not come.
    EXPECT_EQ(out["neverProbes"], 51) << "the first try and 50 retries";
}

}  // namespace
}  // namespace lrpm::plugins
