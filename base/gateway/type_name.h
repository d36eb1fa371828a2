#pragma once

#include <cstddef>
#include <functional>
#include <typeinfo>
#include <unordered_map>
#include <unordered_set>

namespace qel::base::gateway {

// Gateway message types are identified by the `const char*` of their mangled type name
// (IQelCoreMessage::GetTypeName). Every message class has its key function in the base
// library, so its type information, and with it the name string, exists once in the
// program: tables hash and compare the pointer, never the characters.
using TypeName = const char*;

// The type name of a message class, the same pointer as GetTypeName of any of its objects.
template <typename TMessage>
TypeName TypeNameOf() {
    return typeid(TMessage).name();
}

struct TypeNameHash {
    std::size_t operator()(TypeName name) const noexcept {
        return std::hash<const void*>{}(static_cast<const void*>(name));
    }
};

struct TypeNameEqual {
    bool operator()(TypeName lhs, TypeName rhs) const noexcept { return lhs == rhs; }
};

// A set of message types (an adapter's accepted types).
using TypeNameSet = std::unordered_set<TypeName, TypeNameHash, TypeNameEqual>;

// A table keyed by message type (routing slips, adapter processors).
template <typename TValue>
using TypeNameMap = std::unordered_map<TypeName, TValue, TypeNameHash, TypeNameEqual>;

}  // namespace qel::base::gateway
