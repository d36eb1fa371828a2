/*
 * Hands out each version as a reference to a function-local static, built at the first call and
 * valid until the program exits. The image version is therefore fixed at its first use, and later
 * changes need a restart to show.
 */
#include "core/ws/web_versions.h"

namespace qel::core::ws {

const base::SemanticVersion& WebProtocolVersion() {
    static const base::SemanticVersion version(1, 3, 0);
    return version;
}

const base::SemanticVersion& ApplicationSoftwareVersion() {
    static const base::SemanticVersion version(1, 4, 18);
    return version;
}

const base::SemanticVersion& BaseImageVersion() {
    static const base::SemanticVersion version = base::GetImageVersion();
    return version;
}

const base::SemanticVersion& TargetPlatformVersionMin() {
    static const base::SemanticVersion version(0, 0, 0);
    return version;
}

const base::SemanticVersion& TargetPlatformVersionMax() {
    static const base::SemanticVersion version(2, 999, 999);
    return version;
}

}  // namespace qel::core::ws
