#include "supervisor/usb/usb_info.h"

namespace qel::supervisor::usb {

const base::SemanticVersion kFirstUpgradableImageVersion(1, 2, 0, "", "");

std::string FirmwareUpgradable(const base::SemanticVersion& imageVersion) {
    return kFirstUpgradableImageVersion <= imageVersion ? "1" : "0";
}

UsbInfoValues MakeUsbInfoValues(const UsbStatus& status, const base::SemanticVersion& imageVersion) {
    const auto get = [&status](const char* key) {
        const auto found = status.find(key);
        return found == status.end() ? std::string() : found->second;
    };
    return {{
        {"usbMounted", get("USB_MOUNTED")},
        {"firmwareChecksumOk", get("FIRMWARE_CHECKSUM_OK")},
        {"firmwareImageVersion", get("FIRMWARE_IMAGE_VERSION")},
        {"currentFirmwareImageVersion", imageVersion.ToString()},
        {"firmwareUpgradable", FirmwareUpgradable(imageVersion)},
        {"graphicsPath", get("GRAPHICS_PATH")},
        {"graphicsExists", get("GRAPHICS_EXISTS")},
        {"graphicsTargetPlatform", get("GRAPHICS_TARGET_PLATFORM")},
        {"graphicsTargetPlatformVersion", get("GRAPHICS_TARGET_PLATFORM_VERSION")},
        {"graphicsNetlistChecksum", get("GRAPHICS_NETLIST_CHECKSUM")},
        {"graphicsArveloStudioConfigFileId", get("GRAPHICS_ARVELO_STUDIO_CONFIG_FILE_ID")},
        {"graphicsArveloStudioConfigFileVersion", get("GRAPHICS_ARVELO_STUDIO_CONFIG_FILE_VERSION")},
        // The status file names no project title.
        {"graphicsProjectTitle", std::string()},
        {"graphicsProjectFileId", get("GRAPHICS_PROJECT_FILE_ID")},
        {"graphicsProjectFileVersion", get("GRAPHICS_PROJECT_FILE_VERSION")},
        {"graphicsExportGuid", get("GRAPHICS_EXPORT_GUID")},
        {"graphicsQelWebVersion", get("GRAPHICS_QEL_WEB_VERSION")},
        {"graphicsGraphicsToolVersion", get("GRAPHICS_GRAPHICS_TOOL_VERSION")},
        {"graphicsBuildEnvironment", get("GRAPHICS_BUILD_ENVIRONMENT")},
        {"graphicsTargetConfiguration", get("GRAPHICS_TARGET_CONFIGURATION")},
    }};
}

}  // namespace qel::supervisor::usb
