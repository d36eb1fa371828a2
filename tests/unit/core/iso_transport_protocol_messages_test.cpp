// The ISO transport protocol messages: the five connection-management layouts on PGN 60416 told
// apart by their control byte, the data packets on PGN 60160, and their place in the catalogue.
#include "base/bad_raw_message_exception.h"
#include "base/mangled_type_name.h"
#include "core/icommunicator.h"
#include "core/n2k/iso_transport_protocol_parser.h"
#include "core/n2k/n2k_catalogue.h"
#include "support/frame_builder.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace qel::core::n2k {
namespace {

using Bytes = std::vector<uint8_t>;

// The default addresses 35 and 17 are the ones that the decoding tests expect back in
// sourceAddress and destinationAddress.
CanRawMessage Raw(uint32_t pgn, Bytes data, uint8_t source = 35, uint8_t destination = 17) {
    return test::ReceivedFrame(pgn, std::move(data), source, destination, CanRawMessage::kSingleFrame);
}

// Gives the name of the class known at compile time, to be compared with the run-time class of the
// parser that the catalogue returns.
template <typename T>
std::string TypeOf() {
    return base::MangledTypeName(typeid(T));
}

// Fills in the addressing that the typed messages have in common. It sets no priority, yet
// ExpectFrame asks for 6, so that value has to come from the message's default or its builder.
template <typename TMessage>
void Address(TMessage& message, uint8_t destination = 17) {
    message.sourceAddress = 99;
    message.destinationAddress = destination;
    message.transferMethod = CanRawMessage::kSingleFrame;
}

void ExpectFrame(const std::unique_ptr<CanRawMessage>& raw, uint32_t pgn, const Bytes& data, uint8_t destination = 17) {
    // ASSERT leaves only this helper, which guards the dereferences below; the calling test
    // carries on with its next frame.
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->pgn, pgn);
    EXPECT_EQ(raw->destinationAddress, destination);
    EXPECT_EQ(raw->transferMethod, CanRawMessage::kSingleFrame);
    EXPECT_EQ(raw->priority, 6u);
    EXPECT_EQ(raw->data, data);
}

TEST(IsoTransportMessagesTest, ConnectionManagementBuildsItsEightBytes) {
    IsoTransportProtocolConnectionManagementRTS rts;
    Address(rts);
    // Sizes and PGNs go out low byte first: 20 becomes 14 00 and 126208, which is 0x01ED00,
    // becomes 00 ED 01. With 7 data bytes per packet, 20 bytes need 3 packets.
    rts.totalMessageSize = 20;
    rts.totalPackets = 3;
    rts.pgn = 126208;
    ExpectFrame(IsoTransportProtocolConnectionManagementRTSParser().GetRawMessage(rts), 60416,
                {0x10, 0x14, 0x00, 0x03, 0xFF, 0x00, 0xED, 0x01});

    IsoTransportProtocolConnectionManagementCTS cts;
    Address(cts, 35);
    // This layout has two single-byte fields where the sized ones have a 16-bit length, so bytes 3
    // and 4 are both 0xFF fill.
    cts.numberOfPackets = 2;
    cts.nextPacketNumber = 1;
    cts.pgn = 60928;
    ExpectFrame(IsoTransportProtocolConnectionManagementCTSParser().GetRawMessage(cts), 60416,
                {0x11, 0x02, 0x01, 0xFF, 0xFF, 0x00, 0xEE, 0x00}, 35);

    IsoTransportProtocolConnectionManagementEOM eom;
    Address(eom);
    // The largest size that 255 packets of 7 bytes can carry: 255 * 7 = 1785. Both bytes of the
    // size are non-zero, so swapped bytes would show.
    eom.totalMessageSize = 1785;  // 0x06F9
    eom.totalPackets = 255;
    eom.pgn = 126464;  // 0x01EE00
    ExpectFrame(IsoTransportProtocolConnectionManagementEOMParser().GetRawMessage(eom), 60416,
                {0x13, 0xF9, 0x06, 0xFF, 0xFF, 0x00, 0xEE, 0x01});

    IsoTransportProtocolConnectionManagementBAM bam;
    Address(bam, 255);
    // 9 bytes take 2 packets, 7 in the first and 2 in the second. The announcement is addressed to
    // 255, the broadcast address.
    bam.totalMessageSize = 9;
    bam.totalPackets = 2;
    bam.pgn = 0xFFFFFF;  // written in full: byte 7 is not masked on the way out
    ExpectFrame(IsoTransportProtocolConnectionManagementBAMParser().GetRawMessage(bam), 60416,
                {0x20, 0x09, 0x00, 0x02, 0xFF, 0xFF, 0xFF, 0xFF}, 255);

    IsoTransportProtocolConnectionManagementAbort abort;
    Address(abort);
    // Only the PGN is set here; bytes 1 to 4 are expected as 0xFF.
    abort.pgn = 126996;  // 0x01F014
    ExpectFrame(IsoTransportProtocolConnectionManagementAbortParser().GetRawMessage(abort), 60416,
                {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x14, 0xF0, 0x01});
}

TEST(IsoTransportMessagesTest, ConnectionManagementDecodesItsFields) {
    const auto cts = IsoTransportProtocolConnectionManagementCTSParser().GetMessage(
        Raw(60416, {0x11, 0x02, 0x01, 0xFF, 0xFF, 0x00, 0xEE, 0x00}));
    // The input is the very frame that the build test expects for this message, so the two tests
    // together cover both directions.
    EXPECT_EQ(cts->numberOfPackets, 2);
    EXPECT_EQ(cts->nextPacketNumber, 1);
    EXPECT_EQ(cts->pgn, 60928u);
    EXPECT_EQ(cts->sourceAddress, 35);
    EXPECT_EQ(cts->destinationAddress, 17);
    EXPECT_EQ(cts->transferMethod, CanRawMessage::kSingleFrame);

    // Request to send, acknowledgement and announcement share the layout; byte 4 is not read.
    const Bytes sized = {0x00, 0x10, 0x00, 0x03, 0x07, 0x00, 0xED, 0x01};
    // Makes the same frame under another control byte, so a difference between the three results
    // could only come from the parsers. It copies the shared bytes, which stay unchanged for the
    // next call.
    auto with = [&sized](uint8_t control) {
        Bytes data = sized;
        data[0] = control;
        return Raw(60416, data);
    };
    const auto rts = IsoTransportProtocolConnectionManagementRTSParser().GetMessage(with(16));
    const auto eom = IsoTransportProtocolConnectionManagementEOMParser().GetMessage(with(19));
    const auto bam = IsoTransportProtocolConnectionManagementBAMParser().GetMessage(with(32));
    // The casts to the common base give the braced list one element type, which the loop needs.
    // The pointers do not own anything; rts, eom and bam stay alive around the loop.
    for (const IsoTransportProtocolSizedConnectionManagement* message :
         {static_cast<const IsoTransportProtocolSizedConnectionManagement*>(rts.get()),
          static_cast<const IsoTransportProtocolSizedConnectionManagement*>(eom.get()),
          static_cast<const IsoTransportProtocolSizedConnectionManagement*>(bam.get())}) {
        // Bytes 1 and 2 are 10 00, read low byte first as 0x0010 = 16.
        EXPECT_EQ(message->totalMessageSize, 16);
        EXPECT_EQ(message->totalPackets, 3);
        EXPECT_EQ(message->pgn, 126208u);
    }

    // Only the low 5 bits of byte 7 belong to the PGN; the abort reason is not read.
    const auto abort = IsoTransportProtocolConnectionManagementAbortParser().GetMessage(
        Raw(60416, {0xFF, 0x03, 0xFF, 0xFF, 0xFF, 0x34, 0x12, 0xFF}));
    // Byte 7 is 0xFF and 0xFF & 0x1F = 0x1F; with 0x12 and 0x34 below it the PGN is 0x1F1234. The
    // builders write the full byte, so a PGN wider than 21 bits does not survive a round trip.
    EXPECT_EQ(abort->pgn, 0x1F1234u);
}

TEST(IsoTransportMessagesTest, ShortConnectionManagementFramesAreRefused) {
    // Starts at 1 because the lambda writes data[0]. The control byte is right in each frame,
    // which leaves the length as the reason for the refusal, up to and including 7 bytes.
    for (size_t size = 1; size < 8; ++size) {
        SCOPED_TRACE(size);
        auto frame = [size](uint8_t control) {
            Bytes data(size, 0x00);
            data[0] = control;
            return Raw(60416, data);
        };
        EXPECT_THROW(IsoTransportProtocolConnectionManagementRTSParser().GetMessage(frame(16)),
                     base::BadRawMessageException);
        EXPECT_THROW(IsoTransportProtocolConnectionManagementCTSParser().GetMessage(frame(17)),
                     base::BadRawMessageException);
        EXPECT_THROW(IsoTransportProtocolConnectionManagementEOMParser().GetMessage(frame(19)),
                     base::BadRawMessageException);
        EXPECT_THROW(IsoTransportProtocolConnectionManagementBAMParser().GetMessage(frame(32)),
                     base::BadRawMessageException);
        EXPECT_THROW(IsoTransportProtocolConnectionManagementAbortParser().GetMessage(frame(255)),
                     base::BadRawMessageException);
    }
    // A longer frame is read as its first 8 bytes.
    const auto rts = IsoTransportProtocolConnectionManagementRTSParser().GetMessage(
        Raw(60416, {0x10, 0x09, 0x00, 0x02, 0xFF, 0x00, 0xEE, 0x00, 0x77, 0x77}));
    // The two 0x77 bytes after the PGN have no effect: 09 00 gives 9 and 00 EE 00 gives 60928.
    EXPECT_EQ(rts->totalMessageSize, 9);
    EXPECT_EQ(rts->pgn, 60928u);
}

TEST(IsoTransportMessagesTest, DataPacketsKeepFillWhereTheFrameEnds) {
    const IsoTransportProtocolDataTransferParser parser;
    // One sequence number and four data bytes: the three missing places are filled with 0xFF. The
    // packet has no length of its own, so fill cannot be told from real 0xFF data.
    const auto packet = parser.GetMessage(Raw(60160, {0x02, 0xA1, 0xA2, 0xA3, 0xA4}));
    EXPECT_EQ(packet->sequenceNumber, 2);
    EXPECT_EQ(Bytes(packet->data.begin(), packet->data.end()), (Bytes{0xA1, 0xA2, 0xA3, 0xA4, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(packet->sourceAddress, 35);
    EXPECT_EQ(packet->destinationAddress, 17);
    // The short frame of 5 bytes is sent on as a full one of 8, with the fill written out.
    ExpectFrame(parser.GetRawMessage(*packet), 60160, {0x02, 0xA1, 0xA2, 0xA3, 0xA4, 0xFF, 0xFF, 0xFF});

    // A full packet, one too long (only 7 data bytes are kept), a sequence number alone.
    EXPECT_EQ(parser.GetRawMessage(*parser.GetMessage(Raw(60160, {1, 2, 3, 4, 5, 6, 7, 8})))->data,
              (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(parser.GetRawMessage(*parser.GetMessage(Raw(60160, {1, 2, 3, 4, 5, 6, 7, 8, 9})))->data,
              (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
    // A lone sequence number is still a valid packet, with 7 bytes of fill.
    EXPECT_EQ(parser.GetRawMessage(*parser.GetMessage(Raw(60160, {9})))->data,
              (Bytes{9, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
    // Without any byte there is no sequence number, and this is the one length that is refused.
    EXPECT_THROW(parser.GetMessage(Raw(60160, {})), base::BadRawMessageException);
}

TEST(IsoTransportMessagesTest, CatalogueTellsConnectionManagementFramesApartByControlByte) {
    ICommunicator::ParsingHandler parsers;
    RegisterN2kParsers(parsers);
    // The registration has to yield five candidates for one PGN; the counts also catch a parser
    // that is missing or registered twice.
    ASSERT_EQ(parsers.GetParsers(60416).size(), 5u);
    ASSERT_EQ(parsers.GetParsers(60160).size(), 1u);

    // Besides the five known control bytes the table has 0, 18, which lies between two known ones,
    // and 33, just past 32. A parser that tested a range would be caught by these.
    const struct {
        uint8_t control;
        std::string parser;  // empty: no parser takes the frame
    } cases[] = {
        {16, TypeOf<IsoTransportProtocolConnectionManagementRTSParser>()},
        {17, TypeOf<IsoTransportProtocolConnectionManagementCTSParser>()},
        {19, TypeOf<IsoTransportProtocolConnectionManagementEOMParser>()},
        {32, TypeOf<IsoTransportProtocolConnectionManagementBAMParser>()},
        {255, TypeOf<IsoTransportProtocolConnectionManagementAbortParser>()},
        {0, ""},
        {18, ""},
        {33, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.control));
        // A full 8-byte frame whose other bytes stay the same, so the control byte alone decides
        // which parser takes it.
        const CanRawMessage raw = Raw(60416, {c.control, 9, 0, 2, 0xFF, 0, 0xEE, 0});
        const auto parser = parsers.FindParser(raw);
        // The null check has to come before typeid(*parser), which needs a real object to give the
        // run-time class. No parser turns into the empty name used in the table.
        EXPECT_EQ(parser ? base::MangledTypeName(typeid(*parser)) : std::string(), c.parser);
        // Exactly one parser accepts each known control byte.
        size_t accepting = 0;
        // FindParser returns a single match and would hide a second one, so the candidates are
        // asked one by one. With exactly one match, the result does not depend on the registration
        // order.
        for (const auto& candidate : parsers.GetParsers(60416)) {
            accepting += candidate->CanParse(raw) ? 1 : 0;
        }
        EXPECT_EQ(accepting, c.parser.empty() ? 0u : 1u);
    }
    // With no control byte to look at, the parsers must decline the frame without reading past its
    // end.
    EXPECT_EQ(parsers.FindParser(Raw(60416, {})), nullptr);

    // Each typed message is built by its own parser although five share the PGN.
    IsoTransportProtocolConnectionManagementEOM eom;
    eom.pgn = 60928;
    // 19 is the control byte of the acknowledgement; a builder chosen by PGN alone could give one
    // of the other four.
    EXPECT_EQ(parsers.GetRawMessage(eom)->data[0], 19);
    IsoTransportProtocolDataTransfer packet;
    packet.sequenceNumber = 4;
    // The data was not set, so the 0xFF bytes show that a new packet starts out filled.
    EXPECT_EQ(parsers.GetRawMessage(packet)->data, (Bytes{4, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
}

}  // namespace
}  // namespace qel::core::n2k
