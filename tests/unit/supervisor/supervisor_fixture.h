// A Supervisor over a fake WebSocket transport, with its files below a test directory: pages
// connect, send frames and read what they were sent, decoded.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/uv/loop.h"
#include "supervisor/supervisor.h"
#include "supervisor/ws/supervisor_websocket.h"
#include "support/fake_ws_server.h"
#include "support/log_capture.h"
#include "support/temp_directory.h"

namespace qel::supervisor {

class SupervisorFixture : public ::testing::Test {
protected:
    using Page = std::shared_ptr<::qel::test::FakeWsConnection>;

    SupervisorFixture() {
        std::filesystem::create_directories(_dir.Path() + "/var/lib/qel/graphics/web");
        _Build(kQelInternalApiTarget);
    }

    // The Supervisor anew, talking to qel's internal API at `qelTarget` (host:port).
    void UseQel(const std::string& qelTarget) {
        _supervisor->Stop();
        _supervisor.reset();
        _Build(qelTarget);
    }

    ~SupervisorFixture() override {
        _supervisor->Stop();
        _supervisor.reset();
        _loop->CloseAll();
    }

    std::string Path(const std::string& absolute) const { return _dir.Path() + absolute; }
    std::string SettingsFile() const { return Path(kSupervisorSettingsFile); }

    // The frames a page has been sent since the last call, decoded.
    static std::vector<nlohmann::json> Take(const Page& page) {
        std::vector<nlohmann::json> frames;
        for (const std::string& text : page->frames) {
            frames.push_back(nlohmann::json::parse(text));
        }
        page->frames.clear();
        page->binary.clear();
        return frames;
    }

    static std::vector<int> Types(const std::vector<nlohmann::json>& frames) {
        std::vector<int> types;
        for (const nlohmann::json& frame : frames) {
            types.push_back(frame.value("messageType", -1));
        }
        return types;
    }

    void Send(const Page& page, const nlohmann::json& frame) { _server->Receive(page, frame.dump()); }

    Page Connect(const std::string& address = "127.0.0.1") { return _server->Connect(address); }

    // A page that has logged in (with `password`) and read everything it was sent.
    Page LoggedIn(const std::string& password) {
        Page page = Connect();
        Send(page, {{"messagetype", 3}, {"username", "pelto"}, {"password", password}});
        Take(page);
        return page;
    }

    void _Build(const std::string& qelTarget) {
        Supervisor::Options options;
        options.root = _dir.Path();
        options.loop = _loop;
        options.server = _server;
        options.qelTarget = qelTarget;
        _supervisor = std::make_shared<Supervisor>(options);
        _supervisor->Init();
        EXPECT_TRUE(_supervisor->GetWebsocket()->Listen());
    }

    ::qel::test::LogCapture _log;
    ::qel::test::TempDirectory _dir;
    std::shared_ptr<base::uv::Loop> _loop = base::uv::Loop::Create();
    std::shared_ptr<::qel::test::FakeWsServer> _server = std::make_shared<::qel::test::FakeWsServer>();
    std::shared_ptr<Supervisor> _supervisor;
};

inline nlohmann::json Info(int code) {
    return {{"messageType", 17}, {"infoMessage", code}, {"payload", ""}, {"payloadAdditional", ""}};
}

inline nlohmann::json Authenticated(bool authenticated) {
    return {{"messageType", 2}, {"isAuthenticated", authenticated}};
}

// The reply to a log-in: the Info and the authentication state, and once logged in the network
// settings (0x21) when the page was not logged in before; their values depend on the machine's
// network tool.
inline void ExpectLogInReply(const std::vector<nlohmann::json>& frames, bool accepted, bool firstLogIn = true) {
    std::vector<int> types;
    for (const nlohmann::json& frame : frames) {
        types.push_back(frame.value("messageType", -1));
    }
    ASSERT_EQ(types, (accepted && firstLogIn ? std::vector<int>{17, 2, 33} : std::vector<int>{17, 2}));
    EXPECT_EQ(frames[0], Info(accepted ? 0x40 : 0x41));
    EXPECT_EQ(frames[1], Authenticated(accepted));
}

}  // namespace qel::supervisor
