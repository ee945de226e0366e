# Exchanges two names at once (renameat2 with RENAME_EXCHANGE), as a user who
# may write both directories can at any moment: exchange.py A B.
import ctypes
import os
import sys

RENAME_EXCHANGE = 2
libc = ctypes.CDLL(None, use_errno=True)
AT_FDCWD = -100
if libc.renameat2(AT_FDCWD, os.fsencode(sys.argv[1]), AT_FDCWD, os.fsencode(sys.argv[2]), RENAME_EXCHANGE) != 0:
    err = ctypes.get_errno()
    sys.exit("exchange.py: %s and %s: %s" % (sys.argv[1], sys.argv[2], os.strerror(err)))
