// One remote call in flight on a gRPC end point, and the tags that its asynchronous operations
// carry through the completion queue.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <google/protobuf/any.pb.h>
#include <grpcpp/support/status.h>

namespace qel::core::api {

enum class CallDataStatus : uint32_t {
    CREATE = 0,         // constructed, not yet registered for a call
    PROCESS_FIRST = 1,  // registered; the next event is the arrival of a call
    PROCESS = 2,        // the call is being served (also while the record sleeps)
    FINISH_NEXT = 3,    // the call ended without a reply; the record is about to schedule its removal
    FINISH = 4,         // a finish is under way; the record is removed after its finish event
};

enum class CallDataTagType : uint32_t {
    CREATE = 0,            // a call arrived for the record's request registration
    READ = 1,              // known to the end point; no record issues it
    WRITE = 2,             // a stream write completed
    WAKE_UP = 3,           // the wake-up alarm fired
    FINISH = 4,            // the finish was sent, or the delayed-finish alarm fired
    NOTIFY_WHEN_DONE = 5,  // the call is done or was cancelled
};

// The tag of one asynchronous operation. A record allocates one per operation and never frees it;
// the end point deletes it after handling its event, whether or not it still finds the record.
struct CallDataTag {
    uint64_t tagId;
    CallDataTagType type;
};

// Which gates a method's calls pass; shared by the records of the methods an end point gives it to.
struct CallDataConfiguration {
    bool checkChecksum;
    bool checkDeadline;
};

class ICallData : public std::enable_shared_from_this<ICallData> {
public:
    // Advances the state machine by one completion event.
    virtual void Proceed(bool ok, bool running) = 0;
    // Ends a sleep through an alarm due at once; the record continues at a later event.
    virtual void WakeUp() = 0;
    // Hands a packed reply to the record (unary) or queues it for the peer (stream).
    virtual void SetResponse(const google::protobuf::Any& message) = 0;
    virtual void SetId(const std::string id) { _id = id; }
    // Finishes a call in progress with the configuration-reloaded status.
    virtual void Cancel() = 0;
    virtual std::string GetId() { return _id; }
    virtual std::string GetPeer() = 0;
    // Finishes the call with the status, only while it is being served.
    virtual void FinishWithStatus(const grpc::Status& status) = 0;
    virtual CallDataTag* GetCreateTag() = 0;
    virtual uint64_t GetTagId() = 0;
    virtual CallDataStatus GetStatus() = 0;
    virtual ~ICallData() = default;
    virtual bool IsStream() = 0;
    // The call of the record's registration arrived when the completion queue was already shut
    // down: the record only ends, but gRPC still hands back the tags of an arrived call.
    virtual void ArrivedAfterShutDown() {}
    // The call of the record's registration arrived: the record registers its method's next record
    // at once and waits in PROCESS_FIRST until the end point has it served by `Proceed`. Without
    // it, the arrival's `Proceed` does both.
    virtual void Arrive() {}
    // The same, but the method's next record is not registered: the method keeps one record fewer.
    virtual void ArriveLast() {}
    // Registers one more record for the record's method, beside the successor of its arrival.
    virtual void RegisterAnother() {}
    // The server is stopping: a delayed finish still pending comes back at once (as cancelled),
    // so that the completion queue's drain does not wait for its time.
    virtual void CutFinishDelay() {}

protected:
    std::string _id;
};

}  // namespace qel::core::api
