// The fair waiting line: groups take turns, members of a group take the group's turns in turn,
// a member's items keep their order; and in a long random run no group with an item waiting is
// passed over by another group twice.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/fair_queue.h"

namespace qel::test {
namespace {

using Queue = base::FairQueue<std::string, std::string, std::string>;

std::vector<std::string> DrainAll(Queue& queue) {
    std::vector<std::string> out;
    while (!queue.Empty()) {
        out.push_back(queue.Pop());
    }
    return out;
}

TEST(FairQueueTest, GroupsTakeTurnsAndMembersTakeTheirGroupsTurns) {
    struct Case {
        const char* name;
        std::vector<std::string> pushes;  // "group member item"
        std::vector<std::string> popped;
    };
    const Case cases[] = {
        {"one member keeps its order", {"a p 1", "a p 2", "a p 3"}, {"1", "2", "3"}},
        {"a lone group's item comes after one of the crowded group",
         {"a p 1", "a p 2", "a q 3", "a q 4", "a r 5", "b z 6"},
         {"1", "6", "3", "5", "2", "4"}},
        {"groups in order of arrival, each member once per group turn",
         {"a p 1", "b y 2", "a q 3", "b y 4", "c z 5", "a p 6"},
         {"1", "2", "5", "3", "4", "6"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Queue queue;
        for (const std::string& push : c.pushes) {
            queue.Push(push.substr(0, 1), push.substr(2, 1), push.substr(4));
        }
        EXPECT_EQ(queue.Size(), c.pushes.size());
        EXPECT_EQ(DrainAll(queue), c.popped);
        EXPECT_EQ(queue.Size(), 0u);
    }
}

TEST(FairQueueTest, AGroupThatEmptiedJoinsAtTheBackAndClearForgetsAll) {
    Queue queue;
    queue.Push("a", "p", "1");
    queue.Push("b", "q", "2");
    EXPECT_EQ(queue.Pop(), "1");
    // "a" left the turn with its last item; back with a new one, it comes after "b".
    queue.Push("a", "p", "3");
    queue.Push("b", "q", "4");
    EXPECT_EQ(DrainAll(queue), (std::vector<std::string>{"2", "3", "4"}));

    queue.Push("a", "p", "5");
    queue.Push("b", "q", "6");
    queue.Clear();
    EXPECT_TRUE(queue.Empty());
    queue.Push("b", "q", "7");
    EXPECT_EQ(DrainAll(queue), (std::vector<std::string>{"7"}));
}

TEST(FairQueueTest, NoWaitingGroupIsPassedOverTwiceByAnotherInARandomRun) {
    std::mt19937 random(7);
    Queue queue;
    // For each group with items waiting: how often each other group was served since it last was.
    std::map<std::string, std::map<std::string, int>> passedOver;
    std::map<std::string, int> waiting;
    std::map<std::string, int> nextOfMember;
    int pops = 0;
    for (int step = 0; step < 20000; ++step) {
        if (random() % 3 != 0 || queue.Empty()) {
            // Group "g0" floods through many members; the others push now and then.
            const int group = random() % 4 == 0 ? 1 + static_cast<int>(random() % 5) : 0;
            const std::string g = "g" + std::to_string(group);
            const std::string m = g + "m" + std::to_string(random() % (group == 0 ? 40 : 2));
            queue.Push(g, m, m + "#" + std::to_string(nextOfMember[m]++));
            ++waiting[g];
            continue;
        }
        const std::string item = queue.Pop();
        ++pops;
        const std::string g = item.substr(0, 2);
        ASSERT_GT(waiting[g], 0) << item;
        --waiting[g];
        passedOver[g].clear();
        for (auto& [other, counts] : passedOver) {
            if (other != g && waiting[other] > 0) {
                EXPECT_LE(++counts[g], 1) << other << " passed over twice by " << g;
            }
        }
    }
    EXPECT_GT(pops, 5000);
    // Every member's items came out in order.
    std::map<std::string, int> seen;
    for (const std::string& item : DrainAll(queue)) {
        const std::string member = item.substr(0, item.find('#'));
        const int number = std::stoi(item.substr(item.find('#') + 1));
        EXPECT_GT(number + 1, seen[member]);
        seen[member] = number + 1;
    }
}

}  // namespace
}  // namespace qel::test
