// A libuv poll handle watching a file descriptor that someone else owns (it is never closed here).
#pragma once

#include <functional>
#include <string>

#include "base/uv/handle.h"

namespace qel::base::uv {

class Poll : public Handle {
public:
    // The same values as libuv's uv_poll_event.
    static constexpr int Readable = 1;
    static constexpr int Writable = 2;
    static constexpr int Disconnect = 4;
    static constexpr int Prioritized = 8;

    Poll(Loop::Key, std::shared_ptr<Loop> loop, int fd);

    void OnPoll(std::function<void(int events)> callback);
    // A poll error (libuv has stopped the handle): libuv's code and its text.
    void OnError(std::function<void(int status, const std::string& text)> callback);
    // Starts watching for `events`; calling it again restarts with the new mask (0 stops).
    // UV_EINVAL for bits outside the four flags.
    int Start(int events);
    int Stop();

    int Fd() const { return _fd; }

protected:
    int _Init() override;
    const char* _Kind() const override { return "poll"; }

private:
    static void _OnPoll(uv_poll_t* raw, int status, int events);

    int _fd;
    std::function<void(int)> _onPoll;
    std::function<void(int, const std::string&)> _onError;
};

}  // namespace qel::base::uv
