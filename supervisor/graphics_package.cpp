#include "supervisor/graphics_package.h"

#include <easylogging++.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "supervisor/supervisor_constants.h"
#include "supervisor/zip_package_rewrite.h"

namespace qel::supervisor {

namespace fs = std::filesystem;

namespace {

constexpr uint8_t kInfoSuccess = 0x10;
constexpr uint8_t kInfoFailure = 0x11;
constexpr const char* kUploadPrefix = "graphics_upload";
constexpr const char* kCorrupted = "Graphics upload failed. Graphics package is corrupted.";

// Writes what `write` gives its sink to a new or truncated file at `path`; never through a symbolic
// link. A file that could not be written whole is removed again.
bool _WriteFile(const std::string& path, const std::function<bool(const ZipSink&)>& write) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    int error = 0;
    const ZipSink sink = [fd, &error](const uint8_t* bytes, size_t size) {
        size_t written = 0;
        while (written < size) {
            const ssize_t count = ::write(fd, bytes + written, size - written);
            if (count < 0 && errno == EINTR) {
                continue;
            }
            if (count <= 0) {
                error = count < 0 ? errno : ENOSPC;
                return false;
            }
            written += static_cast<size_t>(count);
        }
        return true;
    };
    const bool written = write(sink);
    if (::close(fd) != 0 && written) {
        error = errno;
    }
    if (!written || error != 0) {
        // A full disk, say: no part of the package stays behind.
        ::unlink(path.c_str());
        errno = error != 0 ? error : EIO;
        return false;
    }
    return true;
}

std::string _Trim(const std::string& text) {
    const char* blanks = " \t\r\n\v\f";
    const size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

}  // namespace


GraphicsPackage::GraphicsPackage(Paths paths, std::shared_ptr<const ScriptRunner> runner,
                                 std::weak_ptr<IQelInternalApiClient> qelClient, Limits limits,
                                 std::function<std::time_t()> clock)
    : _paths(std::move(paths)),
      _runner(std::move(runner)),
      _qelClient(std::move(qelClient)),
      _limits(limits),
      _clock(std::move(clock)) {
    if (!_paths.uploadFolder.empty() && _paths.uploadFolder.back() != '/') {
        _paths.uploadFolder += '/';
    }
}

std::string GraphicsPackage::UploadPath(std::time_t time) const {
    std::tm local{};
    ::localtime_r(&time, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &local);
    return _paths.uploadFolder + kUploadPrefix + "_" + stamp + ".zip";
}

AdminMessage GraphicsPackage::UploadResult(int exitCode, const std::string& packageVersion) {
    switch (exitCode) {
        case kUploaded:
            return MakeInfoMessage(kInfoSuccess, "Upload successful.");
        case 3:
            return MakeInfoMessage(kInfoFailure, kCorrupted);
        case 4:
            return MakeInfoMessage(kInfoFailure, kCorrupted, "Missing folder web.");
        case 5:
            return MakeInfoMessage(kInfoFailure, kCorrupted, "Missing file web/projectinfo.json.");
        case 6:
            return MakeInfoMessage(kInfoFailure, kCorrupted, "Missing file web/index.html.");
        case kUnzipFailed:
            return MakeInfoMessage(kInfoFailure, kCorrupted, "Unzip failed.");
        case 8:
            return MakeInfoMessage(kInfoFailure, "Graphics upload failed. Target platform not supported.");
        case kTargetPlatformVersionNotSupported: {
            const base::SemanticVersion version = base::SemanticVersion::Parse(_Trim(packageVersion));
            return MakeInfoMessage(kInfoFailure, "Graphics upload failed. Target Platform Version is not supported.",
                                   "The uploaded graphics package is using Target Platform Version " +
                                       std::to_string(version.major) +
                                       " while this system supports Target Platform Version " +
                                       std::to_string(kSupportedTargetPlatformMaximum.major) + ".");
        }
        default:
            return MakeInfoMessage(kInfoFailure, "Upload failed.");
    }
}

int GraphicsPackage::_Upload(const std::vector<uint8_t>& package, const std::string& path) const {
    const ZipPackageReading reading = ReadZipPackage(package.data(), package.size(), _limits.zip);
    if (!reading.fault.empty()) {
        // Nothing of it is stored or unpacked; the installed package and the last upload stay.
        LOG(ERROR) << "Refusing the uploaded graphics package: " << reading.fault << ".";
        return kUnzipFailed;
    }
    std::error_code error;
    fs::create_directories(_paths.uploadFolder, error);
    // The script unpacks the entries the check read and nothing else: the archive is written
    // anew from them, as regular files and folders with fixed modes.
    if (!_WriteFile(path, [&](const ZipSink& sink) { return RewriteZipPackage(package.data(), reading.entries, sink); })) {
        LOG(ERROR) << "Could not store the graphics package in " << path << ": " << std::strerror(errno);
        return 1;
    }
    const int status = _runner->Run({_paths.updateScript, "upload", path,
                                     kSupportedTargetPlatformMinimum.ToString() + "-" + kSupportedTargetPlatformMaximum.ToString()});
    const int exitCode = ScriptRunner::ExitCode(status);
    LOG(INFO) << "Return value from updateqelgraphics.sh upload: " << exitCode;
    return exitCode;
}

std::string GraphicsPackage::_PackageVersion(const std::string& path) const {
    try {
        return _runner->Capture({_paths.updateScript, "get_target_platform_version", path}).text;
    } catch (const std::exception& error) {
        LOG(ERROR) << "Could not ask for the graphics package's target platform version: " << error.what();
        return {};
    }
}

void GraphicsPackage::Install(IAdminContext& context, const std::vector<uint8_t>& package) const {
    if (context.GetMode() != SupervisorMode::DEFAULT) {
        return;
    }
    const ModeScope busy(context, SupervisorMode::UPGRADING_GRAPHICS);
    const std::string path = UploadPath(_clock());
    const int exitCode = _Upload(package, path);
    context.Broadcast(
        UploadResult(exitCode, exitCode == kTargetPlatformVersionNotSupported ? _PackageVersion(path) : std::string()));
    _ReloadQel();
    _KeepNewestUpload();
    _BroadcastGraphicsInfo(context);
}

void GraphicsPackage::InstallFromUsb(IAdminContext& context, const std::string& packagePath) const {
    LOG(INFO) << "User uploads graphics from USB.";
    struct stat status {};
    // A regular file only: a device or pipe on the stick could block or never end.
    if (packagePath.empty() || ::stat(packagePath.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
        context.SendToRequester(MakeInfoMessage(kInfoFailure, "Upgrade failed. Usb file not found."));
        return;
    }
    const uint64_t size = static_cast<uint64_t>(status.st_size);
    if (size > _limits.maxPackageSize) {
        LOG(ERROR) << "The USB graphics package " << packagePath << " has " << size << " bytes, more than "
                   << _limits.maxPackageSize << ".";
        context.SendToRequester(MakeInfoMessage(kInfoFailure, "Upgrade failed. Usb file too large.",
                                                "The package has " + std::to_string(size) + " bytes; at most " +
                                                    std::to_string(_limits.maxPackageSize) + " are accepted."));
        return;
    }
    std::vector<uint8_t> package;
    bool read = false;
    try {
        std::ifstream file(packagePath, std::ios::binary);
        package.resize(static_cast<size_t>(size));
        read = file.read(reinterpret_cast<char*>(package.data()), static_cast<std::streamsize>(package.size())) &&
               file.peek() == std::char_traits<char>::eof();
    } catch (const std::bad_alloc&) {
        LOG(ERROR) << "No memory for the USB graphics package of " << size << " bytes.";
    }
    if (!read) {
        LOG(ERROR) << "Could not read the USB graphics package " << packagePath << ".";
        context.SendToRequester(MakeInfoMessage(kInfoFailure, "Upgrade failed. Usb file could not be read."));
        return;
    }
    Install(context, package);
}

int GraphicsPackage::Reset(IAdminContext& context) const {
    if (context.GetMode() != SupervisorMode::DEFAULT) {
        return 1;
    }
    const ModeScope busy(context, SupervisorMode::UPGRADING_GRAPHICS);
    const int status = _runner->Run({_paths.updateScript, "reset"});
    LOG(INFO) << "Return value from updateqelgraphics.sh reset : " << status;
    context.SendToRequester(status == 0 ? MakeInfoMessage(kInfoSuccess, "Upgrade successful.")
                                        : MakeInfoMessage(kInfoFailure, "Upgrade failed."));
    _ReloadQel();
    _BroadcastGraphicsInfo(context);
    return status;
}

void GraphicsPackage::_ReloadQel() const {
    const std::shared_ptr<IQelInternalApiClient> client = _qelClient.lock();
    if (!client) {
        return;
    }
    LOG(INFO) << "Sending RELOAD_GRAPHICS_PACKAGE to QEL daemon.";
    client->ReloadGraphics();
    LOG(INFO) << "Sending RELOAD_MDNS to QEL daemon.";
    client->ReloadMdns();
    LOG(INFO) << "Sending FORCE_RELOAD_ALL_CLIENTS to QEL daemon.";
    client->ReloadClients();
}

void GraphicsPackage::_KeepNewestUpload() const {
    std::vector<std::pair<fs::file_time_type, fs::path>> uploads;
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(_paths.uploadFolder, error)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(kUploadPrefix, 0) == 0 && !entry.is_directory(error)) {
            uploads.emplace_back(entry.symlink_status(error).type() == fs::file_type::symlink
                                     ? fs::file_time_type::min()
                                     : entry.last_write_time(error),
                                 entry.path());
        }
    }
    std::sort(uploads.begin(), uploads.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    for (size_t i = 1; i < uploads.size(); ++i) {
        fs::remove(uploads[i].second, error);
    }
}

void GraphicsPackage::_BroadcastGraphicsInfo(IAdminContext& context) const {
    AdminMessage info{admin_message::kGraphicsInfo, nlohmann::json::object()};
    info.payload["graphicsInfo"] = context.GetGraphicsProjectInfo();
    context.Broadcast(info);
}

}  // namespace qel::supervisor
