#include "base/safe_file_writer.h"

#include <easylogging++.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>

namespace qel::base {
namespace {

// _RunStep's result when the hook stopped the save; any other non-zero result is an errno value.
constexpr int kAbandoned = -1;

struct FileCloser {
    void operator()(std::FILE* file) const {
        if (file != nullptr) {
            std::fclose(file);
        }
    }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// A regular file with at least one byte: a copy that SafeFileReader would use.
bool IsUsableCopy(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0;
}

bool Exists(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

std::string ErrorText(int error) {
    return std::error_code(error, std::generic_category()).message();
}

bool RemoveIfPresent(const std::string& path) {
    return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

}  // namespace

const char* ToString(SaveStep step) {
    switch (step) {
        case SaveStep::Recover: return "recover";
        case SaveStep::OpenNew: return "open";
        case SaveStep::Write: return "write";
        case SaveStep::Flush: return "flush";
        case SaveStep::Sync: return "sync";
        case SaveStep::Close: return "close";
        case SaveStep::RemoveOld: return "remove old copy";
        case SaveStep::RenameToOld: return "rename to old copy";
        case SaveStep::RenameNewToFile: return "rename new copy";
        case SaveStep::SyncDirectory: return "sync directory";
        case SaveStep::RemoveOldAfter: return "remove old copy after rename";
    }
    return "unknown";
}

SafeFileWriter::SafeFileWriter(std::string fileName, std::vector<char> data)
    : _fileName(std::move(fileName)), _data(std::move(data)) {}

SafeFileWriter::SafeFileWriter(std::string fileName, const std::string& text)
    : _fileName(std::move(fileName)), _data(text.begin(), text.end()) {}

SafeFileWriter::~SafeFileWriter() {
    if (_saveCalled) {
        return;
    }
    try {
        Save();
    } catch (const std::exception& e) {
        LOG(ERROR) << "Could not save file " << _fileName << ": " << e.what();
    }
}

void SafeFileWriter::Append(const std::string& text) {
    _data.insert(_data.end(), text.begin(), text.end());
}

void SafeFileWriter::Append(const char* bytes, size_t length) {
    _data.insert(_data.end(), bytes, bytes + length);
}

int SafeFileWriter::_RunStep(SaveStep step, const std::function<bool()>& action) const {
    const StepOutcome outcome = _stepHook ? _stepHook(step) : StepOutcome::Proceed;
    if (outcome == StepOutcome::Abandon) {
        return kAbandoned;
    }
    if (outcome == StepOutcome::Fail) {
        return EIO;
    }
    errno = 0;
    if (action()) {
        return 0;
    }
    return errno != 0 ? errno : EIO;
}

bool SafeFileWriter::_SyncDirectory() const {
    std::string directory = std::filesystem::path(_fileName).parent_path().string();
    if (directory.empty()) {
        directory = ".";
    }
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool synced = ::fsync(fd) == 0;
    const int syncError = errno;
    const bool closed = ::close(fd) == 0;
    if (!synced) {
        errno = syncError;
    }
    return synced && closed;
}

// When a save was cut short after the file was moved aside, the complete contents are in ".new"
// (or, if that is gone, in ".old"), and the reader takes them from there. Writing a fresh ".new"
// now would truncate or compete with that copy, so it is first moved back to the file name.
bool SafeFileWriter::_Recover(const std::string& newName, const std::string& oldName) {
    if (IsUsableCopy(_fileName)) {
        return true;
    }
    const std::string* source = IsUsableCopy(newName) ? &newName : IsUsableCopy(oldName) ? &oldName : nullptr;
    if (source == nullptr) {
        return true;
    }
    int error = _RunStep(SaveStep::Recover, [&] { return ::rename(source->c_str(), _fileName.c_str()) == 0; });
    if (error == kAbandoned) {
        return false;
    }
    if (error != 0) {
        LOG(ERROR) << "Could not restore file " << _fileName << " from " << *source << " (" << ErrorText(error)
                   << ")";
        return false;
    }
    LOG(WARNING) << "Restored file " << _fileName << " from " << *source << " left by an interrupted save";
    error = _RunStep(SaveStep::SyncDirectory, [this] { return _SyncDirectory(); });
    if (error == kAbandoned) {
        return false;
    }
    if (error != 0) {
        LOG(ERROR) << "Could not sync the directory of " << _fileName << " (" << ErrorText(error) << ")";
        return false;
    }
    return true;
}

bool SafeFileWriter::Save() {
    _saveCalled = true;
    const std::string newName = _fileName + ".new";
    const std::string oldName = _fileName + ".old";

    if (!_Recover(newName, oldName)) {
        return false;
    }

    FilePtr file;
    int error = _RunStep(SaveStep::OpenNew, [&] {
        if (!_hasMode) {
            file.reset(std::fopen(newName.c_str(), "we"));
            return file != nullptr;
        }
        // A stale "<file>.new" keeps the permissions it had when truncated: they are set anew.
        const int fd = ::open(newName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, _mode);
        if (fd < 0) {
            return false;
        }
        if (::fchmod(fd, _mode) != 0) {
            const int chmodError = errno;
            ::close(fd);
            errno = chmodError;
            return false;
        }
        file.reset(::fdopen(fd, "w"));
        if (file == nullptr) {
            const int openError = errno;
            ::close(fd);
            errno = openError;
            return false;
        }
        return true;
    });
    if (error == kAbandoned) {
        return false;
    }
    if (error != 0) {
        LOG(ERROR) << "Could not write to file " << newName;
        return false;
    }

    // Until the new copy is complete and durable, any failure discards it and leaves the file alone.
    auto discardNew = [&](SaveStep step, int stepError) {
        file.reset();
        ::unlink(newName.c_str());
        LOG(ERROR) << "Could not write to file " << newName << " (" << ToString(step) << ": "
                   << ErrorText(stepError) << "); " << _fileName << " left unchanged";
        return false;
    };

    error = _RunStep(SaveStep::Write, [&] {
        return _data.empty() || std::fwrite(_data.data(), 1, _data.size(), file.get()) == _data.size();
    });
    if (error == kAbandoned) {
        return false;
    }
    if (error != 0) {
        return discardNew(SaveStep::Write, error);
    }
    error = _RunStep(SaveStep::Flush, [&] { return std::fflush(file.get()) == 0; });
    if (error == kAbandoned) {
        return false;
    }
    if (error != 0) {
        return discardNew(SaveStep::Flush, error);
    }
    error = _RunStep(SaveStep::Sync, [&] { return ::fsync(::fileno(file.get())) == 0; });
    if (error == kAbandoned) {
        return false;
    }
    if (error != 0) {
        return discardNew(SaveStep::Sync, error);
    }
    error = _RunStep(SaveStep::Close, [&] { return std::fclose(file.release()) == 0; });
    if (error == kAbandoned) {
        return false;
    }
    if (error != 0) {
        return discardNew(SaveStep::Close, error);
    }

    error = _RunStep(SaveStep::RemoveOld, [&] { return RemoveIfPresent(oldName); });
    if (error == kAbandoned) {
        return false;
    }
    if (error != 0) {
        return discardNew(SaveStep::RemoveOld, error);
    }

    // There is no file to move aside only on the very first save.
    const bool hadFile = Exists(_fileName);
    if (hadFile) {
        error = _RunStep(SaveStep::RenameToOld,
                         [&] { return ::rename(_fileName.c_str(), oldName.c_str()) == 0; });
        if (error == kAbandoned) {
            return false;
        }
        if (error != 0) {
            return discardNew(SaveStep::RenameToOld, error);
        }
    }

    error = _RunStep(SaveStep::RenameNewToFile, [&] { return ::rename(newName.c_str(), _fileName.c_str()) == 0; });
    if (error == kAbandoned) {
        return false;
    }
    if (error != 0) {
        if (hadFile && ::rename(oldName.c_str(), _fileName.c_str()) != 0) {
            // The previous contents stay readable as ".old" once ".new" is gone.
            const int restoreError = errno;
            LOG(ERROR) << "Could not move " << oldName << " back to " << _fileName << " ("
                       << ErrorText(restoreError) << ")";
        }
        return discardNew(SaveStep::RenameNewToFile, error);
    }

    error = _RunStep(SaveStep::SyncDirectory, [this] { return _SyncDirectory(); });
    if (error == kAbandoned) {
        return false;
    }
    if (error != 0) {
        // The new contents are in place, but the renames may not survive a power cut; the old
        // copy is kept so that either state reads back whole.
        LOG(ERROR) << "Could not sync the directory of " << _fileName << " (" << ErrorText(error)
                   << "); the save may not be durable";
        return false;
    }

    error = _RunStep(SaveStep::RemoveOldAfter, [&] { return RemoveIfPresent(oldName); });
    if (error == kAbandoned) {
        return false;
    }
    if (error != 0) {
        // Harmless: the reader prefers the file itself, and the next save removes the old copy.
        LOG(WARNING) << "Could not remove " << oldName << " (" << ErrorText(error) << ")";
    }
    return true;
}

}  // namespace qel::base
