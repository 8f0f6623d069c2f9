/*
 * Builds each event's payload as one compact JSON string. The builders fill an ordered JSON value,
 * which keeps keys in insertion order, and hand it to json::dump_compact, so reordering the
 * statements reorders the output. Nothing is kept between calls, and the two scaling events share
 * one helper for the window they name.
 */
#include "core/page_events.hpp"

#include <nlohmann/json.hpp>

#include "core/json_writer.hpp"

namespace lrpm::core::page_events {
namespace {

using Payload = nlohmann::ordered_json;

Payload scaled_window(std::string_view folder_id, const std::optional<std::string>& part) {
    Payload payload;
    payload["id"] = folder_id;
    payload["folderId"] = folder_id;
    // Without a part the key is still written, as an explicit null.
    payload["part"] = part ? Payload(*part) : Payload(nullptr);
    return payload;
}

}  // namespace

std::string hotkey(const Hotkey& event) {
    Payload payload = Payload::object();
    // Tests whether the member is set, not what it holds: `hidden` set to false is still written.
    // A "reload-plugins" key with phase "done" and count 3 gives key, phase, count, in that order.
    if (event.hidden) payload["hidden"] = *event.hidden;
    if (event.interactive) payload["interactive"] = *event.interactive;
    payload["key"] = event.key;
    if (event.moved) payload["moved"] = *event.moved;
    if (event.phase) payload["phase"] = *event.phase;
    if (event.count) payload["count"] = *event.count;
    if (event.plugin_id) payload["pluginId"] = *event.plugin_id;
    return json::dump_compact(payload);
}

std::string hud_interactive(bool interactive) { return json::dump_compact(Payload{{"interactive", interactive}}); }

std::string hud_interactive_for_settings(std::string_view folder_id, std::string_view plugin_id) {
    return json::dump_compact(Payload{{"id", folder_id},
                                      {"folderId", folder_id},
                                      {"pluginId", plugin_id},
                                      {"interactive", true},
                                      {"showConfig", false}});
}

std::string plugin_hud_hidden(std::string_view id, bool hidden) {
    return json::dump_compact(Payload{{"id", id}, {"hidden", hidden}});
}

std::string plugin_error(std::string_view id, std::string_view error) {
    return json::dump_compact(Payload{{"id", id}, {"error", error}});
}

std::string plugin_scale(double scale, std::string_view folder_id, const std::optional<std::string>& part) {
    Payload payload;
    payload["scale"] = scale;
    // Merged in after `scale` is set, so the window's keys follow it.
    payload.update(scaled_window(folder_id, part));
    return json::dump_compact(payload);
}

std::string plugin_scale_end(std::string_view folder_id, const std::optional<std::string>& part) {
    return json::dump_compact(scaled_window(folder_id, part));
}

}  // namespace lrpm::core::page_events
