/*
 * Works out which address the node uses on the bus, without sending anything itself. Update walks
 * through the states until one has to wait, collecting the claims to send. Claims from other nodes
 * and commanded addresses may change the state and the claimed flag, and the next Update carries
 * on from there. Both waits are measured from the shared claim time, so every claim goes through
 * _Claim, which sets it.
 */
#include "n2k/address_claim_state_machine.h"

#include <easylogging++.h>

#include <utility>

namespace qel::n2k {

const char* AddressClaimStateName(AddressClaimState state) {
    switch (state) {
        case AddressClaimState::Idle:
            return "Idle";
        case AddressClaimState::WaitForRandom:
            return "WaitForRandom";
        case AddressClaimState::TransmitClaim:
            return "TransmitClaim";
        case AddressClaimState::WaitFor250msOrCanrx:
            return "WaitFor250msOrCanrx";
        case AddressClaimState::AddressAlreadyClaimedCalculateNewAddress:
            return "AddressAlreadyClaimedCalculateNewAddress";
        case AddressClaimState::AddressClaimedSuccessfully:
            return "AddressClaimedSuccessfully";
        case AddressClaimState::WaitForFailedDelay:
            return "WaitForFailedDelay";
        case AddressClaimState::TransmitMyFailedAddressClaim:
            return "TransmitMyFailedAddressClaim";
        case AddressClaimState::IHaveFailedWaitForRequestOrCommand:
            return "IHaveFailedWaitForRequestOrCommand";
    }
    return "Unknown";
}

AddressClaimStateMachine::AddressClaimStateMachine(std::shared_ptr<base::TimeStamp> claimTime)
    : _claimTime(claimTime ? std::move(claimTime) : std::make_shared<base::TimeStamp>()) {}

void AddressClaimStateMachine::_Claim(Output& output, TimePoint now) {
    _claimTime->Set(now);
    output.claims.push_back(_address);
}

AddressClaimStateMachine::Output AddressClaimStateMachine::SendClaim(TimePoint now) {
    Output output;
    _Claim(output, now);
    return output;
}

AddressClaimStateMachine::Output AddressClaimStateMachine::Update(TimePoint now) {
    Output output;
    // A claimed address needs no more steps. Losing it to another node or being commanded to a new
    // one clears the flag and sets the procedure going again; a link failure does not.
    if (_claimed) {
        return output;
    }
    // States that need no waiting are passed within one call: the first Update goes from Idle
    // through to the 250 ms wait and returns one claim, for address 0.
    for (;;) {
        LOG(TRACE) << "Address claim state: " << AddressClaimStateName(_state);
        switch (_state) {
            case AddressClaimState::Idle:
                _state = AddressClaimState::WaitForRandom;
                break;
            case AddressClaimState::WaitForRandom:
                _state = AddressClaimState::TransmitClaim;
                break;
            case AddressClaimState::TransmitClaim:
                _Claim(output, now);
                _state = AddressClaimState::WaitFor250msOrCanrx;
                break;
            case AddressClaimState::WaitFor250msOrCanrx:
                // Exactly 250 ms still counts as waiting. With a step every 20 ms after a claim at
                // 0 ms, the step at 240 ms returns and the one at 260 ms moves on.
                if (now - _claimTime->Get() <= kClaimWait) {
                    return output;
                }
                _state = AddressClaimState::AddressClaimedSuccessfully;
                break;
            case AddressClaimState::AddressClaimedSuccessfully:
                // A successful address is claimed a second time, and only now becomes the last
                // good one, the point where a later search ends.
                _Claim(output, now);
                _claimed = true;
                LOG(TRACE) << "Address for this device:" << static_cast<unsigned>(_address);
                _lastGoodAddress = _address;
                return output;
            case AddressClaimState::AddressAlreadyClaimedCalculateNewAddress:
                // With 5 as the last good address, the search tries 6 to 251, then 0 to 4. On
                // reaching 5 again it gives up without claiming it and goes to the failure delay.
                // Before any success the last good address is 0, so the search ends on wrapping to
                // 0.
                _address = _address < kHighestAddress ? static_cast<uint8_t>(_address + 1) : 0;
                _state = _address != _lastGoodAddress ? AddressClaimState::TransmitClaim
                                                      : AddressClaimState::WaitForFailedDelay;
                break;
            case AddressClaimState::WaitForFailedDelay:
                if (now - _claimTime->Get() <= kFailedDelay) {
                    return output;
                }
                _state = AddressClaimState::TransmitMyFailedAddressClaim;
                break;
            case AddressClaimState::TransmitMyFailedAddressClaim:
                _address = kCannotClaimAddress;
                _Claim(output, now);
                _state = AddressClaimState::IHaveFailedWaitForRequestOrCommand;
                return output;
            case AddressClaimState::IHaveFailedWaitForRequestOrCommand:
                return output;
        }
    }
}

void AddressClaimStateMachine::OnLinkDown() {
    _state = AddressClaimState::Idle;
}

AddressClaimStateMachine::Output AddressClaimStateMachine::OnAddressClaim(uint8_t source, uint64_t otherName,
                                                                         uint64_t ownName, TimePoint now) {
    Output output;
    LOG(TRACE) << "Incoming Address Claim: Other unit has sourceAddr address " << static_cast<unsigned>(source)
               << " - we have address " << static_cast<unsigned>(_address);
    if (source != _address) {
        return output;
    }
    // The lower NAME wins, so the own claim is simply repeated and the state stays as it is. An
    // equal NAME counts as a loss.
    if (ownName < otherName) {
        _Claim(output, now);
    } else if (_state == AddressClaimState::IHaveFailedWaitForRequestOrCommand) {
        LOG(TRACE) << "Address claim state is IHaveFailedWaitForRequestOrCommand. Doing nothing.";
    } else {
        // Nothing is sent here: the next Update picks the new address and claims it. Clearing the
        // flag is what lets Update run again.
        _state = AddressClaimState::AddressAlreadyClaimedCalculateNewAddress;
        _claimed = false;
    }
    return output;
}

AddressClaimStateMachine::Output AddressClaimStateMachine::OnCommandedAddress(uint8_t commander, uint8_t newAddress,
                                                                             uint64_t targetName, uint64_t ownName,
                                                                             TimePoint now) {
    Output output;
    // A node that could not claim any address takes the one it is commanded to, too.
    const bool failed = _state == AddressClaimState::IHaveFailedWaitForRequestOrCommand;
    if (newAddress >= 252 || (!_claimed && !failed) || targetName != ownName) {
        return output;
    }
    LOG(INFO) << "Commanded source address from " << static_cast<unsigned>(commander);
    LOG(INFO) << "New Address: " << static_cast<unsigned>(newAddress);
    // The new address is claimed at once and, since Idle leads straight to a claim, again by the
    // next Update, which then starts the 250 ms wait. The last good address stays the old one
    // until that wait succeeds.
    _state = AddressClaimState::Idle;
    _address = newAddress;
    _claimed = false;
    _Claim(output, now);
    return output;
}

}  // namespace qel::n2k
