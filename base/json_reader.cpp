#include "base/json_reader.h"

#include <easylogging++.h>

#include <exception>
#include <fstream>
#include <iterator>
#include <utility>

#include "base/json_input.h"

namespace qel::base {

JsonReader::JsonReader(std::string fileName) : _fileName(std::move(fileName)) {}

nlohmann::json JsonReader::GetJson() const {
    try {
        std::ifstream in(_fileName, std::ios::binary);
        if (!in.is_open()) {
            LOG(ERROR) << "JsonReader: Error reading file " << _fileName << ".";
            return nullptr;
        }
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return ParseJson(text);
    } catch (const std::exception& e) {
        LOG(ERROR) << "JsonReader: Error parsing file " << _fileName << " (" << e.what() << ").";
        return nullptr;
    }
}

}  // namespace qel::base
