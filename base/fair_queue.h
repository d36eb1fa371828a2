// A waiting line that strangers share fairly: items wait under a group (a peer address) and, within
// it, under a member (one connection of that address), and come out one group at a time in turn.
// Each group with items waiting gives one and goes to the back of the turn; within a group its
// members take turns the same way; a member's items come out in their order. So a group with one
// item waiting gets it out after at most one item of each other group, however many members and
// items those hold, and a member of a crowded group still gets its share of that group's turns.
//
// A group or member joins the back of its turn with its first item and leaves it with its last.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <unordered_map>
#include <utility>

namespace qel::base {

template <typename Group, typename Member, typename Item, typename GroupHash = std::hash<Group>,
          typename MemberHash = std::hash<Member>>
class FairQueue {
public:
    void Push(const Group& group, const Member& member, Item item) {
        auto [groupEntry, newGroup] = _groups.try_emplace(group);
        if (newGroup) {
            _turn.push_back(group);
        }
        Lines& lines = groupEntry->second;
        auto [line, newMember] = lines.items.try_emplace(member);
        if (newMember) {
            lines.turn.push_back(member);
        }
        line->second.push_back(std::move(item));
        ++_size;
    }

    bool Empty() const { return _size == 0; }
    size_t Size() const { return _size; }

    // The next item in turn; the queue must not be empty.
    Item Pop() {
        const Group group = std::move(_turn.front());
        _turn.pop_front();
        auto groupEntry = _groups.find(group);
        Lines& lines = groupEntry->second;
        const Member member = std::move(lines.turn.front());
        lines.turn.pop_front();
        auto line = lines.items.find(member);
        Item item = std::move(line->second.front());
        line->second.pop_front();
        if (line->second.empty()) {
            lines.items.erase(line);
        } else {
            lines.turn.push_back(member);
        }
        if (lines.turn.empty()) {
            _groups.erase(groupEntry);
        } else {
            _turn.push_back(group);
        }
        --_size;
        return item;
    }

    void Clear() {
        _turn.clear();
        _groups.clear();
        _size = 0;
    }

private:
    struct Lines {
        std::deque<Member> turn;
        std::unordered_map<Member, std::deque<Item>, MemberHash> items;
    };

    std::deque<Group> _turn;
    std::unordered_map<Group, Lines, GroupHash> _groups;
    size_t _size = 0;
};

}  // namespace qel::base
