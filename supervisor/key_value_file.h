// The supervisor's small settings files: one setting a line, key "=" and the value in double quotes.
//
//     adminpassword="..."
//     wifimode="HOTSPOT"
//
// Written in ascending key order, every double quote of a value preceded by a backslash. Reading is
// more lenient: values without quotes, trailing blanks and CR LF line ends are taken too, lines
// without "=" or with nothing after it are skipped, and the last of several lines of one key wins.
// Nothing is cached: every call reads or replaces the file itself, through the ".new"/".old" scheme
// of the safe file reader and writer, so changes by other processes are seen at the next call.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>

namespace qel::supervisor {

class KeyValueFile {
public:
    using Map = std::map<std::string, std::string>;

    // How values are escaped inside their double quotes.
    enum class Quoting {
        // A backslash before every double quote, nothing else.
        Plain,
        // A backslash before each of \ " $ ` as well, the characters that a shell expands inside
        // double quotes: a shell that sources the file (". file", as the image's scripts read their
        // settings) takes every value literally. Read back, each such pair gives its character.
        Shell,
    };

    explicit KeyValueFile(std::string path);
    // A file written with these permissions from the moment it is created (0600 for one that holds
    // secrets), whatever the process's umask.
    KeyValueFile(std::string path, mode_t mode, Quoting quoting = Quoting::Plain);

    // Whether the file or a copy that a save left (".new", ".old") is there.
    bool Exists() const;
    // The settings of the file; empty when no copy of it can be read. A file that is not there at
    // all is no fault (nothing was saved yet) and is not logged; one that is there but cannot be
    // read is.
    Map Load() const;
    // The value of `key`; empty when the key or the file is missing.
    std::string Get(const std::string& key) const;
    // Load, replace or add the one key, Save. False when the file could not be written.
    bool Set(const std::string& key, const std::string& value) const;
    // Replaces the whole file by `settings`. A key or value that the format cannot carry (a line
    // break anywhere, "=" in a key, an empty key) is refused: nothing is written, false is returned
    // and the refusal is logged. False also when the file could not be written.
    bool Save(const Map& settings) const;

    const std::string& GetPath() const { return _path; }

    // The text of a file, and the settings a text holds; exposed for the format's tests.
    static std::string Format(const Map& settings, Quoting quoting = Quoting::Plain);
    static Map Parse(const std::string& text, Quoting quoting = Quoting::Plain);

private:
    std::string _path;
    std::optional<mode_t> _mode;
    Quoting _quoting = Quoting::Plain;
};

}  // namespace qel::supervisor
