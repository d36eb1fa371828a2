// A libuv file-system event handle watching a file or a directory.
#pragma once

#include <functional>
#include <string>

#include "base/uv/handle.h"

namespace qel::base::uv {

class FsEvent : public Handle {
public:
    // The same values as libuv's uv_fs_event.
    static constexpr int Rename = 1;
    static constexpr int Change = 2;

    FsEvent(Loop::Key, std::shared_ptr<Loop> loop);

    int Start(const std::string& path);
    // fileName: the entry that changed (relative to a watched directory); may be empty.
    void OnEvent(std::function<void(const std::string& fileName, int events)> callback);
    void OnError(std::function<void(int status, const std::string& text)> callback);
    int Stop();

protected:
    int _Init() override;
    const char* _Kind() const override { return "fs event"; }

private:
    static void _OnEvent(uv_fs_event_t* raw, const char* fileName, int events, int status);

    std::function<void(const std::string&, int)> _onEvent;
    std::function<void(int, const std::string&)> _onError;
};

}  // namespace qel::base::uv
