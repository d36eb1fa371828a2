#include "supervisor/key_value_file.h"

#include <easylogging++.h>

#include <utility>

#include "base/safe_file_reader.h"
#include "base/safe_file_writer.h"

namespace qel::supervisor {

namespace {

constexpr const char* kTrailingBlanks = " \t\r\v\f";

bool _HasLineBreak(const std::string& text) {
    return text.find_first_of("\r\n") != std::string::npos;
}

// A backslash written before every double quote.
std::string _Escape(const std::string& value) {
    std::string escaped;
    escaped.reserve(value.size());
    for (const char c : value) {
        if (c == '"') {
            escaped += '\\';
        }
        escaped += c;
    }
    return escaped;
}

// Drops the backslash of every backslash-quote pair.
std::string _Unescape(const std::string& value) {
    std::string plain;
    plain.reserve(value.size());
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\\' && i + 1 < value.size() && value[i + 1] == '"') {
            continue;
        }
        plain += value[i];
    }
    return plain;
}

}  // namespace

KeyValueFile::KeyValueFile(std::string path) : _path(std::move(path)) {}

std::string KeyValueFile::Format(const Map& settings) {
    std::string text;
    for (const auto& [key, value] : settings) {
        text += key;
        text += "=\"";
        text += _Escape(value);
        text += "\"\n";
    }
    return text;
}

KeyValueFile::Map KeyValueFile::Parse(const std::string& text) {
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
        settings[line.substr(0, equals)] = _Unescape(value);
    }
    return settings;
}

KeyValueFile::Map KeyValueFile::Load() const {
    base::SafeFileReader reader(_path);
    if (!reader.Read()) {
        return {};
    }
    return Parse(reader.GetText());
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
    base::SafeFileWriter writer(_path, Format(settings));
    return writer.Save();
}

}  // namespace qel::supervisor
