/*
 * Forwards the steps of a net-list transfer from the internal API to the bus. Execute finds the
 * step's type, a From function copies its fields into the matching bus message, and SendStep
 * passes that on if the bus interface still exists. The processor remembers nothing between steps,
 * so their order, counts and checksums are entirely up to the sender. The order of bytes on the
 * bus is decided later by the message parsers, not by the order of assignments here.
 */
#include "core/n2k/gateway/processors/net_list_configuration_processor.h"

#include "base/gateway/net_list_complete.h"
#include "base/gateway/net_list_properties_data.h"
#include "base/gateway/net_list_setup.h"
#include "base/gateway/net_list_signal_data.h"
#include "core/icommunicator.h"
#include "core/n2k/configuration/net_list_messages.h"

#include <easylogging++.h>

#include <cstdint>

namespace qel::core::n2k::gateway::processors {

namespace msg = base::gateway::messages;

namespace {

// The API hands over each single byte as a wider number; only its lowest 8 bits are kept. A value
// above 255 is cut without an error: 300 (0x12C) becomes 44 (0x2C).
uint8_t Low(uint32_t value) {
    return static_cast<uint8_t>(value & 0xFF);
}

// The bus message of one step, addressed to the master; the unit bytes keep their defaults
// (the daemon's net-list unit byte, every unit).
template <typename TBusMessage>
std::unique_ptr<TBusMessage> Step(uint32_t destination) {
    auto step = std::make_unique<TBusMessage>();
    // The bus address is cut to one byte like the data fields, so a destination of 255 stays 255
    // and 256 would become 0.
    step->destinationAddress = Low(destination);
    step->sourceUnit = kNetListUnitByte;
    step->destinationUnit = kAllUnits;
    return step;
}

// Three types share this name: the API message taken here, the gateway wrapper under msg that
// Execute unpacks, and the bus message, which is what the unqualified name means in this
// namespace. The same holds for the other three steps.
std::unique_ptr<NetListSetup> FromSetup(const ::protocol::qel::api::internal::NetListSetup& in) {
    LOG(INFO) << "N2K NetListSetup message";
    auto out = Step<NetListSetup>(in.destination());
    // The reserved bytes of the setup are passed through from the sender, unlike those of the
    // properties and complete steps, which are set to zero here.
    out->reserved1 = Low(in.reserved1());
    out->reserved2 = Low(in.reserved2());
    out->totalNumberOfSignalsPacketsByte1 = Low(in.totalnumberofsignalspacketsbyte1());
    out->totalNumberOfSignalsPacketsByte2 = Low(in.totalnumberofsignalspacketsbyte2());
    out->totalNumberOfPropertiesByte1 = Low(in.totalnumberofpropertiesbyte1());
    out->totalNumberOfPropertiesByte2 = Low(in.totalnumberofpropertiesbyte2());
    out->transferDirection = Low(in.transferdirection());
    out->crc32ChecksumTotalTransferByte1 = Low(in.crc32checksumtotaltransferbyte1());
    out->crc32ChecksumTotalTransferByte2 = Low(in.crc32checksumtotaltransferbyte2());
    out->crc32ChecksumTotalTransferByte3 = Low(in.crc32checksumtotaltransferbyte3());
    out->crc32ChecksumTotalTransferByte4 = Low(in.crc32checksumtotaltransferbyte4());
    return out;
}

std::unique_ptr<NetListSignalData> FromSignalData(const ::protocol::qel::api::internal::NetListSignalData& in) {
    LOG(INFO) << "Net list signal from supervisor";
    auto out = Step<NetListSignalData>(in.destination());
    out->sequenceNumberByte1 = Low(in.sequencenumberbyte1());
    out->sequenceNumberByte2 = Low(in.sequencenumberbyte2());
    out->totalNumberOfEntriesByte1 = Low(in.totalnumberofentriesbyte1());
    out->totalNumberOfEntriesByte2 = Low(in.totalnumberofentriesbyte2());
    out->recordComponentIdByte1 = Low(in.recordcomponentidbyte1());
    out->recordComponentIdByte2 = Low(in.recordcomponentidbyte2());
    out->recordComponentIdByte3 = Low(in.recordcomponentidbyte3());
    out->recordComponentIdByte4 = Low(in.recordcomponentidbyte4());
    // Reserving first avoids repeated growth while the bytes are appended. An empty list is valid
    // and leaves only the fixed fields in the message.
    out->components.reserve(static_cast<size_t>(in.components_size()));
    // Each list element becomes one bus byte, in the same order. The entry count above is taken
    // from the sender and is not compared with the number of elements.
    for (const uint32_t component : in.components()) {
        out->components.push_back(Low(component));
    }
    return out;
}

std::unique_ptr<NetListPropertiesData> FromPropertiesData(
    const ::protocol::qel::api::internal::NetListPropertiesData& in) {
    LOG(INFO) << "N2k - Net list properties";
    auto out = Step<NetListPropertiesData>(in.destination());
    out->dataTransferPackageNumberByte1 = Low(in.datatransferpackagenumberbyte1());
    out->dataTransferPackageNumberByte2 = Low(in.datatransferpackagenumberbyte2());
    out->totalOfEntriesInThisDataTransferByte1 = Low(in.totalofentriesinthisdatatransferbyte1());
    out->totalOfEntriesInThisDataTransferByte2 = Low(in.totalofentriesinthisdatatransferbyte2());
    // The sender has no influence on this byte; it goes out as zero.
    out->reserved = 0;
    out->numberOfPropertiesToFollow = Low(in.numberofpropertiestofollow());
    out->netListRecordNumberByte1 = Low(in.netlistrecordnumberbyte1());
    out->netListRecordNumberByte2 = Low(in.netlistrecordnumberbyte2());
    out->netListRecordNumberByte3 = Low(in.netlistrecordnumberbyte3());
    out->netListRecordNumberByte4 = Low(in.netlistrecordnumberbyte4());
    out->componentPropertyIdByte1 = Low(in.componentpropertyidbyte1());
    out->componentPropertyIdByte2 = Low(in.componentpropertyidbyte2());
    out->componentPropertyIdByte3 = Low(in.componentpropertyidbyte3());
    out->componentPropertyIdByte4 = Low(in.componentpropertyidbyte4());
    // The value bytes follow the same pattern as the signal components: one byte per element,
    // order kept, no check against the property count.
    out->componentPropertyValues.reserve(static_cast<size_t>(in.componentpropertyvalues_size()));
    for (const uint32_t value : in.componentpropertyvalues()) {
        out->componentPropertyValues.push_back(Low(value));
    }
    return out;
}

std::unique_ptr<NetListComplete> FromComplete(const ::protocol::qel::api::internal::NetListComplete& in) {
    LOG(INFO) << "N2K - Net list complete";
    // The destination is stored as in the other steps, but NetListCompleteMessageParser takes the
    // frame's bus address from destinationUnit. Step sets that to kAllUnits, so a change to the
    // unit byte also changes where this message goes.
    auto out = Step<NetListComplete>(in.destination());
    out->reservedByte1 = 0;
    out->reservedByte2 = 0;
    out->totalNumberOfDataTransferPackagesByte1 = Low(in.totalnumberofdatatransferpackagesbyte1());
    out->totalNumberOfDataTransferPackagesByte2 = Low(in.totalnumberofdatatransferpackagesbyte2());
    out->totalNumberOfPropertiesPackagesByte1 = Low(in.totalnumberofpropertiespackagesbyte1());
    out->totalNumberOfPropertiesPackagesByte2 = Low(in.totalnumberofpropertiespackagesbyte2());
    out->transferDirection = Low(in.transferdirection());
    out->crcChecksumOfTotalTransfersByte1 = Low(in.crcchecksumoftotaltransfersbyte1());
    out->crcChecksumOfTotalTransfersByte2 = Low(in.crcchecksumoftotaltransfersbyte2());
    out->crcChecksumOfTotalTransfersByte3 = Low(in.crcchecksumoftotaltransfersbyte3());
    out->crcChecksumOfTotalTransfersByte4 = Low(in.crcchecksumoftotaltransfersbyte4());
    return out;
}

// Takes ownership of a finished step. If the bus interface is gone, the step is destroyed on
// return and nothing is reported to the caller, so a lost step leaves no trace beyond the log line
// of its From function.
template <typename TBusMessage>
void SendStep(const std::weak_ptr<ICommunicator>& bus, std::unique_ptr<TBusMessage> step) {
    if (const std::shared_ptr<ICommunicator> communicator = bus.lock()) {
        communicator->Send(std::move(step));
    }
}

}  // namespace

std::string NetListConfigurationProcessor::GetName() const {
    return "NMEA2000 MFD Control message";
}

// Tries the four wrapper types in turn and unpacks the API message from the first match. A null
// message or another type matches none of them and leaves only the debug line below. The
// conversion runs before the bus interface is checked, so its log line shows that a step arrived,
// not that it was sent.
void NetListConfigurationProcessor::Execute(std::shared_ptr<msg::IQelCoreMessage> message) {
    LOG(DEBUG) << "N2K - message in configuration";
    if (const auto setup = std::dynamic_pointer_cast<msg::NetListSetup>(message)) {
        SendStep(_communicator, FromSetup(setup->netListSetup));
    } else if (const auto signal = std::dynamic_pointer_cast<msg::NetListSignalData>(message)) {
        SendStep(_communicator, FromSignalData(signal->netListSignalData));
    } else if (const auto properties = std::dynamic_pointer_cast<msg::NetListPropertiesData>(message)) {
        SendStep(_communicator, FromPropertiesData(properties->netListPropertiesData));
    } else if (const auto complete = std::dynamic_pointer_cast<msg::NetListComplete>(message)) {
        SendStep(_communicator, FromComplete(complete->netListComplete));
    }
}

}  // namespace qel::core::n2k::gateway::processors
