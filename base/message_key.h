// The 32-bit key under which parsers are registered and looked up: the PGN of a bus message,
// the type code of a web message.
//
// For a typed message the key is what its own GetPgn() (or, for classes that name it so,
// GetType()) returns. A raw message record has no such member; its module supplies the key with
// a free function found by argument-dependent lookup, declared next to the record:
//
//     namespace qel::core::n2k { uint32_t GetMessageKey(const CanRawMessage& raw); }
//
// A type that can do neither specialises MessageKeyTraits<T>.
#pragma once

#include <cstdint>
#include <type_traits>
#include <utility>

namespace qel::base {

namespace message_key_detail {

// Gives unqualified lookup a name, so that the call below is an ADL call; never chosen itself.
void GetMessageKey();

template <typename T, typename = void>
struct HasGetPgn : std::false_type {};
template <typename T>
struct HasGetPgn<T, std::void_t<decltype(std::declval<const T&>().GetPgn())>> : std::true_type {};

template <typename T, typename = void>
struct HasGetType : std::false_type {};
template <typename T>
struct HasGetType<T, std::void_t<decltype(std::declval<const T&>().GetType())>> : std::true_type {};

template <typename T, typename = void>
struct HasKeyFunction : std::false_type {};
template <typename T>
struct HasKeyFunction<T, std::void_t<decltype(GetMessageKey(std::declval<const T&>()))>>
    : std::true_type {};

template <typename T>
struct AlwaysFalse : std::false_type {};

template <typename T>
uint32_t DefaultKey(const T& message) {
    if constexpr (HasGetPgn<T>::value) {
        return static_cast<uint32_t>(message.GetPgn());
    } else if constexpr (HasGetType<T>::value) {
        return static_cast<uint32_t>(message.GetType());
    } else if constexpr (HasKeyFunction<T>::value) {
        return static_cast<uint32_t>(GetMessageKey(message));
    } else {
        static_assert(AlwaysFalse<T>::value,
                      "no message key: give the type GetPgn(), or declare GetMessageKey(const T&) "
                      "beside it, or specialise qel::base::MessageKeyTraits");
        return 0;
    }
}

}  // namespace message_key_detail

template <typename T>
struct MessageKeyTraits {
    static uint32_t Get(const T& message) { return message_key_detail::DefaultKey(message); }
};

// The registry key of a raw or typed message.
template <typename T>
uint32_t GetKeyOf(const T& message) {
    return MessageKeyTraits<T>::Get(message);
}

}  // namespace qel::base
