#include "core/project_info_service.h"

#include <easylogging++.h>

#include <fstream>

namespace qel::core {

ProjectInfoService::ProjectInfoService(std::string fileName) : _projectInfo(_GetGraphicsProjectInfo(fileName)) {}

nlohmann::json ProjectInfoService::_GetGraphicsProjectInfo(const std::string& fileName) {
    std::ifstream stream(fileName);
    if (!stream.is_open()) {
        return nullptr;
    }
    try {
        return nlohmann::json::parse(stream);
    } catch (const nlohmann::json::exception&) {
        LOG(ERROR) << "Error parsing graphics project info file.";
        return nullptr;
    }
}

}  // namespace qel::core
