// Core commands for the alerts the bus's service provider broadcasts: each received Alert, Alert
// Text and Alert Configuration goes to the core as a gateway message, posted through the bus
// adapter. Only the service provider's messages count: an Alert is taken only from the provider's
// address and only once the provider has announced its service; texts and configurations are taken
// from the provider's address whether or not it has announced itself yet. While the service
// provider record is gone, every message is taken.
#pragma once

#include "base/base_message_command.h"
#include "base/gateway/iqel_core_message.h"
#include "core/n2k/can_raw_message.h"
#include "core/n2k/nmea_alert_messages.h"

#include <easylogging++.h>

#include <cstdint>
#include <memory>

namespace qel::core {
class ServiceProvider;
namespace gateway {
class IQelCoreApiAdapter;
}  // namespace gateway
}  // namespace qel::core

namespace qel::core::n2k {

// Whether a message from `sourceAddress` is the service provider's (see above).
bool IsFromAlertServiceProvider(const std::weak_ptr<ServiceProvider>& serviceProvider, uint8_t sourceAddress,
                                bool requireServiceAvailable);

// Posts `message` through the bus adapter while it is there.
void PostToCore(const std::weak_ptr<::qel::core::gateway::IQelCoreApiAdapter>& coreAdapter,
                std::shared_ptr<base::gateway::messages::IQelCoreMessage> message);

// What the three commands share; TDerived gives kTraceLine, kRequireServiceAvailable and ToCore.
template <typename TMessage, typename TDerived>
class NmeaAlertCommandBase : public base::BaseMessageCommand<TMessage, CanRawMessage> {
public:
    using ParsingHandler = typename base::BaseMessageCommand<TMessage, CanRawMessage>::ParsingHandler;

    NmeaAlertCommandBase(std::weak_ptr<ServiceProvider> serviceProvider,
                         std::weak_ptr<::qel::core::gateway::IQelCoreApiAdapter> coreAdapter)
        : _serviceProvider(std::move(serviceProvider)), _coreAdapter(std::move(coreAdapter)) {}
    NmeaAlertCommandBase(std::weak_ptr<ParsingHandler> parsingHandler, std::weak_ptr<ServiceProvider> serviceProvider,
                         std::weak_ptr<::qel::core::gateway::IQelCoreApiAdapter> coreAdapter)
        : base::BaseMessageCommand<TMessage, CanRawMessage>(std::move(parsingHandler)),
          _serviceProvider(std::move(serviceProvider)),
          _coreAdapter(std::move(coreAdapter)) {}

    void Execute(const CanRawMessage& raw) override {
        LOG(TRACE) << TDerived::kTraceLine;
        const std::unique_ptr<TMessage> message = this->GetMessage(raw);
        if (!IsFromAlertServiceProvider(_serviceProvider, message->sourceAddress,
                                        TDerived::kRequireServiceAvailable)) {
            return;
        }
        PostToCore(_coreAdapter, TDerived::ToCore(*message));
    }

private:
    std::weak_ptr<ServiceProvider> _serviceProvider;
    std::weak_ptr<::qel::core::gateway::IQelCoreApiAdapter> _coreAdapter;
};

// Alert -> AlertBusUpdateMessage.
class NmeaAlertCommand : public NmeaAlertCommandBase<NmeaAlert, NmeaAlertCommand> {
public:
    using NmeaAlertCommandBase::NmeaAlertCommandBase;

    static constexpr const char* kTraceLine = "--NMEA ALERT--> Got nmea alert";
    static constexpr bool kRequireServiceAvailable = true;
    static std::shared_ptr<base::gateway::messages::IQelCoreMessage> ToCore(const NmeaAlert& alert);
};

// Alert Text -> AlertBusTextUpdateMessage (alert id, language and the two texts).
class NmeaAlertTextCommand : public NmeaAlertCommandBase<NmeaAlertText, NmeaAlertTextCommand> {
public:
    using NmeaAlertCommandBase::NmeaAlertCommandBase;

    static constexpr const char* kTraceLine = "--NMEA ALERT--> Got nmea alert TEXT!";
    static constexpr bool kRequireServiceAvailable = false;
    static std::shared_ptr<base::gateway::messages::IQelCoreMessage> ToCore(const NmeaAlertText& text);
};

// Alert Configuration -> AlertBusConfigurationUpdateMessage (alert id and alert control).
class NmeaAlertConfigurationCommand
    : public NmeaAlertCommandBase<NmeaAlertConfiguration, NmeaAlertConfigurationCommand> {
public:
    using NmeaAlertCommandBase::NmeaAlertCommandBase;

    static constexpr const char* kTraceLine = "--NMEA ALERT--> Got nmea alert configuration";
    static constexpr bool kRequireServiceAvailable = false;
    static std::shared_ptr<base::gateway::messages::IQelCoreMessage> ToCore(
        const NmeaAlertConfiguration& configuration);
};

}  // namespace qel::core::n2k
