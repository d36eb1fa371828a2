#include "supervisor/supervisor_constants.h"

#include "supervisor/supervisor_environment.h"

namespace qel::supervisor {

const base::SemanticVersion kApplicationSoftwareVersion(1, 4, 18);
const base::SemanticVersion kProtocolVersion(1, 3, 0);
const base::SemanticVersion kSupportedTargetPlatformMinimum(0, 0, 0);
const base::SemanticVersion kSupportedTargetPlatformMaximum(2, 999, 999);
const base::SemanticVersion kImageVersion =
    base::GetImageVersion(SupervisorEnvironment::Get().Path(base::kImageVersionFilePath),
                          SupervisorEnvironment::Get().Path(base::kVersionMetaFilePath));

}  // namespace qel::supervisor
