/*
 * Preloaded into linux.uml by box-run.sh.
 *
 * The user-mode kernel saves and restores the vector registers of the programs it runs
 * with ptrace(PTRACE_GETREGSET / PTRACE_SETREGSET, NT_X86_XSTATE) on a buffer of a size
 * fixed when it was built (Debian 12's: 2696 bytes, x87 up to AVX-512 and PKRU). The host
 * kernel cuts a read down to the buffer, but refuses (EFAULT) a write that is not the
 * host CPU's whole XSAVE area. On a CPU with AMX that area is 11008 bytes, and the box
 * dies at its first context switch: "userspace - ptrace set fp regs failed, errno = 14".
 *
 * This wrapper turns the short write into a whole one: the kernel's buffer first, zeros
 * after it. What lies after it is the AMX tile state, which programs in the box cannot
 * switch on (the user-mode kernel does not grant arch_prctl(ARCH_REQ_XCOMP_PERM)), so the
 * header marks it unused and the zeros are never loaded. Calls of any other kind, and
 * whole-size ones, go straight through.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdarg.h>
#include <stdint.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/types.h>
#include <sys/uio.h>

#ifndef NT_X86_XSTATE
#define NT_X86_XSTATE 0x202
#endif

typedef long (*ptrace_fn)(int, pid_t, void *, void *);

static ptrace_fn real_ptrace;
/* Not on the stack: the user-mode kernel calls ptrace on its own small kernel stacks. */
static unsigned char whole[64 * 1024];
static size_t whole_size; /* the host's XSAVE size, 0 until learnt */

__attribute__((constructor)) static void init(void)
{
    real_ptrace = (ptrace_fn)dlsym(RTLD_NEXT, "ptrace");
}

/* The host kernel says how much of a large buffer it filled: the whole XSAVE area. */
static int learn_size(pid_t pid)
{
    struct iovec iov = {whole, sizeof whole};
    if (real_ptrace(PTRACE_GETREGSET, pid, (void *)NT_X86_XSTATE, &iov) < 0)
        return -1;
    whole_size = iov.iov_len;
    return 0;
}

long ptrace(enum __ptrace_request request, ...)
{
    va_list ap;
    va_start(ap, request);
    pid_t pid = va_arg(ap, pid_t);
    void *addr = va_arg(ap, void *);
    void *data = va_arg(ap, void *);
    va_end(ap);

    if (!real_ptrace) {
        errno = ENOSYS;
        return -1;
    }
    if (request != PTRACE_SETREGSET || (uintptr_t)addr != NT_X86_XSTATE || data == NULL)
        return real_ptrace(request, pid, addr, data);
    if (whole_size == 0 && learn_size(pid) < 0)
        return real_ptrace(request, pid, addr, data);

    struct iovec *iov = data;
    if (iov->iov_len >= whole_size || whole_size > sizeof whole)
        return real_ptrace(request, pid, addr, data);

    memcpy(whole, iov->iov_base, iov->iov_len);
    memset(whole + iov->iov_len, 0, whole_size - iov->iov_len);
    struct iovec all = {whole, whole_size};
    return real_ptrace(PTRACE_SETREGSET, pid, addr, &all);
}
