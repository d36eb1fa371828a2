// What pages from many addresses cost the web clients' server in all: the requests that reach every
// page or the bus are bounded by the daemon's budget whatever the number of addresses, and the lines
// pages can make repeat at will (connections opened and closed, frames refused) are throttled.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/gateway/mfd_control_message.h"
#include "base/stranger_budget.h"
#include "base/uv/loop.h"
#include "core/gateway/qel_core_gateway.h"
#include "core/qel_core.h"
#include "core/ws/websocket.h"
#include "core/ws/ws_commands.h"
#include "core/ws/ws_message_parsers.h"
#include "support/fake_core_api_adapter.h"
#include "support/fake_system_time.h"
#include "support/fake_ws_server.h"
#include "support/log_capture.h"

namespace qel::test {
namespace {

using namespace std::chrono_literals;
using core::ws::Websocket;
using Connection = std::shared_ptr<FakeWsConnection>;
using ControlMessage = base::gateway::messages::MfdControlMessage;

// A switch of channel 1 (type 0x11, pulse): goes to the core, then to the bus.
const char* const kSwitchFrame = R"({"messagetype":17,"messagecmd":0,"size":5,"data":[1,0,1,0,0]})";
// What the unit is (type 0x31 command 1): answered to the asking page only.
const char* const kInfoFrame = R"({"messagetype":49,"messagecmd":1,"size":0,"data":[]})";

class PageBudgetTest : public ::testing::Test {
protected:
    void Start(std::shared_ptr<base::StrangerBudget> broadcasts) {
        Websocket::Options options;
        options.port = 0;
        options.clock = clock;
        options.server = transport;
        options.broadcasts = std::move(broadcasts);
        websocket = std::make_shared<Websocket>(loop, options);
        websocket->Init(parsers, commands, {}, {}, {}, {}, {}, {}, adapter);
        ASSERT_TRUE(websocket->Start());
    }

    Connection PageAt(const std::string& address) {
        Connection page = transport->Connect();
        page->SetRemoteAddress(address);
        return page;
    }

    size_t Switches() const {
        size_t count = 0;
        for (const auto& message : adapter->PostedOf<ControlMessage>()) {
            count += message->releaseAll ? 0 : 1;
        }
        return count;
    }

    std::shared_ptr<base::uv::Loop> loop = base::uv::Loop::Create();
    std::shared_ptr<FakeSystemTime> clock = std::make_shared<FakeSystemTime>();
    std::shared_ptr<FakeWsServer> transport = std::make_shared<FakeWsServer>();
    std::shared_ptr<core::ws::WsParsingHandler> parsers = std::make_shared<core::ws::WsParsingHandler>();
    std::shared_ptr<core::ws::WsCommandHandler> commands = std::make_shared<core::ws::WsCommandHandler>(parsers);
    std::shared_ptr<FakeCoreApiAdapter> adapter =
        std::make_shared<FakeCoreApiAdapter>(core::gateway::kWebsocketAdapterId);
    std::shared_ptr<Websocket> websocket;
};

// 256 pages of 256 addresses, each switching twice a second (far within its own rate) for 10 s:
// 5,120 switches offered, at most the budget's burst and rate (100 + 50 a second) reach the core;
// what a page asks for itself is not held back by it.
TEST_F(PageBudgetTest, RequestsToEveryPageOrTheBusAreBoundedInAllWhateverTheAddresses) {
    const auto policy = core::QelCore::PageBroadcastsPolicy();
    Start(std::make_shared<base::StrangerBudget>(policy));
    std::vector<Connection> pages;
    for (int i = 0; i < 256; ++i) {
        pages.push_back(PageAt("2001:db8::" + std::to_string(i + 1)));
    }
    LogCapture log;
    const int seconds = 10;
    size_t offered = 0;
    for (int tick = 0; tick < seconds * 2; ++tick) {
        for (const Connection& page : pages) {
            transport->Receive(page, kSwitchFrame);
            ++offered;
        }
        clock->Advance(500ms);
    }
    const size_t bound = static_cast<size_t>(policy.burst + policy.perSecond * seconds);
    EXPECT_EQ(offered, 5120U);
    EXPECT_LE(Switches(), bound);
    EXPECT_GE(Switches(), static_cast<size_t>(policy.perSecond * seconds / 2));  // the budget is used, not shut
    // Each refusal is counted in a line at most every 10 s.
    EXPECT_LE(log.Count("dropped: requests that reach every page or the bus come faster than", "WARNING"), 2U);
    EXPECT_TRUE(log.Contains("Page request of type 17 command 0 from 2001:db8::", "WARNING"));

    // The budget is spent; a page's own question is still answered.
    const size_t framesBefore = pages[7]->frames.size();
    transport->Receive(pages[7], kInfoFrame);
    EXPECT_EQ(pages[7]->frames.size(), framesBefore + 1);
}

// Without a budget (a server given none) every switch within the pages' own rates goes through.
TEST_F(PageBudgetTest, WithoutABudgetOnlyTheAddressRateHolds) {
    Start(nullptr);
    std::vector<Connection> pages;
    for (int i = 0; i < 64; ++i) {
        pages.push_back(PageAt("10.0.0." + std::to_string(i + 1)));
    }
    for (int tick = 0; tick < 10; ++tick) {
        for (const Connection& page : pages) {
            transport->Receive(page, kSwitchFrame);
        }
        clock->Advance(500ms);
    }
    EXPECT_EQ(Switches(), 640U);
}

TEST(PageRequestReachTest, WhatReachesEveryPageOrTheBus) {
    struct Case {
        uint8_t type;
        uint8_t cmd;
        bool reaches;
    };
    const std::vector<Case> cases{
        {0x11, 0, true},  {0x11, 3, true},   // switch, dimmer
        {0x32, 0, true},                     // setting written
        {0x21, 1, true},  {0x21, 2, false},  // fuse reset; another command does nothing
        {0x51, 2, true},  {0x51, 3, true},  {0x51, 4, true}, {0x51, 1, false},
        {0x52, 2, true},  {0x52, 0, false},  // a data item bound; the table itself is not a request
        {0x60, 0, false}, {0x60, 1, true},  {0x60, 4, true}, {0x60, 5, false},
        {0x31, 1, false}, {0x80, 0, false}, {0x40, 0, false},
    };
    for (const Case& c : cases) {
        core::ws::WsRawMessage raw;
        raw.messagetype = c.type;
        raw.messagecmd = c.cmd;
        EXPECT_EQ(core::ws::ReachesEveryPageOrTheBus(raw), c.reaches)
            << "type " << static_cast<int>(c.type) << " command " << static_cast<int>(c.cmd);
    }
}

// 2,000 pages opening and closing within 5 s, and as many malformed frames: a line of each kind at
// once and the next 10 s later counting the others, instead of one per event.
TEST_F(PageBudgetTest, ConnectionChurnAndRefusedFramesLeaveAFewCountedLines) {
    Start(nullptr);
    LogCapture log;
    for (int i = 0; i < 2000; ++i) {
        Connection page = PageAt("10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250));
        transport->Receive(page, "{not json");
        transport->Receive(page, R"({"messagetype":50,"messagecmd":0,"size":1,"data":[1]})");  // too short a write
        page->PeerGone(1006);
        clock->Advance(2ms);
    }
    EXPECT_EQ(log.Count("Client connected: ", "INFO"), 1U);
    EXPECT_EQ(log.Count("Client disconnected: ", "INFO"), 1U);
    EXPECT_EQ(log.Count("No subscriptions active", "INFO"), 1U);
    EXPECT_EQ(log.Count("Error parsing json in WsRawMessage: ", "ERROR"), 1U);
    EXPECT_LE(log.Count("Error calling GetMessage() on specific message parser", "ERROR"), 1U);
    EXPECT_LE(log.Count("Error executing command", "ERROR"), 1U);
    const size_t lines = log.Messages().size();
    EXPECT_LE(lines, 12U);

    clock->Advance(10s);
    Connection last = PageAt("10.9.9.9");
    last->PeerGone(1006);
    const std::vector<std::string> lines10sLater = log.Messages("INFO");
    ASSERT_EQ(lines10sLater.size(), 6U) << ::testing::PrintToString(lines10sLater);
    EXPECT_NE(lines10sLater[3].find("(2000 connections since the last such line)"), std::string::npos);
    EXPECT_EQ(lines10sLater[4].rfind("Client disconnected: 10.9.9.9:", 0), 0U);
    EXPECT_NE(lines10sLater[4].find("(2000 disconnections since the last such line)"), std::string::npos);
}

}  // namespace
}  // namespace qel::test
