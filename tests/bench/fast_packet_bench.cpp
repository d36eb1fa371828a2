// Reassembly throughput: frames recorded from our own splitter (several senders, interleaved,
// payload sizes of real bus traffic) fed through the incoming fast-packet handler.
#include "core/n2k/can_raw_message.h"
#include "n2k/incoming_fast_packet_handler.h"
#include "n2k/outgoing_fast_packet_handler.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace {

using qel::core::n2k::CanRawMessage;
using qel::n2k::Frame;

// One recording: `packets` messages of `size` bytes from eight senders, frames interleaved
// sender by sender as they would meet on the bus.
std::vector<Frame> Record(size_t size, size_t packets) {
    constexpr uint8_t kSenders = 8;
    std::vector<qel::n2k::OutgoingFastPacketHandler> senders(kSenders);
    std::vector<std::vector<Frame>> perSender(kSenders);
    for (size_t i = 0; i < packets; ++i) {
        const uint8_t sender = static_cast<uint8_t>(i % kSenders);
        CanRawMessage message;
        message.pgn = (i % 2) == 0 ? 126720 : 126996;
        message.sourceAddress = static_cast<uint8_t>(10 + sender);
        message.destinationAddress = 255;
        message.priority = 7;
        message.transferMethod = CanRawMessage::kFastPacket;
        message.data.resize(size);
        for (size_t b = 0; b < size; ++b) {
            message.data[b] = static_cast<uint8_t>(i + b);
        }
        const std::vector<Frame> frames = senders[sender].GetCanFrames(message);
        perSender[sender].insert(perSender[sender].end(), frames.begin(), frames.end());
    }
    std::vector<Frame> recording;
    size_t longest = 0;
    for (const auto& frames : perSender) {
        longest = std::max(longest, frames.size());
    }
    for (size_t i = 0; i < longest; ++i) {
        for (const auto& frames : perSender) {
            if (i < frames.size()) {
                recording.push_back(frames[i]);
            }
        }
    }
    return recording;
}

void BM_FastPacketReassembly(benchmark::State& state) {
    const std::vector<Frame> recording = Record(static_cast<size_t>(state.range(0)), 512);
    size_t completed = 0;
    for (auto _ : state) {
        qel::n2k::IncomingFastPacketHandler handler;
        for (const Frame& frame : recording) {
            if (auto message = handler.ParseIncomingFastPacket(frame)) {
                ++completed;
                benchmark::DoNotOptimize(message->data.data());
            }
        }
    }
    state.counters["frames_per_second"] = benchmark::Counter(
        static_cast<double>(recording.size()) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["packets"] = static_cast<double>(completed) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_FastPacketReassembly)->Arg(11)->Arg(40)->Arg(134)->Arg(223);

void BM_FastPacketSplit(benchmark::State& state) {
    qel::n2k::OutgoingFastPacketHandler handler;
    CanRawMessage message;
    message.pgn = 126720;
    message.transferMethod = CanRawMessage::kFastPacket;
    message.data.assign(static_cast<size_t>(state.range(0)), 0x5A);
    size_t frames = 0;
    for (auto _ : state) {
        const std::vector<Frame> out = handler.GetCanFrames(message);
        frames += out.size();
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["frames_per_second"] =
        benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FastPacketSplit)->Arg(11)->Arg(223);

}  // namespace

BENCHMARK_MAIN();
