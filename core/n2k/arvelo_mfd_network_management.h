// Network management of the switching system's display bridge (proprietary message id 400000):
// the bridge announces its service (sub-id 1) and its service details (sub-id 4); the daemon asks
// for a re-sync (sub-ids 2 and 18).
#pragma once

#include "core/n2k/can_base_message.h"
#include "core/n2k/proprietary_header.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qel::core::n2k {

// One service detail entry of a sub-id 4 frame; carried unchanged, nothing here interprets it.
struct ArveloMfdServiceDetail {
    uint8_t length = 0;  // entry length on the bus, counting its length byte
    uint16_t id = 0;
    uint8_t entryByte1 = 0;
    uint8_t entryByte2 = 0;
    uint16_t entryWord = 0;
    uint32_t entryValue = 0;
    uint8_t textLength = 0;
    std::string text;  // the textLength bytes as received, no terminator
};

class ArveloMfdNetworkManagement : public CanBaseMessage {
public:
    static constexpr uint32_t kMessageId = 400000;
    // Sub-ids.
    static constexpr uint8_t kServiceAvailable = 1;  // in: the bridge's heartbeat with its checksum
    static constexpr uint8_t kRequest = 2;           // out: part of the re-sync
    static constexpr uint8_t kServiceDetails = 4;    // in
    static constexpr uint8_t kFuseReset = 9;         // out, framed by the web side itself
    static constexpr uint8_t kSyncRequest = 18;      // out: to one display or to every node

    uint32_t GetPgn() const override { return kProprietaryPgn; }

    uint8_t subId = 0;
    // Sub-id 1.
    uint32_t configurationChecksum = 0;
    uint8_t serviceByte = 0;
    // Sub-id 4.
    uint16_t serviceField = 0;
    uint8_t infoByte = 0;
    uint8_t entryCount = 0;
    std::vector<ArveloMfdServiceDetail> entries;
    // Proprietary header unit bytes.
    uint8_t sourceUnit = kOwnUnitByte;
    uint8_t destinationUnit = kAllUnits;
};

// A request of the given sub-id from the daemon's own unit to every unit at the global address.
inline std::unique_ptr<ArveloMfdNetworkManagement> MakeNetworkManagementRequest(uint8_t subId) {
    auto request = std::make_unique<ArveloMfdNetworkManagement>();
    request->destinationAddress = CanRawMessage::kGlobalAddress;
    request->sourceUnit = kOwnUnitByte;
    request->destinationUnit = kAllUnits;
    request->subId = subId;
    return request;
}

}  // namespace qel::core::n2k
