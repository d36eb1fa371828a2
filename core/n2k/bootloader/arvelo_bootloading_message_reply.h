// A switching module's answer to the bootloader-information request (proprietary message id 200100,
// sub-id 177): its program areas, versions, product code and serial number, production parameters
// and hardware armament. The daemon reads the modules' replies and answers requests for its own.
#pragma once

#include "core/n2k/arvelo_bootloading_message.h"
#include "core/n2k/can_base_message.h"
#include "core/n2k/proprietary_header.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qel::core::n2k {

// The module's program areas and CAN settings. On the bus as a block of `size` bytes: the long form
// (88 bytes) or, with size 44, a short form without free text, CAN bit-timing bytes, network and CAN id.
struct InformationExchangePart {
    static constexpr uint32_t kShortFormSize = 44;
    static constexpr uint32_t kLongFormSize = 88;
    static constexpr size_t kFreeTextSize = 32;

    uint32_t userProgramStartAddress = 0;
    uint32_t userProgramEndAddress = 0;
    uint32_t primaryBootloaderStartAddress = 0;
    uint32_t primaryBootloaderEndAddress = 0;
    uint32_t secondaryBootloaderStartAddress = 0;
    uint32_t secondaryBootloaderEndAddress = 0;
    uint16_t userProgramValid = 0;
    uint16_t primaryBootloaderValid = 0;
    uint16_t secondaryBootloaderValid = 0;
    uint16_t version = 1;
    uint32_t size = kLongFormSize;
    // Read from the bus as the decimal values of its 32 bytes, one after another; written as the
    // text's bytes, cut or padded with zero bytes to 32.
    std::string freeTextBlock;
    uint8_t canTtcm = 0;
    uint8_t canAbom = 0;
    uint8_t canAwum = 0;
    uint8_t canNart = 0;
    uint8_t canRflm = 0;
    uint8_t canTxfp = 0;
    uint8_t canMode = 0;
    uint8_t canSjw = 0;
    uint8_t canBs1 = 0;
    uint8_t canBs2 = 0;
    uint16_t canPrescaler = 0;
    uint32_t basicHardwareInformation = 0;
    uint8_t network = 0;
    uint8_t canId = 0;
};

// Versions and identity of the module. The five reserved values are carried, not interpreted.
struct GlobalInformationPart {
    static constexpr uint32_t kBlockSize = 64;

    uint16_t Version = 1;
    uint16_t PrimaryBootloaderVersionMajor = 1;
    uint16_t PrimaryBootloaderVersionMinor = 0;
    uint16_t UserApplicationVersionMajor = 1;
    uint16_t UserApplicationVersionMinor = 0;
    uint16_t SecondaryBootloaderVersionMajor = 1;
    uint16_t SecondaryBootloaderVersionMinor = 0;
    uint32_t ProductCode = 0;
    uint32_t ProductVersion = 0;
    uint32_t ProductionDate = 0;
    uint32_t Reserved1 = 0;
    uint32_t Reserved2 = 0;
    uint32_t Reserved3 = 0;
    uint32_t SecurityCode = 0;
    uint32_t SerialNumber = 0;
    uint32_t PukCode = 0;
    uint32_t Reserved4 = 0;
    uint32_t Size = kBlockSize;
    uint32_t Reserved5 = 0;
};

struct ProductionParameterParts {
    static constexpr uint32_t kBlockSize = 20;  // always written so

    uint16_t Version = 0;
    uint32_t Size = 0;
    uint32_t LaminateVersion = 0;
    uint32_t ComponentRevision = 0;
    uint32_t ProductionNumber = 0;
};

struct HardwareArmamentsPart {
    static constexpr uint32_t kMasterEngagedBit = 1U << 30;
    static constexpr uint32_t kMasterCapableBit = 1U << 31;

    uint32_t NumberOfChannelArmaments = 16;  // not carried on the bus
    uint16_t Version = 1;
    uint32_t Size = 32;
    uint8_t PhysicalChannels = 16;  // the number of channel-armament bytes on the bus
    std::vector<uint8_t> ChannelArmaments;
    uint32_t UnitArmament = 0;
};

class ArveloBootloadingMessageReply : public CanBaseMessage {
public:
    static constexpr uint32_t kMessageId = ArveloBootloadingMessage::kMessageId;
    static constexpr uint8_t kSubId = ArveloBootloadingMessage::kReplySubId;
    static constexpr uint8_t kDefaultApplicationType = 0x55;
    // Product codes with a meaning here: 101 and 105 are always the system's master; 201 hosts
    // several units behind one bus address and is never master.
    static constexpr uint32_t kMasterProductCode = 101;
    static constexpr uint32_t kOtherMasterProductCode = 105;
    static constexpr uint32_t kMultiUnitProductCode = 201;

    uint32_t GetPgn() const override { return kProprietaryPgn; }

    std::shared_ptr<InformationExchangePart> informationExchange = std::make_shared<InformationExchangePart>();
    std::shared_ptr<GlobalInformationPart> globalInformation = std::make_shared<GlobalInformationPart>();
    std::shared_ptr<ProductionParameterParts> productionParameters = std::make_shared<ProductionParameterParts>();
    std::shared_ptr<HardwareArmamentsPart> hardwareArmaments = std::make_shared<HardwareArmamentsPart>();
    uint8_t sourceUnit = kOwnUnitByte;  // the replying module's unit id
    uint8_t destinationUnit = kAllUnits;
    uint8_t bootloaderSocketId = 0;
    uint8_t applicationType = kDefaultApplicationType;
    bool masterEngaged = false;
    bool masterCapable = false;
};

}  // namespace qel::core::n2k
