// Layout facts of the NMEA 2000 fast packet: up to 223 payload bytes in up to 32 frames of one
// identifier. Byte 0 of every frame holds the 3-bit sequence identifier (bits 5-7) and the 5-bit
// frame index (bits 0-4); the first frame carries the payload length in byte 1 and payload bytes
// 0-5, every following frame the next seven payload bytes. Unused bytes are 0xFF.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qel::n2k {

constexpr size_t kFastPacketMaxPayload = 223;
constexpr size_t kFastPacketMaxFrames = 32;
constexpr size_t kFastPacketFirstFrameBytes = 6;  // payload bytes in the first frame
constexpr size_t kFastPacketNextFrameBytes = 7;   // payload bytes in every following frame
constexpr uint8_t kFastPacketPadding = 0xFF;

}  // namespace qel::n2k
