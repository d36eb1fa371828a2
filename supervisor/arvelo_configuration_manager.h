// Transfers the net list of a configuration to the switching system's master module through qel's
// internal API, one acknowledged step after the other:
//
//   BOOTLOADER          find the master on the bus by its unit id (bootloader information)
//   START               announce the transfer (net-list setup)
//   RUNNING_SIGNAL      every signal packet
//   RUNNING_PROPERTIES  every properties packet
//   RUNNING_COMPLETE    close the transfer (net-list complete)
//
// The first step without an acceptable acknowledgement ends the transfer; nothing is retried or
// undone. Progress and outcome go to every administration client as configuration status
// messages. A transfer holds the supervisor in mode RUNNING_CONFIGURATION and runs to its end
// inside the call that started it, blocking the loop meanwhile.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ProtocolSupervisor.pb.h"
#include "supervisor/configuration_object.h"
#include "supervisor/isupervisor_mode.h"
#include "supervisor/qel/i_qel_internal_api_client.h"
#include "supervisor/ws/configuration/iconfiguration_broadcast.h"

namespace qel::supervisor {

class ArveloConfigurationManager {
public:
    // The checksum that goes with the one-packet net list which unsets a master.
    static constexpr uint32_t kUnsetMasterCheckSum = 0xB6AA898A;

    void Init(std::weak_ptr<ws::IConfigurationBroadcast> server, std::weak_ptr<ISupervisorMode> supervisor,
              std::weak_ptr<qel::QelInternalApiClient> client);

    // The most packets of one kind a net list can have: their count travels in 16 bits.
    static constexpr size_t kMaxPackets = 0xFFFF;

    // Runs the transfer of `configuration`: 1 when refused because the supervisor is busy, 2 when
    // refused because it has more packets of one kind than kMaxPackets (an error status is sent to
    // every page, nothing to the bus), 0 after a transfer ran, whatever its outcome.
    int StartConfiguration(std::shared_ptr<ConfigurationObject> configuration);

    // Every bus module's bootloader information; empty when the client is gone.
    std::vector<::protocol::qel::api::internal::BootloadingReply> GetBootloaderInformation();

    // Records the master's bus address from a reply of the master's unit id that says it can be
    // master.
    void SetBootloaderReplayInfo(const ::protocol::qel::api::internal::BootloadingReply& reply);

    // Asks every module for its bootloader information and sends each reply, in arrival order, to
    // every client as a unit information message.
    void ReloadUnits();

    // The unit information message of one bootloader reply: {"unitDetail": reply as JSON}.
    static nlohmann::json UnitDetail(const ::protocol::qel::api::internal::BootloadingReply& reply);

    // The configuration that unsets (or sets) the master role of the unit the page describes under
    // "unitInfo": "arvSa", "masterEngaged" and "globalInformation" with "serialNumber" and
    // "productCode", each required with its JSON type (else nlohmann::json's type or out-of-range
    // error). One signal packet, no properties, the fixed checksum kUnsetMasterCheckSum.
    static std::shared_ptr<ConfigurationObject> MakeUnsetMasterConfiguration(const nlohmann::json& unitInfo);

private:
    void _IdentifyMaster();
    void _SendNetList();
    bool _LocateMaster();
    bool _SendNetListSetup();
    bool _RunSignals();
    bool _SendProperties();
    bool _SendNetListComplete();
    void _SendFeedbackMessage(const std::string& text, const std::string& suffix,
                              ::protocol::qel::api::internal::ConfigurationStatusType type);
    void _Reset();
    // Another acknowledged step: one more step done, and the progress sent.
    void _StepDone();

    std::weak_ptr<qel::QelInternalApiClient> _client;
    std::weak_ptr<ws::IConfigurationBroadcast> _server;
    std::weak_ptr<ISupervisorMode> _supervisor;
    int32_t _total = 0;
    int32_t _step = 0;
    uint16_t _signalPacketCount = 0;
    uint16_t _propertiesPacketCount = 0;
    std::shared_ptr<ConfigurationObject> _configuration;
    std::shared_ptr<Unit> _master;
};

}  // namespace qel::supervisor
