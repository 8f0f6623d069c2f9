// The payload texts pages receive, byte for byte.
#include <gtest/gtest.h>

#include "core/page_events.hpp"

namespace lrpm::core::page_events {
namespace {

// The comparison is on text, so key order counts and not just content. For hotkey, members left
// unset are omitted, and "hidden" and "interactive" come before "key" although the initialisers
// name key first. The scale payloads differ: a missing part is written as null, so the key is
// always there. A whole scale keeps its fraction and gives 2.0, not 2.
TEST(PageEvents, EachPayloadKeepsTheKeyOrderPagesHaveAlwaysReceived) {
    // The payloads are stored as std::string, so comparing them with the expected literals
    // compares characters, not pointers. The raw literals hold a backslash followed by n where the
    // plugin error contained a real line break.
    const std::pair<std::string, const char*> cases[] = {
        {hotkey({.key = "toggle-overlays", .hidden = true}), R"({"hidden":true,"key":"toggle-overlays"})"},
        {hotkey({.key = "hud-interactive", .interactive = false}), R"({"interactive":false,"key":"hud-interactive"})"},
        {hotkey({.key = "reset-positions", .interactive = true, .moved = 2}),
         R"({"interactive":true,"key":"reset-positions","moved":2})"},
        {hotkey({.key = "reload-plugins", .phase = "start"}), R"({"key":"reload-plugins","phase":"start"})"},
        {hotkey({.key = "reload-plugins", .phase = "done", .count = 3}),
         R"({"key":"reload-plugins","phase":"done","count":3})"},
        {hotkey({.key = "resetEncounterHotkey"}), R"({"key":"resetEncounterHotkey"})"},
        {hotkey({.key = "next-tab", .plugin_id = "dps"}), R"({"key":"next-tab","pluginId":"dps"})"},
        {hud_interactive(true), R"({"interactive":true})"},
        {hud_interactive_for_settings("my-hud", "dps"),
         R"({"id":"my-hud","folderId":"my-hud","pluginId":"dps","interactive":true,"showConfig":false})"},
        {plugin_hud_hidden("my-hud", true), R"({"id":"my-hud","hidden":true})"},
        {plugin_error("my-hud", "bad \"x\"\n"), R"({"id":"my-hud","error":"bad \"x\"\n"})"},
        {plugin_scale(1.5, "my-hud", "hp"), R"({"scale":1.5,"id":"my-hud","folderId":"my-hud","part":"hp"})"},
        {plugin_scale(2.0, "my-hud", std::nullopt), R"({"scale":2.0,"id":"my-hud","folderId":"my-hud","part":null})"},
        {plugin_scale_end("my-hud", std::nullopt), R"({"id":"my-hud","folderId":"my-hud","part":null})"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(text, expected);
}

}  // namespace
}  // namespace lrpm::core::page_events
