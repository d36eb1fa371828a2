// A directory of its own for one test, removed with everything in it when the test ends.
#pragma once

#include <optional>
#include <string>

namespace qel::test {

class TempDirectory {
public:
    TempDirectory();
    ~TempDirectory();
    TempDirectory(const TempDirectory&) = delete;
    TempDirectory& operator=(const TempDirectory&) = delete;

    const std::string& Path() const { return _path; }
    // The path of a name inside the directory.
    std::string File(const std::string& name) const { return _path + "/" + name; }

    // Helpers for the files a test prepares and inspects.
    static void Write(const std::string& path, const std::string& contents);
    // The contents, or nothing when the path is not a readable regular file.
    static std::optional<std::string> Read(const std::string& path);
    static bool Exists(const std::string& path);

private:
    std::string _path;
};

}  // namespace qel::test
