// The main daemon's internal API as the supervisor's tasks call it: records every call in order.
#pragma once

#include <string>
#include <vector>

#include "supervisor/qel/iqel_internal_api_client.h"

namespace qel::test {

class FakeQelClient : public supervisor::IQelInternalApiClient {
public:
    void ReloadGraphics() override { calls.push_back("ReloadGraphics"); }
    void ReloadMdns() override { calls.push_back("ReloadMdns"); }
    void ReloadClients() override { calls.push_back("ReloadClients"); }
    void SetLogLevel(protocol::qel::api::internal::LogLevelType level) override {
        calls.push_back("SetLogLevel " + std::to_string(level));
    }
    std::vector<std::string> calls;
};

}  // namespace qel::test
