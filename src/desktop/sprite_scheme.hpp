#pragma once
// The private scheme that serves sprite images to every page, addressed as
// http://qzsprites.localhost/<key>.png. Each request is answered from a
// thread of its own; nothing is cached, so every request reads its file.
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "platform/shell.hpp"
#include "platform/uri_scheme.hpp"

namespace lrpm::desktop {

// The sprite key a request address names, trimmed and without its ".png"
// endings; fails with "bad sprite uri: {uri}" when nothing is left.
core::Result<std::string> sprite_key_from_uri(std::string_view uri);

// The image's bytes, or the failure text of the 404 answer.
core::Result<std::string> serve_sprite(std::string_view uri);

// Answers the responder once: 200 with the image, or 404 with the text.
void sprite_protocol_response(const std::string& uri, const platform::UriResponderPtr& responder);

// The scheme handler: hands the address to a new thread and returns at once.
void handle_sprite_protocol(platform::Shell& shell, platform::UriRequest request, platform::UriResponderPtr responder);

}  // namespace lrpm::desktop
