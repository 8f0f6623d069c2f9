#pragma once
// The page bridge: how a page's `__LRPM__.invoke(command, args)` reaches the
// back end, and how the back end rules on the page's other bridge facilities.
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace lrpm::platform {

// The origin of the compiled-in main page, as the bridge reports it.
inline constexpr std::string_view kAppPageOrigin = "lrpm://localhost";

// Who is calling: the window by label and the page's origin, serialised as
// "<scheme>://<host>" plus ":<port>" when the URL names a port, lower case
// (for example "lrpm://localhost", "qzplugin://localhost",
// "https://example.com"); "null" when the page has no origin.
struct PageCaller {
    std::string window_label;
    std::string origin;
};

// Command answers keep the key order their bodies give them (records with a
// declared order stay in it; plain objects are sorted).
using AnswerJson = nlohmann::ordered_json;

// An answer already written as compact JSON text (a large record that is
// kept rendered): it reaches the page as it is, instead of being parsed into
// a value only to be written out again. It travels as a binary value of a
// subtype of its own, which no command answers otherwise.
inline constexpr std::uint64_t raw_json_subtype = 0x4A53;  // "JS"

inline AnswerJson raw_json_answer(std::string_view text) {
    return AnswerJson::binary(std::vector<std::uint8_t>(text.begin(), text.end()), raw_json_subtype);
}

// The JSON text of a raw_json_answer; none for every other value.
inline std::optional<std::string_view> raw_json_text(const AnswerJson& value) {
    if (!value.is_binary()) return std::nullopt;
    const auto& bytes = value.get_binary();
    if (!bytes.has_subtype() || bytes.subtype() != raw_json_subtype) return std::nullopt;
    return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// The answer channel of one call: exactly one answer, from any thread. An
// answer channel dropped without an answer fails the call with
// "command dropped without an answer", so no page promise hangs.
class InvokeReply {
public:
    using Deliver = std::function<void(core::Result<AnswerJson>)>;
    explicit InvokeReply(Deliver deliver) : deliver_(std::move(deliver)) {}
    InvokeReply(const InvokeReply&) = delete;
    InvokeReply& operator=(const InvokeReply&) = delete;
    ~InvokeReply() {
        if (!answered_.exchange(true) && deliver_) deliver_(core::fail("command dropped without an answer"));
    }

    void ok(AnswerJson value) { send(core::Result<AnswerJson>(std::move(value))); }
    void fail(std::string text) { send(core::fail(std::move(text))); }
    void send(core::Result<AnswerJson> answer) {
        if (answered_.exchange(true)) return;
        if (deliver_) deliver_(std::move(answer));
    }
    bool answered() const { return answered_.load(); }

private:
    Deliver deliver_;
    std::atomic<bool> answered_{false};
};

using InvokeReplyPtr = std::shared_ptr<InvokeReply>;

// The argument object of a call, or a raw byte payload in its place.
using InvokePayload = std::variant<nlohmann::json, std::vector<uint8_t>>;

struct InvokeRequest {
    PageCaller caller;
    std::string command;  // case-sensitive, unchanged
    InvokePayload args = nlohmann::json::object();
    InvokeReplyPtr reply;
};

class Shell;
// Called on the main thread for every page call; must not block (the shell's
// dispatcher queues the body to its command thread) and must see to it that
// `reply` gets exactly one answer.
using InvokeHandler = std::function<void(Shell& shell, InvokeRequest request)>;

// The bridge's own facilities besides `invoke`.
enum class PageFacility {
    Listen,  // __LRPM__.listen
    Emit,    // __LRPM__.emit (event name given)
    WindowMinimize,
    WindowToggleMaximize,
    WindowIsMaximized,
    WindowClose,
    WindowStartDragging,
    DialogOpen,
    DialogMessage,
    DialogAsk,
    AppVersion,
    DeepLinkCurrent,
};

// Asked before the bridge carries out a facility for a page; a failure text
// rejects the page's promise with that text and nothing happens. `event` is
// the event name for Listen and Emit, empty otherwise.
using PageFacilityPolicy =
    std::function<core::Status(const PageCaller& caller, PageFacility facility, std::string_view event)>;

}  // namespace lrpm::platform
