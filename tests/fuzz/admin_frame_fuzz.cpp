// A text frame from the administration page (port 3001), as the supervisor receives it: read as
// JSON, written to the debug log with its secrets masked, turned into a raw message and handed to
// the parser the text registry picks.
#include "fuzz/admin_parsers.h"
#include "supervisor/ws/ws_raw_message.h"

#include <string_view>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    qel::fuzz::SilenceLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace sws = qel::supervisor::ws;
    static const qel::fuzz::AdminTextParsers parsers;
    const std::optional<nlohmann::json> value =
        sws::ParseFrameText(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!value) {
        return 0;
    }
    (void)sws::MaskedFrameText(*value);
    sws::WsRawMessage raw;
    if (sws::WsRawMessageFromJson(raw, *value)) {
        parsers.table.Dispatch(parsers.registry, raw);
    }
    return 0;
}
