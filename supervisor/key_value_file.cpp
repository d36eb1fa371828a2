#include "supervisor/key_value_file.h"

#include <easylogging++.h>
#include <sys/stat.h>

#include <string_view>
#include <utility>

#include "base/safe_file_reader.h"
#include "base/safe_file_writer.h"

namespace qel::supervisor {

namespace {

constexpr const char* kTrailingBlanks = " \t\r\v\f";

bool _HasLineBreak(const std::string& text) {
    return text.find_first_of("\r\n") != std::string::npos;
}

// The characters written with a backslash before them.
const char* _Escaped(KeyValueFile::Quoting quoting) {
    return quoting == KeyValueFile::Quoting::Shell ? "\\\"$`" : "\"";
}

std::string _Escape(const std::string& value, KeyValueFile::Quoting quoting) {
    const std::string_view escaped(_Escaped(quoting));
    std::string text;
    text.reserve(value.size());
    for (const char c : value) {
        if (escaped.find(c) != std::string_view::npos) {
            text += '\\';
        }
        text += c;
    }
    return text;
}

// Drops the backslash of every pair of a backslash and an escaped character.
std::string _Unescape(const std::string& text, KeyValueFile::Quoting quoting) {
    const std::string_view escaped(_Escaped(quoting));
    std::string value;
    value.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size() && escaped.find(text[i + 1]) != std::string_view::npos) {
            ++i;
        }
        value += text[i];
    }
    return value;
}

}  // namespace

KeyValueFile::KeyValueFile(std::string path) : _path(std::move(path)) {}

KeyValueFile::KeyValueFile(std::string path, mode_t mode, Quoting quoting)
    : _path(std::move(path)), _mode(mode), _quoting(quoting) {}

std::string KeyValueFile::Format(const Map& settings, Quoting quoting) {
    std::string text;
    for (const auto& [key, value] : settings) {
        text += key;
        text += "=\"";
        text += _Escape(value, quoting);
        text += "\"\n";
    }
    return text;
}

KeyValueFile::Map KeyValueFile::Parse(const std::string& text, Quoting quoting) {
    Map settings;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string line = text.substr(start, end - start);
        start = end + 1;

        const size_t equals = line.find('=');
        if (equals == std::string::npos || equals + 1 == line.size()) {
            continue;
        }
        std::string value = line.substr(equals + 1);
        const size_t last = value.find_last_not_of(kTrailingBlanks);
        value.erase(last == std::string::npos ? 0 : last + 1);
        if (value == "\"") {
            value.clear();
        } else if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
            value = value.substr(1, value.size() - 2);
        }
        settings[line.substr(0, equals)] = _Unescape(value, quoting);
    }
    return settings;
}

bool KeyValueFile::Exists() const {
    struct stat status {};
    for (const std::string& copy : {_path, _path + ".new", _path + ".old"}) {
        if (::lstat(copy.c_str(), &status) == 0) {
            return true;
        }
    }
    return false;
}

KeyValueFile::Map KeyValueFile::Load() const {
    if (!Exists()) {
        // Not written yet: a unit without a password or a network setting has none.
        return {};
    }
    base::SafeFileReader reader(_path);
    if (!reader.Read()) {
        return {};
    }
    return Parse(reader.GetText(), _quoting);
}

std::string KeyValueFile::Get(const std::string& key) const {
    const Map settings = Load();
    const auto it = settings.find(key);
    return it == settings.end() ? std::string() : it->second;
}

bool KeyValueFile::Set(const std::string& key, const std::string& value) const {
    Map settings = Load();
    settings[key] = value;
    return Save(settings);
}

bool KeyValueFile::Save(const Map& settings) const {
    for (const auto& [key, value] : settings) {
        if (key.empty() || key.find('=') != std::string::npos || _HasLineBreak(key) || _HasLineBreak(value)) {
            // The format has no way to carry these; writing them would change other settings.
            LOG(ERROR) << "Refusing to write " << _path << ": the setting \"" << (_HasLineBreak(key) ? "" : key)
                       << "\" cannot be stored in a key-value file.";
            return false;
        }
    }
    base::SafeFileWriter writer(_path, Format(settings, _quoting));
    if (_mode) {
        writer.SetMode(*_mode);
    }
    return writer.Save();
}

}  // namespace qel::supervisor
