// The link's receive path fed a sequence of CAN frames: the destination filter, the classification
// by PGN, fast-packet reassembly, and the ISO transport protocol (broadcast announcements, requests
// to send, data packets) through the link's own commands; every finished message then goes to the
// parser the core's registry picks. A clock step between frames ages transfers out.
//
// Input: records of one control byte and what it announces. Control 0xFF: the clock moves on by
// the next byte times 50 ms and the periodic clean-up runs. Otherwise: a frame whose extended
// identifier is the next four bytes (low byte first; bit 31 makes it a standard frame) and whose
// data are the next (control & 0x0F, at most 8) bytes.
#include "fuzz/n2k_parsers.h"
#include "n2k/communicator.h"
#include "n2k/iso_transport_protocol.h"
#include "n2k/iso_transport_protocol_commands.h"
#include "n2k/nmea_message_handler.h"
#include "support/fake_communicator.h"
#include "support/fake_system_time.h"

#include <chrono>

namespace {

constexpr uint8_t kOwnAddress = 0x23;
constexpr uint8_t kClockStep = 0xFF;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    qel::fuzz::SilenceLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using qel::core::n2k::CanRawMessage;
    static const qel::fuzz::N2kParsers parsers;
    auto clock = std::make_shared<qel::test::FakeSystemTime>();
    auto communicator = std::make_shared<qel::test::FakeCommunicator>();
    communicator->SetSourceAddress(kOwnAddress);
    communicator->SetAddressClaimed(true);
    communicator->SetParsingHandler(parsers.registry);
    auto handler = std::make_shared<qel::n2k::NmeaMessageHandler>(clock);
    handler->Init({}, parsers.registry, {});
    auto transport = std::make_shared<qel::n2k::IsoTransportProtocol>(
        std::static_pointer_cast<qel::core::ICommunicator>(communicator), handler, clock);
    handler->SetIsoTransport(transport);
    qel::core::ICommunicator::CommandHandler linkCommands(parsers.registry);
    qel::n2k::RegisterIsoTransportProtocolCommands(linkCommands, transport);

    qel::fuzz::InputReader input(data, size);
    while (input.Remaining() > 0) {
        const uint8_t control = input.Byte();
        if (control == kClockStep) {
            clock->Advance(std::chrono::milliseconds(50) * input.Byte());
            for (uint32_t i = 0; i < qel::n2k::NmeaMessageHandler::kAgeingPeriod; ++i) {
                handler->Cleanup();
            }
            continue;
        }
        const uint32_t identifier = input.Long();
        const bool standard = (identifier & 0x80000000u) != 0;
        std::vector<uint8_t> bytes = input.Bytes(control & 0x0F);
        if (bytes.size() > 8) {
            continue;
        }
        const qel::n2k::Frame frame(identifier & (standard ? 0x7FFu : 0x1FFFFFFFu), !standard, std::move(bytes));
        if (!qel::n2k::Communicator::AcceptsFrame(frame, kOwnAddress)) {
            continue;
        }
        handler->HandleIncomingFrame(frame);
        while (std::unique_ptr<CanRawMessage> message = handler->PopIncoming()) {
            linkCommands.HandleMessage(*message);
            parsers.table.Dispatch(*parsers.registry, *message);
        }
        communicator->ClearSent();
    }
    return 0;
}
