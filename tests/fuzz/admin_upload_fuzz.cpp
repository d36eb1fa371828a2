// A binary frame from the administration page (port 3001): an upload whose first byte is its kind
// (graphics package, firmware, configuration file), read by the parser the binary registry picks.
// The first input byte picks a parser of the table; the frame is the rest with that parser's
// kind put in front.
#include "fuzz/admin_parsers.h"
#include "supervisor/ws/ws_raw_message.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    qel::fuzz::SilenceLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace sws = qel::supervisor::ws;
    static const qel::fuzz::AdminBinaryParsers parsers;
    qel::fuzz::InputReader input(data, size);
    const size_t index = input.Byte();
    std::vector<uint8_t> frame{static_cast<uint8_t>(parsers.table.At(index).GetPgn())};
    const std::vector<uint8_t> rest = input.Rest();
    frame.insert(frame.end(), rest.begin(), rest.end());
    const sws::WsBinaryRawMessage raw(std::move(frame), nullptr);
    parsers.table.Dispatch(parsers.registry, raw, index);
    return 0;
}
