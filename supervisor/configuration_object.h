// A configuration file (configuration.nlx) read into memory: the units of the switching system and
// the net list as the two series of transfer packets that go to the bus master, front first.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <queue>
#include <vector>

#include "ProtocolSupervisor.pb.h"

namespace qel::supervisor {

struct Unit {
    uint8_t unitId = 0;
    uint32_t serialNumber = 0;
    uint8_t productCode = 0;
    // 255: the unit has no address on the bus yet.
    uint8_t sourceAddress = 255;
    uint8_t userApplicationVersionMajor = 0;
    uint8_t userApplicationVersionMinor = 0;
    bool isMaster = false;
    // Set once the transfer has found this unit, as master, on the bus.
    bool matched = false;
};

struct ConfigurationObject {
    uint32_t checkSum = 0;
    std::vector<std::shared_ptr<Unit>> units;
    std::queue<protocol::qel::api::internal::NetListSignalData> signalPackets;
    std::queue<protocol::qel::api::internal::NetListPropertiesData> propertiesPackets;
};

// The object that describes `unit` in the administration page's replies.
nlohmann::json UnitToJson(const Unit& unit);

}  // namespace qel::supervisor
