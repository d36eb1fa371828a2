// The registry of the parsers of one raw message type, keyed by PGN (bus) or type code (web).
#pragma once

#include "base/base_message_parser.h"
#include "base/imessage_parser.h"
#include "base/log_throttle.h"
#include "base/message_key.h"

#include <easylogging++.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace qel::base {

// The error lines of the dispatch that a sender may make repeat at will.
enum class DispatchLine : size_t { ParserFailed, NoMessage, CommandFailed, NoCommand, kCount };

template <typename TRawMessage>
class MessageParsingHandler {
public:
    using Parser = IMessageParser<TRawMessage>;
    using ParserList = std::vector<std::shared_ptr<Parser>>;

    // With a period, the dispatch's error lines (a message its parser refuses, a command that
    // fails) of the messages of this registry are written at most once per kind per period, each
    // saying how many it stands for: for messages that strangers send at will. Without (the default),
    // every one is written.
    void ThrottleDispatchLines(std::chrono::steady_clock::duration period) {
        _lines.assign(static_cast<size_t>(DispatchLine::kCount), LogThrottle(period));
    }
    // Whether the line of `kind` is written now; `suffix` receives what it adds (the count of the
    // events it stands for when the lines are throttled, else nothing).
    bool DispatchLineDue(DispatchLine kind, std::string& suffix) const {
        suffix.clear();
        if (_lines.empty()) {
            return true;
        }
        const size_t times = _lines[static_cast<size_t>(kind)].Add();
        if (times == 0) {
            return false;
        }
        suffix = " (" + std::to_string(times) + " since the last such line)";
        return true;
    }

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
            std::string suffix;
            if (DispatchLineDue(DispatchLine::ParserFailed, suffix)) {
                LOG(ERROR) << "Error calling GetMessage() on specific message parser: " << e.what() << suffix;
            }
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
    mutable std::vector<LogThrottle> _lines;  // by DispatchLine; empty: not throttled
};

}  // namespace qel::base
