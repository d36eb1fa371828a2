// The graphics package's project information (web/projectinfo.json), read once when the core is
// built: its "qelWebVersion" decides whether the web clients get a heartbeat.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace qel::core {

class ProjectInfoService {
public:
    static constexpr const char* kProjectInfoFile = "/var/lib/qel/graphics/web/projectinfo.json";

    explicit ProjectInfoService(std::string fileName = kProjectInfoFile);

    // A copy of the document; null when the file is missing or is not JSON.
    nlohmann::json GetProjectInfo() const { return _projectInfo; }

private:
    // A missing file gives null silently; a file that is not JSON is logged and gives null.
    static nlohmann::json _GetGraphicsProjectInfo(const std::string& fileName);

    nlohmann::json _projectInfo;
};

}  // namespace qel::core
