// A CAN controller for tests: records what the link asks of it and answers with the state and
// results the test sets.
#pragma once

#include "n2k/ican_controller.h"

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace qel::test {

class FakeCanController : public n2k::ICanController {
public:
    int Start(const std::string& name) override {
        calls.push_back("start " + name);
        return startResult;
    }
    int Stop(const std::string& name) override {
        calls.push_back("stop " + name);
        return 0;
    }
    int SetBitrate(const std::string& name, uint32_t value) override {
        calls.push_back("bitrate " + name + " " + std::to_string(value));
        bitrate = value;
        return bitrateResult;
    }
    int SetBitrateSamplePoint(const std::string& name, uint32_t value, uint32_t point) override {
        calls.push_back("bitrate " + name + " " + std::to_string(value) + " " + std::to_string(point));
        bitrate = value;
        samplePoint = point;
        return bitrateResult;
    }
    int SetRestartMs(const std::string& name, uint32_t value) override {
        calls.push_back("restart " + name + " " + std::to_string(value));
        restartMs = value;
        return 0;
    }
    int GetRestartMs(const std::string&, uint32_t& value) override {
        value = restartMs;
        return 0;
    }
    // Answers the queued states first, then `state`; a negative entry makes the query fail.
    int GetState(const std::string&, int& value) override {
        ++stateQueries;
        int next = state;
        if (!states.empty()) {
            next = states.front();
            states.pop_front();
        }
        if (next < 0) {
            return -1;
        }
        value = next;
        return 0;
    }
    int GetBitTiming(const std::string&, uint32_t& rate, uint32_t& point) override {
        rate = bitrate;
        point = samplePoint;
        return 0;
    }
    int GetErrorCounters(const std::string&, uint16_t& tx, uint16_t& rx) override {
        tx = txErrors;
        rx = rxErrors;
        return 0;
    }

    size_t Count(const std::string& call) const {
        size_t n = 0;
        for (const auto& c : calls) {
            n += c == call ? 1 : 0;
        }
        return n;
    }

    std::vector<std::string> calls;
    int startResult = 0;
    int bitrateResult = 0;
    int state = 0;
    std::deque<int> states;
    int stateQueries = 0;
    uint32_t bitrate = 0;
    uint32_t samplePoint = 0;
    uint32_t restartMs = 0;
    uint16_t txErrors = 0;
    uint16_t rxErrors = 0;
};

}  // namespace qel::test
