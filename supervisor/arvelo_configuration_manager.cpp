/*
 * Runs one net-list transfer as a chain of requests to the master, each started only when the one
 * before succeeded. StartConfiguration checks the mode, takes the configuration over, picks its
 * master and fixes the counts; _SendNetList then calls the steps in order, and _Reset drops the
 * state and sets the mode back to DEFAULT. The steps share _master, whose source address
 * _LocateMaster has to fill in first, the packet queues, which they empty, and _step over _total,
 * from which the status messages take their progress. Server, supervisor and client are weak
 * pointers, locked where they are used.
 */
#include "supervisor/arvelo_configuration_manager.h"

#include <easylogging++.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "base/json_input.h"
#include "supervisor/protobuf_json.h"

namespace qel::supervisor {

namespace api = ::protocol::qel::api::internal;

namespace {

// The value of `key` as an unsigned 32-bit number. It must be a JSON number (booleans, which
// nlohmann::json would convert, are refused like every other type); an integer keeps its low 32
// bits, a floating-point number must be a whole number within the range.
uint32_t _RequireNumber(const nlohmann::json& object, const char* key) {
    // A missing key throws nlohmann::json::out_of_range from at(), while a wrong type or an
    // unsuitable number throws std::invalid_argument below, so a caller has both to expect.
    const nlohmann::json& value = object.at(key);
    if (!value.is_number()) {
        throw std::invalid_argument(std::string("type must be number, but is ") + value.type_name());
    }
    const std::optional<uint32_t> number = base::JsonToInteger<uint32_t>(value);
    if (!number) {
        throw std::invalid_argument(std::string("number out of range for ") + key);
    }
    return *number;
}

// The four bytes of a checksum, least significant first.
template <typename TRequest, typename TSetter>
void _SetCheckSumBytes(TRequest& request, uint32_t checkSum, TSetter byte1, TSetter byte2, TSetter byte3,
                       TSetter byte4) {
    (request.*byte1)(checkSum & 0xFF);
    (request.*byte2)((checkSum >> 8) & 0xFF);
    (request.*byte3)((checkSum >> 16) & 0xFF);
    (request.*byte4)((checkSum >> 24) & 0xFF);
}

}  // namespace

// None of the three is kept alive from here. Until Init has run, StartConfiguration finds no
// supervisor and returns 1.
void ArveloConfigurationManager::Init(std::weak_ptr<ws::IConfigurationBroadcast> server,
                                      std::weak_ptr<ISupervisorMode> supervisor,
                                      std::weak_ptr<qel::QelInternalApiClient> client) {
    _server = std::move(server);
    _supervisor = std::move(supervisor);
    _client = std::move(client);
}

// The transfer takes the packets out of the object passed in, so a caller that keeps its pointer
// cannot run the same object a second time with its packets.
int ArveloConfigurationManager::StartConfiguration(std::shared_ptr<ConfigurationObject> configuration) {
    {
        // The pointer is released at the end of this block, so the supervisor is not kept alive
        // through the long transfer. A supervisor that is gone is answered like a busy one.
        const std::shared_ptr<ISupervisorMode> supervisor = _supervisor.lock();
        if (!supervisor || supervisor->GetMode() != SupervisorMode::DEFAULT) {
            return 1;
        }
        // The packet counts travel in 16 bits: a larger net list would be announced with a wrapped
        // count, and the master would take a part of it for the whole. Nothing of it is sent.
        if (configuration && (configuration->signalPackets.size() > kMaxPackets ||
                              configuration->propertiesPackets.size() > kMaxPackets)) {
            LOG(ERROR) << "Net list refused: " << configuration->signalPackets.size() << " signal and "
                       << configuration->propertiesPackets.size() << " properties packets, at most " << kMaxPackets
                       << " of each can be sent.";
            // _Reset leaves _step at the last transfer's value; zero makes this error go out with
            // progress 0.
            _step = 0;
            _SendFeedbackMessage("Net list too large", ".", api::ERROR);
            return 2;
        }
        // The mode is taken only after both refusals, so neither has to give it back. From here on
        // _Reset ends it.
        supervisor->SetMode(SupervisorMode::RUNNING_CONFIGURATION);
    }
    // A missing configuration runs like one without units: no master, straight to the reset.
    _configuration = configuration ? std::move(configuration) : std::make_shared<ConfigurationObject>();
    _IdentifyMaster();
    // The counts are taken now because the signal queue is empty by the time _SendNetListComplete
    // reports its count. The casts lose nothing, as sizes above kMaxPackets were refused.
    _signalPacketCount = static_cast<uint16_t>(_configuration->signalPackets.size());
    _propertiesPacketCount = static_cast<uint16_t>(_configuration->propertiesPackets.size());
    // One step for each packet, plus the setup and the closing message. With 3 signal packets and
    // 1 properties packet the total is 6.
    _total = static_cast<int32_t>(_signalPacketCount) + static_cast<int32_t>(_propertiesPacketCount) + 2;
    _step = 0;
    _SendNetList();
    return 0;
}

// Picks the first unit marked as master, skipping null entries. _master is cleared first so that a
// unit of an earlier configuration is never used when this one marks none.
void ArveloConfigurationManager::_IdentifyMaster() {
    _master.reset();
    if (_configuration->units.empty()) {
        LOG(DEBUG) << "Current configuration contains zero units";
        return;
    }
    for (const std::shared_ptr<Unit>& unit : _configuration->units) {
        if (unit && unit->isMaster) {
            _master = unit;
            LOG(DEBUG) << "Master is identified";
            return;
        }
    }
}

// A failed step sends one ERROR status and falls through to _Reset. Without a master no status is
// sent at all, and StartConfiguration still returns 0.
void ArveloConfigurationManager::_SendNetList() {
    static const std::string kSuffix = ".";
    if (_master) {
        LOG(DEBUG) << "Current state BOOTLOADER";
        _SendFeedbackMessage("Configuration started", kSuffix, api::CONFIGURATION_STARTED);
        if (!_LocateMaster()) {
            _SendFeedbackMessage("Cant find master on system", kSuffix, api::ERROR);
        } else if (!_SendNetListSetup()) {
            _SendFeedbackMessage("Error on net list startup", kSuffix, api::ERROR);
        } else {
            _SendFeedbackMessage("Configuration Started", kSuffix, api::CONFIGURATION_SIGNAL_STARTED);
            if (!_RunSignals()) {
                _SendFeedbackMessage("Error when running signals", kSuffix, api::ERROR);
            } else {
                _SendFeedbackMessage("Configuration signal completed", kSuffix, api::CONFIGURATION_SIGNAL_COMPLETED);
                _SendFeedbackMessage("Configuration properties started", kSuffix,
                                     api::CONFIGURATION_PROPERTIES_STARTED);
                if (!_SendProperties()) {
                    _SendFeedbackMessage("Error when running properties", kSuffix, api::ERROR);
                } else {
                    _SendFeedbackMessage("Configuration properties completed", kSuffix,
                                         api::CONFIGURATION_PROPERTIES_COMPLETED);
                    if (!_SendNetListComplete()) {
                        _SendFeedbackMessage("Error when running net list complete", kSuffix, api::ERROR);
                    } else {
                        _SendFeedbackMessage("Configuration complete", kSuffix, api::CONFIGURATION_COMPLETED);
                    }
                }
            }
        }
    }
    _Reset();
}

std::vector<api::BootloadingReply> ArveloConfigurationManager::GetBootloaderInformation() {
    const std::shared_ptr<qel::QelInternalApiClient> client = _client.lock();
    if (!client) {
        return {};
    }
    return client->RequestBootloaderInformation(255);
}

// Fills in the source address that the later steps use as destination. It fails when the client is
// gone or no master-capable reply carries the master's unit id.
bool ArveloConfigurationManager::_LocateMaster() {
    const std::shared_ptr<qel::QelInternalApiClient> client = _client.lock();
    if (!client) {
        return false;
    }
    bool found = false;
    // A match does not end the loop: if several replies fit, the address of the last one stays.
    for (const api::BootloadingReply& reply : client->RequestBootloaderInformation(255)) {
        if (reply.arvsa() == _master->unitId && reply.mastercapable()) {
            SetBootloaderReplayInfo(reply);
            found = true;
        }
    }
    return found;
}

void ArveloConfigurationManager::SetBootloaderReplayInfo(const api::BootloadingReply& reply) {
    // The check is made again here because the method is public: it can be called with other
    // replies, and also between transfers, when _master is null.
    if (!_master || reply.arvsa() != _master->unitId || !reply.mastercapable()) {
        return;
    }
    LOG(DEBUG) << " Current master source address i known";
    _master->matched = true;
    _master->sourceAddress = static_cast<uint8_t>(reply.sourceaddress() & 0xFF);
}

bool ArveloConfigurationManager::_SendNetListSetup() {
    LOG(DEBUG) << "Current state START";
    const std::shared_ptr<qel::QelInternalApiClient> client = _client.lock();
    if (!_master || !client) {
        return false;
    }
    LOG(INFO) << "Setting up Net list and sending to master with arvId: " << static_cast<unsigned>(_master->unitId);
    api::NetListSetup setup;
    setup.set_arvda(_master->unitId);
    setup.set_destination(_master->sourceAddress);
    // Counts are split low byte first: 300 packets (0x012C) give 44 in byte 1 and 1 in byte 2.
    setup.set_totalnumberofsignalspacketsbyte1(_signalPacketCount & 0xFF);
    setup.set_totalnumberofsignalspacketsbyte2(_signalPacketCount >> 8);
    setup.set_totalnumberofpropertiesbyte1(_propertiesPacketCount & 0xFF);
    setup.set_totalnumberofpropertiesbyte2(_propertiesPacketCount >> 8);
    setup.set_transferdirection(0);
    // A checksum of 0xB6AA898A, for example, goes into bytes 1 to 4 as 0x8A, 0x89, 0xAA and 0xB6.
    _SetCheckSumBytes(setup, _configuration->checkSum, &api::NetListSetup::set_crc32checksumtotaltransferbyte1,
                      &api::NetListSetup::set_crc32checksumtotaltransferbyte2,
                      &api::NetListSetup::set_crc32checksumtotaltransferbyte3,
                      &api::NetListSetup::set_crc32checksumtotaltransferbyte4);
    // For the setup the acknowledgement must accept and also carry package number 0; signal
    // packets are matched by their own sequence number instead.
    const bool acknowledged = client->SetNetListSetup(setup, [](const api::NetListAcknowledgment& ack) {
        return ack.packagenumberid() == 0 && qel::QelInternalApiClient::IsAccepting(ack);
    });
    if (!acknowledged) {
        LOG(ERROR) << "Error ACK from master. Configuration aborted";
        return false;
    }
    LOG(DEBUG) << "Got ok from master. Time to send the signals";
    _StepDone();
    return true;
}

// Sends the signal packets in queue order and stops at the first one that is not acknowledged;
// _Reset then drops the rest. An empty queue counts as success.
bool ArveloConfigurationManager::_RunSignals() {
    LOG(DEBUG) << "Current state RUNNING_SIGNAL";
    auto& packets = _configuration->signalPackets;
    while (!packets.empty()) {
        // Locked anew for each packet, so a client that goes away between two packets ends the
        // transfer instead of being held to its end.
        const std::shared_ptr<qel::QelInternalApiClient> client = _client.lock();
        if (!client) {
            return false;
        }
        // Moving the packet out leaves a hollow element at the front, which is why the pop follows
        // at once.
        api::NetListSignalData packet = std::move(packets.front());
        packets.pop();
        // Signal packets carry the master's unit id as source; the other requests as destination.
        packet.set_arvsa(_master->unitId);
        packet.set_destination(_master->sourceAddress);
        // Read back from the packet's own bytes, not counted here: bytes 44 and 1 give 44 + 256 *
        // 1 = 300. The acknowledgement must name this number, so that one for another packet is
        // not taken for this one.
        const uint32_t sequenceNumber = packet.sequencenumberbyte1() + 256 * packet.sequencenumberbyte2();
        LOG(DEBUG) << "Sending signal";
        const bool acknowledged =
            client->SetNetListSignalData(packet, [sequenceNumber](const api::NetListAcknowledgment& ack) {
                return ack.packagenumberid() == sequenceNumber && qel::QelInternalApiClient::IsAccepting(ack);
            });
        if (!acknowledged) {
            LOG(ERROR) << "Signal ack error";
            return false;
        }
        LOG(DEBUG) << "Signal was ok";
        _StepDone();
    }
    return true;
}

// Same loop as _RunSignals, except that the call to the client takes no acceptance test, so its
// result alone decides.
bool ArveloConfigurationManager::_SendProperties() {
    LOG(DEBUG) << "Current state RUNNING_PROPERTIES";
    auto& packets = _configuration->propertiesPackets;
    while (!packets.empty()) {
        const std::shared_ptr<qel::QelInternalApiClient> client = _client.lock();
        if (!client) {
            return false;
        }
        api::NetListPropertiesData packet = packets.front();
        packet.set_arvda(_master->unitId);
        packet.set_destination(_master->sourceAddress);
        packets.pop();
        LOG(DEBUG) << "Sending properties data package";
        if (!client->SetNetListPropertiesData(std::move(packet))) {
            LOG(ERROR) << "Properties data package ack error";
            return false;
        }
        // Counted without _StepDone, so no status goes out for a single properties packet; the
        // progress appears in the next status that _SendNetList sends.
        ++_step;
        LOG(DEBUG) << "Properties data package ack ok.";
    }
    return true;
}

bool ArveloConfigurationManager::_SendNetListComplete() {
    LOG(DEBUG) << "Current state RUNNING_COMPLETE";
    const std::shared_ptr<qel::QelInternalApiClient> client = _client.lock();
    if (!client) {
        return false;
    }
    // Closes the transfer with the unit id, address and checksum that the setup announced.
    api::NetListComplete complete;
    complete.set_arvda(_master->unitId);
    complete.set_destination(_master->sourceAddress);
    complete.set_totalnumberofdatatransferpackagesbyte1(_signalPacketCount & 0xFF);
    complete.set_totalnumberofdatatransferpackagesbyte2(_signalPacketCount >> 8);
    complete.set_totalnumberofpropertiespackagesbyte1(0);
    complete.set_totalnumberofpropertiespackagesbyte2(0);
    complete.set_transferdirection(0);
    _SetCheckSumBytes(complete, _configuration->checkSum,
                      &api::NetListComplete::set_crcchecksumoftotaltransfersbyte1,
                      &api::NetListComplete::set_crcchecksumoftotaltransfersbyte2,
                      &api::NetListComplete::set_crcchecksumoftotaltransfersbyte3,
                      &api::NetListComplete::set_crcchecksumoftotaltransfersbyte4);
    // IsAccepting is the whole test here; the package number is not compared as it is for the
    // setup and the signals.
    if (!client->SetNetListComplete(complete, &qel::QelInternalApiClient::IsAccepting)) {
        LOG(ERROR) << "Netlist complete error.";
        return false;
    }
    LOG(DEBUG) << "netList complete ack ok.";
    // Brings _step up to _total, so the CONFIGURATION_COMPLETED status that follows shows progress
    // 100.
    ++_step;
    return true;
}

// Used by the setup and the signal packets. The step is counted before sending so that the status
// already includes it.
void ArveloConfigurationManager::_StepDone() {
    ++_step;
    _SendFeedbackMessage("Calculate next state", "", api::INFO);
}

void ArveloConfigurationManager::_SendFeedbackMessage(const std::string& text, const std::string& suffix,
                                                      api::ConfigurationStatusType type) {
    uint32_t progress = 0;
    // The test also avoids a division by _total, which is 0 until a first transfer starts. The
    // cast cuts the fraction off: with 6 steps, 1 done gives 16, 4 give 66 and 6 give 100.
    if (_step != 0) {
        progress = static_cast<uint32_t>(static_cast<double>(_step) / static_cast<double>(_total) * 100.0);
    }
    LOG(DEBUG) << " Send message of type" << static_cast<int>(type);
    api::ConfigurationStatus status;
    status.set_type(type);
    status.set_progress(progress);
    status.set_message(text + suffix);
    // When the server is gone the status is dropped and the transfer goes on, as it does not
    // depend on anyone listening.
    const std::shared_ptr<ws::IConfigurationBroadcast> server = _server.lock();
    if (!server) {
        return;
    }
    server->BroadcastConfiguration(nlohmann::json{{"status", ProtobufToJson(status)}});
}

// _step and _total keep their values, since StartConfiguration sets them anew. The mode goes back
// last: DEFAULT is what lets the next StartConfiguration in, and by then the old state is cleared.
void ArveloConfigurationManager::_Reset() {
    _master.reset();
    _configuration.reset();
    _signalPacketCount = 0;
    _propertiesPacketCount = 0;
    if (const std::shared_ptr<ISupervisorMode> supervisor = _supervisor.lock()) {
        supervisor->SetMode(SupervisorMode::DEFAULT);
    }
}

// Neither reads nor sets the supervisor's mode, and leaves the state of a transfer alone.
void ArveloConfigurationManager::ReloadUnits() {
    const std::shared_ptr<qel::QelInternalApiClient> client = _client.lock();
    if (!client) {
        return;
    }
    const std::vector<api::BootloadingReply> replies = client->RequestBootloaderInformation(255);
    // Looked up after the request, so a server that went away while the replies were collected is
    // noticed here.
    const std::shared_ptr<ws::IConfigurationBroadcast> server = _server.lock();
    if (!server) {
        return;
    }
    for (const api::BootloadingReply& reply : replies) {
        server->BroadcastUnitInfo(UnitDetail(reply));
    }
}

nlohmann::json ArveloConfigurationManager::UnitDetail(const api::BootloadingReply& reply) {
    return nlohmann::json{{"unitDetail", ProtobufToJson(reply)}};
}

std::shared_ptr<ConfigurationObject> ArveloConfigurationManager::MakeUnsetMasterConfiguration(
    const nlohmann::json& unitInfo) {
    const nlohmann::json& globalInformation = unitInfo.at("globalInformation");
    auto unit = std::make_shared<Unit>();
    // The casts of "arvSa" and "productCode" keep the low 8 bits, so 257 would become 1.
    unit->unitId = static_cast<uint8_t>(_RequireNumber(unitInfo, "arvSa"));
    // This flag decides whether _IdentifyMaster picks the unit: with false no master is found and
    // the transfer ends without sending the packet. A value that is not a boolean throws
    // nlohmann::json::type_error.
    unit->isMaster = unitInfo.at("masterEngaged").get<bool>();
    unit->serialNumber = _RequireNumber(globalInformation, "serialNumber");
    unit->productCode = static_cast<uint8_t>(_RequireNumber(globalInformation, "productCode"));

    auto configuration = std::make_shared<ConfigurationObject>();
    // The checksum belongs to the packet built below, so the two have to be changed together.
    configuration->checkSum = kUnsetMasterCheckSum;
    configuration->units.push_back(unit);
    api::NetListSignalData packet;
    // Sequence number 0 is also the package number _RunSignals then expects in the
    // acknowledgement. With this single packet the transfer has 3 steps, and progress goes 33, 66,
    // 100.
    packet.set_sequencenumberbyte1(0);
    packet.set_sequencenumberbyte2(0);
    packet.set_totalnumberofentriesbyte1(1);
    packet.set_totalnumberofentriesbyte2(0);
    packet.set_recordcomponentidbyte1(2);
    packet.set_recordcomponentidbyte2(0);
    packet.set_recordcomponentidbyte3(0);
    packet.set_recordcomponentidbyte4(0);
    packet.add_components(2);
    packet.add_components(0);
    configuration->signalPackets.push(packet);
    return configuration;
}

}  // namespace qel::supervisor
