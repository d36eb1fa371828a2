// The order in which the end point serves arrived calls: the loop's turns are driven by hand with
// completion events queued as the polling thread queues them, and the records only note what the
// end point does to them. A call's arrival only registers its method's next record; the calls wait
// their turn by address and, within an address, by peer, at most a set number served per turn; a
// call over before its turn is ended without being served; after the stop nothing is.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/uv/loop.h"
#include "core/api/i_call_data.h"
#include "support/fake_call_data.h"
#include "support/test_api_end_point.h"

namespace qel::test {
namespace {

namespace api = core::api;

// What the end point did to the records, in order: "A1 served", "A2 ended".
using Journal = std::vector<std::string>;

// A record registered for a call: it arrives, then is served (`Proceed(true)`) or ends
// (`Proceed(false)`).
class WaitingRecord : public FakeCallData {
public:
    WaitingRecord(std::string name, std::string peerName, uint64_t tagId, Journal& journal)
        : FakeCallData(name, false, std::move(peerName)), _name(std::move(name)), _tagId(tagId), _journal(journal) {}

    void Arrive() override { ++arrivals; }
    void ArriveLast() override {
        ++arrivals;
        _journal.push_back(_name + " arrived last");
    }
    void RegisterAnother() override { _journal.push_back(_name + " registered another"); }
    void Proceed(bool ok, bool) override {
        _journal.push_back(_name + (ok ? " served" : " ended"));
        _status = ok && _status == api::CallDataStatus::PROCESS_FIRST ? api::CallDataStatus::PROCESS
                                                                       : api::CallDataStatus::FINISH;
    }
    uint64_t GetTagId() override { return _tagId; }
    api::CallDataStatus GetStatus() override { return _status; }

    int arrivals = 0;

private:
    std::string _name;
    uint64_t _tagId;
    Journal& _journal;
    api::CallDataStatus _status = api::CallDataStatus::PROCESS_FIRST;
};

// A record of another method (each method's records are of a type of their own).
class OtherMethodRecord : public WaitingRecord {
public:
    using WaitingRecord::WaitingRecord;
};

// The end point's loop side without gRPC: events go into its queue as the polling thread puts
// them there, and each Turn is one wake-up of the loop.
class WaitingEndPoint : public TestApiEndPoint {
public:
    using TestApiEndPoint::TestApiEndPoint;

    void SetRunning() { _running = true; }
    void SetRecordsPerMethod(size_t first, size_t extra) {
        _recordsPerMethod = first;
        _extraRecords = extra;
    }
    void Queue(uint64_t tagId, api::CallDataTagType type) {
        std::lock_guard<std::mutex> lock(_callDataQueueMutex);
        _callDataQueue.emplace_back(new api::CallDataTag{tagId, type}, true);
    }
    void Turn() { _CheckCallDataQueue(); }
    // What the stop does around the loop: the server is shut down, then its completion queue, and
    // the events left are drained.
    void ShutDown() {
        _running = false;
        _queueShutDown = true;
    }
    void Drain() { _DrainCallDataQueue(); }
};

class WaitingCallsTest : public ::testing::Test {
protected:
    void SetUp() override {
        _loop = base::uv::Loop::Create();
        _endPoint = std::make_shared<WaitingEndPoint>(_loop);
        _endPoint->SetRunning();
    }

    void TearDown() override {
        _endPoint->ShutDown();
        _endPoint.reset();
        _loop->CloseAll();
    }

    // A call of `peer` (a connection from `address`, written as gRPC writes its peers) arrives; the
    // records are named by peer and the peer's count: "A1", "A2".
    std::shared_ptr<WaitingRecord> Arrive(const std::string& peer, const std::string& address = "ipv4:127.0.0.1",
                                          bool otherMethod = false) {
        const std::string name = peer + std::to_string(++_perPeer[peer]);
        auto record = otherMethod
                          ? std::make_shared<OtherMethodRecord>(name, address + ":" + peer, ++_lastTagId, _journal)
                          : std::make_shared<WaitingRecord>(name, address + ":" + peer, ++_lastTagId, _journal);
        _records[name] = record;
        _endPoint->AddCallData(record);
        _endPoint->Queue(record->GetTagId(), api::CallDataTagType::CREATE);
        return record;
    }

    // The call's notify-when-done: its client cancelled it or went away, or its deadline passed.
    void Over(const std::string& name) {
        _endPoint->Queue(_records.at(name)->GetTagId(), api::CallDataTagType::NOTIFY_WHEN_DONE);
    }

    // The journal's entries since the last call.
    Journal Taken() {
        Journal taken(_journal.begin() + static_cast<std::ptrdiff_t>(_taken), _journal.end());
        _taken = _journal.size();
        return taken;
    }

    std::shared_ptr<base::uv::Loop> _loop;
    std::shared_ptr<WaitingEndPoint> _endPoint;
    Journal _journal;
    size_t _taken = 0;
    uint64_t _lastTagId = 100;
    std::map<std::string, int> _perPeer;
    std::map<std::string, std::shared_ptr<WaitingRecord>> _records;
};

TEST_F(WaitingCallsTest, CallsOfAPeerWithManyWaitingAreServedAfterTheOthersLoneCalls) {
    struct Case {
        const char* name;
        std::string arrivals;  // one peer per letter, in order of arrival
        Journal served;
    };
    const Case cases[] = {
        {"a lone call after a peer's five", "AAAAAB", {"A1", "B1", "A2", "A3", "A4", "A5"}},
        {"peers take turns by level", "AABBBC", {"A1", "B1", "C1", "A2", "B2", "B3"}},
        {"the last level keeps the order of arrival", "AAAAAAAAAAB",
         {"A1", "B1", "A2", "A3", "A4", "A5", "A6", "A7", "A8", "A9", "A10"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        _perPeer.clear();
        for (char peer : c.arrivals) {
            Arrive(std::string(1, peer));
        }
        // The calls are served over the turns after their arrival, in order of level.
        _endPoint->Turn();
        for (int turn = 1; turn < 4 && _endPoint->WaitingCallCount() > 0; ++turn) {
            _endPoint->Turn();
        }
        Journal expected;
        for (const auto& name : c.served) {
            expected.push_back(name + " served");
            EXPECT_EQ(_records.at(name)->arrivals, 1) << name;
        }
        EXPECT_EQ(Taken(), expected);
        EXPECT_EQ(_endPoint->WaitingCallCount(), 0u);
    }
}

TEST_F(WaitingCallsTest, TheConnectionsOfOneAddressShareOneTurnAmongTheAddresses) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> arrivals;  // peer, address
        Journal served;
    };
    const std::string flooder = "ipv4:10.0.0.66", app = "ipv4:10.0.0.7", other = "ipv6:%5Bfe80::7%5D";
    const Case cases[] = {
        {"an app's lone call after three connections' calls of one address",
         {{"P", flooder}, {"Q", flooder}, {"R", flooder}, {"P", flooder}, {"Q", flooder}, {"R", flooder}, {"Z", app}},
         {"P1", "Z1", "Q1", "R1", "P2", "Q2", "R2"}},
        {"addresses of both families take turns, and so do the connections of one address",
         {{"P", flooder}, {"P", flooder}, {"Q", flooder}, {"Y", other}, {"Y", other}, {"Z", app}},
         {"P1", "Y1", "Z1", "Q1", "Y2", "P2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        _perPeer.clear();
        for (const auto& [peer, address] : c.arrivals) {
            Arrive(peer, address);
        }
        for (int turn = 0; turn < 4 && (turn == 0 || _endPoint->WaitingCallCount() > 0); ++turn) {
            _endPoint->Turn();
        }
        Journal expected;
        for (const auto& name : c.served) {
            expected.push_back(name + " served");
        }
        EXPECT_EQ(Taken(), expected);
        EXPECT_EQ(_endPoint->WaitingCallCount(), 0u);
    }
}

TEST_F(WaitingCallsTest, AMethodWhoseCallsPileUpTakesExtraRecordsAndGivesThemBackWhenItsLineIsEmpty) {
    // Its first call brings a method to 4 records; 4 of its calls waiting bring 4 more, 8 waiting
    // 8 more, out of 12 extra records for all methods.
    _endPoint->SetRecordsPerMethod(4, 12);
    auto count = [this](const char* what) {
        const Journal taken = Taken();
        return std::count_if(taken.begin(), taken.end(),
                             [what](const std::string& e) { return e.find(what) != std::string::npos; });
    };
    auto arriveInOneTurn = [this](int calls, bool otherMethod) {
        for (int i = 0; i < calls; ++i) {
            Arrive(std::string(1, static_cast<char>('B' + i % 3)), "ipv4:10.0.0.66", otherMethod);
        }
        _endPoint->Turn();
    };
    auto serveAll = [this] {
        while (_endPoint->WaitingCallCount() > 0) {
            _endPoint->Turn();
        }
    };
    // Calls served as they come: the method keeps its 4.
    for (int i = 0; i < 6; ++i) {
        Arrive("A");
        _endPoint->Turn();
    }
    EXPECT_EQ(count("registered another"), 3);
    // 20 calls arrive before the loop's next turn: they all join the line in that turn.
    arriveInOneTurn(20, false);
    EXPECT_EQ(count("registered another"), 4 + 8);
    serveAll();
    // Another method flooded while the first holds every extra record: it keeps its 4.
    arriveInOneTurn(20, true);
    EXPECT_EQ(count("registered another"), 3);
    serveAll();
    Taken();
    // Calls of the first method that find its line empty give its 12 extra records back, one each.
    for (int i = 0; i < 15; ++i) {
        Arrive("A");
        _endPoint->Turn();
    }
    EXPECT_EQ(count("arrived last"), 12);
    // Now the other method can take them.
    arriveInOneTurn(20, true);
    EXPECT_EQ(count("registered another"), 4 + 8);
}

TEST_F(WaitingCallsTest, ATurnServesAtMostItsShareAndTheRestWaitForTheNextTurns) {
    // A turn that takes in arrivals serves the smaller share: more calls may be on their way.
    const size_t arriving = api::IApiEndPoint::kCallsServedWhileCallsArrive;
    const size_t perTurn = api::IApiEndPoint::kCallsServedPerTurn;
    const size_t total = arriving + 2 * perTurn + 5;
    for (size_t i = 0; i < total; ++i) {
        Arrive(std::string(1, static_cast<char>('A' + i % 26)));
    }
    const std::pair<size_t, size_t> turns[] = {
        {arriving, total - arriving}, {perTurn, perTurn + 5}, {perTurn, 5}, {5, 0}};
    for (const auto& [served, waiting] : turns) {
        _endPoint->Turn();
        EXPECT_EQ(Taken().size(), served);
        EXPECT_EQ(_endPoint->WaitingCallCount(), waiting);
    }
    // Every call arrived at once, whatever its turn.
    for (const auto& entry : _records) {
        EXPECT_EQ(entry.second->arrivals, 1) << entry.first;
    }
}

TEST_F(WaitingCallsTest, ACallOverBeforeItsTurnIsEndedWithoutBeingServed) {
    struct Case {
        const char* name;
        bool overInTheArrivalsTurn;
    };
    for (const Case& c : {Case{"over in the turn of its arrival", true}, Case{"over while waiting", false}}) {
        SCOPED_TRACE(c.name);
        _perPeer.clear();
        _records.clear();
        Taken();
        // F floods: the arrival turn's share serves the first of its calls, the rest are still
        // waiting when the flood's connections close.
        const size_t perTurn = api::IApiEndPoint::kCallsServedWhileCallsArrive;
        for (size_t i = 0; i < perTurn + 10; ++i) {
            Arrive("F");
        }
        if (!c.overInTheArrivalsTurn) {
            _endPoint->Turn();
            EXPECT_EQ(Taken().size(), perTurn);
        }
        for (size_t i = c.overInTheArrivalsTurn ? 5 : perTurn + 1; i <= perTurn + 10; ++i) {
            Over("F" + std::to_string(i));
        }
        _endPoint->Turn();
        Journal expected;
        if (c.overInTheArrivalsTurn) {
            for (const char* name : {"F1", "F2", "F3", "F4"}) {
                expected.push_back(std::string(name) + " served");
            }
        }
        const Journal taken = Taken();
        for (size_t i = c.overInTheArrivalsTurn ? 5 : perTurn + 1; i <= perTurn + 10; ++i) {
            const std::string name = "F" + std::to_string(i);
            EXPECT_EQ(std::count(taken.begin(), taken.end(), name + " ended"), 1) << name;
            EXPECT_EQ(std::count(taken.begin(), taken.end(), name + " served"), 0) << name;
            // Nothing of it is left with gRPC: the end point lets it go at once, without the
            // delayed finish that would hold it (and bring it back once more) after a flood.
            EXPECT_EQ(_records.at(name).use_count(), 1) << name;
        }
        for (const auto& entry : expected) {
            EXPECT_EQ(std::count(taken.begin(), taken.end(), entry), 1) << entry;
        }
        EXPECT_EQ(_endPoint->WaitingCallCount(), 0u);

        // The flood's ended calls no longer count for its peer: its next call is not put behind
        // the calls of another peer that has one waiting.
        Arrive("G");
        Arrive("G");
        Arrive("F");
        _endPoint->Turn();
        const std::string next = "F" + std::to_string(perTurn + 11);
        EXPECT_EQ(Taken(), (Journal{"G1 served", next + " served", "G2 served"}));
    }
}

TEST_F(WaitingCallsTest, AfterTheStopNoWaitingCallIsServedAndEachEnds) {
    const size_t perTurn = api::IApiEndPoint::kCallsServedWhileCallsArrive;
    for (size_t i = 0; i < perTurn + 8; ++i) {
        Arrive(std::string(1, static_cast<char>('A' + i % 4)));
    }
    _endPoint->Turn();
    ASSERT_EQ(Taken().size(), perTurn);
    ASSERT_EQ(_endPoint->WaitingCallCount(), 8u);

    _endPoint->ShutDown();
    // A wake-up still pending from before the stop.
    _endPoint->Turn();
    EXPECT_EQ(Taken(), Journal{});
    // The server's shutdown ends the calls still open; their events are drained.
    std::vector<std::string> waiting;
    for (const auto& entry : _records) {
        if (entry.second->GetStatus() == api::CallDataStatus::PROCESS_FIRST) {
            waiting.push_back(entry.first);
            Over(entry.first);
        }
    }
    ASSERT_EQ(waiting.size(), 8u);
    _endPoint->Drain();
    _endPoint->Turn();
    const Journal taken = Taken();
    EXPECT_EQ(taken.size(), waiting.size());
    for (const auto& name : waiting) {
        EXPECT_EQ(std::count(taken.begin(), taken.end(), name + " ended"), 1) << name;
    }
    EXPECT_EQ(_endPoint->WaitingCallCount(), 0u);
}

}  // namespace
}  // namespace qel::test
