/*
 * Builds the payload bytes of the four outgoing net-list messages and decodes the incoming
 * acknowledgement. When sending, the shared template's GetRawMessage creates the frame with its
 * proprietary header and then calls _AppendPayload, so each override here only adds bytes behind
 * that header. When receiving, GetMessage takes every field through a FrameReader, so the caller
 * gets either a complete message or an exception. The parsers keep no transfer state; each call
 * depends on its argument alone.
 */
#include "core/n2k/configuration/net_list_message_parsers.h"

#include "core/n2k/frame_bytes.h"

#include <easylogging++.h>

namespace qel::core::n2k {

namespace {

// Offsets count from the start of the frame data, not of the payload, so the selector at 11 is the
// first byte behind the 11-byte header. The package number takes bytes 12 and 13, which puts the
// next field at 14.
constexpr uint64_t kSelectorOffset = 11;
constexpr uint64_t kPackageNumberOffset = 12;
constexpr uint64_t kAcknowledgementCodeOffset = 14;
constexpr uint64_t kErrorCountOffset = 15;
constexpr uint64_t kFirstErrorOffset = 16;
// Two 32-bit values and one byte: 4 + 4 + 1.
constexpr uint64_t kErrorSize = 9;

}  // namespace

// The order of the list is the byte order on the bus, so reordering it changes the format. Eleven
// bytes follow the 11-byte header, 22 in total.
void NetListSetupMessageParser::_AppendPayload(const NetListSetup& m, std::vector<uint8_t>& data) const {
    data.insert(data.end(), {m.reserved1, m.reserved2, m.totalNumberOfSignalsPacketsByte1,
                             m.totalNumberOfSignalsPacketsByte2, m.totalNumberOfPropertiesByte1,
                             m.totalNumberOfPropertiesByte2, m.transferDirection, m.crc32ChecksumTotalTransferByte1,
                             m.crc32ChecksumTotalTransferByte2, m.crc32ChecksumTotalTransferByte3,
                             m.crc32ChecksumTotalTransferByte4});
}

void NetListSignalDataMessageParser::_AppendPayload(const NetListSignalData& m, std::vector<uint8_t>& data) const {
    data.insert(data.end(), {m.sequenceNumberByte1, m.sequenceNumberByte2, m.totalNumberOfEntriesByte1,
                             m.totalNumberOfEntriesByte2, m.recordComponentIdByte1, m.recordComponentIdByte2,
                             m.recordComponentIdByte3, m.recordComponentIdByte4});
    // The component bytes carry no length of their own. The entry count above is copied from the
    // message, not derived from this vector, so whoever fills the message sets both.
    data.insert(data.end(), m.components.begin(), m.components.end());
}

void NetListPropertiesDataMessageParser::_AppendPayload(const NetListPropertiesData& m,
                                                        std::vector<uint8_t>& data) const {
    // This order differs from the declaration order in NetListPropertiesData, where the reserved
    // byte and the property count precede the record number. Keep it as it is when fields move in
    // the class.
    data.insert(data.end(), {m.dataTransferPackageNumberByte1, m.dataTransferPackageNumberByte2,
                             m.totalOfEntriesInThisDataTransferByte1, m.totalOfEntriesInThisDataTransferByte2,
                             m.netListRecordNumberByte1, m.netListRecordNumberByte2, m.netListRecordNumberByte3,
                             m.netListRecordNumberByte4, m.reserved, m.numberOfPropertiesToFollow,
                             m.componentPropertyIdByte1, m.componentPropertyIdByte2, m.componentPropertyIdByte3,
                             m.componentPropertyIdByte4});
    data.insert(data.end(), m.componentPropertyValues.begin(), m.componentPropertyValues.end());
}

void NetListCompleteMessageParser::_AppendPayload(const NetListComplete& m, std::vector<uint8_t>& data) const {
    data.insert(data.end(), {m.reservedByte1, m.reservedByte2, m.totalNumberOfDataTransferPackagesByte1,
                             m.totalNumberOfDataTransferPackagesByte2, m.totalNumberOfPropertiesPackagesByte1,
                             m.totalNumberOfPropertiesPackagesByte2, m.transferDirection,
                             m.crcChecksumOfTotalTransfersByte1, m.crcChecksumOfTotalTransfersByte2,
                             m.crcChecksumOfTotalTransfersByte3, m.crcChecksumOfTotalTransfersByte4});
}

std::unique_ptr<NetListAcknowledgement> NetListAcknowledgementMessageParser::GetMessage(
    const CanRawMessage& raw) const {
    const FrameReader reader(raw, "net-list acknowledgement");
    // Reading the header first rejects a frame shorter than 11 bytes before any payload field is
    // touched.
    const ProprietaryHeader header = reader.Header();
    auto message = std::make_unique<NetListAcknowledgement>();
    CopyAddressing(raw, *message);
    message->sourceUnit = header.sourceUnit;
    message->destinationUnit = header.destinationUnit;
    message->groupFunctionSelector = reader.U8(kSelectorOffset, "the group function selector");
    message->packageNumberId = reader.U16(kPackageNumberOffset, "the package number");
    message->acknowledgementCode = reader.U8(kAcknowledgementCodeOffset, "the acknowledgement code");
    message->numberOfError = reader.U8(kErrorCountOffset, "the error count");
    // Checks the whole record block once, before memory is reserved or a record is read. With two
    // errors, 18 bytes must follow offset 16, so the frame needs at least 34; with none, 16 bytes
    // are enough.
    reader.Require(kFirstErrorOffset, kErrorSize * message->numberOfError, "the announced error records");
    message->errors.reserve(message->numberOfError);
    // The size of the vector ends the loop, so each pass must push exactly one record. Records
    // start at 16, 25, 34 and so on; bytes behind the last announced one are ignored.
    for (uint64_t at = kFirstErrorOffset; message->errors.size() < message->numberOfError; at += kErrorSize) {
        NetListError error;
        error.firstValue = reader.U32(at, "an error record");
        error.secondValue = reader.U32(at + 4, "an error record");
        error.byte = reader.U8(at + 8, "an error record");
        message->errors.push_back(error);
    }
    return message;
}

std::unique_ptr<CanRawMessage> NetListAcknowledgementMessageParser::GetRawMessage(
    const NetListAcknowledgement& message) const {
    LOG(INFO) << "Not implemented!";
    return CreateRawMessage(message);
}

}  // namespace qel::core::n2k
