// ISO 11783-5 address claiming of the daemon's node, as a state machine without I/O: every input
// carries the current time and every step returns the address claims to send. No delay before a
// claim, a wait of 250 ms after it, an upward search over the addresses 0 to 251 (wrapping to 0),
// and the address 254 (cannot claim) once the search comes back to the last good address.
//
// The claim time is a shared record: the machine writes the current time into it with every claim
// it asks for, and the send path moves it on to the moment the claim actually leaves the send
// queue, so the 250 ms wait runs from that moment.
#pragma once

#include "base/time_stamp.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

namespace qel::n2k {

enum class AddressClaimState : int {
    Idle = 0,
    WaitForRandom = 1,
    TransmitClaim = 2,
    WaitFor250msOrCanrx = 3,
    AddressAlreadyClaimedCalculateNewAddress = 4,
    AddressClaimedSuccessfully = 5,
    WaitForFailedDelay = 6,
    TransmitMyFailedAddressClaim = 7,
    IHaveFailedWaitForRequestOrCommand = 8,
};

// The state's name as the log shows it.
const char* AddressClaimStateName(AddressClaimState state);

class AddressClaimStateMachine {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    static constexpr uint8_t kHighestAddress = 251;
    static constexpr uint8_t kCannotClaimAddress = 254;
    static constexpr std::chrono::nanoseconds kClaimWait{250000000};
    static constexpr std::chrono::nanoseconds kFailedDelay{50000000};

    // What a step asks the node to send: one address claim per entry, each for the address given
    // (the own address at that moment).
    struct Output {
        std::vector<uint8_t> claims;
    };

    explicit AddressClaimStateMachine(std::shared_ptr<base::TimeStamp> claimTime = std::make_shared<base::TimeStamp>());

    // One periodic step (every 20 ms while the CAN link runs).
    Output Update(TimePoint now);
    // The CAN link is down: the procedure starts again from Idle; the claimed flag stays.
    void OnLinkDown();
    // An address claim from another node: its source address and NAME value, with the own NAME
    // value. A claim for the own address with a higher NAME is answered by defending the address;
    // one with a lower or equal NAME makes the node look for the next address.
    Output OnAddressClaim(uint8_t source, uint64_t otherName, uint64_t ownName, TimePoint now);
    // A commanded address for the NAME given: obeyed when the address is below 252, the own
    // address is claimed and the NAME is the own one.
    Output OnCommandedAddress(uint8_t commander, uint8_t newAddress, uint64_t targetName, uint64_t ownName,
                              TimePoint now);
    // Claims the current address once more (answers to requests for the address claim).
    Output SendClaim(TimePoint now);

    AddressClaimState GetState() const { return _state; }
    uint8_t GetAddress() const { return _address; }
    uint8_t GetLastGoodAddress() const { return _lastGoodAddress; }
    bool IsClaimed() const { return _claimed; }
    const std::shared_ptr<base::TimeStamp>& GetClaimTime() const { return _claimTime; }

private:
    void _Claim(Output& output, TimePoint now);

    std::shared_ptr<base::TimeStamp> _claimTime;
    AddressClaimState _state = AddressClaimState::Idle;
    uint8_t _address = 0;
    uint8_t _lastGoodAddress = 0;
    bool _claimed = false;
};

}  // namespace qel::n2k
