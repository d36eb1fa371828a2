// The messages of a net-list transfer to the bus's master module (proprietary message id 200000):
// setup (sub-id 1), signal data (2) and properties data (3) packets and the closing complete
// message (17) are built and sent; the master's acknowledgement of each step (16) is received.
//
// Field names are those of the internal API's messages the producer copies them from; a number in
// a name is the byte's position within a multi-byte quantity, carried as it comes. The daemon
// interprets none of these values (the supervisor computes them, checksums included).
#pragma once

#include "core/n2k/can_base_message.h"
#include "core/n2k/proprietary_header.h"

#include <cstdint>
#include <vector>

namespace qel::core::n2k {

constexpr uint32_t kNetListMessageId = 200000;

// Common to the four messages the daemon sends.
class NetListTransferMessage : public CanBaseMessage {
public:
    uint32_t GetPgn() const override { return kProprietaryPgn; }

    uint8_t sourceUnit = kNetListUnitByte;
    uint8_t destinationUnit = kAllUnits;
};

class NetListSetup : public NetListTransferMessage {
public:
    static constexpr uint8_t kSubId = 1;

    uint8_t reserved1 = 0;
    uint8_t reserved2 = 0;
    uint8_t totalNumberOfSignalsPacketsByte1 = 0;
    uint8_t totalNumberOfSignalsPacketsByte2 = 0;
    uint8_t totalNumberOfPropertiesByte1 = 0;
    uint8_t totalNumberOfPropertiesByte2 = 0;
    uint8_t transferDirection = 0;
    uint8_t crc32ChecksumTotalTransferByte1 = 0;
    uint8_t crc32ChecksumTotalTransferByte2 = 0;
    uint8_t crc32ChecksumTotalTransferByte3 = 0;
    uint8_t crc32ChecksumTotalTransferByte4 = 0;
};

class NetListSignalData : public NetListTransferMessage {
public:
    static constexpr uint8_t kSubId = 2;

    uint8_t sequenceNumberByte1 = 0;
    uint8_t sequenceNumberByte2 = 0;
    uint8_t totalNumberOfEntriesByte1 = 0;
    uint8_t totalNumberOfEntriesByte2 = 0;
    uint8_t recordComponentIdByte1 = 0;
    uint8_t recordComponentIdByte2 = 0;
    uint8_t recordComponentIdByte3 = 0;
    uint8_t recordComponentIdByte4 = 0;
    std::vector<uint8_t> components;
};

class NetListPropertiesData : public NetListTransferMessage {
public:
    static constexpr uint8_t kSubId = 3;

    uint8_t dataTransferPackageNumberByte1 = 0;
    uint8_t dataTransferPackageNumberByte2 = 0;
    uint8_t totalOfEntriesInThisDataTransferByte1 = 0;
    uint8_t totalOfEntriesInThisDataTransferByte2 = 0;
    uint8_t reserved = 0;
    uint8_t numberOfPropertiesToFollow = 0;
    uint8_t netListRecordNumberByte1 = 0;
    uint8_t netListRecordNumberByte2 = 0;
    uint8_t netListRecordNumberByte3 = 0;
    uint8_t netListRecordNumberByte4 = 0;
    uint8_t componentPropertyIdByte1 = 0;
    uint8_t componentPropertyIdByte2 = 0;
    uint8_t componentPropertyIdByte3 = 0;
    uint8_t componentPropertyIdByte4 = 0;
    std::vector<uint8_t> componentPropertyValues;
};

class NetListComplete : public NetListTransferMessage {
public:
    static constexpr uint8_t kSubId = 17;

    uint8_t reservedByte1 = 0;
    uint8_t reservedByte2 = 0;
    uint8_t totalNumberOfDataTransferPackagesByte1 = 0;
    uint8_t totalNumberOfDataTransferPackagesByte2 = 0;
    uint8_t totalNumberOfPropertiesPackagesByte1 = 0;
    uint8_t totalNumberOfPropertiesPackagesByte2 = 0;
    uint8_t transferDirection = 0;
    uint8_t crcChecksumOfTotalTransfersByte1 = 0;
    uint8_t crcChecksumOfTotalTransfersByte2 = 0;
    uint8_t crcChecksumOfTotalTransfersByte3 = 0;
    uint8_t crcChecksumOfTotalTransfersByte4 = 0;
};

// One error a master reports with its acknowledgement; carried, not interpreted.
struct NetListError {
    uint32_t firstValue = 0;
    uint32_t secondValue = 0;
    uint8_t byte = 0;
};

// The master's answer to one transfer step. The frame's bus source address is the base's
// sourceAddress.
class NetListAcknowledgement : public CanBaseMessage {
public:
    static constexpr uint8_t kSubId = 16;

    uint32_t GetPgn() const override { return kProprietaryPgn; }

    uint8_t sourceUnit = 0;
    uint8_t destinationUnit = 0;
    uint8_t groupFunctionSelector = 0;
    uint16_t packageNumberId = 0;
    uint8_t acknowledgementCode = 0;
    uint8_t numberOfError = 0;
    std::vector<NetListError> errors;
};

}  // namespace qel::core::n2k
