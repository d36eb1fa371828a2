/*
 * Sorts each SIGSEGV by its si_code: one sent by a process becomes a byte in a pipe, and a real
 * fault becomes a report on standard error and the crash log, followed by _exit. The signal
 * handler can reach only the file-level g_ variables, so Install and SetCrashLogFile leave the
 * descriptors there for it. The loop polls the pipe's read end and _OnReadable turns the bytes
 * into one callback outside signal context. The two free functions at the end bound an orderly
 * shutdown with a detached timer thread.
 */
#include "base/segmentation_fault_handler.h"

#include <easylogging++.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <thread>

namespace qel::base {

namespace {

constexpr int kMaxFrames = 64;
constexpr size_t kAltStackSize = 64 * 1024;

// Shared with the signal handler: plain integers, written before the action is installed.
volatile sig_atomic_t g_pipeWriteFd = -1;
volatile sig_atomic_t g_crashLogFd = -1;
struct sigaction g_previousAction {};
alignas(16) char g_altStack[kAltStackSize];

// Repeats after a short write and after EINTR. Any other error ends it silently, as a signal
// handler has nowhere to report it.
void _WriteAll(int fd, const char* text, size_t length) {
    while (length > 0) {
        const ssize_t written = write(fd, text, length);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        text += written;
        length -= static_cast<size_t>(written);
    }
}

void _WriteText(int fd, const char* text) {
    _WriteAll(fd, text, std::strlen(text));
}

// "0x" and the value in hexadecimal, without the C library.
void _WriteHex(int fd, uintptr_t value) {
    // Room for "0x" and two digits per byte. Digits are stored from the end backwards, lowest
    // first: 0x2a stores 'a', '2', 'x', '0' and reads "0x2a". The do-while makes zero come out as
    // "0x0".
    char buffer[2 + sizeof(uintptr_t) * 2];
    size_t length = sizeof(buffer);
    do {
        buffer[--length] = "0123456789abcdef"[value & 0xF];
        value >>= 4;
    } while (value != 0);
    buffer[--length] = 'x';
    buffer[--length] = '0';
    _WriteAll(fd, buffer + length, sizeof(buffer) - length);
}

void _WriteDecimal(int fd, int value) {
    char buffer[16];
    size_t length = sizeof(buffer);
    const bool negative = value < 0;
    // Negated as unsigned, because -value would overflow for the smallest int; -2147483648 gives
    // 2147483648 here. With its sign that is 11 characters, which fit the buffer.
    unsigned magnitude = negative ? 0U - static_cast<unsigned>(value) : static_cast<unsigned>(value);
    do {
        buffer[--length] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (negative) {
        buffer[--length] = '-';
    }
    _WriteAll(fd, buffer + length, sizeof(buffer) - length);
}

void _WriteCrashReport(int fd, const siginfo_t* info, void* const* frames, int frameCount) {
    _WriteText(fd, "Segmentation fault at address ");
    _WriteHex(fd, reinterpret_cast<uintptr_t>(info != nullptr ? info->si_addr : nullptr));
    _WriteText(fd, " (code ");
    _WriteDecimal(fd, info != nullptr ? info->si_code : 0);
    _WriteText(fd, "), the process ends. Backtrace:\n");
    // Writes straight to the descriptor, whereas backtrace_symbols would allocate memory, which
    // may deadlock if the fault happened inside malloc.
    backtrace_symbols_fd(frames, frameCount, fd);
}

void _OnSigsegv(int /*signum*/, siginfo_t* info, void* /*context*/) {
    // The interrupted code may be about to read errno, which write can change, so it is put back
    // before returning to it.
    const int savedErrno = errno;
    // si_code <= 0: sent by a process (kill, sigqueue, tgkill), not raised by a faulting access.
    if (info != nullptr && info->si_code <= 0 && g_pipeWriteFd >= 0) {
        const char byte = 1;
        // A full pipe already holds a pending request: nothing is lost.
        (void)!write(g_pipeWriteFd, &byte, 1);
        errno = savedErrno;
        return;
    }
    void* frames[kMaxFrames];
    const int frameCount = backtrace(frames, kMaxFrames);
    _WriteCrashReport(STDERR_FILENO, info, frames, frameCount);
    if (g_crashLogFd >= 0) {
        _WriteCrashReport(g_crashLogFd, info, frames, frameCount);
    }
    // Returning would run the faulting instruction again. _exit also skips exit handlers and
    // static destructors, which could touch damaged state.
    _exit(1);
}

}  // namespace

std::unique_ptr<SegmentationFaultHandler> SegmentationFaultHandler::Install(std::shared_ptr<base::uv::Loop> loop,
                                                                             std::function<void()> onSentSignal) {
    // The write end doubles as the installed mark: it is -1 whenever no handler is in place.
    if (g_pipeWriteFd >= 0) {
        LOG(ERROR) << "A SIGSEGV handler is already installed";
        return nullptr;
    }
    int fds[2];
    // Non-blocking at both ends: a full pipe cannot stall the signal handler, and the draining
    // loop in _OnReadable ends when the pipe is empty.
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        LOG(ERROR) << "Cannot create the SIGSEGV pipe: " << std::strerror(errno);
        return nullptr;
    }
    std::unique_ptr<SegmentationFaultHandler> handler(new SegmentationFaultHandler());
    handler->_readFd = fds[0];
    handler->_onSentSignal = std::move(onSentSignal);
    handler->_poll = loop->Resource<base::uv::Poll>(fds[0]);
    if (!handler->_poll) {
        close(fds[0]);
        close(fds[1]);
        // Already closed above; -1 keeps the destructor, which runs on this return, from closing
        // the number again.
        handler->_readFd = -1;
        return nullptr;
    }
    SegmentationFaultHandler* self = handler.get();
    // The callback holds a bare pointer, valid only while the handler lives; the destructor closes
    // the poll.
    handler->_poll->OnPoll([self](int /*events*/) { self->_OnReadable(); });
    handler->_poll->Start(base::uv::Poll::Readable);

    // backtrace() loads its unwinder on first use, which is not safe inside a signal handler.
    void* frames[1];
    backtrace(frames, 1);

    // A fault caused by a stack overflow needs a stack of its own to report on.
    stack_t current{};
    if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) != 0) {
        stack_t alternate{};
        alternate.ss_sp = g_altStack;
        alternate.ss_size = sizeof(g_altStack);
        alternate.ss_flags = 0;
        if (sigaltstack(&alternate, nullptr) != 0) {
            LOG(WARNING) << "Cannot set the alternate signal stack: " << std::strerror(errno);
        }
    }

    // Set before the action: a sent signal that found -1 here would be handled as a real fault and
    // end the process.
    g_pipeWriteFd = fds[1];
    struct sigaction action {};
    action.sa_sigaction = _OnSigsegv;
    // SA_SIGINFO supplies the si_code and address, SA_ONSTACK selects the alternate stack, and
    // SA_RESTART resumes many system calls that a sent signal interrupts.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGSEGV, &action, &g_previousAction) != 0) {
        LOG(ERROR) << "Cannot install the SIGSEGV handler: " << std::strerror(errno);
        g_pipeWriteFd = -1;
        close(fds[1]);
        handler->_poll->Close();
        close(fds[0]);
        handler->_readFd = -1;
        return nullptr;
    }
    return handler;
}

SegmentationFaultHandler::~SegmentationFaultHandler() {
    // The action goes first, so that later signals no longer reach _OnSigsegv while its
    // descriptors are being closed.
    sigaction(SIGSEGV, &g_previousAction, nullptr);
    const int writeFd = g_pipeWriteFd;
    g_pipeWriteFd = -1;
    if (writeFd >= 0) {
        close(writeFd);
    }
    const int logFd = g_crashLogFd;
    g_crashLogFd = -1;
    if (logFd >= 0) {
        close(logFd);
    }
    if (_poll) {
        _poll->Close();
    }
    if (_readFd >= 0) {
        close(_readFd);
    }
}

void SegmentationFaultHandler::SetCrashLogFile(const std::string& path) {
    const int oldFd = g_crashLogFd;
    // Cleared before the close, so that a crash in between does not write to a closed or reused
    // descriptor.
    g_crashLogFd = -1;
    if (oldFd >= 0) {
        close(oldFd);
    }
    if (path.empty()) {
        return;
    }
    // Opened ahead of time, so that the signal handler only has to write.
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        LOG(WARNING) << "Cannot open " << path << " for crash reports: " << std::strerror(errno);
        return;
    }
    g_crashLogFd = fd;
}

void SegmentationFaultHandler::_OnReadable() {
    // Several signals before the loop got here count as one request.
    char buffer[64];
    bool signalled = false;
    // Drains the pipe until read finds nothing: three pending bytes come in one read, the next
    // returns -1, and the callback runs once.
    while (read(_readFd, buffer, sizeof(buffer)) > 0) {
        signalled = true;
    }
    if (signalled && _onSentSignal) {
        _onSentSignal();
    }
}

void ShutDownAfterSegmentationFault(const std::function<void()>& stop, std::chrono::milliseconds timeout) {
    LOG(INFO) << "Caught segmentation fault, cleaning up before exit!";
    LOG(ERROR) << el::base::debug::StackTrace();
    auto completed = std::make_shared<std::atomic<bool>>(false);
    // Started before stop(), which may hang. If stop() throws, the flag stays false and the timer
    // still ends the process.
    StartShutdownTimeout(completed, timeout);
    stop();
    completed->store(true);
}

// The flag is shared because the detached thread can outlive the caller; both sides keep it alive.
void StartShutdownTimeout(std::shared_ptr<std::atomic<bool>> completed, std::chrono::milliseconds timeout) {
    // Logged here rather than by the thread: when the shutdown succeeds the process may be ending
    // while the thread starts, and it must not touch the loggers then.
    LOG(INFO) << "Starting shutdown timeout, in case the shutdown gets stuck.";
    try {
        std::thread([completed, timeout] {
            std::this_thread::sleep_for(timeout);  // resumed for the remaining time when interrupted
            if (completed->load()) {
                return;
            }
            LOG(ERROR) << "Timeout for segmentation fault shutdown reached. Now forcingly quitting the application...";
            // _exit does not flush the loggers, so the line above could otherwise be lost.
            el::Loggers::flushAll();
            _exit(1);
        }).detach();
    } catch (const std::exception& e) {
        // std::thread throws when no thread can be created; the shutdown then goes on without a
        // time limit.
        LOG(ERROR) << "Cannot start the shutdown timeout: " << e.what();
    }
}

}  // namespace qel::base
