// The base of every libuv handle wrapper: ownership, closing and exception-safe callbacks.
#pragma once

#include <uv.h>

#include <exception>
#include <functional>
#include <memory>

#include "base/uv/loop.h"

namespace qel::base::uv {

// A libuv handle owned by a C++ object.
// - Close() is idempotent; the OnClose callback runs from libuv's close callback.
// - Destroying the last shared_ptr of an open handle closes it (without OnClose).
// - No callback of a handle ever runs after its C++ object is gone.
// - Once started (Start, OneShot, Again, Connect, ...) and while active or closing, the layer keeps
//   the object alive itself: a running handle whose pointer is dropped keeps running until it
//   stops, is closed, or the loop's CloseAll runs.
class Handle : public std::enable_shared_from_this<Handle> {
public:
    virtual ~Handle();
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    void Close();
    bool Closing() const;  // true once Close has been called (also after the close completed)
    bool Active() const;
    void OnClose(std::function<void()> callback);

    const std::shared_ptr<Loop>& GetLoop() const { return _loop; }

protected:
    explicit Handle(std::shared_ptr<Loop> loop);

    // Initialises the libuv handle in the storage; returns libuv's result.
    virtual int _Init() = 0;
    // Called on the loop thread just before uv_close.
    virtual void _BeforeClose() {}
    // Starts closing the libuv handle; a handle kind may close in a way of its own (a TCP reset).
    virtual void _CloseRaw(uv_close_cb callback);
    // Whether the layer must keep the object alive; by default while libuv says the handle is active.
    virtual bool _Busy() const;
    virtual const char* _Kind() const = 0;

    template <typename T>
    T* _As() const {
        return reinterpret_cast<T*>(_handle);
    }
    uv_loop_t* _RawLoop() const { return _loop->Raw(); }
    bool _Usable() const { return _handle != nullptr && !_closing; }

    // Keeps the object alive while it runs; releases it once it has stopped.
    void _Hold();
    void _ReleaseIfIdle();

    // The object behind a libuv handle, held for the duration of a callback; null once the object is gone.
    static std::shared_ptr<Handle> _Owner(const void* rawHandle);

    // Runs a user callback, never letting an exception reach libuv.
    template <typename F>
    static void _Invoke(F&& call) noexcept {
        try {
            call();
        } catch (const std::exception& e) {
            _LogException(e.what());
        } catch (...) {
            _LogException("unknown exception");
        }
    }

private:
    friend class Loop;

    static void _LogException(const char* what) noexcept;
    static void _OnClosed(uv_handle_t* raw);
    static void _FreeStorage(uv_handle_t* raw);

    std::shared_ptr<Loop> _loop;
    uv_handle_t* _handle;  // storage of the libuv handle; null once its close has completed
    bool _initialised = false;
    bool _closing = false;
    std::shared_ptr<Handle> _self;  // keeps a running or closing handle alive
    std::function<void()> _onClose;
};

}  // namespace qel::base::uv
