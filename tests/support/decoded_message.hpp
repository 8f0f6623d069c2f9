#pragma once
// Decoded records as the decoder hands them to the trackers, for tests that
// start after decoding. Name only what the test is about:
//
//     decode::DecodedMessage m = decoded().rpc("ChatMessage_T").tick(12).payload(text);
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "decode/record.hpp"

namespace lrpm::test_support {

class MessageBuilder {
public:
    // A targetRpc packet unless told otherwise.
    MessageBuilder() { message_.packetName = "targetRpc"; }
    MessageBuilder& packet(std::string name) {
        message_.packetName = std::move(name);
        return *this;
    }
    MessageBuilder& rpc(std::optional<std::string> name) {
        message_.rpcName = std::move(name);
        return *this;
    }
    MessageBuilder& tick(uint32_t tick) {
        message_.tick = tick;
        return *this;
    }
    MessageBuilder& objectId(std::optional<int32_t> id) {
        message_.objectId = id;
        return *this;
    }
    MessageBuilder& fields(decode::FieldMap fields) {
        message_.fields = std::move(fields);
        return *this;
    }
    // The body's bytes.
    MessageBuilder& payload(std::string_view bytes) {
        message_.body.assign(bytes.begin(), bytes.end());
        return *this;
    }
    operator decode::DecodedMessage() { return std::move(message_); }

private:
    decode::DecodedMessage message_;
};

inline MessageBuilder decoded() { return MessageBuilder(); }

}  // namespace lrpm::test_support
