"""Runs a command with openat2 refused as a seccomp policy written before
the call existed refuses it:

    refuse_openat2.py ERRNO COMMAND ARG...

ERRNO is a name (EPERM, ENOSYS, EINVAL, E2BIG). The filter (written by hand,
classic BPF) holds for the command and all it starts. Status 77 where the
kernel takes no filter or the machine is not one this knows."""
import ctypes
import errno
import os
import platform
import struct
import sys

PR_SET_NO_NEW_PRIVS = 38
PR_SET_SECCOMP = 22
SECCOMP_MODE_FILTER = 2
SECCOMP_RET_ALLOW = 0x7FFF0000
SECCOMP_RET_ERRNO = 0x00050000
OPENAT2 = 437  # the same number on every architecture
ARCH = {"x86_64": 0xC000003E, "aarch64": 0xC00000B7}
LD_ABS_W, JEQ_K, RET_K = 0x20, 0x15, 0x06


def insn(code, jt, jf, k):
    return struct.pack("HBBI", code, jt, jf, k)


def main():
    err = getattr(errno, sys.argv[1])
    arch = ARCH.get(platform.machine())
    if arch is None:
        print("refuse_openat2: no filter for", platform.machine())
        sys.exit(77)
    # seccomp_data: nr at 0, arch at 4.
    code = b"".join([
        insn(LD_ABS_W, 0, 0, 4),
        insn(JEQ_K, 0, 3, arch),
        insn(LD_ABS_W, 0, 0, 0),
        insn(JEQ_K, 0, 1, OPENAT2),
        insn(RET_K, 0, 0, SECCOMP_RET_ERRNO | err),
        insn(RET_K, 0, 0, SECCOMP_RET_ALLOW),
    ])
    buf = ctypes.create_string_buffer(code, len(code))
    prog = struct.pack("HxxxxxxQ", len(code) // 8, ctypes.addressof(buf))
    prog_buf = ctypes.create_string_buffer(prog, len(prog))
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl.argtypes = [ctypes.c_int] + [ctypes.c_ulong] * 4
    libc.syscall.argtypes = [ctypes.c_long, ctypes.c_int, ctypes.c_char_p, ctypes.c_void_p, ctypes.c_size_t]
    libc.syscall.restype = ctypes.c_long
    if libc.prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 or \
            libc.prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, ctypes.addressof(prog_buf), 0, 0) != 0:
        print("refuse_openat2: no seccomp filter here:", os.strerror(ctypes.get_errno()))
        sys.exit(77)
    # The filter must be in force, or the test proves nothing.
    how = ctypes.create_string_buffer(24)
    if libc.syscall(OPENAT2, -100, b".", ctypes.addressof(how), 24) != -1 or \
            ctypes.get_errno() != err:
        print("refuse_openat2: the filter is not in force")
        sys.exit(1)
    os.execvp(sys.argv[2], sys.argv[2:])


main()
