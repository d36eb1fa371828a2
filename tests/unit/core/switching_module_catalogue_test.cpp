// The switching modules' messages in the core's bus catalogue: among the fourteen parsers of PGN
// 126720 every module frame finds its own, every outgoing module message is built by its own, and
// each received one reaches its command with the collaborators the catalogue hands out.
#include "base/gateway/bootloader_reply.h"
#include "base/gateway/net_list_ack.h"
#include "base/mangled_type_name.h"
#include "base/product_info.h"
#include "core/arvelo_device.h"
#include "core/n2k/arvelo_dummy_reply_parser.h"
#include "core/n2k/arvelo_io_status_report_parser.h"
#include "core/n2k/arvelo_production_params_parser.h"
#include "core/n2k/bootloader/arvelo_bootloading_message_reply_parser.h"
#include "core/n2k/configuration/arvelo_configuration_message_parser.h"
#include "core/n2k/configuration/net_list_message_parsers.h"
#include "core/n2k/n2k_catalogue.h"
#include "core/production_data.h"
#include "core/service_provider.h"
#include "support/fake_communicator.h"
#include "support/fake_core_api_adapter.h"
#include "support/fake_io_status_service.h"
#include "support/proprietary_frames.h"
#include "support/temp_directory.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

namespace qel::core::n2k {
namespace {

namespace msg = base::gateway::messages;
using test::Bytes;
using test::Concat;
using test::ProprietaryFrame;
using test::ProprietaryHeaderBytes;

// The expected names go through the same function that is applied to typeid(*parser) in the lookup
// test, so both sides compare as plain strings and a mismatch prints the two type names.
template <typename T>
std::string TypeOf() {
    return base::MangledTypeName(typeid(T));
}

// A bootloader reply with the smallest blocks: short information exchange, no channel armaments.
Bytes SmallReply(uint8_t unit, uint32_t productCode) {
    // The 11 header bytes and these two are followed by blocks of 44, 64, 20 and 16 bytes, 157
    // bytes in all. The parser finds each block by its place, so the order of concatenation below
    // matters.
    Bytes data = Concat(ProprietaryHeaderBytes(200100, 177, unit, 0xF0), {0x02, 0x55});
    Bytes info(44, 0);
    // Byte 32 holds the size of this block, 44, just as byte 4 holds 64 and 20 in the next two.
    // Change a vector's size and its length byte together.
    info[32] = 44;
    Bytes global(64, 0);
    global[4] = 64;
    // A single byte is written, so a product code above 255 would lose its upper bits here; the
    // callers pass 150.
    global[20] = static_cast<uint8_t>(productCode);
    Bytes production(20, 0);
    production[4] = 20;
    const Bytes hardware = {1, 0, 0xFF, 0xFF, 16, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};
    return Concat(Concat(Concat(Concat(data, info), global), production), hardware);
}

TEST(SwitchingModuleCatalogueTest, EveryModuleFrameFindsItsOwnParser) {
    ICommunicator::ParsingHandler parsers;
    RegisterN2kParsers(parsers);
    // Pins the whole catalogue for this PGN, so registering or dropping a parser changes this
    // number as well as the table below.
    EXPECT_EQ(parsers.GetParsers(kProprietaryPgn).size(), 14u);

    const struct {
        Bytes data;
        std::string parser;
    } frames[] = {
        {Concat(ProprietaryHeaderBytes(100600, 1), {5, 1, 0, 1, 0}), TypeOf<ArveloIoStatusReportParser>()},
        {Concat(ProprietaryHeaderBytes(100700, 2), {0}), TypeOf<ArveloProductionParamsParser>()},
        {ProprietaryHeaderBytes(100400, 2), TypeOf<ArveloConfigurationMessageParser>()},
        {ProprietaryHeaderBytes(100301, 0), TypeOf<ArveloDummyReplyParser>()},
        {SmallReply(3, 150), TypeOf<ArveloBootloadingMessageReplyParser>()},
        {Concat(ProprietaryHeaderBytes(200000, 16), {0, 0, 0, 0, 0}), TypeOf<NetListAcknowledgementMessageParser>()},
        {ProprietaryHeaderBytes(200000, 1), TypeOf<NetListSetupMessageParser>()},
        {ProprietaryHeaderBytes(200000, 2), TypeOf<NetListSignalDataMessageParser>()},
        {ProprietaryHeaderBytes(200000, 3), TypeOf<NetListPropertiesDataMessageParser>()},
        {ProprietaryHeaderBytes(200000, 17), TypeOf<NetListCompleteMessageParser>()},
    };
    for (const auto& frame : frames) {
        SCOPED_TRACE(frame.parser);
        const auto parser = parsers.FindParser(ProprietaryFrame(frame.data));
        // Fatal on purpose: the next line dereferences the pointer. The first frame without a
        // parser therefore ends the test, and the trace names the parser that was expected.
        ASSERT_NE(parser, nullptr);
        // The pointer is dereferenced inside typeid, which yields the dynamic type of the parser
        // and not the common base type the registry returns.
        EXPECT_EQ(base::MangledTypeName(typeid(*parser)), frame.parser);
    }
    // A frame of the dummy reply's own id, and an unknown sub-id of the net-list id, find none.
    EXPECT_EQ(parsers.FindParser(ProprietaryFrame(ProprietaryHeaderBytes(126720, 0))), nullptr);
    // The net-list parsers share id 200000 and are told apart by sub-id alone; 1, 2, 3, 16 and 17
    // are taken above, 4 is not.
    EXPECT_EQ(parsers.FindParser(ProprietaryFrame(ProprietaryHeaderBytes(200000, 4))), nullptr);
}

TEST(SwitchingModuleCatalogueTest, EachOutgoingMessageIsBuiltByItsOwnParser) {
    ICommunicator::ParsingHandler parsers;
    RegisterN2kParsers(parsers);
    // Reads the id and sub-id back from the built bytes. A missing or short message gives {0, -1},
    // which equals none of the expected pairs. The check is EXPECT and not ASSERT because a fatal
    // assertion cannot be used in a lambda that returns a value.
    auto idAndSubId = [](const std::unique_ptr<CanRawMessage>& raw) {
        EXPECT_NE(raw, nullptr);
        if (!raw || raw->data.size() < kProprietaryHeaderSize) {
            return std::pair<uint32_t, int>{0, -1};
        }
        // The id is little-endian from byte 4 and the sub-id is byte 10. For 200100, which is
        // 0x030DA4, the bytes are A4 0D 03.
        return std::pair<uint32_t, int>{
            static_cast<uint32_t>(raw->data[4] | raw->data[5] << 8 | raw->data[6] << 16), raw->data[10]};
    };
    ArveloConfigurationMessage configuration;
    // The configuration message brings its sub-id along as a field, whereas the messages below
    // yield theirs when default-constructed.
    configuration.subId = 2;
    EXPECT_EQ(idAndSubId(parsers.GetRawMessage(configuration)), (std::pair<uint32_t, int>{100400, 2}));
    EXPECT_EQ(idAndSubId(parsers.GetRawMessage(ArveloDummyReply{})), (std::pair<uint32_t, int>{126720, 0}));
    EXPECT_EQ(idAndSubId(parsers.GetRawMessage(ArveloBootloadingMessageReply{})),
              (std::pair<uint32_t, int>{200100, 177}));
    EXPECT_EQ(idAndSubId(parsers.GetRawMessage(NetListSetup{})), (std::pair<uint32_t, int>{200000, 1}));
    EXPECT_EQ(idAndSubId(parsers.GetRawMessage(NetListSignalData{})), (std::pair<uint32_t, int>{200000, 2}));
    EXPECT_EQ(idAndSubId(parsers.GetRawMessage(NetListPropertiesData{})), (std::pair<uint32_t, int>{200000, 3}));
    EXPECT_EQ(idAndSubId(parsers.GetRawMessage(NetListComplete{})), (std::pair<uint32_t, int>{200000, 17}));
}

TEST(SwitchingModuleCatalogueTest, ReceivedModuleMessagesReachTheirCommands) {
    auto parsers = std::make_shared<ICommunicator::ParsingHandler>();
    RegisterN2kParsers(*parsers);
    ICommunicator::CommandHandler commands(parsers);
    auto communicator = std::make_shared<test::FakeCommunicator>();
    communicator->SetParsingHandler(parsers);
    auto adapter = std::make_shared<test::FakeCoreApiAdapter>();
    // Both weak pointers are empty, so the provider serves here as a plain store of device
    // records.
    auto serviceProvider =
        std::make_shared<ServiceProvider>(std::weak_ptr<ICommunicator>(), std::weak_ptr<core::gateway::IQelCoreApiAdapter>());
    auto ioStatus = std::make_shared<test::FakeIoStatusService>();
    const base::ProductInfo productInfo;
    test::TempDirectory directory;
    auto productionData = std::make_shared<ProductionData>(productInfo, directory.File("serialNumber.json"),
                                                           directory.File("unit.id"), directory.File("product.ini"));
    N2kCommandCollaborators collaborators;
    collaborators.communicator = communicator;
    collaborators.coreAdapter = adapter;
    collaborators.serviceProvider = serviceProvider;
    collaborators.productionData = productionData;
    collaborators.ioStatusService = ioStatus;
    RegisterN2kCommands(commands, collaborators);

    // A module replies, then reports a channel; its unit is known by then.
    commands.HandleMessage(ProprietaryFrame(SmallReply(3, 150), 0x20));
    // Order matters: the bootloader reply above creates the record for address 0x20 with unit 3,
    // and this report names the same address and unit. Its one channel entry has length 5, channel
    // 1 and status 0x81.
    commands.HandleMessage(ProprietaryFrame(Concat(ProprietaryHeaderBytes(100600, 1, 3), {5, 1, 0, 0x81, 0}), 0x20));
    ASSERT_EQ(adapter->PostedOf<msg::BootloaderReply>().size(), 1u);
    ASSERT_EQ(ioStatus->reports.size(), 1u);
    // Compares pointers: the service must be handed the very record the provider keeps, not a
    // copy. The at() call throws if the reply left no record for 0x20.
    EXPECT_EQ(ioStatus->reports[0].device, serviceProvider->GetDevices().at(0x20).arveloDevice);
    EXPECT_EQ(ioStatus->reports[0].channel.status, 0x81u);

    // The master acknowledges a net-list step.
    commands.HandleMessage(ProprietaryFrame(Concat(ProprietaryHeaderBytes(200000, 16), {0, 1, 0, 0, 0}), 0x20));
    EXPECT_EQ(adapter->PostedOf<msg::NetListAck>().size(), 1u);

    // A production tool writes the unit's product code, and asks for the bootloader information.
    commands.HandleMessage(ProprietaryFrame(Concat(ProprietaryHeaderBytes(100700, 2), {1, 2, 0x2A, 0, 0, 0}), 0x50));
    // The payload holds one item: tag 2 with the four-byte little-endian value 0x2A, which is 42.
    EXPECT_EQ(productionData->productCode, 42u);
    EXPECT_TRUE(test::TempDirectory::Exists(directory.File("serialNumber.json")));
    commands.HandleMessage(ProprietaryFrame(Concat(ProprietaryHeaderBytes(200100, 176, 0x09), {0x01}), 0x50));
    // Also shows that none of the earlier messages caused anything to be sent through the
    // communicator.
    ASSERT_EQ(communicator->Sent().size(), 1u);
    EXPECT_EQ(communicator->Sent()[0]->destinationAddress, 0x50);
    EXPECT_EQ(communicator->Sent()[0]->data.size(), 217u);
    // The answer goes back to the asker: bus address 0x50 from the request's source, and unit 0x09
    // from its header, now in the destination unit byte.
    EXPECT_EQ(communicator->Sent()[0]->data[8], 0x09);
}

}  // namespace
}  // namespace qel::core::n2k
