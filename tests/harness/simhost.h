// The simulation host: the quv module loaded on the user-space kernel, with
// an interface "eth1", the virtual device quv0 and the four control devices
// driven in-process. Tests read like a story:
//
//   SimHost sim;                       // loads the module, creates eth1
//   sim.mgmt_ioctl(QUVMGMT_IOC_SET_IF);
//   sim.stack_xmit(frame);             // the stack sends through quv0
//   auto wire = sim.take_tx();         // what went out on eth1
//   sim.inject_rx(wire[0]);            // a frame arrives on eth1
//   auto up = sim.take_stack_rx();     // what came up quv0
//
// Tear-down unloads the module and reports a failure (simkernel.h) if
// anything leaked. Tests, fuzz harnesses and benchmarks all run the module
// on this host.
#pragma once

#include "simkernel.h"

class SimHost : public SimKernel {
public:
    explicit SimHost(SimOptions opts = {});
    ~SimHost();

    void load();   // init_module
    void unload(); // cleanup_module (files still open are closed first)
    bool loaded() const { return loaded_; }
    // init_module's result at the last load.
    int load_result() const { return load_rc_; }

    // One module's debug level (QUV_DBG_*), or every module's.
    void set_level(int module, int level);
    void set_levels(int level);

    // An ioctl on a file of the device opened for the purpose: the
    // driver's result, or the open's when it failed.
    int dev_ioctl(unsigned int major, unsigned int cmd, const void* arg = nullptr);
    int mgmt_ioctl(unsigned int cmd, const void* arg = nullptr);

private:
    bool loaded_ = false;
    int load_rc_ = 0;
};

// Binds the tunnel to eth1 through the management device, as quvctl
// does; a failure when it is refused.
void bind_eth1(SimHost& sim);
