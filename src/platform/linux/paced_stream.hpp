#pragma once
// The body of a scheme answer that names a file, read by the toolkit as the
// page's web process takes it in.
//
// WebKit reads an answer's stream as fast as the stream gives, and sends
// each piece to the web process without waiting: when the page takes its
// data in more slowly than the disk gives it, every piece not yet taken
// waits in this process, and six pages reading a 150 MB file each held
// hundreds of megabytes here. So the stream gives at most a window of bytes
// ahead of what the web process is known to have taken: a message sent to
// the page behind the pieces comes back only once the web process has
// handled every piece before it. A web view also streams only a few files
// at once (the others wait, holding no file open), so neither the bytes in
// flight nor the open files grow with the number of requests.
#include <webkit2/webkit2.h>

#include <cstddef>
#include <cstdint>

#include "core/fs.hpp"

namespace lrpm::platform::gtk {

// Bytes a stream may give ahead of what its web process has taken.
inline constexpr std::uint64_t kStreamWindowBytes = 1u << 20;
// Files a web view streams at once.
inline constexpr std::size_t kStreamsPerView = 6;

// A new stream of the checked file's bytes for a request of `view`; the file
// is opened again (and refused when another file is at its path) at the
// first read. Reads happen on the toolkit's I/O threads. Main thread.
GInputStream* paced_file_stream(WebKitWebView* view, core::CheckedFile file);

}  // namespace lrpm::platform::gtk
