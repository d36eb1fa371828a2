#include "core/project_info_service.h"

#include <easylogging++.h>

#include <fstream>
#include <iterator>
#include <string>

#include "base/json_input.h"

namespace qel::core {

ProjectInfoService::ProjectInfoService(std::string fileName) : _projectInfo(_GetGraphicsProjectInfo(fileName)) {}

nlohmann::json ProjectInfoService::_GetGraphicsProjectInfo(const std::string& fileName) {
    std::ifstream stream(fileName);
    if (!stream.is_open()) {
        return nullptr;
    }
    try {
        return base::ParseJson(std::string(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()));
    } catch (const std::exception&) {
        LOG(ERROR) << "Error parsing graphics project info file.";
        return nullptr;
    }
}

}  // namespace qel::core
