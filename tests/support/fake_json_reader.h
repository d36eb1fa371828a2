// A JSON source for tests: GetJson returns whatever document the test set, and counts the reads.
#pragma once

#include <atomic>

#include <nlohmann/json.hpp>

#include "base/ijson_reader.h"

namespace qel::test {

class FakeJsonReader : public base::IJsonReader {
public:
    nlohmann::json GetJson() const override {
        ++reads;
        return document;
    }

    nlohmann::json document;
    mutable std::atomic<int> reads{0};
};

}  // namespace qel::test
