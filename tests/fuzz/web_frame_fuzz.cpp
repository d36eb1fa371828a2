// A text frame from a web page (port 3000): the frame codec reads it, and a frame it accepts goes to
// the parser the web registry picks, as in the daemon's receive path.
#include "core/ws/ws_raw_message.h"
#include "fuzz/web_parsers.h"

#include <string_view>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    qel::fuzz::SilenceLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const qel::fuzz::WebParsers parsers;
    qel::core::ws::WsRawMessage raw;
    if (raw.JsonToBinary(std::string_view(reinterpret_cast<const char*>(data), size))) {
        parsers.table.Dispatch(parsers.registry, raw);
    }
    return 0;
}
