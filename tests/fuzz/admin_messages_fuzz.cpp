// The administration protocol's text messages: the first byte picks a parser of the table (and so
// the type code), the rest is the JSON payload that parser reads.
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
    if (size == 0) {
        return 0;
    }
    const size_t index = data[0];
    const std::optional<nlohmann::json> value =
        sws::ParseFrameText(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
    if (!value) {
        return 0;
    }
    sws::WsRawMessage raw(static_cast<uint8_t>(parsers.table.At(index).GetPgn()), *value);
    parsers.table.Dispatch(parsers.registry, raw, index);
    return 0;
}
