/*
 * Connects the pages to the daemon: incoming text frames are decoded, pass the rate and broadcast
 * limits and reach the command handler, while outgoing messages are encoded once and filtered for
 * each page. Init has to come before Start, since it fills the handlers and filter rules that the
 * server callbacks rely on. The subscriber list is shared by connecting, disconnecting, sending
 * and the heartbeat. Neither it nor the counters are locked, so these methods belong on the loop's
 * thread.
 */
#include "core/ws/websocket.h"

#include <easylogging++.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "base/gateway/mfd_control_message.h"
#include "base/websocket/server.h"
#include "core/gateway/iqel_core_api_adapter.h"
#include "core/inmea_data_item_collection.h"
#include "core/ws/acknowledgement.h"
#include "core/ws/heartbeat.h"
#include "core/ws/message_filter_rule_mfd_status.h"
#include "core/ws/message_filter_rule_nmea_stats_update.h"
#include "core/ws/mfd_status.h"
#include "core/ws/nmea_data_items_stats_update.h"
#include "core/ws/qel_orientation_message.h"
#include "core/ws/ws_commands.h"
#include "core/ws/ws_message_parsers.h"

namespace qel::core::ws {

std::atomic<uint64_t> Websocket::_clientCounter{0};

namespace {

// Used just for a server made by the constructor; a server passed in through Options keeps its own
// settings, and the connections budget given beside it has no effect.
base::websocket::ServerOptions _ServerOptions(const Websocket::Options& from) {
    base::websocket::ServerOptions options;
    options.maxMessageSize = Websocket::kMaxPayload;
    options.budget = from.connections;
    options.provenAfter = Websocket::kProvenAfter;
    return options;
}

}  // namespace

namespace {

Websocket::Options _OptionsWithPort(uint16_t port) {
    Websocket::Options options;
    options.port = port;
    return options;
}

}  // namespace

Websocket::Websocket(std::shared_ptr<base::uv::Loop> loop, uint16_t port)
    : Websocket(std::move(loop), _OptionsWithPort(port)) {}

// The server is built from _loop because the parameter has already been moved from. This relies on
// _loop being declared before _server in the class, as members are initialized in declaration
// order.
Websocket::Websocket(std::shared_ptr<base::uv::Loop> loop, Options options)
    : _loop(std::move(loop)),
      _port(options.port),
      _host(options.host),
      _clock(std::make_shared<base::RunningClock>(options.clock, std::chrono::milliseconds(kHeartBeatMs))),
      _server(options.server ? options.server
                             : std::make_shared<base::websocket::Server>(_loop, _ServerOptions(options))),
      _broadcasts(options.broadcasts) {}

// The members are stored before _RegisterCommands runs, because it copies them into the
// collaborators; registering earlier would hand out empty pointers. The object must already be
// owned by a shared_ptr, or weak_from_this gives an empty pointer there, which is why this work
// cannot move into the constructor.
void Websocket::Init(std::shared_ptr<WsParsingHandler> parsingHandler, std::shared_ptr<WsCommandHandler> commandHandler,
                     std::weak_ptr<ICommunicator> communicator, std::weak_ptr<ServiceProvider> serviceProvider,
                     std::weak_ptr<ISettings> settings, std::weak_ptr<IArveloIoStatusService> ioStatusService,
                     std::weak_ptr<INmeaDataItemCollection> dataItemCollection,
                     std::weak_ptr<ProductionData> productionData,
                     std::weak_ptr<::qel::core::gateway::IQelCoreApiAdapter> coreAdapter) {
    _parsingHandler = std::move(parsingHandler);
    _commandHandler = std::move(commandHandler);
    _communicator = std::move(communicator);
    _serviceProvider = std::move(serviceProvider);
    _settings = std::move(settings);
    _ioStatusService = std::move(ioStatusService);
    _dataItemCollection = std::move(dataItemCollection);
    _productionData = std::move(productionData);
    _coreAdapter = std::move(coreAdapter);
    if (_parsingHandler) {
        // Pages send what they like: the dispatch's error lines are throttled like the others here.
        _parsingHandler->ThrottleDispatchLines(kRepeatedLinePeriod);
    }
    _RegisterParsers();
    _RegisterCommands();
    // The last part of a key tells whether the command counts. The MfdStatus rule covers all
    // commands of its type, the statistics rule just the one command in its key.
    _rules[MessageFilterKey{MfdStatus::kType, 0, false}] = std::make_shared<MessageFilterRuleMfdStatus>();
    _rules[MessageFilterKey{NmeaDataItemsStatsUpdate::kType, NmeaDataItemsStatsUpdate::kCmd, true}] =
        std::make_shared<MessageFilterRuleNmeaStatsUpdate>();
}

void Websocket::_RegisterParsers() {
    if (_parsingHandler) {
        RegisterWebParsers(*_parsingHandler);
    }
}

// Blocks for as long as the loop runs: true comes back after the loop has ended, false at once
// when listening fails. The callbacks are set before Listen, so that the first connection already
// finds them. They capture this, so the object must outlive the server's use of them.
bool Websocket::Start() {
    _server->OnConnection([this](const auto& connection) { _OnConnection(connection); });
    _server->OnDisconnection(
        [this](const auto& connection, uint16_t /*code*/, std::string_view /*reason*/) { _OnDisconnection(connection); });
    _server->OnMessage([this](const auto& connection, std::string_view payload, base::websocket::Opcode opcode) {
        _OnMessage(connection, payload, opcode);
    });
    // The transport answers pings and drops a client that has sent nothing (not even a pong)
    // between two of these ticks.
    _server->StartAutoPing(std::chrono::milliseconds{kAutoPingIntervalMs});
    if (!_server->Listen(_port, _host)) {
        LOG(ERROR) << "Websocket server failed to start. Is QEL already running? Aborting...";
        return false;
    }
    LOG(INFO) << "Websocket server started.";
    _loop->Run();
    return true;
}

void Websocket::Stop() {
    LOG(INFO) << "Websocket server stopped";
}

// Names no page, unlike the calls in _OnConnection, which pass the new page to receive the tables.
void Websocket::SendNmeaDataItemInfo() {
    if (const std::shared_ptr<INmeaDataItemCollection> collection = _dataItemCollection.lock()) {
        collection->SendMatchTable();
        collection->SendDeviceList();
    }
}

void Websocket::_RegisterCommands() {
    if (!_commandHandler) {
        return;
    }
    WsCommandCollaborators collaborators;
    // A weak pointer, because this object owns the command handler: a command holding a shared
    // pointer back would form a cycle and neither would be released.
    collaborators.websocket = weak_from_this();
    collaborators.communicator = _communicator;
    collaborators.serviceProvider = _serviceProvider;
    collaborators.settings = _settings;
    collaborators.ioStatusService = _ioStatusService;
    collaborators.dataItemCollection = _dataItemCollection;
    collaborators.productionData = _productionData;
    collaborators.coreAdapter = _coreAdapter;
    // Acknowledgements are timed on the clock of the acknowledgement check.
    collaborators.clock = _clock;
    RegisterWebCommands(*_commandHandler, collaborators);
}

// Sends the keep-alive first and then looks for pages whose acknowledgements have stopped. The
// heartbeat just sent cannot have been answered yet, so the check judges replies to earlier ones.
// With the limit at 10000 ms, a page last heard 10000 ms ago stays and one at 10001 ms is closed.
void Websocket::SendHeartBeat() {
    LOG(DEBUG) << " Sending heart beat to all subscribing clients if list is not empty";
    Heartbeat heartbeat;
    heartbeat.messagecmd = Heartbeat::kCmdKeepAlive;
    SendMessage(heartbeat);

    LOG(DEBUG) << " Check if subscriber have ack";
    // Observe comes before Now so that the ages below are measured on a clock that has taken note
    // of this tick. This is the one place in the class that calls it, so the time left out for a
    // standstill depends on regular heartbeats.
    _clock->Observe();
    const auto now = _clock->Now();
    std::vector<std::shared_ptr<Subscriber>> toClose;
    for (const std::shared_ptr<Subscriber>& subscriber : _subscribers) {
        const int64_t sinceAck =
            std::chrono::duration_cast<std::chrono::milliseconds>(now - subscriber->lastAck).count();
        if (sinceAck > kAckTimeoutMs) {
            LOG(DEBUG) << "No ack received in time. Client will be closed. ";
            subscriber->close = true;
            toClose.push_back(subscriber);
        }
    }
    // Closing runs the disconnection handling at once, which removes the subscriber from the list;
    // the collected list keeps each flagged client to exactly one close.
    for (const std::shared_ptr<Subscriber>& subscriber : toClose) {
        if (subscriber->socket && subscriber->socket->IsOpen()) {
            subscriber->socket->Close(base::websocket::close_code::kNormal, {});
        }
    }
}

void Websocket::ResetCounters() {
    _txCount = 0;
    _rxCount = 0;
}

// With a target the message goes to that page or to nobody; without one it goes to each open page
// whose filter allows it. Callers that look up a page must therefore check for null before passing
// it on. The counter rises once per frame handed to a socket: a broadcast to three pages, one of
// them filtered out, adds 2.
void Websocket::Send(const WsRawMessage& raw, const WsBaseMessage& message, std::shared_ptr<Subscriber> target) {
    const std::optional<std::string> text = raw.GetDataToSend();
    if (!text) {
        // Not writable as a frame (logged by the codec): nothing goes out and nothing is counted.
        return;
    }
    if (target) {
        if (target->socket && target->socket->IsOpen() && IsMessageAllowed(raw, message, *target)) {
            ++_txCount;
            target->socket->Send(*text, base::websocket::Opcode::Text);
        }
        return;
    }
    // A copy, so that a connection ending while its frame is queued cannot disturb the walk.
    const SubscriberList recipients = _subscribers;
    for (const std::shared_ptr<Subscriber>& subscriber : recipients) {
        if (subscriber->socket && subscriber->socket->IsOpen() && IsMessageAllowed(raw, message, *subscriber)) {
            ++_txCount;
            subscriber->socket->Send(*text, base::websocket::Opcode::Text);
        }
    }
}

// The exact command is tried before the whole type, so a specific rule replaces the general one
// instead of adding to it. An MfdStatus with command 5 misses at {type, 5, true} and is found at
// {type, 0, false}. A statistics message with a command other than kCmd finds neither and is
// allowed.
bool Websocket::IsMessageAllowed(const WsRawMessage& raw, const WsBaseMessage& message,
                                 const Subscriber& subscriber) const {
    auto rule = _rules.find(MessageFilterKey{raw.messagetype, raw.messagecmd, true});
    if (rule == _rules.end()) {
        rule = _rules.find(MessageFilterKey{raw.messagetype, 0, false});
    }
    if (rule == _rules.end() || !rule->second) {
        return true;
    }
    return rule->second->IsAllowed(message, subscriber);
}

void Websocket::_OnConnection(const std::shared_ptr<base::websocket::IConnection>& connection) {
    if (const size_t times = _connectedLines.Add(_clock->Plain()->Now())) {
        LOG(INFO) << "Client connected: " << connection->RemoteAddress() << ":" << connection->RemotePort() << " ("
                  << times << " connections since the last such line)";
    }
    // Incremented before use, so the first page gets "1". The counter is shared by all instances
    // and atomic, so two servers in one process cannot give out the same id.
    const uint64_t id = ++_clientCounter;
    // The connection time is taken from _clock and not from Plain(), because SendHeartBeat
    // subtracts subscriber times from that same clock; mixing the two would distort the age of an
    // acknowledgement.
    const auto page = std::make_shared<Subscriber>(std::to_string(id), connection, _clock->Now());
    _subscribers.push_back(page);

    // The greeting goes to the new page only: the others have theirs, and a page's arrival costs
    // the same however many pages are connected.
    if (_providerAvailable) {
        Heartbeat heartbeat;
        heartbeat.messagecmd = Heartbeat::kCmdServiceProvider;
        heartbeat.providerUnit = _providerUnit;
        heartbeat.configurationChecksum = _providerChecksum;
        SendMessage(heartbeat, page);
    }
    SendMessage(QelOrientationMessage::FromProgramVersions(), page);
    if (const std::shared_ptr<INmeaDataItemCollection> collection = _dataItemCollection.lock()) {
        collection->SendMatchTable(page);
        collection->SendDeviceList(page);
    }
}

void Websocket::_OnDisconnection(const std::shared_ptr<base::websocket::IConnection>& connection) {
    if (const size_t times = _disconnectedLines.Add(_clock->Plain()->Now())) {
        LOG(INFO) << "Client disconnected: " << connection->RemoteAddress() << ":" << connection->RemotePort() << " ("
                  << times << " disconnections since the last such line)";
    }
    // The lookup has to come before the erase below, because the release needs the clientId stored
    // in the subscriber. A connection that has no subscriber sends no release.
    if (const std::shared_ptr<Subscriber> leaving = FindSubscriber(connection)) {
        if (const auto adapter = _coreAdapter.lock()) {
            // The core releases every momentary channel the client still holds.
            auto release = std::make_shared<base::gateway::messages::MfdControlMessage>();
            release->requestId = leaving->clientId;
            release->releaseAll = true;
            adapter->SendToCore(release);
        }
    }
    _subscribers.erase(std::remove_if(_subscribers.begin(), _subscribers.end(),
                                      [&connection](const std::shared_ptr<Subscriber>& subscriber) {
                                          return subscriber->socket == connection;
                                      }),
                       _subscribers.end());
    if (_subscribers.empty()) {
        if (const size_t times = _noSubscriptionLines.Add(_clock->Plain()->Now())) {
            LOG(INFO) << "No subscriptions active (" << times << " times since the last such line)";
        }
    }
}

// Runs each frame through checks from cheap to costly and drops it silently or with a throttled
// line; no error goes back to the page. The receive counter rises before the checks, so it
// includes frames that are dropped.
void Websocket::_OnMessage(const std::shared_ptr<base::websocket::IConnection>& connection, std::string_view payload,
                           base::websocket::Opcode opcode) {
    ++_rxCount;
    if (payload.empty() || opcode != base::websocket::Opcode::Text || !_commandHandler) {
        return;
    }
    WsRawMessage raw;
    // Commands find the sender through this field: SystemRequestCommand, for one, passes it to
    // FindSubscriber to address its answer.
    raw.client = connection;
    // A frame the codec refuses is logged there and not dispatched; the connection stays open.
    if (!raw.JsonToBinary(payload, &_refusedFrameLines)) {
        return;
    }
    const auto now = _clock->Plain()->Now();
    // Acknowledgements skip the rate limit, since dropping them would make a busy but living page
    // look silent to SendHeartBeat and get it closed. The message type is known only after
    // decoding, so this check cannot come earlier.
    if (raw.messagetype != Acknowledgement::kType && !_requests.Admit(*connection, now)) {
        return;
    }
    // Comes after the rate check, so a request dropped there takes no unit from the budget that
    // all pages share. Requests that concern just the asking page skip this step.
    if (_broadcasts && ReachesEveryPageOrTheBus(raw)) {
        const std::string address = connection->RemoteAddress();
        const base::StrangerBudget::Verdict verdict = _broadcasts->Take(address, now);
        if (verdict != base::StrangerBudget::Verdict::Admitted) {
            if (const size_t times = _broadcastRefusedLines.Add(now)) {
                LOG(WARNING) << "Page request of type " << static_cast<unsigned>(raw.messagetype) << " command "
                             << static_cast<unsigned>(raw.messagecmd) << " from " << address
                             << " dropped: requests that reach every page or the bus come faster than "
                             << (verdict == base::StrangerBudget::Verdict::AddressTooFast
                                     ? _broadcasts->Limits().perAddressPerSecond
                                     : _broadcasts->Limits().perSecond)
                             << (verdict == base::StrangerBudget::Verdict::AddressTooFast
                                     ? " a second from this address"
                                     : " a second from all pages together")
                             << " (" << times << " dropped since the last such line)";
            }
            return;
        }
    }
    _commandHandler->HandleMessage(raw);
}

}  // namespace qel::core::ws
