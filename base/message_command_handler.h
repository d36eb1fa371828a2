// The registry of the commands of one raw message type, one command per message class, and the
// dispatch of received raw messages to them.
#pragma once

#include "base/imessage_command.h"
#include "base/mangled_type_name.h"
#include "base/message_key.h"
#include "base/message_parsing_handler.h"

#include <easylogging++.h>

#include <exception>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <typeindex>
#include <utility>

namespace qel::base {

namespace command_handler_detail {

// Whether a command class takes the registry's parser registry (every BaseMessageCommand does).
template <typename TCommand, typename TParsingHandler, typename = void>
struct HasParsingHandlerSetter : std::false_type {};
template <typename TCommand, typename TParsingHandler>
struct HasParsingHandlerSetter<TCommand, TParsingHandler,
                               std::void_t<decltype(std::declval<TCommand&>().SetMessageParsingHandler(
                                   std::declval<std::weak_ptr<TParsingHandler>>()))>> : std::true_type {};

}  // namespace command_handler_detail

template <typename TRawMessage>
class MessageCommandHandler {
public:
    using ParsingHandler = MessageParsingHandler<TRawMessage>;
    using Command = IMessageCommand<TRawMessage>;

    explicit MessageCommandHandler(std::weak_ptr<ParsingHandler> parsingHandler)
        : _parsingHandler(std::move(parsingHandler)) {}

    // Creates a TCommand with the given arguments, hands it this registry's parser registry and keeps
    // it under its message class. Nothing is created while the parser registry is gone; a second
    // command for a message class is discarded and the first stays.
    template <typename TCommand, typename... Args>
    void RegisterCommand(Args&&... args) {
        if (_parsingHandler.expired()) {
            return;
        }
        auto command = std::make_shared<TCommand>(std::forward<Args>(args)...);
        if constexpr (command_handler_detail::HasParsingHandlerSetter<TCommand, ParsingHandler>::value) {
            command->SetMessageParsingHandler(_parsingHandler);
        }
        const std::type_index type(command->GetMessageType());
        _commands.emplace(type, std::move(command));
    }

    // Runs the command of the first parser that accepts the raw message (newest parser first). A
    // message for which no parser or no command exists is not for this registry and is dropped
    // silently. At most one command runs per message.
    void HandleMessage(const TRawMessage& raw) {
        const std::shared_ptr<ParsingHandler> parsingHandler = _parsingHandler.lock();
        if (!parsingHandler) {
            return;
        }
        try {
            const auto parser = parsingHandler->FindParser(raw);
            if (!parser) {
                return;
            }
            const auto it = _commands.find(std::type_index(parser->GetMessageType()));
            if (it == _commands.end()) {
                return;
            }
            const std::shared_ptr<Command> command = it->second;
            try {
                command->Execute(raw);
            } catch (const std::exception&) {
                std::string suffix;
                if (parsingHandler->DispatchLineDue(DispatchLine::CommandFailed, suffix)) {
                    LOG(ERROR) << "Error executing command " << MangledTypeName(command->GetMessageType()) << suffix;
                }
            }
        } catch (const std::out_of_range&) {
            // A parser's acceptance test read outside the raw data.
            std::string suffix;
            if (parsingHandler->DispatchLineDue(DispatchLine::NoCommand, suffix)) {
                LOG(ERROR) << "Command not registered for message PGN " << GetKeyOf(raw) << suffix;
            }
        }
    }

private:
    std::weak_ptr<ParsingHandler> _parsingHandler;
    // Ordered by std::type_info::before.
    std::map<std::type_index, std::shared_ptr<Command>> _commands;
};

}  // namespace qel::base
