// A web message (port 3000) as the frame codec hands it on: type, command and data bytes, read by
// the parser the web registry picks and by each parser on its own. The first byte picks a parser of
// the table and thereby the type, the second is the command, the rest the data.
#include "core/ws/ws_raw_message.h"
#include "fuzz/web_parsers.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    qel::fuzz::SilenceLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const qel::fuzz::WebParsers parsers;
    qel::fuzz::InputReader input(data, size);
    const size_t index = input.Byte();
    qel::core::ws::WsRawMessage raw(static_cast<uint8_t>(parsers.table.At(index).GetPgn()), input.Byte());
    raw.data = input.Rest();
    parsers.table.Dispatch(parsers.registry, raw, index);
    return 0;
}
