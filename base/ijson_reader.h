// A source of one JSON document, so that components can be given a reader of another source.
#pragma once

#include <nlohmann/json.hpp>

namespace qel::base {

class IJsonReader {
public:
    virtual ~IJsonReader() = default;
    // The parsed document, or a null value when it cannot be read or parsed.
    virtual nlohmann::json GetJson() const = 0;
};

}  // namespace qel::base
