// Measures what one hostile text frame as large as the WebSocket layer lets through (16 MiB) costs
// the codecs of the two servers: peak memory (VmHWM) and CPU time, printed as one line.
//
//   text_frame_memory CODEC SHAPE [BYTES]
//     CODEC: web    the page codec of port 3000 (WsRawMessage::JsonToBinary)
//            admin  the administration codec of port 3001 as a text frame is handled there: the
//                   parse, the masked copy for the debug line (debug on), the raw message
//            plain  for comparison, an unbounded parse of the whole frame (what the page codec
//                   did before its bounds)
//            plain-admin  for comparison, an unbounded parse, the masked copy and a copy into the
//                   raw message (what the administration server did before its bounds)
//     SHAPE: objects  [{},{},...] inside the frame's "data"
//            numbers  [0,0,...] inside the frame's "data"
//            deep     [[[[...]]]] inside the frame's "data"
//
// BYTES (default 16777216) sets the frame's size, for the worst case just below a codec's bound.
// Each run is one process, since the peak only grows: run it once per codec and shape.
#include <easylogging++.h>
#include <nlohmann/json.hpp>
#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>
#include <fstream>
#include <iostream>
#include <string>

#include "core/ws/ws_raw_message.h"
#include "supervisor/ws/ws_raw_message.h"

namespace {

size_t frameSize = 16u << 20;

long PeakKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

double CpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

std::string Frame(const std::string& shape) {
    const std::string head = R"({"messagetype":3,"messagecmd":0,"size":0,"data":)";
    const size_t room = frameSize - head.size() - 1;
    std::string body;
    body.reserve(room);
    if (shape == "deep") {
        body = std::string(room / 2, '[') + std::string(room / 2, ']');
    } else {
        const std::string element = shape == "objects" ? "{}" : "0";
        body = "[" + element;
        while (body.size() + element.size() + 2 <= room) {
            body += "," + element;
        }
        body += "]";
    }
    return head + body + "}";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: %s web|admin|plain|plain-admin objects|numbers|deep [BYTES]\n", argv[0]);
        return 2;
    }
    if (argc == 4) {
        frameSize = std::stoul(argv[3]);
    }
    const std::string codec = argv[1];
    const std::string shape = argv[2];
    el::Configurations conf;
    conf.setToDefault();
    conf.setGlobally(el::ConfigurationType::ToStandardOutput, "false");
    el::Loggers::reconfigureAllLoggers(conf);

    const std::string text = Frame(shape);
    const long before = PeakKiB();
    const double cpuBefore = CpuSeconds();
    bool accepted = false;
    if (codec == "web") {
        qel::core::ws::WsRawMessage raw;
        accepted = raw.JsonToBinary(text);
    } else if (codec == "admin") {
        std::optional<nlohmann::json> value = qel::supervisor::ws::ParseFrameText(text);
        if (value) {
            const std::string line = qel::supervisor::ws::MaskedFrameText(*value);
            qel::supervisor::ws::WsRawMessage raw;
            accepted = qel::supervisor::ws::WsRawMessageFromJson(raw, std::move(*value)) && !line.empty();
        }
    } else if (codec == "plain" || codec == "plain-admin") {
        if (shape == "deep") {
            std::fprintf(stderr, "an unbounded parse of the deep frame builds a document no copy survives\n");
            return 2;
        }
        const nlohmann::json document = nlohmann::json::parse(text);
        accepted = !document.is_null();
        if (codec == "plain-admin") {
            const std::string line = qel::supervisor::ws::MaskedFrameText(document);
            qel::supervisor::ws::WsRawMessage raw;
            raw.payload = document;
            accepted = accepted && !line.empty();
        }
    } else {
        std::fprintf(stderr, "unknown codec %s\n", codec.c_str());
        return 2;
    }
    const double cpu = CpuSeconds() - cpuBefore;
    const long after = PeakKiB();
    std::printf("codec=%s shape=%s frame=%zu bytes accepted=%d peak-before=%ld KiB peak-after=%ld KiB "
                "growth=%ld KiB cpu=%.3f s\n",
                codec.c_str(), shape.c_str(), text.size(), accepted ? 1 : 0, before, after, after - before, cpu);
    return 0;
}
