// How many gateway messages one message-management round moves through a routing slip of three core
// processors (the timer event's slip: 64, 19, 81) and on to an adapter that accepts them.
#include <benchmark/benchmark.h>
#include <easylogging++.h>

#include <memory>

#include "base/gateway/timer_event_message.h"
#include "core/core_communicator.h"
#include "core/core_message_manager.h"
#include "core/core_service_provider.h"
#include "core/gateway/qel_core_gateway.h"
#include "support/fake_gateway.h"

namespace {

using namespace qel;

void RoutingRound(benchmark::State& state) {
    const auto batch = static_cast<int>(state.range(0));
    auto manager = std::make_shared<core::CoreMessageManager>();
    auto coreCommunicator = std::make_shared<core::CoreCommunicator>();
    auto serviceProvider = std::make_shared<core::CoreServiceProvider>();
    coreCommunicator->SetCoreMessageManager(manager);
    manager->Init(nullptr, nullptr, coreCommunicator, nullptr, serviceProvider, {});
    for (uint16_t id : {core::processor_id::kServiceProvider, core::processor_id::kMfdStatusCache,
                        core::processor_id::kCyclicResync}) {
        manager->GetRouter()->AddPath(id, std::make_shared<test::FakeCoreProcessor>(id, nullptr));
    }
    auto gateway = std::make_shared<core::gateway::QelCoreGateway>();
    gateway->SetCoreMessageManager(manager);
    auto adapter = std::make_shared<test::FakeAdapter>(
        gateway, 5, std::initializer_list<base::gateway::TypeName>{
                        base::gateway::TypeNameOf<base::gateway::messages::TimerEventMessage>()},
        nullptr);
    gateway->AddAdapter(adapter);

    for (auto _ : state) {
        state.PauseTiming();
        for (int i = 0; i < batch; ++i) {
            coreCommunicator->Send(std::make_shared<base::gateway::messages::TimerEventMessage>());
        }
        state.ResumeTiming();
        manager->RunFifo();
        gateway->RunFifo();
    }
    state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(RoutingRound)->Arg(1)->Arg(100)->Arg(10000);

}  // namespace

int main(int argc, char** argv) {
    // The daemon runs without debug and trace lines; the per-message lines are then skipped.
    el::Configurations quiet;
    quiet.setToDefault();
    quiet.set(el::Level::Debug, el::ConfigurationType::Enabled, "false");
    quiet.set(el::Level::Trace, el::ConfigurationType::Enabled, "false");
    quiet.setGlobally(el::ConfigurationType::ToStandardOutput, "false");
    el::Loggers::reconfigureAllLoggers(quiet);

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
