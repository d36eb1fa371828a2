// The call-record state machine driven through a real gRPC server on a loopback port and a real
// gRPC client: gates, sleeping and waking, cancellation, the delayed finish, streams and their
// replacement and keep-alive, and the end point's stop. The records run test commands whose
// DoProcess the test scripts, instantiated over the public API's GetApiKey (unary) and
// GetNotificationStream (server stream) methods.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "core/api/base_call_data.h"
#include "core/api/base_call_data_stream.h"
#include "qel-api.grpc.pb.h"
#include "support/fake_core_api_adapter.h"
#include "support/fake_system_time.h"
#include "support/log_capture.h"
#include "support/loop_runner.h"
#include "support/test_api_end_point.h"
#include "support/time_scale.h"

namespace qel::test {
namespace {

namespace api = core::api;
namespace v1 = protocol::qel::api::v1;
using namespace std::chrono_literals;

// A command whose DoProcess the test scripts; without a script it finishes at once with OK.
template <typename TRequest, typename TResponse>
class ScriptedCmd : public api::call_cmd::BaseCallCmd<TRequest, TResponse> {
public:
    using api::call_cmd::BaseCallCmd<TRequest, TResponse>::BaseCallCmd;
    using Script = std::function<api::call_cmd::Result(std::shared_ptr<api::ICallData>, api::IApiClient*,
                                                       const TRequest&, TResponse&)>;

    // Counts the call and stores its record before running the script, so a test that waits for
    // calls to reach 1 can use lastCall straight away. The first field of the returned Result
    // decides what follows: true sends the reply at once, false leaves a unary call asleep or a
    // stream open.
    api::call_cmd::Result DoProcess(std::shared_ptr<api::ICallData> callData, api::IApiClient* client,
                                    const TRequest& request, TResponse& response) override {
        ++calls;
        lastCall = callData;
        if (script) {
            return script(callData, client, request, response);
        }
        return {true, grpc::Status::OK};
    }

    // Static because the records build and replace their commands out of a test's reach. Each
    // instantiation has its own copy, so a script set on KeyCmd does not touch StreamCmd.
    inline static Script script;
    inline static int calls = 0;
    // Weak, so that remembering the record does not prolong its life. Several tests wait for this
    // pointer, or a copy of it, to expire as proof that the record was removed.
    inline static std::weak_ptr<api::ICallData> lastCall;

    // Static members outlive a fixture, so SetUp calls this first. Otherwise a script or count
    // left by one test would leak into the next.
    static void Reset() {
        script = nullptr;
        calls = 0;
        lastCall.reset();
    }
};

using KeyCmd = ScriptedCmd<v1::ApiKeyRequest, v1::ApiKeyComposition>;
using StreamCmd = ScriptedCmd<v1::ChannelSubscriptionRequest, v1::MessageWrapper>;
using KeyRecord = api::CallDataRequestReply<KeyCmd, v1::ApiKeyRequest, v1::ApiKeyComposition>;
using StreamRecord = api::CallDataStream<StreamCmd, v1::ChannelSubscriptionRequest, v1::MessageWrapper>;

constexpr auto kFinishDelay = 50ms;

// Wraps twice: the inner message goes into the wrapper's Any, and the wrapper into the Any that
// the end point's Send takes. The type is passed separately and not derived from the inner
// message, so the caller must keep the two in step.
google::protobuf::Any Packed(const google::protobuf::Message& inner, v1::MessageType type) {
    v1::MessageWrapper wrapper;
    wrapper.set_messagetype(type);
    wrapper.mutable_message()->PackFrom(inner);
    google::protobuf::Any any;
    any.PackFrom(wrapper);
    return any;
}

google::protobuf::Any PulseUpdate(uint32_t channel) {
    v1::ChannelStatusUpdatePulse update;
    update.set_channelidentifier(channel);
    return Packed(update, v1::MESSAGE_TYPE_CHANNEL_STATUS_PULSE);
}

// A unary GetApiKey call running on a thread of its own.
struct KeyCall {
    // A ClientContext serves one call and cannot be reused, so every call gets a new KeyCall.
    grpc::ClientContext context;
    v1::ApiKeyRequest request;
    v1::ApiKeyComposition reply;
    // Written by the client thread without a lock, as is the reply. Read both after Finished() is
    // true or done has been waited for; the future then orders the accesses.
    grpc::Status status;
    // Declared last and so destroyed first: a future from std::async blocks in its destructor
    // until the thread ends, which keeps the context, request and reply alive for as long as the
    // thread uses them.
    std::future<void> done;

    // A zero wait polls without blocking, which matters because the thread that asks is also the
    // one that has to run the loop.
    bool Finished() const { return done.wait_for(0s) == std::future_status::ready; }
};

// A notification stream read on a thread of its own.
struct StreamCall {
    grpc::ClientContext context;
    // Guards messages alone, which the reader thread appends to while the test looks on. The
    // status needs no lock once done is ready.
    std::mutex mutex;
    std::vector<v1::MessageWrapper> messages;
    grpc::Status status;
    std::future<void> done;

    bool Finished() const { return done.wait_for(0s) == std::future_status::ready; }
    size_t Count() {
        std::lock_guard<std::mutex> lock(mutex);
        return messages.size();
    }
    // Returns a copy, so a test can walk through the messages while the reader thread goes on
    // appending.
    std::vector<v1::MessageWrapper> Messages() {
        std::lock_guard<std::mutex> lock(mutex);
        return messages;
    }
};

// The test's own thread runs the server's loop, and does so inside Pump; client calls block on
// threads of their own. Between two pumps the loop stands still, so a test can change scripts,
// clock or configuration without racing the commands.
class CallDataTest : public ::testing::Test {
protected:
    void SetUp() override {
        KeyCmd::Reset();
        StreamCmd::Reset();
        // The stream command as the notification stream uses it: subscriptions from the request,
        // a keep-alive as the first message.
        StreamCmd::script = [](std::shared_ptr<api::ICallData>, api::IApiClient* client,
                               const v1::ChannelSubscriptionRequest& request, v1::MessageWrapper& reply) {
            for (int type : request.subscriptiontypes()) {
                client->AddSubscriptionType(static_cast<uint32_t>(type));
            }
            for (uint32_t channel : request.channelidentifier()) {
                client->AddChannelSubscription(channel);
            }
            // This first message is what OpenStream waits for, so a freshly opened stream has a
            // Count() of 1 and later expectations count on from there.
            reply.set_messagetype(v1::MESSAGE_TYPE_KEEP_ALIVE);
            reply.mutable_message()->PackFrom(v1::KeepAlive());
            // Starts the acknowledgement period. The keep-alive tests measure their 10 and 11
            // seconds from this moment on the fake clock.
            client->SetLastKeepAliveTime();
            return api::call_cmd::Result{false, grpc::Status::OK};
        };

        _loop = base::uv::Loop::Create();
        _time = std::make_shared<FakeSystemTime>();
        _endPoint = std::make_shared<TestApiEndPoint>(_loop);
        _endPoint->SetTimeProvider(_time);
        _endPoint->CreateConfiguration(std::make_shared<FakeCoreApiAdapter>(core::gateway::kPublicGrpcAdapterId), {},
                                       nullptr);
        // Reads the gates and the finish delay from the fixture when it runs, not when it is set.
        // A derived fixture can therefore change them in its constructor, which runs before SetUp.
        _endPoint->createRecords = [this](TestApiEndPoint& endPoint) {
            auto service = endPoint.GetService();
            // The record gets a weak pointer to the end point. The end point is handed the records
            // below, so a strong one could make the two keep each other alive.
            auto first = std::make_shared<KeyRecord>(
                _unaryGates, endPoint.weak_from_this(), endPoint.GetAdapter(), endPoint.GetCompletionQueue(),
                [service](grpc::ServerContext* context, v1::ApiKeyRequest* request,
                          grpc::ServerAsyncResponseWriter<v1::ApiKeyComposition>* responder, grpc::CompletionQueue* cq,
                          grpc::ServerCompletionQueue* notifyCq, void* tag) {
                    // Asks gRPC for one incoming call of this method; its arrival comes back
                    // through the completion queue under the given tag. One request serves one
                    // call, so a further call needs a new one.
                    service->RequestGetApiKey(context, request, responder, cq, notifyCq, tag);
                },
                _finishDelay);
            auto stream = std::make_shared<StreamRecord>(
                _streamGates, endPoint.weak_from_this(), endPoint.GetAdapter(), endPoint.GetCompletionQueue(),
                [service](grpc::ServerContext* context, v1::ChannelSubscriptionRequest* request,
                          grpc::ServerAsyncWriter<v1::MessageWrapper>* writer, grpc::CompletionQueue* cq,
                          grpc::ServerCompletionQueue* notifyCq, void* tag) {
                    service->RequestGetNotificationStream(context, request, writer, cq, notifyCq, tag);
                },
                true, _finishDelay);
            // Tag ids follow the order of construction: the unary record is built first and gets
            // 1, the stream record gets 2. Swapping the two blocks above would swap the ids.
            _firstTagIds = {first->GetTagId(), stream->GetTagId()};
            endPoint.AddCallData(first);
            endPoint.AddCallData(stream);
        };
        // Port 0 lets the system choose a free port, so the address is known once the server has
        // started and the channel must be created after this.
        _endPoint->Start(0);
        const auto channel = grpc::CreateChannel(_endPoint->Address(), grpc::InsecureChannelCredentials());
        // Connected before the first call: a call's deadline then bounds the call alone, also on a
        // busy machine (the end point refuses deadlines over 5 s).
        ASSERT_TRUE(channel->WaitForConnected(std::chrono::system_clock::now() + Scaled(10s)));
        // All calls of a test share this stub and its one connection, so the server sees them as
        // coming from the same peer. The test of a second stream replacing the first depends on
        // that.
        _stub = v1::ChannelApi::NewStub(channel);
    }

    // The order matters. Clients are cancelled first, then the server stops, and then the client
    // threads are waited for, as nothing pumps the loop any more to serve them. Some tests have
    // already stopped the end point, so Stop has to bear a second call.
    void TearDown() override {
        for (auto& stream : _streams) {
            stream->context.TryCancel();
        }
        for (auto& call : _calls) {
            call->context.TryCancel();
        }
        _endPoint->Stop();
        for (auto& stream : _streams) {
            stream->done.wait();
        }
        for (auto& call : _calls) {
            call->done.wait();
        }
        // The end point was built on the loop, so it is released before the loop's remaining
        // handles are closed.
        _endPoint.reset();
        _loop->CloseAll();
    }

    // Runs the loop until `done` holds; a short tick lets it notice what the client threads did.
    bool Pump(const std::function<bool()>& done) {
        // A client thread that finishes does not wake the loop. Without a repeating timer the loop
        // could sit waiting for events while the condition already holds; with it, the condition
        // is looked at again about every 2 ms.
        auto tick = _loop->Resource<base::uv::Timer>();
        tick->OnTimer([] {});
        tick->Start(2ms, 2ms);
        const bool reached = RunUntil(*_loop, done);
        tick->Close();
        return reached;
    }

    // The keep-alive timer's checks for `count` seconds, one a second.
    void KeepAliveTicks(int count) {
        for (int i = 0; i < count; ++i) {
            // The clock moves before each check, and in steps of one second. A single jump of
            // `count` seconds would not do the same, because a long gap between two checks is not
            // counted as silence of the client.
            _time->Advance(1s);
            _endPoint->CheckKeepAlives();
        }
    }

    // Starts the call without running the loop, so the caller must pump before it can be served.
    // The default deadline of 4000 ms stays under the 5000 ms the gate allows. The reference stays
    // valid as _calls grows, because the vector holds pointers.
    KeyCall& StartKeyCall(std::optional<std::chrono::milliseconds> deadline = 4000ms) {
        _calls.push_back(std::make_unique<KeyCall>());
        KeyCall* call = _calls.back().get();
        if (deadline) {
            // Deadlines are in real time; the fake clock has no influence on them.
            call->context.set_deadline(std::chrono::system_clock::now() + *deadline);
        }
        call->request.set_clientkey("client");
        // The blocking stub needs a thread of its own: called on the test's thread, it would wait
        // for a server whose loop that same thread has to run.
        call->done = std::async(std::launch::async,
                                [this, call] { call->status = _stub->GetApiKey(&call->context, call->request, &call->reply); });
        return *call;
    }

    KeyCall& KeyCallToEnd(std::optional<std::chrono::milliseconds> deadline = 4000ms) {
        KeyCall& call = StartKeyCall(deadline);
        // EXPECT rather than ASSERT, because ASSERT can be used only in functions that return
        // void.
        EXPECT_TRUE(Pump([&call] { return call.Finished(); }));
        return call;
    }

    // `call` (just started) is made to sleep in its command, then its client cancels it; returns
    // its record once the record's finish is under way (expired when that never came).
    std::weak_ptr<api::ICallData> SleepThenCancel(KeyCall& call) {
        // Setting the script after the call has started is early enough, since the command cannot
        // run before the next Pump. The wait below compares with 1, so no command may have run
        // earlier in the test.
        KeyCmd::script = [](std::shared_ptr<api::ICallData>, api::IApiClient*, const v1::ApiKeyRequest&,
                            v1::ApiKeyComposition&) { return api::call_cmd::Result{false, grpc::Status::OK}; };
        if (!Pump([] { return KeyCmd::calls == 1; })) {
            return {};
        }
        std::weak_ptr<api::ICallData> weakRecord = KeyCmd::lastCall;
        call.context.TryCancel();
        const bool finishing = Pump([&] {
            // The strong reference lasts for one look at the status. Held any longer, it would
            // keep the record alive and spoil a test that waits for it to expire.
            auto record = weakRecord.lock();
            return record && record->GetStatus() == api::CallDataStatus::FINISH;
        });
        return finishing ? weakRecord : std::weak_ptr<api::ICallData>{};
    }

    StreamCall& OpenStream(std::vector<uint32_t> channels, std::vector<v1::SubscriptionType> types = {}) {
        _streams.push_back(std::make_unique<StreamCall>());
        StreamCall* stream = _streams.back().get();
        v1::ChannelSubscriptionRequest request;
        for (uint32_t channel : channels) {
            request.add_channelidentifier(channel);
        }
        for (auto type : types) {
            request.add_subscriptiontypes(type);
        }
        // The request is captured by value because the local one is gone when this function
        // returns, while the thread may still be using its own.
        stream->done = std::async(std::launch::async, [this, stream, request] {
            auto reader = _stub->GetNotificationStream(&stream->context, request);
            v1::MessageWrapper message;
            // Read returns false once the stream has ended for whatever reason; Finish then tells
            // the reason as a status.
            while (reader->Read(&message)) {
                std::lock_guard<std::mutex> lock(stream->mutex);
                stream->messages.push_back(message);
            }
            stream->status = reader->Finish();
        });
        // Also stops waiting when the stream ends without a message, so a refused stream does not
        // use up the whole waiting time. On return the command has normally run and
        // StreamCmd::lastCall is this stream's record.
        EXPECT_TRUE(Pump([stream] { return stream->Count() >= 1 || stream->Finished(); }));
        return *stream;
    }

    std::chrono::milliseconds _finishDelay = kFinishDelay;
    // Both gates are on for the unary method and off for the stream below. That is why a checksum
    // mismatch or a missing deadline refuses a key call but not a stream.
    std::shared_ptr<api::CallDataConfiguration> _unaryGates =
        std::make_shared<api::CallDataConfiguration>(api::CallDataConfiguration{true, true});
    std::shared_ptr<api::CallDataConfiguration> _streamGates =
        std::make_shared<api::CallDataConfiguration>(api::CallDataConfiguration{false, false});
    std::shared_ptr<base::uv::Loop> _loop;
    std::shared_ptr<FakeSystemTime> _time;
    std::shared_ptr<TestApiEndPoint> _endPoint;
    std::unique_ptr<v1::ChannelApi::Stub> _stub;
    std::vector<uint64_t> _firstTagIds;
    // Held by pointer because the client threads keep raw pointers to the elements, which must not
    // move when the vector grows. Declared after _stub and so destroyed before it, which joins the
    // threads while the stub still exists.
    std::vector<std::unique_ptr<KeyCall>> _calls;
    std::vector<std::unique_ptr<StreamCall>> _streams;
};

TEST_F(CallDataTest, UnaryCallsGetIdsInTurnAndTheirReplyAtOnce) {
    KeyCmd::script = [](std::shared_ptr<api::ICallData> callData, api::IApiClient*, const v1::ApiKeyRequest& request,
                        v1::ApiKeyComposition& reply) {
        reply.set_apiguid(request.clientkey() + "-" + callData->GetId());
        return api::call_cmd::Result{true, grpc::Status::OK};
    };

    // Tag ids and call ids are counted separately: the two waiting records have tags 1 and 2,
    // while the first served call has id 42 and the next 43.
    EXPECT_EQ(_firstTagIds, (std::vector<uint64_t>{1, 2}));
    for (const char* expected : {"client-42", "client-43"}) {
        KeyCall& call = KeyCallToEnd();
        EXPECT_TRUE(call.status.ok()) << call.status.error_message();
        EXPECT_EQ(call.reply.apiguid(), expected);
    }
    EXPECT_EQ(KeyCmd::calls, 2);
    // Each finished record leaves the active map; one record per method stays waiting.
    EXPECT_TRUE(Pump([this] { return _endPoint->ActiveCallCount() == 2; }));
}

TEST_F(CallDataTest, GatesRefuseWithTheStatusOfTheFirstThatFails) {
    LogCapture logs;
    struct Case {
        const char* name;
        uint32_t masterChecksum;
        std::optional<std::chrono::milliseconds> deadline;
        grpc::StatusCode code;
        std::string message;
    };
    const std::string checksum = api::MakeChecksumMismatchStatus().error_message();
    // The text goes out without its trailing blank, which strict HTTP/2 peers would refuse.
    const std::string checksumOnTheWire = checksum.substr(0, checksum.size() - 1);
    const std::string deadline = "Deadline is too big. Allowed is max 5000ms";
    const Case cases[] = {
        {"checksum before deadline", 5, std::nullopt, grpc::StatusCode::UNAVAILABLE, checksumOnTheWire},
        {"checksum", 5, 4000ms, grpc::StatusCode::UNAVAILABLE, checksumOnTheWire},
        {"no deadline", 0, std::nullopt, grpc::StatusCode::CANCELLED, deadline},
        {"deadline too far ahead", 0, 60000ms, grpc::StatusCode::CANCELLED, deadline},
        {"deadline within 5 s", 0, 4000ms, grpc::StatusCode::OK, ""},
    };
    // The five cases fall into the same fake second, which stays below the rate gate's ten calls,
    // so that gate does not interfere.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KeyCmd::calls = 0;
        // The system checksum is left at its default, which 0 matches and 5 does not.
        _endPoint->GetConfiguration()->SetConfigurationMasterChecksum(c.masterChecksum);
        KeyCall& call = KeyCallToEnd(c.deadline);
        EXPECT_EQ(call.status.error_code(), c.code);
        EXPECT_EQ(call.status.error_message(), c.message);
        EXPECT_TRUE(call.status.error_details().empty());
        EXPECT_EQ(KeyCmd::calls, c.code == grpc::StatusCode::OK ? 1 : 0);
    }
    // Three cases have a deadline that would be refused, but the first of them already fails at
    // the checksum. Two messages here therefore show that the later gate is not reached.
    EXPECT_EQ(logs.Count("API - Client deadline is too big: ", "TRACE"), 2u);
    EXPECT_EQ(logs.Count("Checksum mismatch.", "DEBUG"), 2u);
    EXPECT_EQ(checksum,
              "System checksum mismatch. System master checksum does not match Api master checksum. Ether System "
              "master is not yet available or configuration is faulty. ");
}

TEST_F(CallDataTest, RateGateRefusesTheEleventhCallOfASecondAndTheMethodStaysServed) {
    // The fake clock stands still: every call falls into the same whole second.
    for (int i = 1; i <= 11; ++i) {
        // Calls 1 to 10 pass and call 11 is refused. The command's count of 10 afterwards shows
        // that the refused call did not reach it.
        KeyCall& call = KeyCallToEnd();
        if (i <= 10) {
            EXPECT_TRUE(call.status.ok()) << "call " << i << ": " << call.status.error_message();
        } else {
            EXPECT_EQ(call.status.error_code(), grpc::StatusCode::CANCELLED);
            EXPECT_EQ(call.status.error_message(), "Too many requests per second.");
        }
    }
    EXPECT_EQ(KeyCmd::calls, 10);

    _time->Advance(2s);
    EXPECT_TRUE(KeyCallToEnd().status.ok());
}

TEST_F(CallDataTest, CallsRefusedByTheChecksumAreNotCountedByTheRateGate) {
    _endPoint->GetConfiguration()->SetConfigurationMasterChecksum(5);
    // Twelve refusals are more than the ten calls a second may have. Had they been counted, the
    // calls below would fail, as the fake clock does not move in between.
    for (int i = 0; i < 12; ++i) {
        EXPECT_EQ(KeyCallToEnd().status.error_code(), grpc::StatusCode::UNAVAILABLE);
    }
    // Now both checksums are 5 and the gate opens. The ten calls that follow use the second's
    // allowance exactly.
    _endPoint->GetConfiguration()->SetSystemConfigurationChecksum(5);
    for (int i = 0; i < 10; ++i) {
        EXPECT_TRUE(KeyCallToEnd().status.ok()) << "call " << i;
    }
}

TEST_F(CallDataTest, StreamWithoutDeadlineIsAcceptedDespiteAChecksumMismatch) {
    _endPoint->GetConfiguration()->SetConfigurationMasterChecksum(5);
    StreamCall& stream = OpenStream({7});
    ASSERT_EQ(stream.Count(), 1u);
    EXPECT_EQ(stream.Messages()[0].messagetype(), v1::MESSAGE_TYPE_KEEP_ALIVE);
    EXPECT_FALSE(stream.Finished());
}

TEST_F(CallDataTest, SleepingCallRepliesWithTheResponseSetBeforeItsWakeUp) {
    LogCapture logs;
    KeyCmd::script = [](std::shared_ptr<api::ICallData> callData, api::IApiClient* client, const v1::ApiKeyRequest&,
                        v1::ApiKeyComposition& reply) {
        // This text must not reach the client: the response set from outside while the call sleeps
        // replaces it.
        reply.set_apiguid("from the command");
        client->AddWaitingCallData(callData);
        return api::call_cmd::Result{false, grpc::Status::OK};
    };
    KeyCall& call = StartKeyCall();
    ASSERT_TRUE(Pump([] { return KeyCmd::calls == 1; }));

    auto record = _endPoint->GetCallData("42").lock();
    ASSERT_TRUE(record);
    EXPECT_FALSE(_endPoint->GetCallData("42").lock()) << "a waiting call is handed out once";

    // A response of a type the call does not return comes first, to show that it neither ends the
    // call nor blocks the proper response set after it.
    google::protobuf::Any wrongType;
    wrongType.PackFrom(v1::Settings());
    record->SetResponse(wrongType);
    v1::ApiKeyComposition answer;
    answer.set_apiguid("from the core");
    google::protobuf::Any packed;
    packed.PackFrom(answer);
    record->SetResponse(packed);
    // The first wake-up sends the reply. The second finds the record no longer asleep and leaves
    // one log line, which is counted at the end.
    record->WakeUp();
    record->WakeUp();

    ASSERT_TRUE(Pump([&call] { return call.Finished(); }));
    EXPECT_TRUE(call.status.ok()) << call.status.error_message();
    EXPECT_EQ(call.reply.apiguid(), "from the core");
    EXPECT_EQ(logs.Count("Call data is not sleeping"), 1u);
}

TEST_F(CallDataTest, SleepingCallCancelledByItsPeerIsRemovedAfterTheDelayedFinish) {
    LogCapture logs;
    KeyCall& call = StartKeyCall();
    std::weak_ptr<api::ICallData> weakRecord = SleepThenCancel(call);
    ASSERT_FALSE(weakRecord.expired());
    // The client learns of its own cancellation on its side's time.
    ASSERT_TRUE(Pump([&call] { return call.Finished(); }));
    EXPECT_EQ(call.status.error_code(), grpc::StatusCode::CANCELLED);
    // A reply arriving now is not sent.
    weakRecord.lock()->WakeUp();
    EXPECT_TRUE(logs.Contains("Call status is not running"));

    // The record goes once its finish delay of 50 ms has run out, so the loop has to be pumped
    // until then.
    EXPECT_TRUE(Pump([&] { return weakRecord.expired(); }));
    // Without a script the command finishes at once; with the sleeping one still set, the next
    // call would wait until its deadline.
    KeyCmd::script = nullptr;
    EXPECT_TRUE(KeyCallToEnd().status.ok()) << "the method is still served";
}

TEST_F(CallDataTest, CancellingAllCallsEndsServedCallsWithTheReloadStatus) {
    KeyCmd::script = [](std::shared_ptr<api::ICallData>, api::IApiClient*, const v1::ApiKeyRequest&,
                        v1::ApiKeyComposition&) { return api::call_cmd::Result{false, grpc::Status::OK}; };
    KeyCall& call = StartKeyCall();
    ASSERT_TRUE(Pump([] { return KeyCmd::calls == 1; }));

    _endPoint->CancelAll();
    ASSERT_TRUE(Pump([&call] { return call.Finished(); }));
    EXPECT_EQ(call.status.error_code(), grpc::StatusCode::CANCELLED);
    // The message tells this end from a cancellation by the client: the server itself finished the
    // call and supplied the text.
    EXPECT_EQ(call.status.error_message(), "Master not available or api configuration was reloaded.");

    // The records waiting for a call were left alone.
    KeyCmd::script = nullptr;
    EXPECT_TRUE(KeyCallToEnd().status.ok());
}

TEST_F(CallDataTest, StreamWritesItsFirstReplyThenTheSubscribedMessagesInOrder) {
    StreamCall& stream = OpenStream({7}, {v1::SUBSCRIPTION_TYPE_SETTINGS});
    ASSERT_EQ(stream.Count(), 1u);

    v1::ChannelStatusUpdateDimmer dimmer;
    dimmer.set_channelidentifier(7);
    // Of the five messages sent here three pass: the pulse and the dimmer through channel 7, the
    // settings through their subscription type. With the first keep-alive that makes the 4 waited
    // for below.
    _endPoint->Send(PulseUpdate(7));
    _endPoint->Send(PulseUpdate(8));                                          // channel not subscribed
    _endPoint->Send(Packed(v1::AlertStatus(), v1::MESSAGE_TYPE_ALERT_UPDATE));  // alerts not subscribed
    _endPoint->Send(Packed(v1::Settings(), v1::MESSAGE_TYPE_SETTINGS));
    _endPoint->Send(Packed(dimmer, v1::MESSAGE_TYPE_CHANNEL_STATUS_DIMMER));

    ASSERT_TRUE(Pump([&stream] { return stream.Count() >= 4; }));
    // Give a wrongly passed message the chance to arrive before checking that none did.
    _endPoint->Send(Packed(v1::KeepAlive(), v1::MESSAGE_TYPE_KEEP_ALIVE));
    ASSERT_TRUE(Pump([&stream] { return stream.Count() >= 5; }));

    std::vector<v1::MessageType> types;
    for (const auto& message : stream.Messages()) {
        types.push_back(message.messagetype());
    }
    // Comparing the whole list checks order and absence together: a wrongly passed message would
    // stand before the closing keep-alive.
    EXPECT_EQ(types, (std::vector<v1::MessageType>{v1::MESSAGE_TYPE_KEEP_ALIVE, v1::MESSAGE_TYPE_CHANNEL_STATUS_PULSE,
                                                   v1::MESSAGE_TYPE_SETTINGS, v1::MESSAGE_TYPE_CHANNEL_STATUS_DIMMER,
                                                   v1::MESSAGE_TYPE_KEEP_ALIVE}));
    v1::ChannelStatusUpdatePulse pulse;
    ASSERT_TRUE(stream.Messages()[1].message().UnpackTo(&pulse));
    EXPECT_EQ(pulse.channelidentifier(), 7u);
}

TEST_F(CallDataTest, SecondStreamOfAPeerEndsTheFirst) {
    StreamCall& first = OpenStream({7});
    // Taken before the second stream opens, because its command overwrites lastCall.
    std::weak_ptr<api::ICallData> firstRecord = StreamCmd::lastCall;
    StreamCall& second = OpenStream({7});
    ASSERT_TRUE(Pump([&first] { return first.Finished(); }));
    EXPECT_EQ(first.status.error_code(), grpc::StatusCode::CANCELLED);
    EXPECT_EQ(first.status.error_message(), "Stream was cancelled because another stream was opened.");
    // Both streams come over the same connection, so they belong to one client, which keeps its
    // entry when its stream is replaced.
    EXPECT_EQ(_endPoint->ApiClientCount(), 1u);

    // The first stream's end must not take the second one's subscriptions: messages still flow.
    ASSERT_TRUE(Pump([&firstRecord] { return firstRecord.expired(); }));
    _endPoint->Send(PulseUpdate(7));
    EXPECT_TRUE(Pump([&second] { return second.Count() == 2; }));
    EXPECT_EQ(first.Count(), 1u);
}

TEST_F(CallDataTest, StreamGetsKeepAlivesAndEndsWhenAcknowledgementsLapse) {
    StreamCall& stream = OpenStream({7});

    // No acknowledgement is sent in this test. After 5 s a second keep-alive follows the first,
    // and after 10 s a third.
    KeepAliveTicks(5);
    ASSERT_TRUE(Pump([&stream] { return stream.Count() == 2; }));
    EXPECT_EQ(stream.Messages()[1].messagetype(), v1::MESSAGE_TYPE_KEEP_ALIVE);
    EXPECT_FALSE(stream.Finished());

    KeepAliveTicks(5);  // 10 s since the stream opened without an acknowledgement
    ASSERT_TRUE(Pump([&stream] { return stream.Count() == 3; }));
    EXPECT_FALSE(stream.Finished());
    // The limit has to be exceeded, not just reached: at 10 s the stream is still open, at 11 s it
    // ends.
    KeepAliveTicks(1);  // 11 s
    ASSERT_TRUE(Pump([&stream] { return stream.Finished(); }));
    EXPECT_EQ(stream.status.error_code(), grpc::StatusCode::CANCELLED);
    EXPECT_EQ(stream.status.error_message(), "Keep alive ACK not received for 10 seconds.");
}

// The daemon standing still (stopped, or its loop held up) is not the app's silence: the
// acknowledgements it would have sent meanwhile wait unread, and the check may well run first.
TEST_F(CallDataTest, TimeTheDaemonStoodStillIsNotTheAppsSilence) {
    StreamCall& stream = OpenStream({7});
    KeepAliveTicks(5);
    _time->Advance(30s);  // the check runs 31 s after the one before
    _endPoint->CheckKeepAlives();
    // Five ticks, the jump and these four ticks must not come to more than 10 s, so the 30 s jump
    // may count for one second at most. One more tick then passes the limit.
    KeepAliveTicks(4);  // 10 s of running since the stream opened
    ASSERT_TRUE(Pump([&stream] { return stream.Count() >= 2; }));
    EXPECT_FALSE(stream.Finished());
    KeepAliveTicks(1);  // 11 s of running
    ASSERT_TRUE(Pump([&stream] { return stream.Finished(); }));
    EXPECT_EQ(stream.status.error_message(), "Keep alive ACK not received for 10 seconds.");
}

TEST_F(CallDataTest, IdleStreamCancelledByItsPeerIsRemovedAndForgottenByItsClient) {
    LogCapture logs;
    StreamCall& stream = OpenStream({7});
    std::weak_ptr<api::ICallData> weakRecord = StreamCmd::lastCall;
    ASSERT_FALSE(weakRecord.expired());

    // Nothing is being written to the stream at this point, so the record has to learn of the
    // cancellation without a failing write to tell it.
    stream.context.TryCancel();
    EXPECT_TRUE(Pump([&] { return weakRecord.expired(); }));
    // The client's subscription to channel 7 can outlast the record. Sending to it must cope with
    // a stream that is gone, and the log line shows that this case was met.
    _endPoint->Send(PulseUpdate(7));
    EXPECT_TRUE(logs.Contains("Call data stream is expired"));
}

TEST_F(CallDataTest, StopEndsCallsStillOpen) {
    KeyCmd::script = [](std::shared_ptr<api::ICallData>, api::IApiClient*, const v1::ApiKeyRequest&,
                        v1::ApiKeyComposition&) { return api::call_cmd::Result{false, grpc::Status::OK}; };
    StreamCall& stream = OpenStream({7});
    KeyCall& call = StartKeyCall();
    ASSERT_TRUE(Pump([] { return KeyCmd::calls == 1; }));

    // The loop is not pumped after this, so Stop itself must bring both calls to an end. The waits
    // below merely give the client threads time to notice.
    _endPoint->Stop();
    EXPECT_FALSE(_endPoint->IsRunning());
    EXPECT_EQ(stream.done.wait_for(Scaled(10s)), std::future_status::ready);
    EXPECT_EQ(call.done.wait_for(Scaled(10s)), std::future_status::ready);
    EXPECT_FALSE(stream.status.ok());
    EXPECT_FALSE(call.status.ok());
}

TEST_F(CallDataTest, StopGivesCallsStillOpenOneSecondFromTheMomentItBegins) {
    // The stop reads its clock once, as it begins. This clock stands still an hour back, so the
    // deadline the server's shutdown gets has passed already and the open stream ends at once.
    const auto stopBegins = std::chrono::system_clock::now() - 1h;
    // Has to be set before Stop, which takes its starting moment from this clock.
    _endPoint->SetShutdownClock([stopBegins] { return stopBegins; });
    StreamCall& stream = OpenStream({7});
    ASSERT_FALSE(stream.Finished());
    EXPECT_FALSE(_endPoint->ShutdownDeadline().has_value());

    _endPoint->Stop();
    ASSERT_TRUE(_endPoint->ShutdownDeadline().has_value());
    // The deadline is the frozen moment plus 1000 ms, which lies about 59 minutes in the past.
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(*_endPoint->ShutdownDeadline() - stopBegins).count(),
              1000);
    EXPECT_EQ(stream.done.wait_for(Scaled(10s)), std::future_status::ready);
    EXPECT_FALSE(stream.status.ok());
}

TEST_F(CallDataTest, StopEndsCallsThatArrivedWhileTheLoopWasBusyWithoutTouchingTheShutQueue) {
    // The loop does not run: the arrival of the call stays queued for it, as after a flood, until
    // the stop's last drain, which runs after the completion queue is shut down.
    KeyCall& call = StartKeyCall();
    const auto deadline = std::chrono::steady_clock::now() + Scaled(20s);
    // Sleeps instead of pumping, since running the loop would process the very event that has to
    // stay queued. The time limit keeps a call that does not arrive from hanging the test.
    while (_endPoint->QueuedEventCount() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_GT(_endPoint->QueuedEventCount(), 0u);

    _endPoint->Stop();
    EXPECT_EQ(call.done.wait_for(Scaled(10s)), std::future_status::ready);
    EXPECT_FALSE(call.status.ok());
    // The call was ended without its command having run.
    EXPECT_EQ(KeyCmd::calls, 0);
}

// Records whose delayed finish outlasts any stop.
class CallDataLongFinishTest : public CallDataTest {
protected:
    // Runs after the member's default of 50 ms has been applied and before SetUp, whose records
    // then get the 120 s.
    CallDataLongFinishTest() { _finishDelay = 120s; }
};

TEST_F(CallDataLongFinishTest, StopDoesNotWaitForTheDelayedFinishOfACallJustCancelled) {
    KeyCall& call = StartKeyCall();
    // From here the record is in its finish with the 120 s delay pending, which is the state the
    // stop has to cut short.
    ASSERT_FALSE(SleepThenCancel(call).expired());

    // The record's finish is due in two minutes; the stop ends it at once (bound generous for a
    // loaded machine, far below the delay).
    const auto start = std::chrono::steady_clock::now();
    _endPoint->Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
    EXPECT_FALSE(_endPoint->IsRunning());
}

}  // namespace
}  // namespace qel::test
