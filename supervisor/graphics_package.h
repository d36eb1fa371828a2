// The graphics package (the pages the main daemon serves) as the administration page replaces it:
// from an upload, from a USB stick, or back to the delivered package. The image's script
// updateqelgraphics.sh unpacks, checks and installs; the supervisor checks the zip file first and
// hands the script that archive written anew from the entries the check read (regular files and
// folders with fixed modes, nothing else), keeps the newest upload in the upload folder, reports
// the result, has the main daemon reload the package, its mDNS services and its web clients, and
// tells every page which package is installed. While it works the supervisor's mode is
// UPGRADING_GRAPHICS.
#pragma once

#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/semantic_version.h"
#include "supervisor/admin_context.h"
#include "supervisor/qel/iqel_internal_api_client.h"
#include "supervisor/script_runner.h"
#include "supervisor/zip_package_check.h"

namespace qel::supervisor {

struct GraphicsPackageLimits {
    ZipLimits zip;
    // The largest package taken from a USB stick: as large as the zip check lets a package unpack
    // to (an upload from the page is bounded by the largest WebSocket frame instead).
    uint64_t maxPackageSize = ZipLimits().maxUnpackedSize;
};

class GraphicsPackage {
public:
    struct Paths {
        // Ends with a slash.
        std::string uploadFolder = "/tmp/qel-supervisor/graphics/";
        // Found on the search path.
        std::string updateScript = "updateqelgraphics.sh";
    };

    using Limits = GraphicsPackageLimits;

    // Exit codes of "updateqelgraphics.sh upload" with a meaning of their own.
    static constexpr int kUploaded = 0;
    static constexpr int kUnzipFailed = 7;
    static constexpr int kTargetPlatformVersionNotSupported = 9;

    GraphicsPackage(Paths paths, std::shared_ptr<const ScriptRunner> runner,
                    std::weak_ptr<IQelInternalApiClient> qelClient, Limits limits = Limits(),
                    std::function<std::time_t()> clock = [] { return std::time(nullptr); });

    // Installs `package` (a zip file) unless the supervisor is busy. Every page is told the
    // result (Info 0x10 or 0x11) and then the installed package's information.
    void Install(IAdminContext& context, const std::vector<uint8_t>& package) const;

    // Installs the package file a USB stick offers (the path from the USB status). A file that is
    // missing or not a regular file answers the requester "Upgrade failed. Usb file not found.";
    // one that is too large or cannot be read is answered with that reason.
    void InstallFromUsb(IAdminContext& context, const std::string& packagePath) const;

    // Puts the delivered package back unless the supervisor is busy (then 1, nothing done).
    // Answers the requester Info 0x10 or 0x11 and tells every page the installed package's
    // information. Returns the reset script's wait status (0: reset).
    int Reset(IAdminContext& context) const;

    // The Info message for an exit code of the upload script; `packageVersion` is the package's
    // target platform version as the script prints it (used for exit code 9 only).
    static AdminMessage UploadResult(int exitCode, const std::string& packageVersion);

    // The stored upload's path for a time.
    std::string UploadPath(std::time_t time) const;

private:
    // Stores the package and runs the upload script; the exit code.
    int _Upload(const std::vector<uint8_t>& package, const std::string& path) const;
    std::string _PackageVersion(const std::string& path) const;
    void _ReloadQel() const;
    void _KeepNewestUpload() const;
    void _BroadcastGraphicsInfo(IAdminContext& context) const;

    Paths _paths;
    std::shared_ptr<const ScriptRunner> _runner;
    std::weak_ptr<IQelInternalApiClient> _qelClient;
    Limits _limits;
    std::function<std::time_t()> _clock;
};

}  // namespace qel::supervisor
