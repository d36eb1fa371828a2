// The event loop: a thin owner of a libuv loop and the factory of the handles that run on it.
#pragma once

#include <uv.h>

#include <cstdint>
#include <memory>
#include <unordered_set>
#include <utility>

namespace qel::base::uv {

class Handle;

class Loop : public std::enable_shared_from_this<Loop> {
public:
    // Only the loop can make handles: their constructors take this key.
    class Key {
        Key() = default;
        friend class Loop;
    };

    // The process-wide libuv default loop; always the same object, never destroyed.
    static std::shared_ptr<Loop> GetDefault();
    // A new loop of its own (tests, helpers). Its destructor closes whatever is still open on it.
    static std::shared_ptr<Loop> Create();

    ~Loop();
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

    // The libuv loop, for libraries that run on it as a foreign loop. Reopens the loop after CloseAll.
    uv_loop_t* Raw() const;

    void Run();        // until no active handle remains or Stop is called
    bool RunOnce();    // one iteration, waiting for an event; true while work remains
    bool RunNoWait();  // one iteration without waiting; true while work remains
    void Stop();
    bool Alive() const;
    int Fork();  // in the child after fork()
    uint64_t Now() const;  // loop time in milliseconds

    // Creates and initialises a handle of class T on this loop: loop->Resource<Timer>(),
    // loop->Resource<Poll>(fd). Returns null (and logs why) when libuv cannot initialise it.
    template <typename T, typename... Args>
    std::shared_ptr<T> Resource(Args&&... args) {
        _EnsureOpen();
        auto handle = std::make_shared<T>(Key{}, shared_from_this(), std::forward<Args>(args)...);
        if (!_InitHandle(*handle)) {
            return nullptr;
        }
        return handle;
    }

    // Closes every handle of this layer still open on the loop, runs the loop until their close
    // callbacks have run, then closes the libuv loop. Returns uv_loop_close's result (0, or
    // UV_EBUSY when something outside this layer still holds a handle or request on it).
    // Using the loop again afterwards reopens it. Call it outside the loop's callbacks (after Run
    // has returned): libuv does not allow running a loop from inside its own callbacks.
    int CloseAll();

private:
    friend class Handle;

    Loop(uv_loop_t* loop, bool isDefault);
    void _EnsureOpen() const;
    static bool _InitHandle(Handle& handle);
    void _Register(Handle* handle);
    void _Unregister(Handle* handle);
    void _CloseOurHandles();

    uv_loop_t* _loop;
    bool _default;
    mutable bool _open = true;
    std::unordered_set<Handle*> _handles;  // live handle objects of this layer
    size_t _pendingCloses = 0;             // uv_close calls whose callback has not yet run
};

}  // namespace qel::base::uv
