// Helpers shared by the fuzz targets: quiet loggers, a scratch file for the parsers that read
// files, and the typed dispatch of a raw message to the parser a registry chose.
#pragma once

#include "base/base_message_parser.h"
#include "base/imessage_parser.h"
#include "base/message_parsing_handler.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace qel::fuzz {

// Turns every logger off (the parsers log each refusal; writing them would only slow the runs).
// QEL_FUZZ_LOG=1 keeps them on, for looking at one input by hand.
void SilenceLogs();

// A directory of the target's own under $TMPDIR (else /tmp), made once and kept for the process's life.
const std::string& ScratchDirectory();

// Replaces the file at `path` by the bytes and removes its ".new" and ".old" copies (which the safe
// file reader would fall back to), so that no earlier input is read again. Aborts when the file
// cannot be written, which is not the input's fault.
void WriteFile(const std::string& path, const uint8_t* data, size_t size);

// Reads a byte at a time from the front of the input; zero once it is used up.
class InputReader {
public:
    InputReader(const uint8_t* data, size_t size) : _data(data), _size(size) {}
    uint8_t Byte() { return _offset < _size ? _data[_offset++] : 0; }
    uint16_t Word() { return static_cast<uint16_t>(Byte() | (Byte() << 8)); }
    uint32_t Long() { return static_cast<uint32_t>(Word() | (static_cast<uint32_t>(Word()) << 16)); }
    // The next `count` bytes (fewer at the end).
    std::vector<uint8_t> Bytes(size_t count) {
        const size_t n = count < Remaining() ? count : Remaining();
        std::vector<uint8_t> bytes(_data + _offset, _data + _offset + n);
        _offset += n;
        return bytes;
    }
    std::vector<uint8_t> Rest() { return Bytes(Remaining()); }
    size_t Remaining() const { return _size - _offset; }

private:
    const uint8_t* _data;
    size_t _size;
    size_t _offset = 0;
};

// Parses `raw` with `parser` when it is a TParser: true then, whatever the parse gave. A parse that
// throws counts as a refusal, as in the daemons' registries, which catch and log std::exception.
template <typename TParser, typename TRaw>
bool ParseAs(const base::IMessageParser<TRaw>& parser, const TRaw& raw) {
    const auto* typed = dynamic_cast<const TParser*>(&parser);
    if (typed == nullptr) {
        return false;
    }
    try {
        auto message = typed->GetMessage(raw);
        (void)message;
    } catch (const std::exception&) {
    }
    return true;
}

// The parsers of one registry as classes, so that a parser the registry picks can be called with its
// message type. A registry parser of a class missing from the list aborts the run: the list must
// follow the registration functions.
template <typename TRaw, typename... TParsers>
class ParserTable {
public:
    ParserTable() : _parsers{std::make_shared<TParsers>()...} {}

    size_t Size() const { return sizeof...(TParsers); }
    const base::IMessageParser<TRaw>& At(size_t index) const { return *_parsers[index % Size()]; }

    // Parses with a parser of a listed class.
    void Parse(const base::IMessageParser<TRaw>& parser, const TRaw& raw) const {
        if (!(ParseAs<TParsers>(parser, raw) || ...)) {
            std::fprintf(stderr, "fuzz: a registered parser is not in the target's parser table\n");
            std::abort();
        }
    }

    // What a daemon does with a received raw message: the registry picks the first parser whose
    // CanParse accepts it, and that parser reads it. An out_of_range from a CanParse is caught, as
    // in the command registry. Then the parser at `index` (if one is given) is tried on its own, so
    // that a parser that another one's acceptance test hides is reached too.
    static constexpr size_t kNoOwnParser = static_cast<size_t>(-1);
    void Dispatch(const base::MessageParsingHandler<TRaw>& registry, const TRaw& raw,
                  size_t index = kNoOwnParser) const {
        try {
            if (const auto chosen = registry.FindParser(raw)) {
                Parse(*chosen, raw);
            }
        } catch (const std::out_of_range&) {
        }
        if (index == kNoOwnParser) {
            return;
        }
        const base::IMessageParser<TRaw>& own = At(index);
        try {
            if (!own.CanParse(raw)) {
                return;
            }
        } catch (const std::out_of_range&) {
            return;
        }
        Parse(own, raw);
    }

private:
    std::vector<std::shared_ptr<base::IMessageParser<TRaw>>> _parsers;
};

}  // namespace qel::fuzz
