// The HTTP/2 frame check of the API's gate: a table of frame sequences, each breaking one bound
// once next to the legitimate sequence closest to it, fed whole and byte by byte.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/api/http2_frame_check.h"
#include "support/http2_frames.h"

namespace qel::test::frame_check_test {
namespace {

using namespace h2;
using std::chrono::milliseconds;

struct Step {
    char side;  // 'c': from the client, 's': from the server, 'w': time passes
    std::string bytes;
    milliseconds wait{0};
};

Step C(std::string bytes) { return {'c', std::move(bytes)}; }
Step S(std::string bytes) { return {'s', std::move(bytes)}; }
Step W(int ms) { return {'w', {}, milliseconds{ms}}; }

struct Case {
    std::string name;
    std::vector<Step> steps;
    std::string broken;  // the reason, empty when the sequence passes
};

// Runs the steps; the reason of the break, or "" when none.
std::string Outcome(const std::vector<Step>& steps, bool byteByByte) {
    auto now = Check::Clock::time_point{} + std::chrono::hours{1};
    Check check(now);
    for (const Step& step : steps) {
        const auto* data = reinterpret_cast<const uint8_t*>(step.bytes.data());
        if (step.side == 'w') {
            now += step.wait;
            check.CheckTime(now);
        } else if (step.side == 's') {
            for (size_t at = 0; at < step.bytes.size(); at += byteByByte ? 1 : step.bytes.size()) {
                check.FromServer(data + at, byteByByte ? 1 : step.bytes.size(), now);
            }
        } else {
            for (size_t at = 0; at < step.bytes.size(); at += byteByByte ? 1 : step.bytes.size()) {
                check.FromClient(data + at, byteByByte ? 1 : step.bytes.size(), now);
            }
        }
        if (check.Broken()) {
            return check.Reason();
        }
    }
    return "";
}

std::string Start() { return kPreface + Settings({}) + SettingsAck(); }

std::vector<Case> Cases() {
    std::vector<Case> cases;
    cases.push_back({"a call and its answer",
                     {C(kPreface + Settings({{4, 65535}})), S(Settings({{3, 8}}) + SettingsAck()),
                      C(SettingsAck() + Frame(Check::kWindowUpdate, 0, 0, 4) + Call(1)), S(Answer(1))},
                     ""});
    {
        // Ten calls a second for a minute, each with the control frames a busy client adds.
        std::vector<Step> steps{C(Start())};
        for (uint32_t n = 0; n < 600; ++n) {
            const uint32_t stream = 1 + 2 * n;
            steps.push_back(C(Call(stream) + Frame(Check::kPing, 0, 0, 8) + Frame(Check::kWindowUpdate, 0, 0, 4) +
                              Frame(Check::kWindowUpdate, 0, stream, 4) + Frame(Check::kData, 1, stream, 0)));
            steps.push_back(S(Answer(stream) + Frame(Check::kPing, Check::kFlagAck, 0, 8)));
            steps.push_back(W(100));
        }
        cases.push_back({"ten calls a second for a minute", steps, ""});
    }
    cases.push_back({"not HTTP/2", {C("GET / HTTP/1.1\r\nHost: qel\r\n\r\n")}, "no HTTP/2 preface"});
    cases.push_back({"the preface within 10 s", {W(9999), C(kPreface), W(60000)}, ""});
    cases.push_back({"silent for 10 s", {C(kPreface.substr(0, 10)), W(10000)}, "no HTTP/2 preface within 10 s"});
    cases.push_back({"a frame over the maximum frame size",
                     {C(Start() + Frame(Check::kData, 0, 1, 16385))},
                     "a frame of 16385 bytes"});
    // A message over 16 KiB comes in frames of exactly the largest size.
    cases.push_back({"frames of exactly the maximum frame size",
                     {C(Start() + Frame(Check::kHeaders, Check::kFlagEndHeaders, 1, 100) +
                        Frame(Check::kData, 0, 1, 16384) + Frame(Check::kData, 0, 1, 16384) +
                        Frame(Check::kData, Check::kFlagEndStream, 1, 7000))},
                     ""});
    cases.push_back({"a larger frame once the server allows it",
                     {S(Settings({{3, 8}, {5, 65536}})), C(Start() + Call(1) + Frame(Check::kData, 0, 1, 20000))},
                     ""});
    cases.push_back({"a header block of two frames",
                     {C(Start() + Frame(Check::kHeaders, 0, 1, 100) +
                        Frame(Check::kContinuation, Check::kFlagEndHeaders, 1, 100))},
                     ""});
    cases.push_back({"a header block of three frames",
                     {C(Start() + Frame(Check::kHeaders, 0, 1, 100) + Frame(Check::kContinuation, 0, 1, 100) +
                        Frame(Check::kContinuation, Check::kFlagEndHeaders, 1, 100))},
                     "a header block of 3 frames"});
    cases.push_back({"a header block of 16 KiB",
                     {C(Start() + Frame(Check::kHeaders, 0, 1, 16000) +
                        Frame(Check::kContinuation, Check::kFlagEndHeaders, 1, 384))},
                     ""});
    cases.push_back({"a header block over 16 KiB",
                     {C(Start() + Frame(Check::kHeaders, 0, 1, 16000) +
                        Frame(Check::kContinuation, Check::kFlagEndHeaders, 1, 1000))},
                     "a header block of 17000 bytes"});
    cases.push_back({"a header block finished within a second",
                     {C(Start() + Frame(Check::kHeaders, 0, 1, 100)), W(999),
                      C(Frame(Check::kContinuation, Check::kFlagEndHeaders, 1, 100)), W(5000)},
                     ""});
    cases.push_back({"a header block left open for a second",
                     {C(Start() + Frame(Check::kHeaders, 0, 1, 100)), W(999), W(1)},
                     "a header block unfinished for 1 s"});
    cases.push_back({"a CONTINUATION outside a header block",
                     {C(Start() + Call(1) + Frame(Check::kContinuation, Check::kFlagEndHeaders, 1, 10))},
                     "protocol: CONTINUATION outside a header block"});
    cases.push_back({"another frame inside a header block",
                     {C(Start() + Frame(Check::kHeaders, 0, 1, 100) + Frame(Check::kPing, 0, 0, 8))},
                     "protocol: a frame inside a header block"});
    cases.push_back({"a CONTINUATION of another stream",
                     {C(Start() + Frame(Check::kHeaders, 0, 1, 100) + Frame(Check::kContinuation, 4, 3, 10))},
                     "protocol: a frame inside a header block"});
    cases.push_back({"a PUSH_PROMISE", {C(Start() + Frame(Check::kPushPromise, 4, 1, 8))},
                     "protocol: PUSH_PROMISE from a client"});

    {
        // Calls in a row with no time between them, each answered by the server (its message,
        // trailers and a ping of its own), and the client's answers to those: window updates and
        // the ping's acknowledgement.
        std::vector<Step> answered{C(Start())}, unanswered{C(Start())};
        for (uint32_t n = 0; n < 500; ++n) {
            const uint32_t stream = 1 + 2 * n;
            const std::string replies = Frame(Check::kWindowUpdate, 0, 0, 4) +
                                        Frame(Check::kWindowUpdate, 0, stream, 4) +
                                        Frame(Check::kPing, Check::kFlagAck, 0, 8);
            answered.push_back(C(Call(stream)));
            answered.push_back(S(Answer(stream) + Frame(Check::kPing, 0, 0, 8)));
            answered.push_back(C(replies));
            if (n < 60) {
                unanswered.push_back(C(Call(stream) + replies + Frame(Check::kRstStream, 0, stream, 4)));
            }
        }
        cases.push_back({"calls in a row with the answers to the server's frames", answered, ""});
        cases.push_back({"the same frames without the server's", unanswered, "PING frames too fast"});
    }
    // Cheap frames: 200 at once pass, the 201st breaks; a hundred a second go on for ever.
    struct Cheap {
        std::string frame;
        std::string name;
    };
    const std::vector<Cheap> cheap{
        {Frame(Check::kPing, 0, 0, 8), "PING"},
        {Frame(Check::kSettings, 0, 0, 0), "SETTINGS"},
        {Frame(Check::kWindowUpdate, 0, 0, 4), "WINDOW_UPDATE"},
        {Frame(Check::kPriority, 0, 1, 5), "PRIORITY"},
        {Frame(Check::kRstStream, 0, 1, 4), "RST_STREAM"},
        {Frame(Check::kData, 0, 1, 0), "empty DATA"},
    };
    for (const Cheap& c : cheap) {
        // The preface's SETTINGS and its acknowledgement are two of the 200.
        cases.push_back({c.name + " frames at once", {C(Start() + Repeat(c.frame, 198))}, ""});
        cases.push_back({c.name + " flood", {C(Start() + Repeat(c.frame, 199))}, c.name + " frames too fast"});
        std::vector<Step> paced{C(Start())};
        for (int i = 0; i < 1000; ++i) {
            paced.push_back(C(c.frame));
            paced.push_back(W(10));
        }
        cases.push_back({c.name + " frames a hundred a second", paced, ""});
    }
    {
        // A client that pings, or sends settings, each time the server has acknowledged its last:
        // the server's acknowledgements are answers to the client, not frames it answers.
        std::vector<Step> pings{C(Start())}, settings{C(Start())};
        for (int i = 0; i < 300; ++i) {
            pings.push_back(C(Frame(Check::kPing, 0, 0, 8)));
            pings.push_back(S(Frame(Check::kPing, Check::kFlagAck, 0, 8)));
            settings.push_back(C(Settings({{4, 65535}})));
            settings.push_back(S(SettingsAck()));
        }
        cases.push_back({"a ping-pong with the server's acknowledgements", pings, "PING frames too fast"});
        cases.push_back({"settings answered by the server's acknowledgements", settings, "SETTINGS frames too fast"});
    }
    cases.push_back({"DATA frames with a message are not counted",
                     {C(Start() + Call(1) + Repeat(Frame(Check::kData, 0, 1, 1), 1000))},
                     ""});

    {
        // Once the client has acknowledged the server's settings (the server's come first here).
        const Step known = S(Settings({{3, 8}}));
        std::vector<Step> answered{known, C(Start())}, refused{known, C(Start())};
        std::string rapid = Start();
        for (uint32_t n = 0; n < 500; ++n) {
            const uint32_t stream = 1 + 2 * n;
            answered.push_back(C(Call(stream)));
            answered.push_back(S(Answer(stream)));
            if (n < 65) {
                refused.push_back(C(Call(stream)));
                refused.push_back(S(Frame(Check::kRstStream, 0, stream, 4)));
                rapid += Frame(Check::kHeaders, Check::kFlagEndHeaders, stream, 20) +
                         Frame(Check::kRstStream, 0, stream, 4);
            }
        }
        cases.push_back({"streams the server answers give their tokens back", answered, ""});
        cases.push_back({"streams the server refuses keep their tokens spent", refused, "new streams too fast"});
        // The flooder never acknowledges the server's settings; the same once it has.
        cases.push_back({"rapid reset", {C(rapid)}, "new streams too fast"});
        cases.push_back({"rapid reset after the settings", {known, C(rapid)}, "new streams too fast"});
    }
    {
        std::string nine = Start();
        std::string eight = Start();
        for (uint32_t n = 0; n < 9; ++n) {
            nine += Call(1 + 2 * n);
            if (n < 8) {
                eight += Call(1 + 2 * n);
            }
        }
        cases.push_back({"as many open streams as the server allows", {S(Settings({{3, 8}})), C(eight)}, ""});
        cases.push_back({"more open streams than the server allows", {S(Settings({{3, 8}})), C(nine)},
                         "9 open streams"});
        cases.push_back({"a stream the server resets is no longer open",
                         {S(Settings({{3, 8}})), C(eight), S(Frame(Check::kRstStream, 0, 5, 4)), C(Call(17))},
                         ""});
        // h2load opens its streams before it has read the server's settings.
        std::string fifty = kPreface + Settings({});
        std::string answers;
        for (uint32_t n = 0; n < 50; ++n) {
            fifty += Call(1 + 2 * n);
            answers += Answer(1 + 2 * n);
        }
        std::string more = SettingsAck();
        for (uint32_t n = 50; n < 58; ++n) {
            more += Call(1 + 2 * n);
        }
        cases.push_back({"fifty streams before the settings are acknowledged",
                         {C(fifty), S(Settings({{3, 8}})), S(answers), C(more)},
                         ""});
    }
    {
        // An app that starts its calls together on a new connection opens them all before it has
        // the server's settings; the settings come while the server answers the first ones.
        const std::string opening = kPreface + Settings({});
        const uint32_t most = Check::kStreamsBeforeSettings;
        const uint32_t after = 1 + 2 * most;  // the first stream after them
        std::string all, first, rest;
        for (uint32_t n = 0; n < most; ++n) {
            all += Call(1 + 2 * n);
            (n < 40 ? first : rest) += Answer(1 + 2 * n);
        }
        cases.push_back({"as many streams before the settings as a client may open",
                         {C(opening + all), S(Settings({{3, 8}}) + first), C(SettingsAck()), S(rest),
                          C(Call(after) + Call(after + 2))},
                         ""});
        cases.push_back({"one stream more before the settings", {C(opening + all + Call(after))},
                         std::to_string(most + 1) + " open streams"});

        // A hundred streams before the settings: those their client resets pay their tokens then;
        // those the server answers took none and give none back.
        std::string hundred, resets, answers;
        for (uint32_t n = 0; n < 100; ++n) {
            const uint32_t stream = 1 + 2 * n;
            hundred += Call(stream);
            if (n < Check::kNewStreamBurst) {
                resets += Frame(Check::kRstStream, 0, stream, 4);
            } else {
                answers += Answer(stream);
            }
        }
        const std::string oneReset = Frame(Check::kRstStream, 0, 1 + 2 * 99, 4);
        cases.push_back({"a burst's streams reset by their client, as many as the burst",
                         {C(opening + hundred), S(Settings({{3, 8}})), C(SettingsAck() + resets)},
                         ""});
        cases.push_back({"a burst's streams reset by their client, one more than the burst",
                         {C(opening + hundred), S(Settings({{3, 8}})), C(SettingsAck() + resets + oneReset)},
                         "new streams too fast"});
        // Those past the server's concurrency gRPC may refuse: the client did not know, but each
        // refusal costs it a token as its own reset would, so that a client cannot open one
        // stream for each the server ends (gRPC resets streams when its memory runs short).
        std::string refusals, oneRefusalMore, firstEight, eightMore, others;
        for (uint32_t n = 0; n < 100; ++n) {
            const uint32_t stream = 1 + 2 * n;
            if (n < 8) {
                firstEight += Answer(stream);
                eightMore += Call(201 + 2 * n);
            } else if (n < 8 + Check::kNewStreamBurst) {
                refusals += Frame(Check::kRstStream, 0, stream, 4);
            } else if (n == 8 + Check::kNewStreamBurst) {
                oneRefusalMore = Frame(Check::kRstStream, 0, stream, 4);
            } else {
                others += Answer(stream);
            }
        }
        cases.push_back({"a burst's streams refused by the server, as many as the burst",
                         {C(opening + hundred), S(Settings({{3, 8}}) + refusals + firstEight + others +
                                                           Answer(1 + 2 * (8 + Check::kNewStreamBurst))),
                          C(SettingsAck()), W(400), C(eightMore)},
                         ""});
        cases.push_back({"a burst's streams refused by the server, one more than the burst",
                         {C(opening + hundred), S(Settings({{3, 8}}) + refusals + oneRefusalMore)},
                         "new streams too fast"});
        {
            // A client that never acknowledges the settings and opens a stream each time the
            // server has reset the last one, next to one whose streams are answered.
            std::vector<Step> churn{C(opening), S(Settings({{3, 8}}))}, answered{C(opening), S(Settings({{3, 8}}))};
            for (uint32_t n = 0; n < 300; ++n) {
                const uint32_t stream = 1 + 2 * n;
                answered.push_back(C(Call(stream)));
                answered.push_back(S(Answer(stream)));
                if (n <= Check::kNewStreamBurst) {
                    churn.push_back(C(Frame(Check::kHeaders, Check::kFlagEndHeaders, stream, 20) +
                                      Frame(Check::kData, 0, stream, 1000)));
                    churn.push_back(S(Frame(Check::kRstStream, 0, stream, 4)));
                }
            }
            cases.push_back({"streams answered before the settings are acknowledged", answered, ""});
            cases.push_back({"a stream for each the server resets, before the settings", churn,
                             "new streams too fast"});
        }
        {
            // The grace before the settings ends 2 s after they went out: the client is then held
            // to them as if it had acknowledged them. The streams it opened meanwhile are left to
            // finish.
            std::string nine, eight;
            for (uint32_t n = 0; n < 9; ++n) {
                nine += Call(201 + 2 * n);
                if (n < 8) {
                    eight += Call(201 + 2 * n);
                }
            }
            std::string allAnswers;
            for (uint32_t n = 0; n < 100; ++n) {
                allAnswers += Answer(1 + 2 * n);
            }
            const Step settings = S(Settings({{3, 8}}));
            cases.push_back({"more streams than the server allows within 2 s of its settings",
                             {C(opening + hundred), settings, S(allAnswers), W(1999), C(nine)},
                             ""});
            cases.push_back({"more streams than the server allows, its settings unacknowledged for 2 s",
                             {C(opening + hundred), settings, S(allAnswers), W(1999), W(1), C(nine)},
                             "9 open streams"});
            cases.push_back({"as many as the server allows, its settings unacknowledged for 2 s",
                             {C(opening + hundred), settings, S(allAnswers), W(2000), C(eight)},
                             ""});
            cases.push_back({"more streams than the server allows, its settings acknowledged late",
                             {C(opening + hundred), settings, S(allAnswers), W(2000), C(SettingsAck() + nine)},
                             "9 open streams"});
            cases.push_back({"a burst still open when the grace ends is left to finish",
                             {C(opening + hundred), settings, W(5000), S(allAnswers), C(eight)},
                             ""});
            // Held to the settings, the client pays for each new stream: a rapid reset that waited
            // for the grace to end.
            std::string rapid;
            for (uint32_t n = 0; n <= Check::kNewStreamBurst; ++n) {
                rapid += Frame(Check::kHeaders, Check::kFlagEndHeaders, 1 + 2 * n, 20) +
                         Frame(Check::kRstStream, 0, 1 + 2 * n, 4);
            }
            cases.push_back({"a rapid reset after the grace, unacknowledged", {C(opening), settings, W(2000), C(rapid)},
                             "new streams too fast"});
        }
        cases.push_back({"a burst's streams answered give no token back",
                         {C(opening + hundred), S(Settings({{3, 8}})), C(SettingsAck() + resets), S(answers),
                          C(Call(201))},
                         "new streams too fast"});
    }
    return cases;
}

TEST(Http2FrameCheck, EachBoundBreaksOnlyWhenItIsCrossed) {
    for (const Case& c : Cases()) {
        EXPECT_EQ(Outcome(c.steps, false), c.broken) << c.name;
        EXPECT_EQ(Outcome(c.steps, true), c.broken) << c.name << ", byte by byte";
    }
}

TEST(Http2FrameCheck, TheMissingPrefaceAndAnUnfinishedHeaderBlockHaveADeadlineAndNothingElseHasOne) {
    const auto start = Check::Clock::time_point{} + std::chrono::hours{1};
    Check check(start);
    ASSERT_TRUE(check.Deadline());
    EXPECT_EQ(*check.Deadline(), start + Check::kPrefaceTime);
    const std::string settings = Start();
    check.FromClient(reinterpret_cast<const uint8_t*>(settings.data()), settings.size(), start);
    EXPECT_FALSE(check.Deadline());
    const std::string opening = Frame(Check::kHeaders, 0, 1, 10);
    check.FromClient(reinterpret_cast<const uint8_t*>(opening.data()), opening.size(), start);
    ASSERT_TRUE(check.Deadline());
    EXPECT_EQ(*check.Deadline(), start + Check::kHeaderBlockTime);
    const std::string closing = Frame(Check::kContinuation, Check::kFlagEndHeaders, 1, 10);
    check.FromClient(reinterpret_cast<const uint8_t*>(closing.data()), closing.size(), start + milliseconds{10});
    EXPECT_FALSE(check.Deadline());
    EXPECT_FALSE(check.Broken());
}

TEST(Http2FrameCheck, TheGoAwayFollowsOnlyAWholeFrameOfTheServerAndNamesTheLastStream) {
    Check check(Check::Clock::now());
    const std::string client = Start() + Call(1) + Call(3);
    check.FromClient(reinterpret_cast<const uint8_t*>(client.data()), client.size(), Check::Clock::now());
    const std::string answer = Answer(1);
    EXPECT_TRUE(check.ServerAtFrameBoundary());
    check.FromServer(reinterpret_cast<const uint8_t*>(answer.data()), 5, Check::Clock::now());
    EXPECT_FALSE(check.ServerAtFrameBoundary()) << "inside a frame header";
    check.FromServer(reinterpret_cast<const uint8_t*>(answer.data()) + 5, 10, Check::Clock::now());
    EXPECT_FALSE(check.ServerAtFrameBoundary()) << "inside a payload";
    check.FromServer(reinterpret_cast<const uint8_t*>(answer.data()) + 15, answer.size() - 15, Check::Clock::now());
    EXPECT_TRUE(check.ServerAtFrameBoundary());

    const std::string goAway = Frame(Check::kGoAway, 0, 0, 8, std::string("\0\0\0\x03\0\0\0\x0b", 8));
    EXPECT_EQ(check.GoAway(), goAway);
    EXPECT_EQ(Check(Check::Clock::now()).GoAway(),
              Settings({}) + Frame(Check::kGoAway, 0, 0, 8, std::string("\0\0\0\0\0\0\0\x0b", 8)))
        << "a server that has said nothing sends its SETTINGS first; no client stream yet";
}


// What the client makes the server hold for requests it has not finished: each such stream, with
// the request bytes sent on it, until the request ends or either side ends the stream.
TEST(Http2FrameCheck, HeldCountsTheUnfinishedRequestsAndTheirBytes) {
    const auto now = Check::Clock::time_point{} + std::chrono::hours{1};
    const size_t cost = Check::kStreamCost;
    struct Case {
        const char* name;
        std::vector<Step> steps;
        size_t held;
    };
    const std::string opened = Frame(Check::kHeaders, Check::kFlagEndHeaders, 1, 100);
    const Case cases[] = {
        {"a whole call", {C(Start() + Call(1))}, 0},
        {"headers alone", {C(Start() + opened)}, cost},
        {"headers that end the stream", {C(Start() + Frame(Check::kHeaders, Check::kFlagEndHeaders | Check::kFlagEndStream, 1, 100))}, 0},
        {"headers and part of the message", {C(Start() + opened + Frame(Check::kData, 0, 1, 5000))}, cost + 5000},
        {"two streams unfinished", {C(Start() + opened + Frame(Check::kData, 0, 1, 5000) +
                                      Frame(Check::kHeaders, Check::kFlagEndHeaders, 3, 100))}, 2 * cost + 5000},
        {"the message finished", {C(Start() + opened + Frame(Check::kData, 0, 1, 5000) +
                                    Frame(Check::kData, Check::kFlagEndStream, 1, 10))}, 0},
        {"reset by the client", {C(Start() + opened + Frame(Check::kData, 0, 1, 5000) +
                                   Frame(Check::kRstStream, 0, 1, 4))}, 0},
        {"reset by the server", {C(Start() + opened + Frame(Check::kData, 0, 1, 5000)),
                                 S(Frame(Check::kRstStream, 0, 1, 4))}, 0},
        {"answered early by the server", {C(Start() + opened), S(Answer(1))}, 0},
    };
    for (const Case& c : cases) {
        Check check(now);
        for (const Step& step : c.steps) {
            const auto* data = reinterpret_cast<const uint8_t*>(step.bytes.data());
            if (step.side == 'c') {
                check.FromClient(data, step.bytes.size(), now);
            } else {
                check.FromServer(data, step.bytes.size(), now);
            }
        }
        EXPECT_FALSE(check.Broken()) << c.name << ": " << check.Reason();
        EXPECT_EQ(check.Held(), c.held) << c.name;
    }
}

// A connection starts with the tokens its address has left (the gate keeps them across
// connections), and says at its end what it used up: its tokens not refilled yet, and one for each
// stream still open that took none.
TEST(Http2FrameCheck, AConnectionStartsWithTheTokensItIsGivenAndSaysWhatItSpent) {
    const auto start = Check::Clock::time_point{} + std::chrono::hours{1};
    const uint32_t burst = Check::kNewStreamBurst;
    std::string hundred, resets;
    for (uint32_t n = 0; n < 100; ++n) {
        hundred += Call(1 + 2 * n);
        if (n < 10) {
            resets += Frame(Check::kRstStream, 0, 1 + 2 * n, 4);
        }
    }
    const std::string burstBeforeSettings = kPreface + Settings({}) + hundred;
    struct Case {
        const char* name;
        uint32_t tokens;
        std::string client;
        std::string broken;
        uint32_t spent;  // at once, when not broken
    };
    const Case cases[] = {
        {"a fresh connection's burst before the settings", burst, burstBeforeSettings, "", 100},
        {"half the burst left: the grace stays", burst / 2, burstBeforeSettings, "", burst / 2 + 100},
        {"less than half left: no grace", burst / 2 - 1, burstBeforeSettings, "new streams too fast", 0},
        {"a fresh connection that reset ten of them", burst, burstBeforeSettings + resets, "", 100},
        {"no tokens left", 0, kPreface + Settings({}) + Call(1), "new streams too fast", 0},
    };
    for (const Case& c : cases) {
        Check check(start, c.tokens);
        check.FromClient(reinterpret_cast<const uint8_t*>(c.client.data()), c.client.size(), start);
        EXPECT_EQ(check.Reason(), c.broken) << c.name;
        if (c.broken.empty()) {
            EXPECT_EQ(check.Spent(start), c.spent) << c.name;
        }
    }
    // Spent tokens refill while the connection lives; answered streams that took none cost none.
    Check check(start);
    check.FromClient(reinterpret_cast<const uint8_t*>(burstBeforeSettings.data()), burstBeforeSettings.size(), start);
    check.FromClient(reinterpret_cast<const uint8_t*>(resets.data()), resets.size(), start);
    std::string answers;
    for (uint32_t n = 10; n < 100; ++n) {
        answers += Answer(1 + 2 * n);
    }
    check.FromServer(reinterpret_cast<const uint8_t*>(answers.data()), answers.size(), start);
    EXPECT_EQ(check.Spent(start), 10u);
    EXPECT_EQ(check.Spent(start + std::chrono::milliseconds{250}), 5u);
    EXPECT_EQ(check.Spent(start + std::chrono::seconds{1}), 0u);
}

// The unacknowledged settings' grace is one of the deadlines the gate wakes for, and ends there.
TEST(Http2FrameCheck, TheSettingsGraceHasADeadline) {
    const auto start = Check::Clock::time_point{} + std::chrono::hours{1};
    const std::string opening = kPreface + Settings({});
    const std::string settings = Settings({{3, 8}});
    const auto bytes = [](const std::string& text) { return reinterpret_cast<const uint8_t*>(text.data()); };
    Check check(start);
    check.FromClient(bytes(opening), opening.size(), start);
    EXPECT_FALSE(check.Deadline()) << "no settings of the server yet";
    const auto sent = start + std::chrono::milliseconds{30};
    check.FromServer(bytes(settings), settings.size(), sent);
    ASSERT_TRUE(check.Deadline());
    EXPECT_EQ(*check.Deadline(), sent + Check::kSettingsAckTime);
    EXPECT_TRUE(check.CheckTime(sent + Check::kSettingsAckTime - std::chrono::milliseconds{1}));
    EXPECT_FALSE(check.Settled());
    EXPECT_TRUE(check.CheckTime(sent + Check::kSettingsAckTime));
    EXPECT_TRUE(check.Settled());
    EXPECT_FALSE(check.Deadline());

    Check acknowledging(start);
    acknowledging.FromServer(bytes(settings), settings.size(), start);
    const std::string acknowledged = opening + SettingsAck();
    acknowledging.FromClient(bytes(acknowledged), acknowledged.size(), start);
    EXPECT_TRUE(acknowledging.Settled());
    EXPECT_FALSE(acknowledging.Deadline());
}

// The gate may read a connection late on a busy unit: a preface already waiting when the gate
// gets to it was sent in time, but an unfinished preface, or a header block, past its deadline
// stays over whatever the late bytes bring.
TEST(Http2FrameCheck, APrefaceReadLateCountsButNothingElseLateDoes) {
    const auto start = Check::Clock::time_point{} + std::chrono::hours{1};
    const auto late = start + Check::kPrefaceTime + std::chrono::seconds{2};
    const auto bytes = [](const std::string& text) { return reinterpret_cast<const uint8_t*>(text.data()); };
    {
        Check check(start);
        const std::string preface = Start();
        EXPECT_TRUE(check.FromClient(bytes(preface), preface.size(), late));
        EXPECT_FALSE(check.Broken()) << check.Reason();
    }
    {
        // Cut anyhow, the same bytes read late decide the same.
        Check check(start);
        const std::string preface = Start();
        for (size_t i = 0; i < preface.size(); ++i) {
            EXPECT_TRUE(check.FromClient(bytes(preface) + i, 1, late));
        }
        EXPECT_TRUE(check.CheckTime(late)) << check.Reason();
    }
    {
        // A part of it is all that came: short once read, it is late.
        Check check(start);
        const std::string part = std::string(kPreface).substr(0, 10);
        EXPECT_TRUE(check.FromClient(bytes(part), part.size(), late));
        EXPECT_FALSE(check.CheckTime(late));
        EXPECT_EQ(check.Reason(), "no HTTP/2 preface within 10 s");
    }
    {
        Check check(start);
        const std::string opening = Start() + Frame(Check::kHeaders, 0, 1, 10);
        ASSERT_TRUE(check.FromClient(bytes(opening), opening.size(), start));
        const std::string closing = Frame(Check::kContinuation, Check::kFlagEndHeaders, 1, 10);
        EXPECT_FALSE(check.FromClient(bytes(closing), closing.size(), start + Check::kHeaderBlockTime));
        EXPECT_EQ(check.Reason(), "a header block unfinished for 1 s");
    }
}

}  // namespace
}  // namespace qel::test::frame_check_test
