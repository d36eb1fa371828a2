// The registry of the parsers of one raw message type, keyed by PGN (bus) or type code (web).
#pragma once

#include "base/base_message_parser.h"
#include "base/imessage_parser.h"
#include "base/message_key.h"

#include <easylogging++.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <unordered_map>
#include <vector>

namespace qel::base {

template <typename TRawMessage>
class MessageParsingHandler {
public:
    using Parser = IMessageParser<TRawMessage>;
    using ParserList = std::vector<std::shared_ptr<Parser>>;

    // Creates one parser of class TParser and adds it under its GetPgn(). Registering the same class
    // twice gives two entries.
    template <typename TParser>
    void RegisterParser() {
        AddParser(std::make_shared<TParser>());
    }

    // Adds a parser created by the caller under its GetPgn().
    void AddParser(std::shared_ptr<Parser> parser) {
        if (!parser) {
            return;
        }
        const uint32_t key = parser->GetPgn();
        _parsers[key].push_back(std::move(parser));
    }

    // The parsers registered under a key, in the order they are consulted: the most recently
    // registered first.
    ParserList GetParsers(uint32_t key) const {
        const ParserList* list = _Find(key);
        return list == nullptr ? ParserList{} : ParserList(list->rbegin(), list->rend());
    }

    // The first parser under the raw message's key whose CanParse accepts it (newest first), or null.
    // A CanParse that throws lets the exception through.
    std::shared_ptr<Parser> FindParser(const TRawMessage& raw) const {
        const ParserList* list = _Find(GetKeyOf(raw));
        if (list == nullptr) {
            return nullptr;
        }
        for (auto it = list->rbegin(); it != list->rend(); ++it) {
            if ((*it)->CanParse(raw)) {
                return *it;
            }
        }
        return nullptr;
    }

    // Parses the raw message with the first accepting parser, which must be the parser of TMessage.
    // Null when no parser accepts it, when the accepting parser is of another class, or when the
    // parser fails (logged).
    template <typename TMessage>
    std::unique_ptr<TMessage> GetMessage(const TRawMessage& raw) const {
        const std::shared_ptr<Parser> parser = FindParser(raw);
        if (!parser) {
            return nullptr;
        }
        const auto* typed = dynamic_cast<const BaseMessageParser<TMessage, TRawMessage>*>(parser.get());
        if (typed == nullptr) {
            return nullptr;
        }
        try {
            return typed->GetMessage(raw);
        } catch (const std::exception& e) {
            LOG(ERROR) << "Error calling GetMessage() on specific message parser: " << e.what();
            return nullptr;
        }
    }

    // Builds the raw message with the newest parser of class TMessage registered under the message's
    // key; parsers of other classes under that key are never used. Null when there is none (logged at
    // debug level) or when that parser fails (logged at error level).
    template <typename TMessage>
    std::unique_ptr<TRawMessage> GetRawMessage(const TMessage& message) const {
        if (const ParserList* list = _Find(GetKeyOf(message))) {
            for (auto it = list->rbegin(); it != list->rend(); ++it) {
                const auto* typed = dynamic_cast<const BaseMessageParser<TMessage, TRawMessage>*>(it->get());
                if (typed == nullptr) {
                    continue;
                }
                try {
                    return typed->GetRawMessage(message);
                } catch (const std::exception& e) {
                    LOG(ERROR) << "Error calling GetRawMessage() on specific message parser: " << e.what();
                    return nullptr;
                }
            }
        }
        LOG(DEBUG) << "Missing specific message parser. nullptr is returned.";
        return nullptr;
    }

private:
    const ParserList* _Find(uint32_t key) const {
        const auto it = _parsers.find(key);
        return it == _parsers.end() ? nullptr : &it->second;
    }

    // Per key, the parsers in registration order; they are consulted from the back.
    std::unordered_map<uint32_t, ParserList> _parsers;
};

}  // namespace qel::base
