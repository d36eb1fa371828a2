// Every bus alert the daemon has heard of, by its 16-bit alert id, so that web and API clients can
// be given the complete list at any time. Two bus alerts with the same id share one record.
//
// The collection also keeps the alert texts complete: the core's alert update processor asks the
// bus for an alert's texts when it first sees the alert and marks the record (`textRequested`);
// every ten minutes the cyclic check asks again for the alerts whose texts never came.
//
// Only the loop thread uses the collection (core processors and the core tick); nothing is locked.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>

#include "base/isystem_time.h"
#include "core/nmea_alert.h"

namespace qel::core {

class ICoreCommunicator;

class NmeaAlertCollection {
public:
    // Ascending alert id order.
    using AlertMap = std::map<uint32_t, std::shared_ptr<NmeaAlert>>;

    static constexpr uint32_t kTextSyncIntervalMinutes = 10;

    // coreCommunicator: posts the text requests. Without a clock the steady clock is used.
    explicit NmeaAlertCollection(std::weak_ptr<ICoreCommunicator> coreCommunicator,
                                 std::shared_ptr<const base::ISystemTime> clock = nullptr);

    // The record of the id, made empty and kept when there is none. Its alert id is set to the
    // id's low 16 bits.
    std::shared_ptr<NmeaAlert> GetAlert(uint32_t alertId);
    // The record of the id, or null; never makes one.
    std::shared_ptr<NmeaAlert> FindAlert(uint32_t alertId) const;
    const AlertMap& GetAlerts() const { return _alerts; }

    // Forgets which texts were asked for (the texts themselves stay), so that the next update of
    // each alert asks again; restarts the text sync interval.
    void ResetAllTexts();
    // Once a minute: when more than the sync interval has passed since the last text sync, asks
    // again for the texts of every alert whose texts were asked for and never came.
    void CyclicCheck();

private:
    int64_t _SecondsSinceTextSync() const;

    AlertMap _alerts;
    std::chrono::steady_clock::time_point _lastTextSync;
    std::weak_ptr<ICoreCommunicator> _coreCommunicator;
    uint32_t _textSyncIntervalMinutes = kTextSyncIntervalMinutes;
    std::shared_ptr<const base::ISystemTime> _clock;
};

}  // namespace qel::core
