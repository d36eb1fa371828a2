// Receive throughput of the link: a recording of typical bus traffic (battery and fluid level
// single frames, heartbeats, proprietary fast packets of eight switching modules, product
// information, and traffic for other nodes that the link drops) fed through the destination
// filter, classification, fast-packet reassembly and the dispatch to the link's and the core's
// command registries. A second run feeds the same recording through the real communicator over a
// socket pair standing in for the CAN socket, loop and all.
#include "base/base_message_command.h"
#include "base/base_message_parser.h"
#include "base/product_info.h"
#include "base/uv/loop.h"
#include "core/n2k/nmea_address_claim_parser.h"
#include "core/n2k/nmea_iso_commanded_address_parser.h"
#include "n2k/address_claim_command.h"
#include "n2k/communicator.h"
#include "n2k/nmea_iso_commanded_address_command.h"
#include "n2k/outgoing_fast_packet_handler.h"
#include "n2k/nmea_bus_membership.h"
#include "n2k/nmea_message_handler.h"
#include "support/fake_can_controller.h"
#include "support/loop_runner.h"

#include <benchmark/benchmark.h>
#include <easylogging++.h>
#include <linux/can.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using qel::core::n2k::CanRawMessage;
using qel::n2k::Frame;
using ParsingHandler = qel::core::ICommunicator::ParsingHandler;
using CommandHandler = qel::core::ICommunicator::CommandHandler;

// A bus message of one PGN as the core's commands would take it: decoded by copying.
struct Decoded {
    CanRawMessage raw;
    uint32_t GetPgn() const { return raw.pgn; }
};

class DecodedParser : public qel::base::BaseMessageParser<Decoded, CanRawMessage> {
public:
    explicit DecodedParser(uint32_t pgn) : _pgn(pgn) {}
    uint32_t GetPgn() const override { return _pgn; }
    bool CanParse(const CanRawMessage&) const override { return true; }
    std::unique_ptr<Decoded> GetMessage(const CanRawMessage& raw) const override {
        return std::make_unique<Decoded>(Decoded{raw});
    }
    std::unique_ptr<CanRawMessage> GetRawMessage(const Decoded& message) const override {
        return std::make_unique<CanRawMessage>(message.raw);
    }

private:
    uint32_t _pgn;
};

class CountingCommand : public qel::base::BaseMessageCommand<Decoded, CanRawMessage> {
public:
    explicit CountingCommand(std::shared_ptr<uint64_t> count) : _count(std::move(count)) {}
    void Execute(const CanRawMessage& raw) override {
        benchmark::DoNotOptimize(GetMessage(raw)->raw.data.data());
        ++*_count;
    }

private:
    std::shared_ptr<uint64_t> _count;
};

struct Registries {
    Registries() {
        parsers->RegisterParser<qel::core::n2k::NmeaAddressClaimParser>();
        parsers->RegisterParser<qel::core::n2k::NmeaIsoCommandedAddressParser>();
        for (const uint32_t pgn : {126993u, 127505u, 127508u, 126720u, 126996u}) {
            parsers->AddParser(std::make_shared<DecodedParser>(pgn));
        }
        core->RegisterCommand<CountingCommand>(dispatched);
    }
    std::shared_ptr<ParsingHandler> parsers = std::make_shared<ParsingHandler>();
    std::shared_ptr<CommandHandler> core = std::make_shared<CommandHandler>(parsers);
    std::shared_ptr<uint64_t> dispatched = std::make_shared<uint64_t>(0);
};

// One second of a busy bus, about 1900 frames.
std::vector<Frame> Record() {
    std::vector<Frame> recording;
    std::vector<qel::n2k::OutgoingFastPacketHandler> modules(8);
    qel::n2k::OutgoingFastPacketHandler display;
    auto fastPacket = [&recording](qel::n2k::OutgoingFastPacketHandler& sender, uint32_t pgn, uint8_t source,
                                   uint8_t destination, size_t size, uint8_t seed) {
        CanRawMessage message;
        message.pgn = pgn;
        message.sourceAddress = source;
        message.destinationAddress = destination;
        message.priority = 7;
        message.transferMethod = CanRawMessage::kFastPacket;
        for (size_t i = 0; i < size; ++i) {
            message.data.push_back(static_cast<uint8_t>(seed + i));
        }
        const std::vector<Frame> frames = sender.GetCanFrames(message);
        recording.insert(recording.end(), frames.begin(), frames.end());
    };
    for (int tick = 0; tick < 100; ++tick) {  // 10 ms of traffic each
        const auto seed = static_cast<uint8_t>(tick);
        for (uint8_t battery = 0; battery < 4; ++battery) {
            recording.push_back(Frame::Extended(0x09F21430 + battery, {battery, 0x10, seed, 0x05, 0xFF, 0xFF, 0, 0}));
        }
        recording.push_back(Frame::Extended(0x19F21140, {0x01, 0x40, 0x1F, seed, 0x00, 0x00, 0x00, 0xFF}));
        for (uint8_t other = 0; other < 4; ++other) {
            // Position and heading for nobody in particular, and an ISO request to another node.
            recording.push_back(Frame::Extended(0x09F80150 + other, {seed, 1, 2, 3, 4, 5, 6, 7}));
        }
        recording.push_back(Frame::Extended(0x18EA0760, {0x14, 0xF0, 0x01}));
        // Two switching modules report their channels (30 bytes, five frames each).
        fastPacket(modules[tick % 8], 126720, static_cast<uint8_t>(0x20 + tick % 8), 255, 30, seed);
        fastPacket(modules[(tick + 4) % 8], 126720, static_cast<uint8_t>(0x20 + (tick + 4) % 8), 255, 30, seed);
        if (tick % 10 == 0) {
            recording.push_back(Frame::Extended(0x1DF01120 + tick / 10, {0x60, 0xEA, seed, 0xC0, 0xFF, 0xFF, 0xFF, 0xFF}));
        }
        if (tick % 50 == 0) {
            fastPacket(display, 126996, 0x60, 255, 134, seed);
        }
    }
    return recording;
}

void SilenceLogs() {
    el::Configurations conf;
    conf.setToDefault();
    conf.setGlobally(el::ConfigurationType::Enabled, "false");
    el::Loggers::reconfigureAllLoggers(conf);
}

void BM_ReceiveAndDispatch(benchmark::State& state) {
    SilenceLogs();
    const std::vector<Frame> recording = Record();
    Registries registries;
    CommandHandler link(registries.parsers);
    auto membership = std::make_shared<qel::n2k::NmeaBusMembership>();
    link.RegisterCommand<qel::n2k::AddressClaimCommand>(std::weak_ptr<qel::n2k::NmeaBusMembership>(membership));
    link.RegisterCommand<qel::n2k::NmeaIsoCommandedAddressCommand>(
        std::weak_ptr<qel::n2k::NmeaBusMembership>(membership));
    for (auto _ : state) {
        qel::n2k::NmeaMessageHandler handler;
        handler.Init({}, registries.parsers, membership);
        for (const Frame& frame : recording) {
            if (!qel::n2k::Communicator::AcceptsFrame(frame, 0)) {
                continue;
            }
            handler.HandleIncomingFrame(frame);
            while (std::unique_ptr<CanRawMessage> message = handler.PopIncoming()) {
                link.HandleMessage(*message);
                registries.core->HandleMessage(*message);
            }
        }
    }
    state.counters["frames_per_second"] = benchmark::Counter(
        static_cast<double>(recording.size()) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["messages_per_pass"] =
        static_cast<double>(*registries.dispatched) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ReceiveAndDispatch)->Unit(benchmark::kMillisecond);

void BM_CommunicatorReceive(benchmark::State& state) {
    SilenceLogs();
    const std::vector<Frame> recording = Record();
    std::vector<can_frame> records;
    for (const Frame& frame : recording) {
        can_frame record{};
        record.can_id = frame.id | CAN_EFF_FLAG;
        record.can_dlc = static_cast<uint8_t>(frame.data.size());
        std::memcpy(record.data, frame.data.data(), frame.data.size());
        records.push_back(record);
    }
    Registries registries;
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) {
        state.SkipWithError("no socket pair");
        return;
    }
    const int peer = pair[1];
    qel::n2k::CanHandlerOptions options;
    options.controller = std::make_shared<qel::test::FakeCanController>();
    options.startDelay = std::chrono::milliseconds(0);
    options.interfaceExists = [](const std::string&) { return true; };
    options.openSocket = [fd = pair[0]](const std::string&) { return fd; };
    auto communicator = std::make_shared<qel::n2k::Communicator>(options);
    communicator->Init("vcan0", registries.parsers, registries.core, {}, {}, qel::base::ProductInfo{});
    const auto loop = qel::base::uv::Loop::GetDefault();
    if (!qel::test::RunUntil(*loop, [&] { return communicator->IsCanRunning(); })) {
        state.SkipWithError("the link did not start");
        return;
    }
    auto drainPeer = [peer] {
        can_frame record{};
        while (recv(peer, &record, sizeof(record), MSG_DONTWAIT) > 0) {
        }
    };
    for (auto _ : state) {
        const uint32_t target = communicator->GetRxFrameCount() + static_cast<uint32_t>(records.size());
        size_t next = 0;
        while (communicator->GetRxFrameCount() != target || communicator->GetRxQueueSize() != 0 ||
               communicator->GetMessageHandler()->IncomingQueueSize() != 0) {
            while (next < records.size() &&
                   send(peer, &records[next], sizeof(can_frame), MSG_DONTWAIT) == sizeof(can_frame)) {
                ++next;
            }
            loop->RunNoWait();
            drainPeer();
        }
    }
    state.counters["frames_per_second"] = benchmark::Counter(
        static_cast<double>(records.size()) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    communicator->Stop();
    communicator.reset();
    loop->RunNoWait();
    close(peer);
}
BENCHMARK(BM_CommunicatorReceive)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
