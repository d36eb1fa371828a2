// Reading JSON that comes from outside the daemon (frames, files, streams): a parse whose
// document is bounded in nesting and size, and checked conversions of numbers to integers.
//
// Nesting is bounded for every such document because the JSON library copies, compares, writes
// and destroys a document by recursion, one stack frame per level: a frame of a few kilobytes
// of "[" would otherwise end the process. No document the system reads comes near the default.
#pragma once

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

namespace qel::base {

struct JsonBounds {
    static constexpr std::size_t kDefaultMaxDepth = 64;

    // Arrays and objects inside one another; the outermost one is level 1.
    std::size_t maxDepth = kDefaultMaxDepth;
    // Elements of the document: every value (arrays and objects included) and every object key.
    // 0: no bound. In memory an element takes 16 bytes in its parent, a text or key some 40 more.
    std::size_t maxElements = 0;
    // Arrays and objects, which take some 100 bytes each in memory; 0: no bound.
    std::size_t maxContainers = 0;
};

// A document beyond its bounds; what() says which bound.
class JsonBoundsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Parses the whole text as one JSON value (strict: nothing but white space may follow). Throws
// nlohmann::json::exception for a syntax error or a number beyond the range of a double, and
// JsonBoundsError as soon as the document goes beyond the bounds; it is never built past them.
nlohmann::json ParseJson(std::string_view text, const JsonBounds& bounds = {});

// ParseJson that does not throw: nothing when the text is not JSON or goes beyond the bounds, the
// reason then in `reason` when one is given.
std::optional<nlohmann::json> TryParseJson(std::string_view text, const JsonBounds& bounds = {},
                                           std::string* reason = nullptr);

// A JSON number as an integer of type T. A JSON integer is converted as the JSON library converts
// it, keeping its low bits (-1 gives the largest unsigned value). A floating-point number is taken
// only when it is whole and lies in T's range, for no other conversion of it is defined. A
// boolean counts as 0 or 1 when `acceptBoolean`. Nothing for anything else.
template <typename T>
std::optional<T> JsonToInteger(const nlohmann::json& value, bool acceptBoolean = false) {
    static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>, "an integer type");
    switch (value.type()) {
        case nlohmann::json::value_t::boolean:
            return acceptBoolean ? std::optional<T>(value.get<bool>() ? 1 : 0) : std::nullopt;
        case nlohmann::json::value_t::number_integer:
            return static_cast<T>(value.get<int64_t>());
        case nlohmann::json::value_t::number_unsigned:
            return static_cast<T>(value.get<uint64_t>());
        case nlohmann::json::value_t::number_float: {
            const double number = value.get<double>();
            // Both bounds are powers of two or their negatives, exact as doubles: the largest
            // value of T plus one is refused.
            constexpr double kLowest = static_cast<double>(std::numeric_limits<T>::lowest());
            constexpr double kPastHighest = (static_cast<double>(std::numeric_limits<T>::max() / 2) + 1.0) * 2.0;
            if (std::isfinite(number) && std::trunc(number) == number && number >= kLowest && number < kPastHighest) {
                return static_cast<T>(number);
            }
            return std::nullopt;
        }
        default:
            return std::nullopt;
    }
}

}  // namespace qel::base
