/*
 * Loads a file whole into memory from the first of three candidate paths that _ReadCopy can read
 * completely, with _data left empty after each failed candidate.
 */
#include "base/safe_file_reader.h"

#include <easylogging++.h>
#include <sys/stat.h>

#include <fstream>
#include <utility>

namespace qel::base {

SafeFileReader::SafeFileReader(std::string fileName) : _fileName(std::move(fileName)) {}

bool SafeFileReader::Read() {
    // Dropping the earlier result first keeps a failed repeat call from leaving old bytes behind.
    _data.clear();
    _read = false;
    for (const std::string& path : {_fileName, _fileName + ".new", _fileName + ".old"}) {
        if (_ReadCopy(path)) {
            _read = true;
            return true;
        }
    }
    LOG(ERROR) << "SafeFileReader failed to read file " << _fileName << " (also tried .new and .old).";
    return false;
}

bool SafeFileReader::_ReadCopy(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size <= 0) {
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) {
        return false;
    }
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    // The size is taken again from the open stream, since the file may have changed after stat;
    // tellg gives -1 on failure, which must not reach resize.
    if (size <= 0) {
        return false;
    }
    _data.resize(static_cast<size_t>(size));
    in.seekg(0, std::ios::beg);
    in.read(_data.data(), size);
    if (!in || in.gcount() != size) {
        // A copy that cannot be read whole is not handed out in pieces; the next copy is tried.
        LOG(WARNING) << "SafeFileReader could not read all of " << path;
        _data.clear();
        return false;
    }
    return true;
}

}  // namespace qel::base
