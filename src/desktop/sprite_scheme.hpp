#pragma once
// The private scheme that serves sprite images to every page, addressed as
// http://qzsprites.localhost/<key>.png. Requests are answered on a small
// pool of workers, each image streamed from its file; nothing is cached, so
// every request reads its file.
#include <cstddef>
#include <string>
#include <string_view>

#include "core/fs.hpp"
#include "core/result.hpp"
#include "platform/shell.hpp"
#include "platform/uri_scheme.hpp"

namespace lrpm::desktop {

// The sprite key a request address names, trimmed and without its ".png"
// endings; fails with "bad sprite uri: {uri}" when nothing is left.
core::Result<std::string> sprite_key_from_uri(std::string_view uri);

// The image's file, checked for streaming, or the failure text of the 404 answer.
core::Result<core::CheckedFile> serve_sprite(std::string_view uri);

// Answers the responder once: 200 with the image, or 404 with the text.
void sprite_protocol_response(const std::string& uri, const platform::UriResponderPtr& responder);

// The scheme's workers and how many requests may wait for one; beyond that
// a request is answered 503 at once (see serve_on_pool).
inline constexpr std::size_t kSpriteWorkers = 4;
inline constexpr std::size_t kSpriteQueueLimit = 512;

// The scheme handler: hands the address to the scheme's workers and returns at once.
void handle_sprite_protocol(platform::Shell& shell, platform::UriRequest request, platform::UriResponderPtr responder);

}  // namespace lrpm::desktop
