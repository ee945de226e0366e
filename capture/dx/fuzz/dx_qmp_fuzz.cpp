// QMP answers as a VM's monitor could send them: every object is read to
// its end within the buffer, whatever its strings, escapes and length.
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "vm_host.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 32768) size = 32768;  // fits the socket buffer: no writer thread needed
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 0;
  int buf_size = 1 << 20;
  setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &buf_size, sizeof buf_size);
  if (size > 0 && write(sv[1], data, size) != (ssize_t)size) {
    close(sv[0]);
    close(sv[1]);
    return 0;
  }
  shutdown(sv[1], SHUT_WR);
  char answer[ORBIX_DX_QMP_BUFFER];
  while (orbix_dx_qmp_read_answer(sv[0], answer, 1000) >= 0)
    if (strlen(answer) >= ORBIX_DX_QMP_BUFFER) __builtin_trap();
  close(sv[0]);
  close(sv[1]);
  return 0;
}
