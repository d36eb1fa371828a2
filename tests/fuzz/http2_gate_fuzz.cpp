// The API gate's HTTP/2 frame check (core/api/http2_frame_check), fed a script of client bytes,
// server bytes and passing time. The same script goes to two checks, one taking each piece whole
// and one byte by byte: how the network cuts the bytes must not change what the check decides.
//
// Script: repeated [op][length][length bytes]; op bit 0 picks the side (0: client, 1: server),
// bits 1-7 (when nonzero) let that many times 10 ms pass before the bytes.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/api/http2_frame_check.h"

using qel::core::api::Http2FrameCheck;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto now = Http2FrameCheck::Clock::time_point{} + std::chrono::hours{1};
    Http2FrameCheck whole(now);
    Http2FrameCheck bytewise(now);
    // The preface first unless the script says otherwise, so that most inputs reach the frames.
    static const std::string kPreface("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 24);
    if (size > 0 && (data[0] & 0x80) == 0) {
        const auto* preface = reinterpret_cast<const uint8_t*>(kPreface.data());
        whole.FromClient(preface, kPreface.size(), now);
        bytewise.FromClient(preface, kPreface.size(), now);
    }
    size_t at = 1;
    while (at + 2 <= size) {
        const uint8_t op = data[at];
        size_t length = data[at + 1];
        at += 2;
        if (length > size - at) {
            length = size - at;
        }
        now += std::chrono::milliseconds{10} * (op >> 1);
        const uint8_t* piece = data + at;
        at += length;
        if ((op & 1) == 0) {
            // As the gate does: what came is read, then the deadlines are checked.
            whole.FromClient(piece, length, now);
            const bool wholeOk = whole.CheckTime(now);
            for (size_t i = 0; i < length; ++i) {
                bytewise.FromClient(piece + i, 1, now);
            }
            const bool bytewiseOk = bytewise.CheckTime(now);
            if (wholeOk != bytewiseOk || whole.Reason() != bytewise.Reason()) {
                std::abort();
            }
            // An open header block has its deadline ahead of the bytes just taken.
            if (auto deadline = whole.Deadline(); deadline && *deadline <= now) {
                std::abort();
            }
        } else {
            whole.FromServer(piece, length, now);
            for (size_t i = 0; i < length; ++i) {
                bytewise.FromServer(piece + i, 1, now);
            }
            if (whole.ServerAtFrameBoundary() != bytewise.ServerAtFrameBoundary() ||
                whole.OpenStreams() != bytewise.OpenStreams() || whole.Held() != bytewise.Held()) {
                std::abort();
            }
        }
        // A broken check stays broken.
        if (whole.Broken() && whole.FromClient(nullptr, 0, now)) {
            std::abort();
        }
    }
    return 0;
}
