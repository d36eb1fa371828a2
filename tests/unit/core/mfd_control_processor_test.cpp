// Channel operations on their way to the bus: momentary presses and releases from several clients,
// release-all, and the bookkeeping of who holds which channel.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "base/gateway/messages.h"
#include "core/gateway/qel_core_gateway_internal_message.h"
#include "core/momentary_pressed_collection.h"
#include "core/processors/mfd_control_processor.h"
#include "support/log_capture.h"

namespace qel::test {
namespace {

namespace msg = base::gateway::messages;
using core::MomentaryPressedCollection;
using core::MomentarySubscriber;
using core::gateway::QelCoreGatewayInternalMessage;
using core::processors::MfdControlProcessor;

using Entry = msg::MfdControlEntry;

// The braces fill kind, channel id, state and dimmer level in that order. State 1 means pressed
// and 0 released, so Press(7) and Release(7) differ in that one field.
Entry Press(uint16_t id) { return {msg::kChannelKindMomentary, id, 1, 0}; }
Entry Release(uint16_t id) { return {msg::kChannelKindMomentary, id, 0, 0}; }
Entry Pulse(uint16_t id) { return {msg::kChannelKindPulse, id, 1, 0}; }
Entry Dimmer(uint16_t id, uint8_t level) { return {msg::kChannelKindDimmer, id, 1, level}; }

// An entry becomes a tuple so that the tests can compare and sort entries with the tuple's own
// operators, kind first, then channel id, state and level.
auto Key(const Entry& e) { return std::make_tuple(e.kind, e.channelId, e.state, e.dimmerLevel); }

// Sorting is asked for when the order of the entries is not part of the expectation. Both sides of
// a comparison must pass the same flag. Duplicates stay in the list, so a release that was sent
// twice would still fail the comparison.
std::vector<std::tuple<uint8_t, uint16_t, uint8_t, uint8_t>> Keys(std::vector<Entry> entries, bool anyOrder) {
    std::vector<std::tuple<uint8_t, uint16_t, uint8_t, uint8_t>> keys;
    for (const Entry& e : entries) {
        keys.push_back(Key(e));
    }
    if (anyOrder) {
        std::sort(keys.begin(), keys.end());
    }
    return keys;
}

// One message from one client, and what of it must reach the bus side.
struct Step {
    // Adapter and trigger together name the client, so the same trigger text under another adapter
    // number counts as somebody else.
    uint8_t adapter;
    std::string trigger;
    bool releaseAll;
    std::vector<Entry> entries;
    // What is left in the message after the processor has run. An empty list means that the whole
    // input was swallowed.
    std::vector<Entry> sent;
};

struct Sequence {
    const char* label;
    // The steps run in order on one processor, so each one starts from the presses that the
    // earlier steps left held.
    std::vector<Step> steps;
};

// Runs one step and returns the entries that remain. The processor edits the control message in
// place, which is why the result can be read from the same shared object that went in. The
// expected list in step.sent is not looked at here; comparing is up to the caller.
std::vector<Entry> Send(MfdControlProcessor& processor, const Step& step) {
    auto control = std::make_shared<msg::MfdControlMessage>();
    control->requestId = step.trigger;
    control->releaseAll = step.releaseAll;
    control->entries = step.entries;
    auto envelope = std::make_shared<QelCoreGatewayInternalMessage>(step.adapter, control);
    processor.Execute(envelope);
    EXPECT_EQ(envelope->message, control);  // the message itself goes on
    return control->entries;
}

// The values only have to differ for the sequences to tell the two adapters apart.
constexpr uint8_t kWeb = 5;
constexpr uint8_t kGrpc = 0;

// Each sequence feeds messages through one processor and compares what passes. A press goes out
// when the channel had no press before, and a release when nobody holds the channel afterwards. In
// the first sequence A presses 7 twice and B once: only the first press is sent, A's release is
// swallowed because B still holds 7, and B's release-all then sends Release(7). C's release of 9,
// which nobody held, passes as well.
TEST(CoreMfdControlProcessorTest, MomentaryPressAndReleaseSequences) {
    const std::vector<Sequence> sequences = {
        {"two clients share a channel; the last holder's leaving releases it",
         {{kWeb, "A", false, {Press(7)}, {Press(7)}},
          {kWeb, "A", false, {Press(7)}, {}},
          {kWeb, "B", false, {Press(7)}, {}},
          {kWeb, "A", false, {Release(7)}, {}},
          {kWeb, "B", true, {}, {Release(7)}},
          {kWeb, "C", false, {Release(9)}, {Release(9)}}}},
        {"a client that pressed twice releases once, and the next press is sent again",
         {{kWeb, "A", false, {Press(4)}, {Press(4)}},
          {kWeb, "A", false, {Press(4)}, {}},
          {kWeb, "A", false, {Release(4)}, {Release(4)}},
          {kGrpc, "B", false, {Press(4)}, {Press(4)}}}},
        {"the same trigger id through two adapters is two clients",
         {{kWeb, "x", false, {Press(7)}, {Press(7)}},
          {kGrpc, "x", false, {Press(7)}, {}},
          {kWeb, "x", false, {Release(7)}, {}},
          {kGrpc, "x", false, {Release(7)}, {Release(7)}}}},
        {"a release-all sends none of its own entries and releases only what nobody else holds",
         {{kWeb, "A", false, {Press(1), Press(2)}, {Press(1), Press(2)}},
          {kWeb, "B", false, {Press(2)}, {}},
          {kWeb, "A", true, {Press(3), Press(5)}, {Release(1)}},
          {kWeb, "B", false, {Release(2)}, {Release(2)}},
          {kWeb, "C", false, {Press(3)}, {Press(3)}}}},
        {"a release-all releases every channel the client held",
         {{kGrpc, "api-1", false, {Press(1), Press(2), Press(3), Press(2)}, {Press(1), Press(2), Press(3)}},
          {kGrpc, "api-1", true, {}, {Release(1), Release(2), Release(3)}},
          {kGrpc, "api-1", false, {Press(2)}, {Press(2)}}}},
        {"a release-all for a client holding nothing sends nothing",
         {{kWeb, "A", true, {}, {}},
          {kWeb, "A", true, {Release(4)}, {}}}},
        {"other kinds pass in their order around a swallowed press",
         {{kWeb, "A", false, {Press(7)}, {Press(7)}},
          {kWeb, "B", false, {Pulse(3), Press(7), Dimmer(4, 50), Pulse(5)}, {Pulse(3), Dimmer(4, 50), Pulse(5)}},
          {kWeb, "B", false, {Dimmer(4, 0), Release(7)}, {Dimmer(4, 0)}},
          {kWeb, "A", false, {Release(7)}, {Release(7)}}}},
        {"press and release in one message both go through",
         {{kWeb, "A", false, {Press(8), Release(8)}, {Press(8), Release(8)}},
          {kWeb, "B", false, {Press(8)}, {Press(8)}}}},
        {"an empty trigger id sends nothing and holds nothing",
         {{kWeb, "", false, {Press(7), Pulse(1)}, {}},
          {kWeb, "A", false, {Press(7)}, {Press(7)}},
          {kWeb, "", true, {}, {}},
          {kWeb, "A", false, {Release(7)}, {Release(7)}}}},
    };

    for (const Sequence& sequence : sequences) {
        SCOPED_TRACE(sequence.label);
        // A new collection for each sequence keeps the holds of one from reaching the next;
        // channel 7, for example, is used in several of them.
        MfdControlProcessor processor(std::make_shared<MomentaryPressedCollection>());
        for (size_t i = 0; i < sequence.steps.size(); ++i) {
            const Step& step = sequence.steps[i];
            // Order counts for ordinary messages, since entries must keep their places. For a
            // release-all it is ignored, because the collection hands out a client's channels as
            // an unordered set.
            EXPECT_EQ(Keys(Send(processor, step), step.releaseAll), Keys(step.sent, step.releaseAll)) << "step " << i + 1;
        }
    }
}

TEST(CoreMfdControlProcessorTest, LogsReleaseAllAndMissingTriggerId) {
    LogCapture log;
    MfdControlProcessor processor(std::make_shared<MomentaryPressedCollection>());
    // Send ignores the last list of a step, so it stays empty here even though this press is sent.
    Send(processor, {kWeb, "client-3", false, {Press(12)}, {}});
    Send(processor, {kWeb, "client-3", true, {}, {}});
    Send(processor, {kWeb, "", false, {Press(12)}, {}});

    EXPECT_TRUE(log.Contains("User pressed momentary 12", "TRACE"));
    // The count is the one before this press is added, and 0 is what lets the "on" go out.
    EXPECT_TRUE(log.Contains("momentaryPressed() - currentCountForId:0", "TRACE"));
    EXPECT_TRUE(log.Contains("Momentary button 12 sending 'on'", "TRACE"));
    // No Release entry was sent in this test, so this line shows that a release-all also logs the
    // channels it lets go one by one.
    EXPECT_TRUE(log.Contains("User released momentary 12", "TRACE"));
    EXPECT_EQ(log.Messages("INFO"), std::vector<std::string>{"Releasing all momentary for subscriber: client-3 (1 such since the last such line)"});
    // The whole list is compared, so a second error line, or one caused by the two messages that
    // do have a trigger id, would fail the test.
    EXPECT_EQ(log.Messages("ERROR"),
              std::vector<std::string>{"Message missing trigger ID. No messages will be sent."});
    EXPECT_EQ(processor.GetName(), "MFD Status Control command");
}

TEST(CoreMfdControlProcessorTest, OtherMessagesPassUntouched) {
    LogCapture log;
    MfdControlProcessor processor(std::make_shared<MomentaryPressedCollection>());
    auto other = std::make_shared<msg::ResetCache>();
    auto envelope = std::make_shared<QelCoreGatewayInternalMessage>(kWeb, other);
    processor.Execute(envelope);
    EXPECT_EQ(envelope->message, other);
    // A message of another type is an ordinary event for this processor and must not leave even a
    // trace line.
    EXPECT_TRUE(log.Lines().empty());
}

// Follows the number of client records: A and B hold 7 and B also 8, which makes two. A's release
// leaves one, B's release of 8 changes nothing, and B's release-all brings it to zero. C and D
// never pressed anything, and their releases must not leave a record behind.
TEST(CoreMfdControlProcessorTest, ClientRecordsLiveOnlyWhileTheyHoldAChannel) {
    MfdControlProcessor processor(std::make_shared<MomentaryPressedCollection>());
    Send(processor, {kWeb, "A", false, {Press(7)}, {}});
    Send(processor, {kWeb, "B", false, {Press(7), Press(8)}, {}});
    EXPECT_EQ(processor.GetSubscriberCount(), 2u);
    Send(processor, {kWeb, "A", false, {Release(7)}, {}});
    EXPECT_EQ(processor.GetSubscriberCount(), 1u);
    Send(processor, {kWeb, "B", false, {Release(8)}, {}});
    EXPECT_EQ(processor.GetSubscriberCount(), 1u);  // still holds 7
    Send(processor, {kWeb, "B", true, {}, {}});
    Send(processor, {kWeb, "C", false, {Release(1)}, {}});
    Send(processor, {kWeb, "D", true, {}, {}});
    EXPECT_EQ(processor.GetSubscriberCount(), 0u);
}

// The boolean of a press says whether it is the first on that channel. The boolean of a release
// says whether the channel is still held afterwards, by whomever.
TEST(MomentaryPressedCollectionTest, CountsPressesAndReleasesBySubscriberAndChannel) {
    MomentaryPressedCollection pressed;
    auto a = std::make_shared<MomentarySubscriber>(kWeb, "A");
    auto b = std::make_shared<MomentarySubscriber>(kWeb, "B");

    EXPECT_TRUE(pressed.MomentaryPressed(a, 7));
    EXPECT_FALSE(pressed.MomentaryPressed(a, 7));
    EXPECT_FALSE(pressed.MomentaryPressed(b, 7));
    EXPECT_TRUE(pressed.MomentaryPressed(b, 9));
    // Two presses by a and one by b. Repeated presses by one subscriber are counted, although they
    // are not reported as new.
    EXPECT_EQ(pressed.GetCountForId(7), 3u);
    EXPECT_EQ(pressed.GetMomentaryIdsForSubscriber(b), (std::unordered_set<uint16_t>{7, 9}));

    EXPECT_TRUE(pressed.MomentaryReleased(a, 7));  // b still holds it
    // One release takes away both of a's presses, so the count falls from 3 to 1 and not to 2.
    EXPECT_EQ(pressed.GetCountForId(7), 1u);
    EXPECT_TRUE(pressed.MomentaryReleased(a, 9));  // a never held 9: b's press stays
    EXPECT_EQ(pressed.GetCountForId(9), 1u);
    EXPECT_FALSE(pressed.MomentaryReleased(a, 11));  // nobody holds 11

    pressed.ReleaseAllMomentaryForSubscriber(b);
    EXPECT_TRUE(pressed.GetMomentaryIdsForSubscriber(b).empty());
    EXPECT_EQ(pressed.GetCountForId(7) + pressed.GetCountForId(9), 0u);
}

TEST(MomentaryPressedCollectionTest, PressesOfASubscriberThatIsGoneStayButCannotBeReleasedByIt) {
    MomentaryPressedCollection pressed;
    auto kept = std::make_shared<MomentarySubscriber>(kWeb, "kept");
    std::weak_ptr<MomentarySubscriber> gone;
    {
        // This is the only owner. The collection must not keep the subscriber alive, so the weak
        // pointer has expired once the block ends.
        auto temporary = std::make_shared<MomentarySubscriber>(kWeb, "gone");
        gone = temporary;
        EXPECT_TRUE(pressed.MomentaryPressed(temporary, 3));
    }
    EXPECT_TRUE(pressed.GetMomentaryIdsForSubscriber(gone).empty());
    // The result is true because the press on 3 is still counted, not because something was
    // released.
    EXPECT_TRUE(pressed.MomentaryReleased(gone, 3));
    pressed.ReleaseAllMomentaryForSubscriber(gone);
    EXPECT_EQ(pressed.GetCountForId(3), 1u);
    // Another subscriber's release does not take the press away either.
    EXPECT_TRUE(pressed.MomentaryReleased(kept, 3));
}

}  // namespace
}  // namespace qel::test
