#include "platform/linux/paced_stream.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace lrpm::platform::gtk {
namespace {

// Sent to the page behind the pieces given so far; no one needs to handle
// it: its answer (an "unhandled" one included) comes from the web process
// once it has taken every piece sent before.
constexpr const char* kTakenMessage = "lrpm-stream-taken";

struct LrpmPacedStream;

// The streams of one web view: how many read now, and those waiting their turn.
struct ViewStreams {
    std::size_t reading = 0;
    std::deque<LrpmPacedStream*> waiting;
};

struct StreamState {
    core::CheckedFile checked;
    std::optional<core::ReadableFile> file;  // from the first read on
    GWeakRef view;
    std::shared_ptr<ViewStreams> streams;
    bool admitted = false;
    bool done = false;        // its turn is over: at the end, failed or closed
    bool ended = false;       // every byte there is was given
    std::uint64_t given = 0;  // bytes given to the reader
    std::uint64_t taken = 0;  // of those, what the web process is known to have taken
    std::uint64_t asked_at = 0;
    bool asking = false;
    GCancellable* asking_cancel = nullptr;
    // The reader's read while it waits for its answer.
    GTask* read = nullptr;
    char* buffer = nullptr;
    std::size_t count = 0;
    gulong cancel_handler = 0;
    bool in_thread = false;
};

struct LrpmPacedStream {
    GInputStream parent;
    StreamState* state;
};
struct LrpmPacedStreamClass {
    GInputStreamClass parent;
};

G_DEFINE_TYPE(LrpmPacedStream, lrpm_paced_stream, G_TYPE_INPUT_STREAM)

LrpmPacedStream* paced(gpointer object) { return reinterpret_cast<LrpmPacedStream*>(object); }

// Main thread only, as every use of the streams' state except the reads.
std::map<WebKitWebView*, std::weak_ptr<ViewStreams>>& view_streams() {
    static auto* streams = new std::map<WebKitWebView*, std::weak_ptr<ViewStreams>>();
    return *streams;
}

std::shared_ptr<ViewStreams> streams_of(WebKitWebView* view) {
    auto& all = view_streams();
    std::erase_if(all, [](const auto& entry) { return entry.second.expired(); });
    auto& slot = all[view];
    auto found = slot.lock();
    if (!found) {
        found = std::make_shared<ViewStreams>();
        slot = found;
    }
    return found;
}

void pump(LrpmPacedStream* stream);

gboolean pump_later(gpointer stream) {
    pump(paced(stream));
    return G_SOURCE_REMOVE;
}

void schedule_pump(LrpmPacedStream* stream) {
    g_idle_add_full(G_PRIORITY_DEFAULT, pump_later, g_object_ref(stream), g_object_unref);
}

// Its turn ends (or its wait): the next waiting stream of the view reads.
void leave(LrpmPacedStream* stream) {
    StreamState& s = *stream->state;
    if (s.done) return;
    s.done = true;
    ViewStreams& streams = *s.streams;
    std::erase(streams.waiting, stream);
    if (!s.admitted) return;
    --streams.reading;
    while (streams.reading < kStreamsPerView && !streams.waiting.empty()) {
        LrpmPacedStream* next = streams.waiting.front();
        streams.waiting.pop_front();
        next->state->admitted = true;
        ++streams.reading;
        schedule_pump(next);
    }
}

// Answers the reader's read: `count` bytes, or the error (taken over).
void answer(LrpmPacedStream* stream, gssize count, GError* error) {
    StreamState& s = *stream->state;
    GTask* read = std::exchange(s.read, nullptr);
    if (s.cancel_handler) g_cancellable_disconnect(g_task_get_cancellable(read), std::exchange(s.cancel_handler, 0));
    // Last: the reader's callback may read again at once.
    if (error) g_task_return_error(read, error);
    else g_task_return_int(read, count);
    g_object_unref(read);
}

void fail(LrpmPacedStream* stream, GIOErrorEnum code, const std::string& text) {
    leave(stream);
    answer(stream, -1, g_error_new_literal(G_IO_ERROR, code, text.c_str()));
}

void on_taken(GObject* view, GAsyncResult* result, gpointer data) {
    auto* stream = paced(data);
    StreamState& s = *stream->state;
    GError* error = nullptr;
    if (auto* reply = webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(view), result, &error))
        g_object_unref(reply);
    const bool cancelled = error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    g_clear_error(&error);
    s.asking = false;
    if (!cancelled) {
        s.taken = s.asked_at;
        pump(stream);
    }
    g_object_unref(stream);
}

// Asks the web process to say when it has taken what was given so far;
// false when the page is gone.
bool ask_taken(LrpmPacedStream* stream) {
    StreamState& s = *stream->state;
    if (s.asking) return true;
    auto* view = static_cast<WebKitWebView*>(g_weak_ref_get(&s.view));
    if (!view) return false;
    s.asking = true;
    s.asked_at = s.given;
    webkit_web_view_send_message_to_page(view, webkit_user_message_new(kTakenMessage, nullptr), s.asking_cancel,
                                         on_taken, g_object_ref(stream));
    g_object_unref(view);
    return true;
}

// One piece, read on an I/O thread; the file is opened at the first.
struct ReadJob {
    const core::CheckedFile* checked;
    const core::ReadableFile* file;
    std::uint64_t offset;
    char* buffer;
    std::size_t count;
    std::optional<core::ReadableFile> opened;
    std::optional<std::size_t> got;
    std::string error;
};

void read_in_thread(GTask* task, gpointer, gpointer data, GCancellable*) {
    auto* job = static_cast<ReadJob*>(data);
    const core::ReadableFile* file = job->file;
    if (!file) {
        auto opened = core::ReadableFile::open(*job->checked);
        if (!opened) {
            job->error = opened.error();
            g_task_return_boolean(task, TRUE);
            return;
        }
        job->opened.emplace(std::move(opened).value());
        file = &*job->opened;
    }
    auto got = file->read_at(job->offset, job->buffer, job->count);
    if (got) job->got = *got;
    else job->error = got.error();
    g_task_return_boolean(task, TRUE);
}

// The stream is this callback's (not the task's): the task may end on the
// I/O thread, and the stream must end on the main thread.
void on_read_done(GObject*, GAsyncResult* result, gpointer data) {
    auto* stream = paced(data);
    StreamState& s = *stream->state;
    auto* job = static_cast<ReadJob*>(g_task_get_task_data(G_TASK(result)));
    s.in_thread = false;
    if (job->opened) s.file.emplace(std::move(*job->opened));
    if (!job->got) {
        fail(stream, G_IO_ERROR_FAILED, job->error);
    } else {
        s.given += *job->got;
        if (*job->got == 0) {
            s.ended = true;
            leave(stream);
        }
        answer(stream, static_cast<gssize>(*job->got), nullptr);
    }
    g_object_unref(stream);
}

void start_read(LrpmPacedStream* stream) {
    StreamState& s = *stream->state;
    s.in_thread = true;
    auto* job = new ReadJob{&s.checked, s.file ? &*s.file : nullptr, s.given, s.buffer, s.count, {}, {}, {}};
    GTask* task = g_task_new(nullptr, nullptr, on_read_done, g_object_ref(stream));
    g_task_set_task_data(task, job, [](gpointer data) { delete static_cast<ReadJob*>(data); });
    g_task_set_priority(task, g_task_get_priority(s.read));
    g_task_run_in_thread(task, read_in_thread);
    g_object_unref(task);
}

// Moves the reader's read on as far as the stream's turn and window allow.
void pump(LrpmPacedStream* stream) {
    StreamState& s = *stream->state;
    // A piece being read writes into the reader's buffer: its read waits for it.
    if (!s.read || s.in_thread) return;
    if (GCancellable* cancel = g_task_get_cancellable(s.read); cancel && g_cancellable_is_cancelled(cancel)) {
        fail(stream, G_IO_ERROR_CANCELLED, "Operation was cancelled");
        return;
    }
    if (s.ended || (s.file && s.given >= s.file->size())) {
        s.ended = true;
        leave(stream);
        answer(stream, 0, nullptr);
        return;
    }
    if (s.done) {
        answer(stream, -1, g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CLOSED, "Stream is already closed"));
        return;
    }
    if (!s.admitted) {
        ViewStreams& streams = *s.streams;
        if (std::find(streams.waiting.begin(), streams.waiting.end(), stream) != streams.waiting.end()) return;
        if (streams.reading >= kStreamsPerView) {
            streams.waiting.push_back(stream);
            return;
        }
        s.admitted = true;
        ++streams.reading;
    }
    const std::uint64_t ahead = s.given - s.taken;
    // Asked at half the window, so the answer is usually back before it is full.
    if (ahead >= kStreamWindowBytes / 2 && !ask_taken(stream)) {
        fail(stream, G_IO_ERROR_CLOSED, "the page is gone");
        return;
    }
    if (ahead >= kStreamWindowBytes) return;  // until the web process has taken more
    s.count = static_cast<std::size_t>(std::min<std::uint64_t>(s.count, kStreamWindowBytes - ahead));
    start_read(stream);
}

void on_cancelled(GCancellable*, gpointer stream) { schedule_pump(paced(stream)); }

void paced_read_async(GInputStream* input, void* buffer, gsize count, int priority, GCancellable* cancellable,
                      GAsyncReadyCallback callback, gpointer data) {
    auto* stream = paced(input);
    StreamState& s = *stream->state;
    GTask* read = g_task_new(input, cancellable, callback, data);
    g_task_set_priority(read, priority);
    if (s.read) {
        g_task_return_new_error(read, G_IO_ERROR, G_IO_ERROR_PENDING, "Stream has outstanding operation");
        g_object_unref(read);
        return;
    }
    s.read = read;
    s.buffer = static_cast<char*>(buffer);
    s.count = count;
    if (cancellable)
        s.cancel_handler =
            g_cancellable_connect(cancellable, G_CALLBACK(on_cancelled), g_object_ref(stream), g_object_unref);
    pump(stream);
}

gssize paced_read_finish(GInputStream*, GAsyncResult* result, GError** error) {
    return g_task_propagate_int(G_TASK(result), error);
}

// Plain reads, unpaced (the toolkit reads asynchronously): on the calling thread.
gssize paced_read(GInputStream* input, void* buffer, gsize count, GCancellable*, GError** error) {
    StreamState& s = *paced(input)->state;
    if (!s.file) {
        auto opened = core::ReadableFile::open(s.checked);
        if (!opened) {
            g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_FAILED, opened.error().c_str());
            return -1;
        }
        s.file.emplace(std::move(opened).value());
    }
    auto got = s.file->read_at(s.given, static_cast<char*>(buffer), count);
    if (!got) {
        g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_FAILED, got.error().c_str());
        return -1;
    }
    s.given += *got;
    return static_cast<gssize>(*got);
}

gboolean paced_close(GInputStream* input, GCancellable*, GError**) {
    auto* stream = paced(input);
    g_cancellable_cancel(stream->state->asking_cancel);
    leave(stream);
    return TRUE;
}

// On the calling (main) thread, not on an I/O thread as the default would.
void paced_close_async(GInputStream* input, int, GCancellable* cancellable, GAsyncReadyCallback callback,
                       gpointer data) {
    GTask* task = g_task_new(input, cancellable, callback, data);
    paced_close(input, cancellable, nullptr);
    g_task_return_boolean(task, TRUE);
    g_object_unref(task);
}

gboolean paced_close_finish(GInputStream*, GAsyncResult* result, GError** error) {
    return g_task_propagate_boolean(G_TASK(result), error);
}

void paced_finalize(GObject* object) {
    auto* stream = paced(object);
    StreamState* s = stream->state;
    leave(stream);
    g_cancellable_cancel(s->asking_cancel);
    g_object_unref(s->asking_cancel);
    g_weak_ref_clear(&s->view);
    delete s;
    G_OBJECT_CLASS(lrpm_paced_stream_parent_class)->finalize(object);
}

void lrpm_paced_stream_class_init(LrpmPacedStreamClass* type) {
    G_OBJECT_CLASS(type)->finalize = paced_finalize;
    GInputStreamClass* input = G_INPUT_STREAM_CLASS(type);
    input->read_fn = paced_read;
    input->read_async = paced_read_async;
    input->read_finish = paced_read_finish;
    input->close_fn = paced_close;
    input->close_async = paced_close_async;
    input->close_finish = paced_close_finish;
}

void lrpm_paced_stream_init(LrpmPacedStream* stream) {
    stream->state = new StreamState();
    g_weak_ref_init(&stream->state->view, nullptr);
    stream->state->asking_cancel = g_cancellable_new();
}

}  // namespace

GInputStream* paced_file_stream(WebKitWebView* view, core::CheckedFile file) {
    auto* stream = paced(g_object_new(lrpm_paced_stream_get_type(), nullptr));
    StreamState& s = *stream->state;
    s.checked = std::move(file);
    g_weak_ref_set(&s.view, view);
    s.streams = streams_of(view);
    return G_INPUT_STREAM(stream);
}

}  // namespace lrpm::platform::gtk
