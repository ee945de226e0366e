/* Inside the virtual-machine host support (vm_host.cpp): the QMP exchange
 * and the shared-memory server, reachable by tests. */
#ifndef ORBIX_DX_VM_HOST_H
#define ORBIX_DX_VM_HOST_H

#include <stdint.h>

/* Commands and answers share one buffer of this size. */
#define ORBIX_DX_QMP_BUFFER 2048u

struct orbix_dx_vm_registry;

/* Reads one JSON object (braces inside strings do not count) into buf, NUL
 * ended: 0, or 1 when it was longer than the buffer (read to its end, only
 * its start kept), -1 on end of file, error or timeout. */
int orbix_dx_qmp_read_answer(int fd, char *buf, int timeout_ms);
int orbix_dx_qmp_connect(const char *path);
/* Sends buf and reads its answer into it, skipping events: 0 when the
 * answer is an empty return or accept_anything is set, else -1. */
int orbix_dx_qmp_command(int fd, char *buf, int accept_anything);
/* Removes the devices and character devices of cluster u, the controller
 * last, waiting (bounded) for each device's removal. */
int orbix_dx_qmp_remove_devices(int fd, uint32_t u, int accept_anything);
int orbix_dx_vm_shm_server_start(orbix_dx_vm_registry *g, int mem_fd, const char *path, int vectors);
void orbix_dx_vm_shm_server_stop(orbix_dx_vm_registry *g);

#endif
