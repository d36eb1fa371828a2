// Helpers of the web message tests: the web parser registry, page frames, and calls of a parser's
// operations whatever its message class.
#pragma once

#include "base/base_message_parser.h"
#include "base/imessage_parser.h"
#include "base/message_parsing_handler.h"
#include "core/ws/ws_message_parsers.h"
#include "core/ws/ws_raw_message.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

namespace qel::core::ws::test {

using Bytes = std::vector<uint8_t>;
using Handler = base::MessageParsingHandler<WsRawMessage>;
using Parser = base::IMessageParser<WsRawMessage>;

using AllWebMessages =
    std::tuple<MfdStatus, MfdControl, ChannelInfo, ChannelCmd, ChannelInfoDeviceGone, Heartbeat, QelInfo,
               SettingsUpdatedNotification, QelOrientationMessage, SystemRequest, SystemWrite, SyncCmd,
               AlertManagement, NmeaDataItemsMatchTable, NmeaDataItemsStatsUpdate, NmeaDataItemsModifyMatchTable,
               NmeaListDeviceInfo, SubscriptionRequest, ClientControlCmdMessage, Acknowledgement>;

inline std::shared_ptr<Handler> MakeWebParsers() {
    auto handler = std::make_shared<Handler>();
    RegisterWebParsers(*handler);
    return handler;
}

// The text a page sends for a message.
inline std::string PageFrame(uint8_t type, uint8_t cmd, const Bytes& data) {
    return nlohmann::json{{"data", data}, {"messagecmd", cmd}, {"messagetype", type}, {"size", data.size()}}.dump();
}

// A page's frame as the server receives it: through the codec, its data exactly as long as sent.
inline WsRawMessage FromPage(uint8_t type, uint8_t cmd, const Bytes& data) {
    WsRawMessage raw;
    raw.JsonToBinary(PageFrame(type, cmd, data));
    raw.data.shrink_to_fit();
    return raw;
}

namespace detail {

template <typename TMessage>
bool TryParse(const Parser& parser, const WsRawMessage& raw, bool& parsed) {
    const auto* typed = dynamic_cast<const base::BaseMessageParser<TMessage, WsRawMessage>*>(&parser);
    if (typed == nullptr) {
        return false;
    }
    parsed = typed->GetMessage(raw) != nullptr;
    return true;
}

template <typename TMessage>
bool TryBuild(const Parser& parser, std::unique_ptr<WsRawMessage>& raw) {
    const auto* typed = dynamic_cast<const base::BaseMessageParser<TMessage, WsRawMessage>*>(&parser);
    if (typed == nullptr) {
        return false;
    }
    raw = typed->GetRawMessage(TMessage{});
    return true;
}

template <typename... TMessages>
bool ParseAs(const Parser& parser, const WsRawMessage& raw, std::tuple<TMessages...>*) {
    bool parsed = false;
    const bool known = (TryParse<TMessages>(parser, raw, parsed) || ...);
    return known && parsed;
}

template <typename... TMessages>
std::unique_ptr<WsRawMessage> BuildAs(const Parser& parser, std::tuple<TMessages...>*) {
    std::unique_ptr<WsRawMessage> raw;
    (TryBuild<TMessages>(parser, raw) || ...);
    return raw;
}

}  // namespace detail

// GetMessage of a web parser of any class; true when it gives a message. Its exceptions pass.
inline bool ParseWithAnyParser(const Parser& parser, const WsRawMessage& raw) {
    return detail::ParseAs(parser, raw, static_cast<AllWebMessages*>(nullptr));
}

// GetRawMessage of a web parser of any class, given a default message of that class. Its
// exceptions pass.
inline std::unique_ptr<WsRawMessage> BuildDefaultWithAnyParser(const Parser& parser) {
    return detail::BuildAs(parser, static_cast<AllWebMessages*>(nullptr));
}

// The typed message of a raw one, read by the registry's accepting parser, which must be the parser
// of TMessage; null otherwise. The parser's exceptions pass.
template <typename TMessage>
std::unique_ptr<TMessage> ParseAs(const Handler& handler, const WsRawMessage& raw) {
    const std::shared_ptr<Parser> parser = handler.FindParser(raw);
    if (!parser || parser->GetMessageType() != typeid(TMessage)) {
        return nullptr;
    }
    return static_cast<const base::BaseMessageParser<TMessage, WsRawMessage>&>(*parser).GetMessage(raw);
}

}  // namespace qel::core::ws::test
