/*
 * Decodes a bootloader reply frame into its four blocks and builds such a frame from a typed
 * message. GetMessage walks the frame with one running offset: the first three Read functions fill
 * their part and return the block's size, which gives the start of the next block, so the calls
 * must follow the frame's order. The last block yields the unit armament, from which the master
 * flags are taken before the product code may overrule them. The pointer tables fix the field
 * order within each group for reading and writing alike.
 */
#include "core/n2k/bootloader/arvelo_bootloading_message_reply_parser.h"

#include "core/n2k/frame_bytes.h"

#include <easylogging++.h>

#include <algorithm>
#include <string>
#include <vector>

namespace qel::core::n2k {

namespace {

// These three offsets count from the start of the frame; the ones below count from the first byte
// of their block.
constexpr uint64_t kSocketIdOffset = 11;
constexpr uint64_t kApplicationTypeOffset = 12;
constexpr uint64_t kFirstBlockOffset = 13;

// Information-exchange block, offsets within the block.
constexpr uint64_t kValidFlagsOffset = 24;
// Six 4-byte addresses fill bytes 0 to 23 and four 2-byte fields bytes 24 to 31, so the size
// follows at 32. It lies ahead of the point where the short and long forms differ, which is why it
// can select the form.
constexpr uint64_t kInfoSizeOffset = 32;
constexpr uint64_t kShortPrescalerOffset = 36;
constexpr uint64_t kShortHardwareInfoOffset = 40;
// In the long form the free text takes bytes 36 to 67, the ten CAN bytes 68 to 77 and the
// prescaler 78 and 79.
constexpr uint64_t kLongFreeTextOffset = 36;
constexpr uint64_t kLongCanBytesOffset = 68;
constexpr uint64_t kLongPrescalerOffset = 78;
constexpr uint64_t kHardwareInfoOffset = 80;
constexpr uint64_t kNetworkOffset = 84;
constexpr uint64_t kCanIdOffset = 85;
constexpr uint64_t kLongFormFields = 86;  // bytes 86 and 87 are not read

// The other blocks: version, two unread bytes, the block's size.
constexpr uint64_t kBlockSizeOffset = 4;
constexpr uint64_t kBlockFieldsOffset = 8;
// The six 2-byte versions start at 8 and end at byte 19, so the values begin at 20.
constexpr uint64_t kGlobalValuesOffset = 20;
constexpr uint64_t kUnitArmamentAfterChannels = 12;  // UnitArmament at 12 + N

// The table order is the byte order in the frame for both directions, so moving an entry changes
// what is read and what is written. The index is not checked and must stay below kCanByteCount;
// the other tables have the same rule with their own counts.
uint8_t* CanBytes(InformationExchangePart& part, size_t index) {
    uint8_t* const fields[] = {&part.canTtcm, &part.canAbom, &part.canAwum, &part.canNart, &part.canRflm,
                               &part.canTxfp, &part.canMode, &part.canSjw,  &part.canBs1,  &part.canBs2};
    return fields[index];
}
constexpr size_t kCanByteCount = 10;

uint16_t* GlobalVersions(GlobalInformationPart& part, size_t index) {
    uint16_t* const fields[] = {&part.PrimaryBootloaderVersionMajor,   &part.PrimaryBootloaderVersionMinor,
                                &part.UserApplicationVersionMajor,     &part.UserApplicationVersionMinor,
                                &part.SecondaryBootloaderVersionMajor, &part.SecondaryBootloaderVersionMinor};
    return fields[index];
}
constexpr size_t kGlobalVersionCount = 6;

// The position gives the offset: ProductCode is entry 0 and is read at 20, SerialNumber is entry 7
// and is read at 20 + 4 * 7 = 48 from the start of the block.
uint32_t* GlobalValues(GlobalInformationPart& part, size_t index) {
    uint32_t* const fields[] = {&part.ProductCode,  &part.ProductVersion, &part.ProductionDate, &part.Reserved1,
                                &part.Reserved2,    &part.Reserved3,      &part.SecurityCode,   &part.SerialNumber,
                                &part.PukCode,      &part.Reserved4,      &part.Reserved5};
    return fields[index];
}
constexpr size_t kGlobalValueCount = 11;

uint32_t* Addresses(InformationExchangePart& part, size_t index) {
    uint32_t* const fields[] = {&part.userProgramStartAddress,         &part.userProgramEndAddress,
                                &part.primaryBootloaderStartAddress,   &part.primaryBootloaderEndAddress,
                                &part.secondaryBootloaderStartAddress, &part.secondaryBootloaderEndAddress};
    return fields[index];
}
// The fourth entry is the version, not a flag. It shares the table because it is a 2-byte field
// right behind the three flags, at 24 + 2 * 3 = 30.
uint16_t* ValidFlags(InformationExchangePart& part, size_t index) {
    uint16_t* const fields[] = {&part.userProgramValid, &part.primaryBootloaderValid, &part.secondaryBootloaderValid,
                                &part.version};
    return fields[index];
}
constexpr size_t kAddressCount = 6;
constexpr size_t kValidFlagCount = 4;

// A block's size locates the next block; it must cover the fields read from the block.
void RequireBlockSize(const FrameReader& reader, uint64_t size, uint64_t fields, const char* block) {
    // A long-form information exchange that gives its size as 80 is rejected, since 80 is less
    // than the 86 bytes read. A larger size passes, and the surplus bytes are skipped because the
    // next block is located by the size.
    if (size < fields) {
        reader.Reject(std::string(block) + " block size " + std::to_string(size) + " is smaller than its " +
                      std::to_string(fields) + " bytes of fields");
    }
}

// Returns the block's size.
uint64_t ReadInformationExchange(const FrameReader& reader, uint64_t at, InformationExchangePart& part) {
    for (size_t i = 0; i < kAddressCount; ++i) {
        *Addresses(part, i) = reader.U32(at + 4 * i, "the program addresses");
    }
    for (size_t i = 0; i < kValidFlagCount; ++i) {
        *ValidFlags(part, i) = reader.U16(at + kValidFlagsOffset + 2 * i, "the program valid flags");
    }
    part.size = reader.U32(at + kInfoSizeOffset, "the information-exchange size");
    // The short form has no free text, CAN bytes, network or CAN id, so those fields keep the
    // values they had in the new message. The size must equal the constant exactly; every other
    // value is treated as the long form.
    if (part.size == InformationExchangePart::kShortFormSize) {
        part.canPrescaler = reader.U16(at + kShortPrescalerOffset, "the CAN prescaler");
        part.basicHardwareInformation = reader.U32(at + kShortHardwareInfoOffset, "the basic hardware information");
        return part.size;
    }
    RequireBlockSize(reader, part.size, kLongFormFields, "information-exchange");
    const std::vector<uint8_t> text =
        reader.Bytes(at + kLongFreeTextOffset, InformationExchangePart::kFreeTextSize, "the free text");
    // Each byte is appended as its decimal number without a separator, not as a character: the
    // bytes 72, 0 and 5 become "7205". The string can therefore be longer than the block it came
    // from.
    part.freeTextBlock.clear();
    for (const uint8_t byte : text) {
        part.freeTextBlock += std::to_string(byte);
    }
    for (size_t i = 0; i < kCanByteCount; ++i) {
        *CanBytes(part, i) = reader.U8(at + kLongCanBytesOffset + i, "the CAN settings");
    }
    part.canPrescaler = reader.U16(at + kLongPrescalerOffset, "the CAN prescaler");
    part.basicHardwareInformation = reader.U32(at + kHardwareInfoOffset, "the basic hardware information");
    part.network = reader.U8(at + kNetworkOffset, "the network byte");
    part.canId = reader.U8(at + kCanIdOffset, "the CAN id");
    return part.size;
}

uint64_t ReadGlobalInformation(const FrameReader& reader, uint64_t at, GlobalInformationPart& part) {
    part.Version = reader.U16(at, "the global-information version");
    part.Size = reader.U32(at + kBlockSizeOffset, "the global-information size");
    // The check comes before the remaining fields are read, so a size that is too small is
    // reported as such and never used to locate the next block.
    RequireBlockSize(reader, part.Size, GlobalInformationPart::kBlockSize, "global-information");
    for (size_t i = 0; i < kGlobalVersionCount; ++i) {
        *GlobalVersions(part, i) = reader.U16(at + kBlockFieldsOffset + 2 * i, "the program versions");
    }
    for (size_t i = 0; i < kGlobalValueCount; ++i) {
        *GlobalValues(part, i) = reader.U32(at + kGlobalValuesOffset + 4 * i, "the global-information values");
    }
    return part.Size;
}

uint64_t ReadProductionParameters(const FrameReader& reader, uint64_t at, ProductionParameterParts& part) {
    part.Version = reader.U16(at, "the production-parameter version");
    part.Size = reader.U32(at + kBlockSizeOffset, "the production-parameter size");
    RequireBlockSize(reader, part.Size, ProductionParameterParts::kBlockSize, "production-parameter");
    part.LaminateVersion = reader.U32(at + 8, "the laminate version");
    part.ComponentRevision = reader.U32(at + 12, "the component revision");
    part.ProductionNumber = reader.U32(at + 16, "the production number");
    return part.Size;
}

// This is the last block, so its size is stored but neither checked nor returned: no later block
// is located by it.
void ReadHardwareArmaments(const FrameReader& reader, uint64_t at, HardwareArmamentsPart& part) {
    part.Version = reader.U16(at, "the hardware-armament version");
    part.Size = reader.U32(at + kBlockSizeOffset, "the hardware-armament size");
    part.PhysicalChannels = reader.U8(at + kBlockFieldsOffset, "the number of physical channels");
    // The channel count moves what follows: with 4 channels their bytes are 9 to 12, three bytes
    // are skipped, and the unit armament is read at 12 + 4 = 16.
    part.ChannelArmaments = reader.Bytes(at + kBlockFieldsOffset + 1, part.PhysicalChannels, "the channel armaments");
    part.UnitArmament = reader.U32(at + kUnitArmamentAfterChannels + part.PhysicalChannels, "the unit armament");
}

// The part is taken by value because the tables hand out non-const pointers, which a const message
// could not supply. The copy is only read.
void AppendInformationExchange(std::vector<uint8_t>& data, InformationExchangePart part) {
    for (size_t i = 0; i < kAddressCount; ++i) {
        AppendU32(data, *Addresses(part, i));
    }
    for (size_t i = 0; i < kValidFlagCount; ++i) {
        AppendU16(data, *ValidFlags(part, i));
    }
    AppendU32(data, part.size);
    // The ten CAN bytes land at 36 to 45, the prescaler at 46 and the text at 48 to 79, so the
    // hardware information starts at 80, the same place as in the long form read above.
    for (size_t i = 0; i < kCanByteCount; ++i) {
        data.push_back(*CanBytes(part, i));
    }
    AppendU16(data, part.canPrescaler);
    // The text is cut or padded with zeros to a fixed length, so that the fields behind it keep
    // their offsets whatever the string holds.
    std::string text = part.freeTextBlock.substr(0, InformationExchangePart::kFreeTextSize);
    text.resize(InformationExchangePart::kFreeTextSize, '\0');
    data.insert(data.end(), text.begin(), text.end());
    AppendU32(data, part.basicHardwareInformation);
    data.push_back(part.network);
    data.push_back(part.canId);
    // Two fill bytes stand at 86 and 87 and bring the block to 88 bytes.
    data.insert(data.end(), {0xFF, 0xFF});
}

void AppendGlobalInformation(std::vector<uint8_t>& data, GlobalInformationPart part) {
    AppendU16(data, part.Version);
    data.insert(data.end(), {0xFF, 0xFF});
    AppendU32(data, part.Size);
    for (size_t i = 0; i < kGlobalVersionCount; ++i) {
        AppendU16(data, *GlobalVersions(part, i));
    }
    for (size_t i = 0; i < kGlobalValueCount; ++i) {
        AppendU32(data, *GlobalValues(part, i));
    }
}

void AppendProductionParameters(std::vector<uint8_t>& data, const ProductionParameterParts& part) {
    AppendU16(data, part.Version);
    data.insert(data.end(), {0xFF, 0xFF});
    // The size written is the constant and not the record's Size field, as this block always has
    // the same fields.
    AppendU32(data, ProductionParameterParts::kBlockSize);
    AppendU32(data, part.LaminateVersion);
    AppendU32(data, part.ComponentRevision);
    AppendU32(data, part.ProductionNumber);
}

// The channel-armament bytes are as many as PhysicalChannels says: the record's bytes, cut or
// padded with zeros, so that the unit armament sits where the count puts it.
void AppendHardwareArmaments(std::vector<uint8_t>& data, const HardwareArmamentsPart& part) {
    AppendU16(data, part.Version);
    data.insert(data.end(), {0xFF, 0xFF});
    AppendU32(data, part.Size);
    data.push_back(part.PhysicalChannels);
    // Taking the smaller of the two counts keeps the end iterator inside the vector when fewer
    // armament bytes are stored than there are channels.
    std::vector<uint8_t> armaments(part.ChannelArmaments.begin(),
                                   part.ChannelArmaments.begin() +
                                       std::min<size_t>(part.ChannelArmaments.size(), part.PhysicalChannels));
    armaments.resize(part.PhysicalChannels, 0);
    data.insert(data.end(), armaments.begin(), armaments.end());
    // Nine bytes, N channel bytes and these three fill bytes put the unit armament at 12 + N,
    // where ReadHardwareArmaments looks for it.
    data.insert(data.end(), {0xFF, 0xFF, 0xFF});
    AppendU32(data, part.UnitArmament);
}

}  // namespace

std::unique_ptr<ArveloBootloadingMessageReply> ArveloBootloadingMessageReplyParser::GetMessage(
    const CanRawMessage& raw) const {
    const FrameReader reader(raw, "bootloader reply");
    const ProprietaryHeader header = reader.Header();
    auto message = std::make_unique<ArveloBootloadingMessageReply>();
    CopyAddressing(raw, *message);
    message->sourceUnit = header.sourceUnit;
    message->destinationUnit = header.destinationUnit;
    message->bootloaderSocketId = reader.U8(kSocketIdOffset, "the bootloader socket id");
    LOG(DEBUG) << "ArveloId: " << static_cast<int>(message->sourceUnit);
    message->applicationType = reader.U8(kApplicationTypeOffset, "the application type");

    // Each block starts where the size field of the one before says it ends.
    uint64_t at = kFirstBlockOffset;
    // The first block starts at 13, so a size of 88 puts the global information at 101. Sizes are
    // read from 4 bytes and summed in 64 bits, so even the largest ones cannot wrap the offset
    // back into the frame.
    at += ReadInformationExchange(reader, at, *message->informationExchange);
    at += ReadGlobalInformation(reader, at, *message->globalInformation);
    at += ReadProductionParameters(reader, at, *message->productionParameters);
    ReadHardwareArmaments(reader, at, *message->hardwareArmaments);

    const uint32_t unitArmament = message->hardwareArmaments->UnitArmament;
    const bool engagedBit = (unitArmament & HardwareArmamentsPart::kMasterEngagedBit) != 0;
    const bool capableBit = (unitArmament & HardwareArmamentsPart::kMasterCapableBit) != 0;
    LOG(DEBUG) << "Unit armament: " << unitArmament;
    LOG(DEBUG) << "master engaged bit " << (engagedBit ? 1 : 0);
    LOG(DEBUG) << "master capable bit " << (capableBit ? 1 : 0);
    message->masterEngaged = engagedBit;
    message->masterCapable = capableBit;
    // The product code is applied after the bits and wins over them. The two master codes force
    // only the engaged flag and leave the capable flag as its bit says, the multi-unit code clears
    // both, and other codes keep both bits.
    switch (message->globalInformation->ProductCode) {
        case ArveloBootloadingMessageReply::kMasterProductCode:
        case ArveloBootloadingMessageReply::kOtherMasterProductCode:
            message->masterEngaged = true;
            break;
        case ArveloBootloadingMessageReply::kMultiUnitProductCode:
            message->masterEngaged = false;
            message->masterCapable = false;
            break;
        default:
            break;
    }
    return message;
}

// The master flags are not written on their own; the frame carries them only through the unit
// armament and the product code.
std::unique_ptr<CanRawMessage> ArveloBootloadingMessageReplyParser::GetRawMessage(
    const ArveloBootloadingMessageReply& message) const {
    std::unique_ptr<CanRawMessage> raw = CreateProprietaryRawMessage(
        message, ProprietaryHeader{ArveloBootloadingMessageReply::kMessageId, message.sourceUnit,
                                   message.destinationUnit, ArveloBootloadingMessageReply::kSubId});
    std::vector<uint8_t>& data = raw->data;
    // These bytes are appended directly behind the header, so the order of the calls alone decides
    // the offsets of all that follows.
    data.push_back(message.bootloaderSocketId);
    data.push_back(message.applicationType);
    AppendInformationExchange(data, *message.informationExchange);
    AppendGlobalInformation(data, *message.globalInformation);
    AppendProductionParameters(data, *message.productionParameters);
    AppendHardwareArmaments(data, *message.hardwareArmaments);
    return raw;
}

}  // namespace qel::core::n2k
