// A configuration file (configuration.nlx) read into memory: the switching system's units, the
// one marked as bus master among them, and the net list as two queues of transfer packets, with
// the CRC-32 of the whole transfer that the master checks.
#pragma once

#include <cstdint>
#include <memory>
#include <queue>
#include <vector>

#include "ProtocolSupervisor.pb.h"

namespace qel::supervisor {

// One switching module of a configuration.
class Unit {
public:
    uint8_t unitId = 0;
    uint32_t serialNumber = 0;
    uint8_t productCode = 0;
    // The module's address on the bus; 255 until a net-list transfer has found it.
    uint8_t sourceAddress = 255;
    uint8_t userApplicationVersionMajor = 0;
    uint8_t userApplicationVersionMinor = 0;
    bool isMaster = false;
    // Set when a net-list transfer has found this unit, as master, on the bus.
    bool matched = false;
};

class ConfigurationObject {
public:
    uint32_t checkSum = 0;
    std::vector<std::shared_ptr<Unit>> units;
    // In file order; a transfer takes them from the front.
    std::queue<::protocol::qel::api::internal::NetListSignalData> signalPackets;
    std::queue<::protocol::qel::api::internal::NetListPropertiesData> propertiesPackets;
};

}  // namespace qel::supervisor
