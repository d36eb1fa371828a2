// The parsers of the administration protocol. A text parser reads a message from the payload of a
// received frame (`_Read`) and writes the payload of a frame to send (`_Write`); the direction a
// message never travels raises MessageParsingNotImplementedException. Every parser takes every raw
// message filed under its code.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <vector>

#include "base/base_message_parser.h"
#include "base/message_parsing_not_implemented_exception.h"
#include "supervisor/ws/ws_raw_message.h"

namespace qel::supervisor::ws {

template <typename TMessage>
class WsTextMessageParser : public base::BaseMessageParser<TMessage, WsRawMessage> {
public:
    uint32_t GetPgn() const override { return TMessage::kType; }
    bool CanParse(const WsRawMessage& /*raw*/) const override { return true; }

    std::unique_ptr<TMessage> GetMessage(const WsRawMessage& raw) const override {
        auto message = std::make_unique<TMessage>();
        _Read(raw.payload, *message);
        return message;
    }

    std::unique_ptr<WsRawMessage> GetRawMessage(const TMessage& message) const override {
        auto raw = std::make_unique<WsRawMessage>(TMessage::kType);
        _Write(message, raw->payload);
        return raw;
    }

protected:
    // A message the page sends overrides _Read, one the supervisor sends overrides _Write.
    virtual void _Read(const nlohmann::json& /*payload*/, TMessage& /*message*/) const {
        throw base::MessageParsingNotImplementedException("", "supervisor/ws/ws_message_parser", __LINE__,
                                                          "GetMessage");
    }
    virtual void _Write(const TMessage& /*message*/, nlohmann::json& /*payload*/) const {
        throw base::MessageParsingNotImplementedException("", "supervisor/ws/ws_message_parser", __LINE__,
                                                          "GetRawMessage");
    }
};

// The parser of a message without data: both directions just create it.
template <typename TMessage>
class WsEmptyMessageParser : public WsTextMessageParser<TMessage> {
protected:
    void _Read(const nlohmann::json& /*payload*/, TMessage& /*message*/) const override {}
    void _Write(const TMessage& /*message*/, nlohmann::json& /*payload*/) const override {}
};

// Base of the upload parsers: the message is read from the whole frame; uploads are never sent.
template <typename TMessage>
class WsBinaryMessageParser : public base::BaseMessageParser<TMessage, WsBinaryRawMessage> {
public:
    uint32_t GetPgn() const override { return TMessage::kType; }
    bool CanParse(const WsBinaryRawMessage& /*raw*/) const override { return true; }
};

}  // namespace qel::supervisor::ws
