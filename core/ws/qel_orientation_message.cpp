/*
 * Fills the orientation message from the program's version functions, so the caller supplies
 * nothing and gets a value that holds its own texts.
 */
#include "core/ws/qel_orientation_message.h"

#include "core/ws/web_versions.h"

#include <string>

namespace qel::core::ws {

QelOrientationMessage QelOrientationMessage::FromProgramVersions() {
    QelOrientationMessage message;
    message.protocolVersion = WebProtocolVersion().ToString();
    message.applicationSWVersion = ApplicationSoftwareVersion().ToString();
    message.baseImageVersion = BaseImageVersion().ToString();
    // The major number alone: a highest version with major 12 gives "12" here.
    message.targetPlatformVersion = std::to_string(TargetPlatformVersionMax().major);
    message.targetPlatformVersionMin = TargetPlatformVersionMin().ToString();
    message.targetPlatformVersionMax = TargetPlatformVersionMax().ToString();
    return message;
}

}  // namespace qel::core::ws
