// Reads a file that SafeFileWriter keeps up to date, from whichever copy a save left complete.
#pragma once

#include <string>
#include <vector>

namespace qel::base {

// Tries the file itself, then the file name with ".new" appended (a save that stopped after moving
// the old file aside leaves the complete new contents there), then ".old". A copy of zero bytes
// counts as missing. The bytes are handed over as they are; the caller parses them.
class SafeFileReader {
public:
    explicit SafeFileReader(std::string fileName);

    // Fills the data from the first usable copy and sets the read flag; returns the read flag.
    // When no copy can be read, logs one error line and leaves the data empty.
    bool Read();

    bool WasRead() const { return _read; }
    const std::vector<char>& GetData() const { return _data; }
    std::string GetText() const { return std::string(_data.begin(), _data.end()); }
    const std::string& GetFileName() const { return _fileName; }

private:
    bool _ReadCopy(const std::string& path);

    std::string _fileName;
    std::vector<char> _data;
    bool _read = false;
};

}  // namespace qel::base
