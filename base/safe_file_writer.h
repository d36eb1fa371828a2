// Replaces a file so that a power cut at any moment leaves a complete copy for SafeFileReader.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace qel::base {

// The steps of one save, in the order they run. Recover and its SyncDirectory run only when the
// file itself is missing or empty and a ".new" or ".old" copy holds the contents the reader sees.
enum class SaveStep {
    Recover,          // move the copy the reader would use to the file name
    OpenNew,          // create or truncate "<file>.new"
    Write,            // write all bytes to it
    Flush,            // flush the stream buffer
    Sync,             // fsync "<file>.new"
    Close,            // close "<file>.new"
    RemoveOld,        // remove a stale "<file>.old"
    RenameToOld,      // move the file to "<file>.old" (skipped when there is no file)
    RenameNewToFile,  // move "<file>.new" to the file name
    SyncDirectory,    // fsync the directory so that the renames are durable
    RemoveOldAfter,   // remove "<file>.old"
};

const char* ToString(SaveStep step);

// What a step hook lets the step do: run, fail as if the system call had failed, or stop the save
// right there, leaving the files as a power cut at that moment would.
enum class StepOutcome { Proceed, Fail, Abandon };

// Writes the complete contents under "<file>.new", makes them durable, keeps the previous file as
// "<file>.old" while the new one is moved into place, and then removes "<file>.old".
//
// Every write, flush, sync, close, rename and removal is checked. A failure before the new file is
// in place removes "<file>.new", leaves the existing file as it was and makes Save return false.
class SafeFileWriter {
public:
    using StepHook = std::function<StepOutcome(SaveStep)>;

    explicit SafeFileWriter(std::string fileName, std::vector<char> data = {});
    SafeFileWriter(std::string fileName, const std::string& text);
    // A writer that was never saved explicitly saves its contents when it goes out of scope.
    ~SafeFileWriter();

    SafeFileWriter(const SafeFileWriter&) = delete;
    SafeFileWriter& operator=(const SafeFileWriter&) = delete;

    void Append(const std::string& text);
    void Append(const char* bytes, size_t length);
    std::vector<char>& GetData() { return _data; }
    const std::vector<char>& GetData() const { return _data; }
    const std::string& GetFileName() const { return _fileName; }

    // Replaces the file with the data. Returns true when the new contents are in place and durable.
    bool Save();

    // Called before each step; lets tests make a step fail or stop the save as a crash would.
    void SetStepHook(StepHook hook) { _stepHook = std::move(hook); }

    // The permissions the new file is created with (for example 0600 for a file holding secrets);
    // they hold from the moment "<file>.new" exists, whatever the process's umask. Without it the
    // file is created as fopen creates one (0666 less the umask).
    void SetMode(mode_t mode) {
        _mode = mode;
        _hasMode = true;
    }

private:
    int _RunStep(SaveStep step, const std::function<bool()>& action) const;
    bool _Recover(const std::string& newName, const std::string& oldName);
    bool _SyncDirectory() const;

    std::string _fileName;
    std::vector<char> _data;
    StepHook _stepHook;
    mode_t _mode = 0;
    bool _hasMode = false;
    bool _saveCalled = false;
};

}  // namespace qel::base
