// Reads and parses one JSON file, whole, at every call.
#pragma once

#include "base/ijson_reader.h"

#include <string>

namespace qel::base {

class JsonReader : public IJsonReader {
public:
    explicit JsonReader(std::string fileName);

    // Never throws: a file that cannot be opened or parsed is logged and gives null.
    nlohmann::json GetJson() const override;

    const std::string& GetFileName() const { return _fileName; }

private:
    std::string _fileName;
};

}  // namespace qel::base
