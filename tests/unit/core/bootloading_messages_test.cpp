// The bootloader reply: its byte layout both ways (the long and the short information-exchange
// form, blocks located by their own size fields), the master flags, malformed frames; and the two
// bootloading commands: the daemon's answer to a request and the module records and gateway
// messages made from the modules' replies.
#include "base/bad_raw_message_exception.h"
#include "base/gateway/bootloader_reply.h"
#include "base/message_command_handler.h"
#include "base/message_parsing_handler.h"
#include "base/product_info.h"
#include "core/arvelo_device.h"
#include "core/n2k/arvelo_bootloading_message_parser.h"
#include "core/n2k/bootloader/arvelo_bootloading_message_command.h"
#include "core/n2k/bootloader/arvelo_bootloading_message_reply_command.h"
#include "core/n2k/bootloader/arvelo_bootloading_message_reply_parser.h"
#include "core/n2k/frame_bytes.h"
#include "core/production_data.h"
#include "core/service_provider.h"
#include "support/fake_communicator.h"
#include "support/fake_core_api_adapter.h"
#include "support/log_capture.h"
#include "support/proprietary_frames.h"
#include "support/temp_directory.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qel::core::n2k {
namespace {

namespace msg = base::gateway::messages;
using test::Bytes;
using test::BuiltHeaderBytes;
using test::Concat;
using test::LogCapture;
using test::ProprietaryFrame;
using test::ProprietaryHeaderBytes;
using ParsingHandler = base::MessageParsingHandler<CanRawMessage>;
using CommandHandler = base::MessageCommandHandler<CanRawMessage>;

using test::Concat;

// The content of a module's reply as the tests vary it; the blocks are assembled byte by byte as
// the module sends them (long form: free text before the CAN settings).
struct ReplyLayout {
    // The defaults give the long form with four channels: 13 bytes of header, socket and
    // application type, then blocks of 88, 64, 20 and 20 bytes, 205 in all. The offsets used in
    // the malformed-frame test count on these values.
    uint8_t unit = 0x03;
    uint8_t socket = 0x02;
    uint8_t applicationType = 0x55;
    // Both the number written into the size field and the choice of form: exactly 44 builds the
    // short form, and other values, even smaller ones such as 40, build the long one.
    uint32_t infoSize = 88;  // 44: the short form
    // A value above 64 pads the block to match, while a smaller one only falsifies the size field,
    // since the block keeps its 64 bytes. productionSize works the same way around 20.
    uint32_t globalSize = 64;
    uint32_t productionSize = 20;
    uint32_t productCode = 150;
    // 4660 in decimal, with a low byte of 0x34. The command tests compare both forms.
    uint32_t serialNumber = 0x1234;
    // There is no size setting for the hardware block, because HardwareBlock derives the size from
    // this count.
    uint8_t physicalChannels = 4;
    // Bits 30 and 31 become the master engaged and master capable flags, unless the product code
    // decides otherwise.
    uint32_t unitArmament = 0;
    // Must differ from network, or the tests could not tell which of the two bytes ends up in the
    // gateway message.
    uint8_t canId = 0x42;
    uint8_t network = 0x07;
};

// The fields common to both forms take 36 bytes: six addresses (24), three valid flags and the
// version (8), and the size at offset 32. The valid flags alternate 1, 0, 1, so a swap of
// neighbouring flags shows up.
Bytes InformationExchangeBlock(const ReplyLayout& layout) {
    Bytes block = Concat({test::U32Bytes(0x08001000), test::U32Bytes(0x0801FFFF), test::U32Bytes(0x08000000), test::U32Bytes(0x08000FFF), test::U32Bytes(0x08020000),
                        test::U32Bytes(0x0802FFFF), test::U16Bytes(1), test::U16Bytes(0), test::U16Bytes(1), test::U16Bytes(3), test::U32Bytes(layout.infoSize)});
    // The short form adds a prescaler, two filler bytes and the hardware information, 8 bytes that
    // bring the block from 36 to 44. It has no free text, CAN bytes, network or CAN id.
    if (layout.infoSize == 44) {
        block = Concat({block, test::U16Bytes(0x0102), {0xEE, 0xEE}, test::U32Bytes(0xCAFEBABE)});
    } else {
        // Two leading values, 29 zeros and a closing 0xFF fill the 32 bytes, so the test notices
        // if the parser stops at the first zero or loses the last byte.
        Bytes text(32, 0);
        text[0] = 0x41;
        text[1] = 0x42;
        text[31] = 0xFF;
        // The long form runs to 36 + 32 + 10 + 2 + 4 + 2 = 86 bytes of fields, and two filler
        // bytes round it up to 88. Filler is 0xEE here, which stands out if the parser reads it as
        // a value.
        block = Concat({block, text, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, test::U16Bytes(0x0102), test::U32Bytes(0xCAFEBABE),
                      {layout.network, layout.canId, 0xEE, 0xEE}});
    }
    // Blocks only ever grow. With infoSize 40 the 88 bytes stay and just the size field is wrong,
    // which is what the rejection test needs. A huge size must not be passed in, because the block
    // would really be resized to it.
    if (layout.infoSize > block.size()) {
        block.resize(layout.infoSize, 0xEE);  // padding up to the size field
    }
    return block;
}

// Version, filler and size take 8 bytes, the six version numbers 12 and the eleven 32-bit values
// 44, together 64. Apart from the product code and serial number the values are fixed and all
// different, so a field read from a neighbour's place fails its comparison.
Bytes GlobalBlock(const ReplyLayout& layout) {
    Bytes block = Concat({test::U16Bytes(2), {0xEE, 0xEE}, test::U32Bytes(layout.globalSize), test::U16Bytes(3), test::U16Bytes(4), test::U16Bytes(5), test::U16Bytes(6), test::U16Bytes(7), test::U16Bytes(8),
                        test::U32Bytes(layout.productCode), test::U32Bytes(21), test::U32Bytes(20240115), test::U32Bytes(31), test::U32Bytes(32), test::U32Bytes(33), test::U32Bytes(34),
                        test::U32Bytes(layout.serialNumber), test::U32Bytes(36), test::U32Bytes(37), test::U32Bytes(38)});
    if (layout.globalSize > block.size()) {
        block.resize(layout.globalSize, 0xEE);
    }
    return block;
}

// The fixed part is 8 bytes of version, filler and size plus three 32-bit values, 20 in all. A
// productionSize of 0 still yields these 20 bytes.
Bytes ProductionBlock(const ReplyLayout& layout) {
    Bytes block = Concat({test::U16Bytes(5), {0xEE, 0xEE}, test::U32Bytes(layout.productionSize), test::U32Bytes(51), test::U32Bytes(52), test::U32Bytes(53)});
    if (layout.productionSize > block.size()) {
        block.resize(layout.productionSize, 0xEE);
    }
    return block;
}

// This block varies in length with its channel count: 2 version, 2 filler, 4 size, 1 count, 3
// filler and 4 unit armament bytes make 16, plus one byte for each channel. Four channels give 20,
// none gives 16.
Bytes HardwareBlock(const ReplyLayout& layout) {
    Bytes armaments;
    for (uint8_t i = 0; i < layout.physicalChannels; ++i) {
        // Numbering from 0x60 makes each armament byte show its position, so a shifted or
        // reordered read is visible.
        armaments.push_back(static_cast<uint8_t>(0x60 + i));
    }
    return Concat({test::U16Bytes(6), {0xEE, 0xEE}, test::U32Bytes(16 + layout.physicalChannels), {layout.physicalChannels}, armaments,
                 {0xEE, 0xEE, 0xEE}, test::U32Bytes(layout.unitArmament)});
}

// Puts the blocks in bus order behind 11 header bytes, the socket and the application type, so the
// information exchange starts at byte 13. A change to the size of one block moves those behind it,
// and the parser has to find them through the size fields.
Bytes ReplyBytes(const ReplyLayout& layout) {
    return Concat({ProprietaryHeaderBytes(200100, 177, layout.unit, 0xF0), {layout.socket, layout.applicationType},
                 InformationExchangeBlock(layout), GlobalBlock(layout), ProductionBlock(layout), HardwareBlock(layout)});
}

// ---- Parsing ------------------------------------------------------------------------------------

TEST(ArveloBootloadingReplyParserTest, ReadsTheLongFormAndEveryBlock) {
    // All default values, so the numbers expected below come from ReplyLayout and the block
    // builders.
    const ReplyLayout layout;
    LogCapture logs;
    const auto reply =
        ArveloBootloadingMessageReplyParser().GetMessage(ProprietaryFrame(ReplyBytes(layout), 0x20, 0x11));
    // Has to be an ASSERT, since the following lines dereference the reply and would crash on
    // null.
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->sourceAddress, 0x20);
    EXPECT_EQ(reply->destinationAddress, 0x11);
    EXPECT_EQ(reply->sourceUnit, 0x03);
    EXPECT_EQ(reply->destinationUnit, 0xF0);
    EXPECT_EQ(reply->bootloaderSocketId, 0x02);
    EXPECT_EQ(reply->applicationType, 0x55);

    const InformationExchangePart& info = *reply->informationExchange;
    EXPECT_EQ(info.userProgramStartAddress, 0x08001000u);
    EXPECT_EQ(info.userProgramEndAddress, 0x0801FFFFu);
    EXPECT_EQ(info.primaryBootloaderStartAddress, 0x08000000u);
    EXPECT_EQ(info.primaryBootloaderEndAddress, 0x08000FFFu);
    EXPECT_EQ(info.secondaryBootloaderStartAddress, 0x08020000u);
    EXPECT_EQ(info.secondaryBootloaderEndAddress, 0x0802FFFFu);
    EXPECT_EQ(info.userProgramValid, 1);
    EXPECT_EQ(info.primaryBootloaderValid, 0);
    EXPECT_EQ(info.secondaryBootloaderValid, 1);
    EXPECT_EQ(info.version, 3);
    EXPECT_EQ(info.size, 88u);
    // The text is made by joining the bytes as decimal numbers, not as characters: 0x41 and 0x42
    // give 65 and 66, the 29 zero bytes give 29 zeros and 0xFF gives 255.
    EXPECT_EQ(info.freeTextBlock, "6566" + std::string(29, '0') + "255");
    EXPECT_EQ((std::vector<int>{info.canTtcm, info.canAbom, info.canAwum, info.canNart, info.canRflm, info.canTxfp,
                                info.canMode, info.canSjw, info.canBs1, info.canBs2}),
              (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    EXPECT_EQ(info.canPrescaler, 0x0102);
    EXPECT_EQ(info.basicHardwareInformation, 0xCAFEBABEu);
    EXPECT_EQ(info.network, 0x07);
    EXPECT_EQ(info.canId, 0x42);

    const GlobalInformationPart& global = *reply->globalInformation;
    EXPECT_EQ(global.Version, 2);
    EXPECT_EQ(global.Size, 64u);
    EXPECT_EQ((std::vector<int>{global.PrimaryBootloaderVersionMajor, global.PrimaryBootloaderVersionMinor,
                                global.UserApplicationVersionMajor, global.UserApplicationVersionMinor,
                                global.SecondaryBootloaderVersionMajor, global.SecondaryBootloaderVersionMinor}),
              (std::vector<int>{3, 4, 5, 6, 7, 8}));
    EXPECT_EQ((std::vector<uint32_t>{global.ProductCode, global.ProductVersion, global.ProductionDate,
                                     global.Reserved1, global.Reserved2, global.Reserved3, global.SecurityCode,
                                     global.SerialNumber, global.PukCode, global.Reserved4, global.Reserved5}),
              (std::vector<uint32_t>{150, 21, 20240115, 31, 32, 33, 34, 0x1234, 36, 37, 38}));

    const ProductionParameterParts& production = *reply->productionParameters;
    EXPECT_EQ(production.Version, 5);
    EXPECT_EQ(production.Size, 20u);
    EXPECT_EQ(production.LaminateVersion, 51u);
    EXPECT_EQ(production.ComponentRevision, 52u);
    EXPECT_EQ(production.ProductionNumber, 53u);

    const HardwareArmamentsPart& hardware = *reply->hardwareArmaments;
    EXPECT_EQ(hardware.Version, 6);
    EXPECT_EQ(hardware.Size, 20u);
    EXPECT_EQ(hardware.PhysicalChannels, 4);
    EXPECT_EQ(hardware.ChannelArmaments, (Bytes{0x60, 0x61, 0x62, 0x63}));
    EXPECT_EQ(hardware.UnitArmament, 0u);
    // Stays 16 although the frame announces four channels, so this value does not follow
    // PhysicalChannels.
    EXPECT_EQ(hardware.NumberOfChannelArmaments, 16u);

    // Compares the whole list of debug lines, so an added line or a changed order in the parser
    // fails here too.
    EXPECT_EQ(logs.Messages("DEBUG"), (std::vector<std::string>{"ArveloId: 3", "Unit armament: 0",
                                                                "master engaged bit 0", "master capable bit 0"}));
}

TEST(ArveloBootloadingReplyParserTest, TheShortFormMovesTheFollowingBlocks) {
    ReplyLayout layout;
    layout.infoSize = 44;
    const Bytes data = ReplyBytes(layout);
    // 13 bytes in front plus the 44-byte block make 57. The low byte comes first on the bus, so
    // version 2 shows as a 2 in this byte. The check proves the test frame itself before the
    // parser is judged by it.
    ASSERT_EQ(data[57], 2);  // the global-information version starts at byte 57
    const auto reply = ArveloBootloadingMessageReplyParser().GetMessage(ProprietaryFrame(data));
    ASSERT_NE(reply, nullptr);
    const InformationExchangePart& info = *reply->informationExchange;
    EXPECT_EQ(info.size, 44u);
    EXPECT_EQ(info.canPrescaler, 0x0102);
    EXPECT_EQ(info.basicHardwareInformation, 0xCAFEBABEu);
    // Fields that exist only in the long form must keep their empty or zero defaults. Reading them
    // anyway would pick up bytes of the global block that follows directly.
    EXPECT_TRUE(info.freeTextBlock.empty());
    EXPECT_EQ(info.canTtcm, 0);
    EXPECT_EQ(info.canBs2, 0);
    EXPECT_EQ(info.network, 0);
    EXPECT_EQ(info.canId, 0);
    EXPECT_EQ(reply->globalInformation->ProductCode, 150u);
    EXPECT_EQ(reply->globalInformation->SerialNumber, 0x1234u);
    EXPECT_EQ(reply->productionParameters->ProductionNumber, 53u);
    EXPECT_EQ(reply->hardwareArmaments->ChannelArmaments, (Bytes{0x60, 0x61, 0x62, 0x63}));
}

TEST(ArveloBootloadingReplyParserTest, LargerBlocksAreSkippedWhole) {
    ReplyLayout layout;
    // The three sizes exceed the built fields by 8, 6 and 8 bytes of 0xEE. A parser that stepped
    // on by its field lengths instead of the size fields would read this padding as the next
    // block.
    layout.infoSize = 96;
    layout.globalSize = 70;
    layout.productionSize = 28;
    // With no channels the three filler bytes follow the count directly, which tests that the unit
    // armament is still found.
    layout.physicalChannels = 0;
    layout.unitArmament = 0x00ABCDEF;
    const Bytes data = ReplyBytes(layout);
    ASSERT_EQ(data[13 + 96], 2);  // the global-information block right after the 96-byte block
    const auto reply = ArveloBootloadingMessageReplyParser().GetMessage(ProprietaryFrame(data));
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->globalInformation->Size, 70u);
    EXPECT_EQ(reply->globalInformation->Reserved5, 38u);
    EXPECT_EQ(reply->productionParameters->Size, 28u);
    EXPECT_EQ(reply->productionParameters->LaminateVersion, 51u);
    EXPECT_TRUE(reply->hardwareArmaments->ChannelArmaments.empty());
    EXPECT_EQ(reply->hardwareArmaments->UnitArmament, 0x00ABCDEFu);
}

TEST(ArveloBootloadingReplyParserTest, MasterFlagsFollowTheArmamentBitsAndTheProductCode) {
    struct Case {
        uint32_t productCode;
        uint32_t unitArmament;
        bool engaged, capable;
    };
    // Product code 150 shows the plain bit mapping, 30 for engaged and 31 for capable. Codes 101
    // and 105 are engaged even with bit 30 clear, while 105 still takes capable from bit 31. Code
    // 201 clears both flags although both bits are set.
    const Case cases[] = {
        {150, 0, false, false},
        {150, 1U << 30, true, false},
        {150, 1U << 31, false, true},
        {150, 3U << 30, true, true},
        {101, 0, true, false},
        {105, 0, true, false},
        {105, 1U << 31, true, true},
        {201, 3U << 30, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.productCode) + " / " + std::to_string(c.unitArmament));
        ReplyLayout layout;
        layout.productCode = c.productCode;
        layout.unitArmament = c.unitArmament;
        LogCapture logs;
        const auto reply = ArveloBootloadingMessageReplyParser().GetMessage(ProprietaryFrame(ReplyBytes(layout)));
        // A null reply ends the whole test, not just this round, so later cases do not run. The
        // trace above names the case that failed.
        ASSERT_NE(reply, nullptr);
        EXPECT_EQ(reply->masterEngaged, c.engaged);
        EXPECT_EQ(reply->masterCapable, c.capable);
        // The log shows the bits as they came, before the product code overrules them.
        EXPECT_TRUE(logs.Contains("master engaged bit " + std::to_string((c.unitArmament >> 30) & 1), "DEBUG"));
        EXPECT_TRUE(logs.Contains("master capable bit " + std::to_string(c.unitArmament >> 31), "DEBUG"));
    }
}

TEST(ArveloBootloadingReplyParserTest, ShortOrInconsistentRepliesAreRejectedWhole) {
    // The truncation cases below cut this valid 205-byte frame at chosen places, so the missing
    // bytes are the sole reason for a rejection.
    const Bytes good = ReplyBytes(ReplyLayout{});
    ReplyLayout tinyInfo;
    tinyInfo.infoSize = 40;
    ReplyLayout tinyGlobal;
    tinyGlobal.globalSize = 12;
    ReplyLayout tinyProduction;
    tinyProduction.productionSize = 0;
    ReplyLayout hugeInfo;
    // Serves only as the source of the number. Passing this layout to ReplyBytes would resize the
    // block to nearly 4 GiB, so the size is patched into a normal frame instead.
    hugeInfo.infoSize = 0xFFFFFFF0;  // the next block would lie far beyond the frame
    Bytes hugeInfoBytes = ReplyBytes(ReplyLayout{});
    const Bytes hugeSize = test::U32Bytes(hugeInfo.infoSize);
    // The size field sits 32 bytes into the information exchange, which itself starts at byte 13,
    // so bytes 45 to 48 are replaced.
    std::copy(hugeSize.begin(), hugeSize.end(), hugeInfoBytes.begin() + 13 + 32);
    Bytes manyChannels = good;
    // Counted from the end: 4 unit armament bytes, 3 filler, 4 armament bytes and the count
    // itself. In the 205-byte frame this is byte 193, which is also 185 (start of the hardware
    // block) plus 8.
    manyChannels[good.size() - 4 - 3 - 4 - 1] = 200;  // PhysicalChannels, far more than the frame holds

    struct Case {
        const char* name;
        Bytes data;
        std::string reason;
    };
    // Each cut lands just inside the field named in the reason. For example, 13 + 85 keeps the
    // network byte at block offset 84 but loses the CAN id at 85, and 101 + 40 ends among the
    // global values, which fill block offsets 20 to 63. The reason texts are compared too, so a
    // reworded parser message has to be changed here as well.
    const std::vector<Case> cases = {
        {"header only", Bytes(good.begin(), good.begin() + 11), "frame ends before the bootloader socket id"},
        {"no application type", Bytes(good.begin(), good.begin() + 12), "frame ends before the application type"},
        {"ends inside the addresses", Bytes(good.begin(), good.begin() + 20), "frame ends before the program addresses"},
        {"ends inside the free text", Bytes(good.begin(), good.begin() + 13 + 50), "frame ends before the free text"},
        {"ends before the CAN id", Bytes(good.begin(), good.begin() + 13 + 85), "frame ends before the CAN id"},
        {"ends inside the global block", Bytes(good.begin(), good.begin() + 101 + 40),
         "frame ends before the global-information values"},
        {"ends before the unit armament", Bytes(good.begin(), good.end() - 2), "frame ends before the unit armament"},
        {"more armament bytes announced than sent", manyChannels, "frame ends before the channel armaments"},
        {"information-exchange size below its fields", ReplyBytes(tinyInfo),
         "information-exchange block size 40 is smaller than its 86 bytes of fields"},
        {"global size below its fields", ReplyBytes(tinyGlobal),
         "global-information block size 12 is smaller than its 64 bytes of fields"},
        {"production size 0", ReplyBytes(tinyProduction),
         "production-parameter block size 0 is smaller than its 20 bytes of fields"},
        {"information-exchange size beyond the frame", hugeInfoBytes,
         "frame ends before the global-information version"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::ExpectRejected<ArveloBootloadingMessageReplyParser>(c.data, "bootloader reply", c.reason);
    }
}

// ---- Building -----------------------------------------------------------------------------------

TEST(ArveloBootloadingReplyParserTest, BuildsTheLongFormInItsOwnOrder) {
    // Only some fields are set, so the expected bytes also pin the defaults: application type
    // 0x55, versions of 1 and 16 channels.
    ArveloBootloadingMessageReply reply;
    reply.destinationAddress = 0x30;
    reply.sourceUnit = 0xF0;
    reply.destinationUnit = 0x07;
    reply.bootloaderSocketId = 2;
    InformationExchangePart& info = *reply.informationExchange;
    info.userProgramStartAddress = 0x11;
    info.secondaryBootloaderEndAddress = 0x16;
    info.userProgramValid = 0x21;
    info.canTtcm = 1;
    info.canBs2 = 10;
    info.canPrescaler = 0x0304;
    info.freeTextBlock = "QEL";
    info.basicHardwareInformation = 0x0A0B0C0D;
    info.network = 0x44;
    info.canId = 0x55;
    GlobalInformationPart& global = *reply.globalInformation;
    global.ProductCode = 200;
    global.SerialNumber = 0x01020304;
    global.Reserved5 = 9;
    reply.productionParameters->Version = 2;
    // A size that does not match the written fields would send a reader to the wrong place for the
    // hardware block, so the caller's value must not reach the bus.
    reply.productionParameters->Size = 99;  // always written as 20
    reply.productionParameters->ProductionNumber = 77;
    reply.hardwareArmaments->UnitArmament = 0x80000000;

    const auto raw = ArveloBootloadingMessageReplyParser().GetRawMessage(reply);
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(raw->destinationAddress, 0x30);
    EXPECT_EQ(raw->transferMethod, CanRawMessage::kFastPacket);
    EXPECT_EQ(raw->priority, 7u);

    // A text shorter than the 32-byte field is filled up with zeros, here 3 characters and 29
    // zeros.
    Bytes text = {'Q', 'E', 'L'};
    text.resize(32, 0);
    // Built frames put the CAN bytes and prescaler before the free text, the reverse of what the
    // modules send and the parser reads. Both orders take 44 bytes, so the hardware information,
    // network and CAN id keep their offsets and the block is still 88 bytes long.
    const Bytes expected =
        Concat({BuiltHeaderBytes(200100, 177, 0xF0, 0x07), {2, 0x55},
              // information exchange: addresses, valid flags and version, size 88, CAN bytes,
              // prescaler, free text, hardware information, network, CAN id, two 0xFF
              test::U32Bytes(0x11), test::U32Bytes(0), test::U32Bytes(0), test::U32Bytes(0), test::U32Bytes(0), test::U32Bytes(0x16), test::U16Bytes(0x21), test::U16Bytes(0), test::U16Bytes(0), test::U16Bytes(1), test::U32Bytes(88),
              {1, 0, 0, 0, 0, 0, 0, 0, 0, 10}, test::U16Bytes(0x0304), text, test::U32Bytes(0x0A0B0C0D), {0x44, 0x55, 0xFF, 0xFF},
              // global information: version 1, size 64, versions 1.0 1.0 1.0, eleven values
              test::U16Bytes(1), {0xFF, 0xFF}, test::U32Bytes(64), test::U16Bytes(1), test::U16Bytes(0), test::U16Bytes(1), test::U16Bytes(0), test::U16Bytes(1), test::U16Bytes(0), test::U32Bytes(200), test::U32Bytes(0),
              test::U32Bytes(0), test::U32Bytes(0), test::U32Bytes(0), test::U32Bytes(0), test::U32Bytes(0), test::U32Bytes(0x01020304), test::U32Bytes(0), test::U32Bytes(0), test::U32Bytes(9),
              // production parameters
              test::U16Bytes(2), {0xFF, 0xFF}, test::U32Bytes(20), test::U32Bytes(0), test::U32Bytes(0), test::U32Bytes(77),
              // hardware armament: 16 channels, 16 zero bytes
              test::U16Bytes(1), {0xFF, 0xFF}, test::U32Bytes(32), {16}, Bytes(16, 0), {0xFF, 0xFF, 0xFF}, test::U32Bytes(0x80000000)});
    EXPECT_EQ(raw->data, expected);
    // 13 + 88 + 64 + 20 + 32, where the last block is 16 fixed bytes plus 16 channels.
    EXPECT_EQ(raw->data.size(), 217u);
}

TEST(ArveloBootloadingReplyParserTest, ALongTextIsCutAndTheArmamentsFollowTheirCount) {
    ArveloBootloadingMessageReply reply;
    // Eight characters more than the field holds, and these must be dropped instead of pushing the
    // later fields back.
    reply.informationExchange->freeTextBlock = std::string(40, 'x');
    reply.hardwareArmaments->PhysicalChannels = 3;
    reply.hardwareArmaments->ChannelArmaments = {1, 2, 3, 4, 5};
    auto raw = ArveloBootloadingMessageReplyParser().GetRawMessage(reply);
    ASSERT_NE(raw, nullptr);
    // In built frames the text starts 48 bytes into the block: 36 common bytes, 10 CAN bytes and
    // the 2-byte prescaler.
    EXPECT_EQ(Bytes(raw->data.begin() + 13 + 48, raw->data.begin() + 13 + 80), Bytes(32, 'x'));
    // Three channels instead of the default 16 make the hardware block, and so the frame, 13 bytes
    // shorter.
    EXPECT_EQ(raw->data.size(), 217u - 13u);
    // The count decides how many armament bytes are written, so 4 and 5 are left out. A frame
    // carrying all five would put the unit armament where a reader does not expect it.
    EXPECT_EQ(Bytes(raw->data.end() - 11, raw->data.end()), (Bytes{3, 1, 2, 3, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}));

    reply.hardwareArmaments->PhysicalChannels = 4;
    // The opposite case: with fewer entries than the count says, the missing three are written as
    // zeros, so count and length still agree.
    reply.hardwareArmaments->ChannelArmaments = {9};
    reply.hardwareArmaments->UnitArmament = 0x01020304;
    raw = ArveloBootloadingMessageReplyParser().GetRawMessage(reply);
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(Bytes(raw->data.end() - 12, raw->data.end()), (Bytes{4, 9, 0, 0, 0, 0xFF, 0xFF, 0xFF, 4, 3, 2, 1}));
    // What the daemon builds, it reads back the same outside the information exchange.
    const auto parsed = ArveloBootloadingMessageReplyParser().GetMessage(ProprietaryFrame(raw->data));
    ASSERT_NE(parsed, nullptr);
    EXPECT_EQ(parsed->hardwareArmaments->ChannelArmaments, (Bytes{9, 0, 0, 0}));
    EXPECT_EQ(parsed->hardwareArmaments->UnitArmament, 0x01020304u);
    EXPECT_EQ(parsed->globalInformation->Size, 64u);
    EXPECT_EQ(parsed->productionParameters->Size, 20u);
}

// ---- Commands -----------------------------------------------------------------------------------

class BootloadingCommandTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Parsers come first because the command handler is built on this parsing handler, and the
        // fake communicator shares the same one.
        parsers = std::make_shared<ParsingHandler>();
        parsers->RegisterParser<ArveloBootloadingMessageParser>();
        parsers->RegisterParser<ArveloBootloadingMessageReplyParser>();
        commands = std::make_shared<CommandHandler>(parsers);
        communicator = std::make_shared<test::FakeCommunicator>();
        communicator->SetParsingHandler(parsers);
        adapter = std::make_shared<test::FakeCoreApiAdapter>();
        // The service provider gets empty weak pointers because these tests use it only for its
        // device records. The commands receive the communicator and adapter directly.
        serviceProvider = std::make_shared<ServiceProvider>(std::weak_ptr<ICommunicator>(),
                                                            std::weak_ptr<gateway::IQelCoreApiAdapter>());
        productionData = std::make_shared<ProductionData>(productInfo, directory.File("serialNumber.json"),
                                                          directory.File("unit.id"), directory.File("product.ini"));
        // The commands are given weak pointers, and the fixture's members hold the shared ones. A
        // test can therefore take a collaborator away by resetting its member, even after
        // registration.
        commands->RegisterCommand<ArveloBootloadingMessageCommand>(
            std::weak_ptr<ICommunicator>(communicator), std::weak_ptr<ProductionData>(productionData),
            std::weak_ptr<ServiceProvider>(serviceProvider));
        commands->RegisterCommand<ArveloBootloadingMessageReplyCommand>(
            std::weak_ptr<ICommunicator>(communicator), std::weak_ptr<ProductionData>(productionData),
            std::weak_ptr<gateway::IQelCoreApiAdapter>(adapter), std::weak_ptr<ServiceProvider>(serviceProvider));
    }

    static CanRawMessage Request(uint8_t source, uint8_t unit, uint8_t socket) {
        // Requests and replies share the first header number and differ in the second, 176 here
        // and 177 in ReplyBytes. The single socket byte makes the request 12 bytes long.
        return ProprietaryFrame(Concat(ProprietaryHeaderBytes(200100, 176, unit, 0xFF), {socket}), source);
    }

    void Reply(uint8_t source, uint8_t unit, uint32_t productCode, uint32_t serialNumber = 4660) {
        ReplyLayout layout;
        layout.unit = unit;
        layout.productCode = productCode;
        layout.serialNumber = serialNumber;
        // Goes through the command handler, so parsing, the record update and the gateway message
        // are tested together, as for a frame received from the bus.
        commands->HandleMessage(ProprietaryFrame(ReplyBytes(layout), source));
    }

    std::shared_ptr<ArveloDevice> ModuleAt(uint8_t address) const {
        // Gives null for an address without a record. It dereferences the service provider, so it
        // must not be called once a test has reset that member.
        const auto found = serviceProvider->GetDevices().find(address);
        return found == serviceProvider->GetDevices().end() ? nullptr : found->second.arveloDevice;
    }

    base::ProductInfo productInfo;
    // Declared before productionData, which is given file paths in it. Members are destroyed in
    // reverse order, so the directory outlives the object that uses its files.
    test::TempDirectory directory;
    std::shared_ptr<ParsingHandler> parsers;
    std::shared_ptr<CommandHandler> commands;
    std::shared_ptr<test::FakeCommunicator> communicator;
    std::shared_ptr<test::FakeCoreApiAdapter> adapter;
    std::shared_ptr<ServiceProvider> serviceProvider;
    std::shared_ptr<ProductionData> productionData;
};

TEST_F(BootloadingCommandTest, ARequestIsAnsweredWithTheProductionData) {
    // The values are all different, so two fields swapped on the way into the answer would be
    // noticed.
    ProductionData& data = *productionData;
    data.productCode = 200;
    data.productVersion = 3;
    data.productionDate = 20240115;
    data.securityCode = 1111;
    data.serialNumber = 0x0A0B0C0D;
    data.pukCode = 2222;
    data.laminateVersion = 7;
    data.componentVersion = 8;
    data.batchNumber = 9;
    data.unitArmament = 0xC0000000;  // not reflected in the master flags, which are not on the bus
    data.numberOfChannels = 12;      // not carried

    commands->HandleMessage(Request(0x30, 0x07, 0x02));
    ASSERT_EQ(communicator->Sent().size(), 1u);
    const CanRawMessage& raw = *communicator->Sent()[0];
    EXPECT_EQ(raw.pgn, kProprietaryPgn);
    // The answer goes back to the address the request came from. In the header check below, the
    // request's unit 0x07 has become the destination unit and its socket 0x02 is repeated.
    EXPECT_EQ(raw.destinationAddress, 0x30);
    EXPECT_EQ(raw.priority, 7u);
    EXPECT_EQ(raw.transferMethod, CanRawMessage::kFastPacket);
    ASSERT_EQ(raw.data.size(), 217u);
    EXPECT_EQ(Bytes(raw.data.begin(), raw.data.begin() + 13),
              Concat(BuiltHeaderBytes(200100, 177, 0xF0, 0x07), {0x02, 0x55}));

    // The daemon reads its own reply as any module's.
    const auto parsed = ArveloBootloadingMessageReplyParser().GetMessage(ProprietaryFrame(raw.data));
    ASSERT_NE(parsed, nullptr);
    const GlobalInformationPart& global = *parsed->globalInformation;
    EXPECT_EQ((std::vector<uint32_t>{global.ProductCode, global.ProductVersion, global.ProductionDate,
                                     global.SecurityCode, global.SerialNumber, global.PukCode, global.Reserved1}),
              (std::vector<uint32_t>{200, 3, 20240115, 1111, 0x0A0B0C0D, 2222, 0}));
    EXPECT_EQ(global.UserApplicationVersionMajor, 1);
    EXPECT_EQ(parsed->productionParameters->LaminateVersion, 7u);
    EXPECT_EQ(parsed->productionParameters->ComponentRevision, 8u);
    EXPECT_EQ(parsed->productionParameters->ProductionNumber, 9u);
    EXPECT_EQ(parsed->hardwareArmaments->UnitArmament, 0xC0000000u);
    // The channel count stays at the default 16 with zeroed armaments, although the production
    // data says 12.
    EXPECT_EQ(parsed->hardwareArmaments->PhysicalChannels, 16);
    EXPECT_EQ(parsed->hardwareArmaments->ChannelArmaments, Bytes(16, 0));
    EXPECT_EQ(parsed->informationExchange->size, 88u);
    // A request leads only to a frame on the bus, not to a gateway message.
    EXPECT_TRUE(adapter->posted.empty());
}

TEST_F(BootloadingCommandTest, ARequestIsNotAnsweredWithoutItsCollaboratorsOrWhenShort) {
    LogCapture logs;
    // Eleven bytes are the bare header without the socket id, so the request cannot be read. The
    // failure must end in one logged error and no answer.
    commands->HandleMessage(ProprietaryFrame(ProprietaryHeaderBytes(200100, 176), 0x30));  // 11 bytes
    EXPECT_TRUE(communicator->Sent().empty());
    // The text contains the mangled name of the message type, so renaming the type or moving it to
    // another namespace changes the expected line.
    EXPECT_EQ(logs.Count("Error executing command N3qel4core3n2k24ArveloBootloadingMessageE", "ERROR"), 1u);

    // Once its production data is gone the command must stay silent, because it has nothing to
    // answer with.
    productionData.reset();
    commands->HandleMessage(Request(0x30, 0x07, 0x02));
    EXPECT_TRUE(communicator->Sent().empty());
}

TEST_F(BootloadingCommandTest, AReplyRefreshesTheModuleRecordOfItsAddressAndIsPosted) {
    LogCapture logs;
    Reply(0x21, 0x09, 150, 4660);

    const std::shared_ptr<ArveloDevice> module = ModuleAt(0x21);
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(serviceProvider->GetDevices().at(0x21).address, 0x21);
    EXPECT_EQ(module->unitId, 0x09);
    EXPECT_EQ(module->sourceAddress, 0x21);
    EXPECT_EQ(module->productCode, 150u);
    // Only the low byte of the serial number is kept: 4660 is 0x1234, which leaves 0x34.
    EXPECT_EQ(module->serialByte, 0x34);
    // A default time point would mean that the record was created but never marked as seen.
    EXPECT_NE(module->timeStamp, std::chrono::steady_clock::time_point{});
    EXPECT_TRUE(module->subUnits.empty());

    const auto posted = adapter->PostedOf<msg::BootloaderReply>();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_TRUE(posted[0]->requestId.empty());
    const auto& reply = posted[0]->bootloadingReply;
    // Compares what ReplyLayout put on the bus with the gateway message: socket 2, unit 9 and the
    // sender's address. The values expected as zero further down were not zero in the frame, or
    // were set elsewhere, so they show what is left out on purpose.
    EXPECT_EQ(reply.bootloadersocketid(), 2u);
    EXPECT_EQ(reply.arvsa(), 9u);
    EXPECT_EQ(reply.sourceaddress(), 0x21u);
    EXPECT_FALSE(reply.masterengaged());
    EXPECT_FALSE(reply.mastercapable());
    EXPECT_EQ(reply.globalinformation().userapplicationversionmajor(), 5u);
    EXPECT_EQ(reply.globalinformation().userapplicationversionminor(), 6u);
    EXPECT_EQ(reply.globalinformation().productcode(), 150u);
    EXPECT_EQ(reply.globalinformation().serialnumber(), 4660u);
    EXPECT_EQ(reply.informationexchange().network(), 0x42u);  // the CAN id, not the network byte
    // Nothing else is carried.
    EXPECT_EQ(reply.productcode(), 0u);
    EXPECT_EQ(reply.serialnr(), 0u);
    EXPECT_EQ(reply.globalinformation().primarybootloaderversionmajor(), 0u);
    EXPECT_EQ(reply.informationexchange().canid(), 0u);
    EXPECT_FALSE(reply.has_productionparameters());

    EXPECT_TRUE(logs.Contains("Arvelo id: 9", "DEBUG"));
    EXPECT_TRUE(logs.Contains("Serial number: 4660", "DEBUG"));
    EXPECT_TRUE(logs.Contains("ProductCode: 150", "DEBUG"));
    // The address is logged in decimal, so 0x21 appears as 33.
    EXPECT_TRUE(logs.Contains("Arvelo ID: 9 has source address: 33", "DEBUG"));
    EXPECT_EQ(logs.Messages("INFO"), std::vector<std::string>{" " + std::string(96, '#')});
}

TEST_F(BootloadingCommandTest, AMasterReplyCarriesItsFlags) {
    // The unit armament is 0 here, so the engaged flag can come only from product code 105.
    Reply(0x22, 1, 105);
    const auto posted = adapter->PostedOf<msg::BootloaderReply>();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_TRUE(posted[0]->bootloadingReply.masterengaged());
}

TEST_F(BootloadingCommandTest, UnitsBehindOneAddressGetRecordsOfTheirOwn) {
    // With product code 201 the address gets a parent record that keeps unit id and product code
    // at 0, and the unit itself is stored in subUnits. Code 150 in the test above fills the record
    // of the address directly.
    Reply(0x20, 3, 201, 0x0103);
    const std::shared_ptr<ArveloDevice> parent = ModuleAt(0x20);
    ASSERT_NE(parent, nullptr);
    EXPECT_EQ(parent->unitId, 0);
    EXPECT_EQ(parent->productCode, 0u);
    ASSERT_EQ(parent->subUnits.size(), 1u);
    const std::shared_ptr<ArveloDevice> first = parent->subUnits[0];
    EXPECT_EQ(first->unitId, 3);
    EXPECT_EQ(first->sourceAddress, 0x20);
    EXPECT_EQ(first->productCode, 201u);
    EXPECT_EQ(first->serialByte, 0x03);

    // Same address but another unit id, so a second entry is added behind the first and the parent
    // stays the same object.
    Reply(0x20, 4, 201, 0x0104);
    ASSERT_EQ(parent->subUnits.size(), 2u);
    EXPECT_EQ(parent->subUnits[1]->unitId, 4);
    EXPECT_EQ(parent->subUnits[1]->serialByte, 0x04);

    // Cleared so that the check below can only pass if the next reply sets the time again.
    // Comparing two close clock readings would be less certain.
    first->timeStamp = {};
    Reply(0x20, 3, 201, 0x01FF);
    ASSERT_EQ(parent->subUnits.size(), 2u);
    // Compares pointers: a repeated unit id must update the existing record in place, since others
    // may still hold it. The new serial number 0x01FF shows up as 0xFF.
    EXPECT_EQ(parent->subUnits[0], first);
    EXPECT_EQ(first->serialByte, 0xFF);
    EXPECT_NE(first->timeStamp, std::chrono::steady_clock::time_point{});
    EXPECT_EQ(ModuleAt(0x20), parent);
    EXPECT_EQ(adapter->PostedOf<msg::BootloaderReply>().size(), 3u);
}

TEST_F(BootloadingCommandTest, WithoutTheAdapterTheRecordIsStillUpdated) {
    // Leaves the command with an expired adapter, so nothing can be posted, but keeping the record
    // must not depend on that.
    adapter.reset();
    Reply(0x21, 0x09, 150);
    ASSERT_NE(ModuleAt(0x21), nullptr);
    EXPECT_EQ(ModuleAt(0x21)->unitId, 0x09);
}

TEST_F(BootloadingCommandTest, WithoutTheServiceProviderNothingIsKeptOrPosted) {
    const std::weak_ptr<ServiceProvider> gone = serviceProvider;
    serviceProvider.reset();
    // Makes sure the fixture held the last reference. If something else kept the provider alive,
    // the command could still reach it and the test would prove nothing.
    ASSERT_TRUE(gone.expired());
    Reply(0x21, 0x09, 150);
    EXPECT_TRUE(adapter->posted.empty());
}

TEST_F(BootloadingCommandTest, AMalformedReplyChangesNothing) {
    ReplyLayout layout;
    Bytes data = ReplyBytes(layout);
    // Removes the last byte of the unit armament, the final field. Everything before it is
    // readable, so this shows that no record is made from a partly parsed reply.
    data.pop_back();
    LogCapture logs;
    commands->HandleMessage(ProprietaryFrame(data, 0x21));
    EXPECT_TRUE(serviceProvider->GetDevices().empty());
    EXPECT_TRUE(adapter->posted.empty());
    EXPECT_EQ(logs.Messages("ERROR"), test::RejectedFrameErrorLines("N3qel4core3n2k29ArveloBootloadingMessageReplyE"));
}

}  // namespace
}  // namespace qel::core::n2k
