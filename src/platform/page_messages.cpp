/*
 * Turns the text messages of a page into calls on the back end and the results into reply texts. A
 * message passes its length bound first, then a first parse that checks nesting and shape and
 * picks out the token, kind and name. Only when the token matches the channel's and the policy, if
 * one is set, agrees does a second parse read the arguments, so a refused call costs no tree.
 * Answers go out through the reply function as one JSON envelope, at once or later from a dialog
 * or command. The script that starts the bridge in the page, with that same token, is also built
 * here.
 */
#include "platform/page_messages.hpp"

#include <array>
#include <map>
#include <random>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/assets.hpp"
#include "core/json_writer.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "platform/app.hpp"

namespace lrpm::platform {
namespace {

using nlohmann::json;

// ------------------------------------------------------------ the page script

// The bytes a script literal cannot hold as they are: the quote, the
// backslash, controls, and every byte of a non-ASCII character (written as
// \u escapes, so the script stays ASCII and the page reads it as 8-bit text).
constexpr std::array<bool, 256> kNeedsEscape = [] {
    // Filled at compile time, so the scan below costs one lookup per byte. DEL (0x7F) is escaped
    // along with the controls, and the index must be an unsigned byte, since a plain char may be
    // negative.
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

// `text` as a JavaScript string literal in single quotes, ASCII only (invalid
// UTF-8 reads as U+FFFD).
void append_script_literal(std::string& out, std::string_view text) {
    out += '\'';
    std::size_t i = 0;
    while (i < text.size()) {
        // Bytes that need no escape are copied as one run rather than singly. The run may be
        // empty, as when two escaped characters stand side by side.
        const std::size_t run = i;
        while (i < text.size() && !kNeedsEscape[static_cast<unsigned char>(text[i])]) ++i;
        out.append(text, run, i - run);
        if (i == text.size()) break;
        const auto byte = static_cast<unsigned char>(text[i]);
        // These two have a short escape, a backslash before the character. Without it a quote
        // would end the literal early and a backslash would swallow what follows it.
        if (byte == '\'' || byte == '\\') {
            out += '\\';
            out += static_cast<char>(byte);
            ++i;
            continue;
        }
        char32_t code_point = byte;
        // ASCII bytes that get here are controls and stand for themselves; the rest are decoded as
        // a whole sequence. A length of 0 marks an invalid sequence: one byte is then replaced and
        // the scan resumes at the next, so the loop always moves forward.
        std::size_t length = byte < 0x80 ? 1 : core::decode_utf8_at(text, i, code_point);
        if (length == 0) {
            code_point = 0xFFFD;
            length = 1;
        }
        // JavaScript strings hold UTF-16, so a character beyond 0xFFFF needs a surrogate pair. For
        // U+1F600 the offset is 0xF600: its upper bits give 0xD83D and its low ten bits 0xDE00.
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

// ------------------------------------------------------------ reading a message

// The keys of a message's own object.
enum class Slot { Token, Kind, Name, Args, Bytes, Other };

// Both readings map keys through this one function, so they agree on which member is which. The
// match is exact and case-sensitive; a key such as "id" is Other and is ignored.
Slot slot_of(std::string_view key) {
    if (key == "token") return Slot::Token;
    if (key == "kind") return Slot::Kind;
    if (key == "name") return Slot::Name;
    if (key == "args") return Slot::Args;
    if (key == "bytes") return Slot::Bytes;
    return Slot::Other;
}

// nlohmann's parser is iterative and tells a reader each token; the readers
// here keep only what they are after, so no tree of the whole message is
// ever built and nothing recurses.
//
// The first reading: the nesting is bounded, the message is one JSON object
// and its texts token, kind and name are taken; every other value is only
// passed over.
struct Envelope {
    // A token, kind or name that is absent or not a string leaves its text empty; that alone does
    // not fail the parse.
    std::string token, kind, name;
    bool has_args = false, has_bytes = false;
    bool not_object = false, too_deep = false, repeated = false;
};

// Returning false from an event stops the parser at once, and the flag set just before tells the
// caller why. Depth 0 is outside the message, depth 1 is directly inside its object, and anything
// deeper belongs to some member's value.
class EnvelopeReader {
public:
    using string_t = json::string_t;
    EnvelopeReader(Envelope& out, int max_depth) : out_(out), max_depth_(max_depth) {}

    bool null() { return value(); }
    bool boolean(bool) { return value(); }
    bool number_integer(json::number_integer_t) { return value(); }
    bool number_unsigned(json::number_unsigned_t) { return value(); }
    bool number_float(json::number_float_t, const string_t&) { return value(); }
    bool binary(json::binary_t&) { return value(); }
    bool string(string_t& text) {
        // At depth 1 the string belongs to the key read just before it, so slot_ is current.
        // Strings deeper down, such as a "token" inside args, must not be taken for the message's
        // own.
        if (depth_ == 1) {
            if (slot_ == Slot::Token) out_.token = std::move(text);
            else if (slot_ == Slot::Kind) out_.kind = std::move(text);
            else if (slot_ == Slot::Name) out_.name = std::move(text);
        }
        return value();
    }
    bool start_object(std::size_t) { return open(); }
    bool start_array(std::size_t) {
        // An array at the root is refused here, which leaves depth 1 to mean the message object
        // and nothing else. Arrays further in are ordinary values.
        if (depth_ == 0) {
            out_.not_object = true;
            return false;
        }
        return open();
    }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool key(string_t& key) {
        if (depth_ != 1) return true;
        slot_ = slot_of(key);
        if (slot_ == Slot::Other) return true;
        // One bit for each known key: Token is 1, Kind 2, Name 4, Args 8, Bytes 16. A second
        // occurrence stops the parse, so the second reading cannot meet two values for one member.
        // Unknown keys may repeat.
        const auto bit = 1u << static_cast<unsigned>(slot_);
        if (seen_ & bit) {
            out_.repeated = true;
            return false;
        }
        seen_ |= bit;
        // Presence is recorded whatever the value is, so "args": null counts as given and is
        // handed on as null, not as an empty object.
        out_.has_args = out_.has_args || slot_ == Slot::Args;
        out_.has_bytes = out_.has_bytes || slot_ == Slot::Bytes;
        return true;
    }
    // Stops the parse without throwing; sax_parse then returns false, which the caller turns into
    // a refusal.
    bool parse_error(std::size_t, const std::string&, const json::exception&) { return false; }

private:
    bool value() {
        if (depth_ == 0) {
            out_.not_object = true;
            return false;
        }
        return true;
    }
    bool open() {
        // The message object itself counts as level 1, so with a bound of 2 {"args":{}} passes and
        // {"args":{"a":[]}} is stopped at the array.
        if (++depth_ > max_depth_) {
            out_.too_deep = true;
            return false;
        }
        return true;
    }
    bool close() {
        --depth_;
        return true;
    }

    Envelope& out_;
    const int max_depth_;
    int depth_ = 0;
    Slot slot_ = Slot::Other;
    unsigned seen_ = 0;
};

// The second reading, of one member of the message's object: the events of
// its value go to `Sink`, everything else is passed over.
template <class Sink>
class MemberReader {
public:
    using string_t = json::string_t;
    // The sink is held by reference and must outlive the reader. Its value, open and close return
    // false to stop the parse.
    MemberReader(Slot wanted, Sink& sink) : wanted_(wanted), sink_(sink) {}

    bool null() { return value(nullptr); }
    bool boolean(bool v) { return value(v); }
    bool number_integer(json::number_integer_t v) { return value(v); }
    bool number_unsigned(json::number_unsigned_t v) { return value(v); }
    bool number_float(json::number_float_t v, const string_t&) { return value(v); }
    bool binary(json::binary_t&) { return value(nullptr); }
    bool string(string_t& text) { return value(std::move(text)); }
    bool start_object(std::size_t) { return open(json::object()); }
    bool start_array(std::size_t) { return open(json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool key(string_t& key) {
        if (depth_ == 1) {
            // Every key of the message object sets this anew, so a scalar taken just before does
            // not leave the next member being taken as well.
            taking_ = slot_of(key) == wanted_;
            return true;
        }
        // Keys directly in the message object were dealt with above; these belong to an object
        // within the wanted value and name its next member.
        if (inside()) sink_.key(std::move(key));
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const json::exception&) { return false; }

private:
    // Within the wanted member's value (or at it, for a scalar).
    bool inside() const { return taking_ && depth_ >= 1; }
    template <class V>
    bool value(V&& v) {
        if (!inside()) return true;
        return sink_.value(std::forward<V>(v));
    }
    bool open(json empty) {
        ++depth_;
        if (!taking_ || depth_ < 2) return true;
        // The sink counts depth from the wanted value itself. In {"args":{"a":[1]}} the args
        // object opens at reader depth 2 and sink depth 1, the array at 3 and 2.
        return sink_.open(std::move(empty), depth_ - 1);
    }
    bool close() {
        // The message object's own end, at depth 1, is not passed on, since the sink never saw it
        // open. At depth 2 the wanted container is complete, so taking ends there.
        if (taking_ && depth_ >= 2) {
            if (!sink_.close()) return false;
            if (depth_ == 2) taking_ = false;
        }
        --depth_;
        return true;
    }

    const Slot wanted_;
    Sink& sink_;
    int depth_ = 0;
    bool taking_ = false;
};

// Builds the value as nlohmann's tree, a container at a time.
class TreeSink {
public:
    template <class V>
    bool value(V&& v) {
        place(json(std::forward<V>(v)));
        return true;
    }
    bool open(json empty, int) {
        // The container is put in its final place while still empty and then filled through the
        // pointer. Each open is matched by a close that pops it, so the top of the stack is the
        // container now being filled.
        stack_.push_back(place(std::move(empty)));
        return true;
    }
    bool close() {
        stack_.pop_back();
        return true;
    }
    void key(std::string key) { key_ = std::move(key); }
    json take() { return std::move(root_); }

private:
    // A container's elements are only added while it is the innermost one, so
    // the pointers on the stack stay valid.
    json* place(json value) {
        // With no container open this is the wanted value itself, either a scalar or the outermost
        // container.
        if (stack_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        json& top = *stack_.back();
        if (top.is_array()) {
            top.push_back(std::move(value));
            return &top.back();
        }
        // key_ is used as soon as the member's value begins, before a nested object can overwrite
        // it. A key repeated within one object keeps its last value.
        json& member = top[key_];
        member = std::move(value);
        return &member;
    }

    json root_;
    std::vector<json*> stack_;
    std::string key_;
};

// Takes a byte payload: one array of integers from 0 to 255.
class BytesSink {
public:
    // The parser reports whole numbers without a minus sign as unsigned, so they choose this
    // overload; -1, 1.0, true, null and strings go to the template and are refused. A number
    // outside an array is refused too, as in "bytes": 5.
    bool value(json::number_unsigned_t number) {
        if (!in_array_ || number > 255) return refuse();
        bytes_.push_back(static_cast<std::uint8_t>(number));
        return true;
    }
    // Anything but a whole number from 0 up.
    template <class V>
    bool value(V&&) {
        return refuse();
    }
    bool open(const json& empty, int depth) {
        // Only the payload's own array may open: an object, or an array within the array, is
        // refused. An empty array is accepted and gives an empty payload.
        if (depth != 1 || !empty.is_array()) return refuse();
        in_array_ = true;
        return true;
    }
    bool close() {
        in_array_ = false;
        return true;
    }
    void key(const std::string&) {}
    bool refused() const { return refused_; }
    std::vector<std::uint8_t> take() { return std::move(bytes_); }

private:
    bool refuse() {
        // The flag outlasts the stopped parse, so the caller can tell a refusal even though it
        // ignores the parser's result.
        refused_ = true;
        return false;
    }
    std::vector<std::uint8_t> bytes_;
    bool in_array_ = false;
    bool refused_ = false;
};

// The value of the message's "args" member.
json read_args(std::string_view text) {
    // Call this only when the envelope has args; without that member nothing reaches the sink and
    // the result would be null.
    TreeSink sink;
    MemberReader<TreeSink> reader(Slot::Args, sink);
    // The first reading found the text well formed and within bounds.
    (void)json::sax_parse(text.begin(), text.end(), &reader);
    return sink.take();
}

// Tolerant readers of the page's option objects: a wrong type counts as absent.
bool get_bool(const json& object, const char* key, bool fallback = false) {
    // The type check has to come first, because args may be any JSON value the page sent, not just
    // an object.
    if (!object.is_object()) return fallback;
    auto it = object.find(key);
    return it != object.end() && it->is_boolean() ? it->get<bool>() : fallback;
}
std::string get_string(const json& object, const char* key, std::string fallback = {}) {
    if (!object.is_object()) return fallback;
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : fallback;
}
std::optional<std::string> get_optional_string(const json& object, const char* key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::vector<FileFilter> get_filters(const json& object) {
    std::vector<FileFilter> filters;
    if (!object.is_object()) return filters;
    auto it = object.find("filters");
    if (it == object.end() || !it->is_array()) return filters;
    for (const auto& f : *it) {
        // Each entry yields a filter, even one that is not an object, which gets an empty name and
        // no extensions. Extensions that are not strings are dropped: ["png", 5] leaves just
        // "png".
        FileFilter filter;
        filter.name = get_string(f, "name");
        if (auto ext = f.is_object() ? f.find("extensions") : f.end();
            f.is_object() && ext != f.end() && ext->is_array()) {
            for (const auto& e : *ext) {
                if (e.is_string()) filter.extensions.push_back(e.get<std::string>());
            }
        }
        filters.push_back(std::move(filter));
    }
    return filters;
}

MessageKind get_kind(const json& options) {
    // A missing, mistyped or unknown kind falls back to Info.
    const auto kind = get_string(options, "kind", "info");
    if (kind == "warning") return MessageKind::Warning;
    if (kind == "error") return MessageKind::Error;
    return MessageKind::Info;
}

}  // namespace

std::string new_page_token() {
    std::random_device device;
    static constexpr char kHex[] = "0123456789abcdef";
    std::string token;
    // Each digit takes the low four bits of a fresh draw, so 32 digits carry 128 bits. Hex digits
    // also need no escaping in the script or in JSON.
    for (int i = 0; i < 32; ++i) token += kHex[device() & 0xF];
    return token;
}

std::string page_bridge_script(std::string_view window_label, std::string_view token) {
    const auto body = assets::find("src/platform/page_bridge.js");
    // The asset's text has to end in an expression that can be called, because the token and label
    // are appended as its arguments. A semicolon at its end would cut the call off from the
    // function.
    std::string script(body.value_or(""));
    while (!script.empty() && (script.back() == '\n' || script.back() == ' ')) script.pop_back();
    script += '(';
    append_script_literal(script, token);
    script += ", ";
    append_script_literal(script, window_label);
    script += ");\n";
    return script;
}

std::string page_message_text(std::string_view token, std::string_view kind, std::string_view name,
                              const InvokePayload& args) {
    // Writes a message in the form that receive reads. A byte payload becomes a plain array of
    // numbers, as BytesSink expects, and takes the place of args.
    json message = {{"token", token}, {"id", 1}, {"kind", kind}, {"name", name}};
    if (const auto* bytes = std::get_if<std::vector<std::uint8_t>>(&args)) message["bytes"] = *bytes;
    else message["args"] = std::get<json>(args);
    return core::json::dump_compact(message);
}

std::string page_reply_text(const core::Result<AnswerJson>& answer) {
    // A raw answer's text goes in as it is; every other answer keeps its key order.
    if (const auto raw = answer ? raw_json_text(answer.value()) : std::nullopt) {
        // The raw text is not checked here, so it must be one complete JSON value: {"a":1} gives
        // {"ok":true,"value":{"a":1}}, while broken text would break the whole reply.
        std::string text = "{\"ok\":true,\"value\":";
        text += *raw;
        text += '}';
        return text;
    }
    // The page gets either "value" or "error", with "ok" saying which.
    AnswerJson envelope = answer ? AnswerJson{{"ok", true}, {"value", answer.value()}}
                                 : AnswerJson{{"ok", false}, {"error", answer.error()}};
    return core::json::dump_compact(envelope);
}

void PageMessages::refuse(const PageReply& reply, std::string text) {
    reply(page_reply_text(core::fail(std::move(text))));
}

PageMessageBounds PageMessages::bounds_for(const PageCaller& caller) const {
    // Without a hook from the host, each caller gets the plugin page bounds.
    return handlers_.message_bounds ? handlers_.message_bounds(caller) : kPluginPageMessageBounds;
}

void PageMessages::over_bound(PageChannel& channel, const PageCaller& caller, const std::string& text,
                              const PageReply& reply) const {
    // The flag lives in the channel, so a page that keeps sending oversized messages cannot fill
    // the log. The reply is still sent each time, so the page's promise settles.
    if (!channel.over_bound_noted) {
        channel.over_bound_noted = true;
        core::log_warn("page bridge: refused a message from window " + caller.window_label + " (" + text +
                       "); later ones from it are refused without a note");
    }
    refuse(reply, text);
}

bool PageMessages::admit_length(PageChannel& channel, const PageCaller& caller, std::size_t units,
                                const PageReply& reply) {
    const auto bounds = bounds_for(caller);
    // A message exactly at the limit passes. On false the reply has already been sent, and the
    // caller must not answer again.
    if (units <= bounds.max_bytes) return true;
    over_bound(channel, caller,
               "message too large: this window's messages hold at most " + std::to_string(bounds.max_bytes) + " bytes",
               reply);
    return false;
}

void PageMessages::receive(PageChannel& channel, const PageCaller& caller, std::string_view text, PageReply reply,
                           const std::function<void(std::string_view event)>& on_listen) {
    const auto bounds = bounds_for(caller);
    // The length is checked before any parsing, so the work spent on one message is bounded.
    if (!admit_length(channel, caller, text.size(), reply)) return;

    Envelope envelope;
    {
        EnvelopeReader reader(envelope, bounds.max_depth);
        // The whole text must be a single JSON value; trailing text makes this false too. The
        // specific flags are tested before the result, because a reader that stops early also
        // makes it false and the page would get the general message instead.
        const bool read = json::sax_parse(text.begin(), text.end(), &reader);
        if (envelope.too_deep) {
            return over_bound(channel, caller,
                              "message nested too deeply: this window's messages nest at most " +
                                  std::to_string(bounds.max_depth) + " levels",
                              reply);
        }
        if (envelope.repeated) return refuse(reply, "the page bridge takes each key of a message once");
        if (!read || envelope.not_object) return refuse(reply, "the page bridge takes a JSON object");
    }
    // The token is compared before any policy, handler or shell service is reached. A page that
    // was not given this channel's token gets nothing but the refusal.
    if (envelope.token != channel.token) {
        return refuse(reply, "the page bridge answers only the window's own top-level page");
    }
    const std::string& kind = envelope.kind;
    const std::string& name = envelope.name;
    // Read only once the call may go ahead; an absent "args" reads as {}.
    const auto args = [&] { return envelope.has_args ? read_args(text) : json::object(); };
    // Holds its own copy of reply, because dialog callbacks may call it after receive has
    // returned.
    auto answer = [reply](core::Result<AnswerJson> result) { reply(page_reply_text(result)); };

    if (kind == "invoke") {
        if (handlers_.invoke_policy) {
            // The policy rules on the command name alone, before the arguments are read, and its
            // error text goes to the page.
            if (auto allowed = handlers_.invoke_policy(caller, name); !allowed) return refuse(reply, allowed.error());
        }
        InvokeRequest request;
        request.caller = caller;
        request.command = name;
        // When a message carries both members, bytes wins and args is ignored.
        if (envelope.has_bytes) {
            BytesSink sink;
            MemberReader<BytesSink> reader(Slot::Bytes, sink);
            (void)json::sax_parse(text.begin(), text.end(), &reader);
            if (sink.refused()) return refuse(reply, "the page bridge takes bytes 0 to 255");
            request.args = sink.take();
        } else {
            request.args = args();
        }
        // Created only after the payload has been accepted, so the refusals above are the sole
        // answer to their calls. From here on the InvokeReply answers, even if the handler drops
        // the request.
        request.reply =
            std::make_shared<InvokeReply>([reply](core::Result<AnswerJson> result) { reply(page_reply_text(result)); });
        if (!handlers_.invoke) return request.reply->fail("Command " + name + " not found");
        handlers_.invoke(shell_, std::move(request));
        return;
    }

    // On false the page has already been answered, so callers just return. With no policy set,
    // facilities are allowed. It captures locals by reference and must not be kept beyond this
    // call.
    auto ruled = [&](PageFacility facility, std::string_view event = {}) {
        if (!handlers_.page_policy) return true;
        auto allowed = handlers_.page_policy(caller, facility, event);
        if (!allowed) refuse(reply, allowed.error());
        return allowed.ok();
    };

    if (kind == "listen") {
        if (!ruled(PageFacility::Listen, name)) return;
        // The name is only passed to the caller's hook; the page gets null as its answer whether
        // or not a hook was given.
        if (on_listen) on_listen(name);
        return answer(AnswerJson(nullptr));
    }
    if (kind == "emit") {
        if (!ruled(PageFacility::Emit, name)) return;
        const json given = args();
        const auto payload = given.is_object() ? given.find("payload") : given.end();
        // Listeners get the payload as compact JSON text. It is null when args has no "payload" or
        // is not an object.
        shell_.events().emit_all(name, core::json::dump_compact(payload != given.end() ? *payload : json(nullptr)));
        return answer(AnswerJson(nullptr));
    }
    if (kind == "window") {
        static const std::map<std::string, PageFacility, std::less<>> ops = {
            {"minimize", PageFacility::WindowMinimize},
            {"toggleMaximize", PageFacility::WindowToggleMaximize},
            {"isMaximized", PageFacility::WindowIsMaximized},
            {"close", PageFacility::WindowClose},
            {"startDragging", PageFacility::WindowStartDragging}};
        auto op = ops.find(name);
        if (op == ops.end()) return refuse(reply, "unknown window operation: " + name);
        if (!ruled(op->second)) return;
        // The window is looked up by the caller's own label, not by anything in the message, so a
        // page can act only on the window it runs in.
        auto handle = shell_.windows().find_window(caller.window_label);
        if (!handle) return refuse(reply, "window destroyed");
        core::Status done;
        switch (op->second) {
            case PageFacility::WindowMinimize: done = handle->minimize(); break;
            case PageFacility::WindowToggleMaximize: done = handle->toggle_maximize(); break;
            case PageFacility::WindowClose: done = handle->close(); break;
            case PageFacility::WindowStartDragging: done = handle->start_dragging(); break;
            // Of the operations in the table only isMaximized gets here; it answers a boolean
            // instead of null. An operation added to the table needs its own case, or it would be
            // treated as this query.
            default: {
                auto maximized = handle->is_maximized();
                if (!maximized) return refuse(reply, maximized.error());
                return answer(AnswerJson(*maximized));
            }
        }
        if (!done) return refuse(reply, done.error());
        return answer(AnswerJson(nullptr));
    }
    if (kind == "dialog") {
        if (name == "open") {
            if (!ruled(PageFacility::DialogOpen)) return;
            const json given = args();
            OpenDialogOptions options;
            options.directory = get_bool(given, "directory");
            options.multiple = get_bool(given, "multiple");
            options.title = get_string(given, "title");
            options.filters = get_filters(given);
            options.default_path = get_optional_string(given, "defaultPath");
            // Copied out because options is moved into the call, while the callback still needs it
            // to choose the form of the answer.
            const bool multiple = options.multiple;
            shell_.dialogs().open(std::move(options),
                                  [answer, multiple](std::optional<std::vector<std::string>> chosen) {
                                      // A cancelled dialog and an empty choice both answer null.
                                      // Otherwise the page gets an array if it asked for multiple,
                                      // even for one path, and a single string if not.
                                      if (!chosen || chosen->empty()) return answer(AnswerJson(nullptr));
                                      if (multiple) return answer(AnswerJson(*chosen));
                                      answer(AnswerJson(chosen->front()));
                                  });
            return;
        }
        if (name == "message" || name == "ask") {
            const bool asking = name == "ask";
            if (!ruled(asking ? PageFacility::DialogAsk : PageFacility::DialogMessage)) return;
            const json given = args();
            // The text sits directly in args and the rest in a nested "options" object. Missing
            // options read as empty, giving empty title and labels and the Info kind.
            const auto options_it = given.is_object() ? given.find("options") : given.end();
            const json options_json = options_it != given.end() ? *options_it : json::object();
            MessageOptions options;
            options.title = get_string(options_json, "title");
            options.kind = get_kind(options_json);
            options.ok_label = get_string(options_json, "okLabel");
            options.cancel_label = get_string(options_json, "cancelLabel");
            std::string message = get_string(given, "text");
            if (asking) {
                shell_.dialogs().ask(std::move(message), std::move(options),
                                     [answer](bool yes) { answer(AnswerJson(yes)); });
            } else {
                shell_.dialogs().message(std::move(message), std::move(options),
                                         [answer]() { answer(AnswerJson(nullptr)); });
            }
            return;
        }
        return refuse(reply, "unknown dialog: " + name);
    }
    if (kind == "app" && name == "getVersion") {
        if (ruled(PageFacility::AppVersion)) answer(AnswerJson(shell_.app_info().version));
        return;
    }
    if (kind == "deepLink" && name == "getCurrent") {
        if (!ruled(PageFacility::DeepLinkCurrent)) return;
        auto current = shell_.deep_links().current();
        // Null tells the page that there is no current deep link.
        return answer(current ? AnswerJson(*current) : AnswerJson(nullptr));
    }
    // Reached by unknown kinds and by unknown names under app and deepLink; answering here keeps
    // the page's promise from hanging.
    refuse(reply, "unknown bridge call: " + kind + " " + name);
}

}  // namespace lrpm::platform
