// A whole bus message as the link hands it to the core: the first byte picks a parser of the
// catalogue (and so the PGN), then come the source and destination addresses, the transfer method
// and the payload. The registry picks the parser a daemon would, and the picked one reads it too.
#include "fuzz/n2k_parsers.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    qel::fuzz::SilenceLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const qel::fuzz::N2kParsers parsers;
    qel::fuzz::InputReader input(data, size);
    const size_t index = input.Byte();
    qel::core::n2k::CanRawMessage raw;
    raw.pgn = parsers.table.At(index).GetPgn();
    raw.sourceAddress = input.Byte();
    raw.destinationAddress = input.Byte();
    raw.transferMethod = input.Byte() & 3;
    raw.priority = 6;
    raw.data = input.Rest();
    parsers.table.Dispatch(*parsers.registry, raw, index);
    return 0;
}
