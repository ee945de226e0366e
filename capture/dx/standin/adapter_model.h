// A simulated zero-copy adapter for machines without the adapters the
// drivers are written for. The userspace kernel ring (kring_user_dx.cpp)
// starts one per interface named in ORBIX_DX_SIM when a channel of it is
// bound, and hands its descriptor rings and register window to the "dx"
// module exactly as the kernel module would.
//
// The adapter's wire is an AF_PACKET socket on the interface (a veth end in
// the tests). A thread plays the hardware: it steers each frame to a
// channel by the programmed RSS key and table, writes it into the buffers
// the descriptors name (a bus address that does not lie inside a known
// buffer, or lies in a buffer's headroom, is a DMA fault: counted, never
// written), and writes the descriptor back in the family's format. A frame
// that finds no free descriptor waits in the queue's packet buffer (512 KiB)
// until the driver re-arms; one that does not fit there is counted as the
// family's drop. It sends what the
// transmit descriptors name up to the tail and reports completion only where
// the descriptor asks for it, as hardware does. The register window is
// shared memory; the drivers' register accessors call the model on each
// access, so clear-on-read counters, doorbells and enable bits behave.
#ifndef ORBIX_DX_ADAPTER_MODEL_H
#define ORBIX_DX_ADAPTER_MODEL_H

#include <stdint.h>

#include <string>
#include <vector>

#include "drivers/dx_driver.h"

struct DxSimConfig {
  std::string if_name;
  uint32_t family = 2;
  uint32_t channels = 1;
  uint32_t rx_desc = 512, tx_desc = 512;
  uint32_t rx_buf = 0, tx_buf = 0;  // 0: the MTU + 14 rounded up to 64
  bool rx_region = true;
  bool stuck = false;  // enable bits keep their first state
};

// The entry of ORBIX_DX_SIM for the interface; false when it has none.
bool dx_sim_find(const char *if_name, DxSimConfig *out);
std::vector<std::string> dx_sim_names();

struct DxModel;

// The model of the interface in this process (started when absent); null
// with errno when the interface cannot be opened.
DxModel *dx_model_get(const DxSimConfig &cfg);
// 0, or -1 with EBUSY (bound in this process) or EINVAL (no such channel).
// Binding gives the channel fresh rings, as the kernel does when it hands a
// channel over. wake_fd (an eventfd) is raised when receive descriptors
// complete.
int dx_model_bind(DxModel *m, uint32_t channel, int wake_fd);
// Unbinds; the model stops when its last channel goes.
void dx_model_unbind(DxModel *m, uint32_t channel);
// Waits (a second at most) until the channel has sent what its transmit
// ring holds up to the tail, as a queue being stopped does, so that
// nothing it still reads is freed under it.
void dx_model_drain(DxModel *m, uint32_t channel);
void dx_model_describe(DxModel *m, uint32_t channel, orbix_dx_ring_desc *out);
// Region 1 receive descriptors, 2 register window, 3 transmit descriptors:
// the memory's descriptor and length; -1 when the channel has none.
int dx_model_region(DxModel *m, uint32_t channel, int which, int *fd, uint64_t *len);
const orbix_dx_reg_model *dx_model_regs(DxModel *m);
uint32_t dx_model_channels(DxModel *m);
int dx_model_if_index(DxModel *m);
int dx_model_promisc(DxModel *m, bool on);
void dx_model_clock_set(DxModel *m, uint64_t ns);
void dx_model_clock_adjust(DxModel *m, int64_t ns);
uint64_t dx_model_tx_stamp(DxModel *m);
uint64_t dx_model_vf_drops(DxModel *m);

// Kernel buffer chunks the stand-in handed out (bus addresses it invented).
void dx_dma_add(uint64_t bus, uint8_t *virt, uint64_t len, uint32_t buffer_size);
void dx_dma_remove(uint64_t bus);
// DMA faults of this process so far.
uint64_t dx_dma_faults();

#endif
