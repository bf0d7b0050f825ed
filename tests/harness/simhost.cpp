// The module on the simulation host: load and unload, its debug levels and
// its control devices.
#include "simhost.h"

#include "genquv.h"
#include "quv/quv_ioctl.h"
#include "quv_dbg.h"
#include "quvchr.h"

SimHost::SimHost(SimOptions opts) : SimKernel(opts)
{
    if (opts.load)
        load();
}

SimHost::~SimHost()
{
    // Faults still armed could make the closes and cleanup_module below fail. The base destructor
    // runs after this body, when the module is already gone.
    quiesce();
    unload();
}

void SimHost::load()
{
    if (loaded_)
        return;
    load_rc_ = init_module();
    loaded_ = true;
}

void SimHost::unload()
{
    // Comes before the loaded_ test, so files are closed even with no module loaded, and before
    // cleanup_module, while the driver can still serve their close.
    SimFile::close_all();
    if (!loaded_)
        return;
    cleanup_module();
    loaded_ = false;
}

void SimHost::set_level(int module, int level)
{
    // An index outside 0 to QUV_DBG_MODULES - 1 is silently ignored.
    if (module >= 0 && module < QUV_DBG_MODULES)
        WRITE_ONCE(dbgModuleLevels[module], level);
}

void SimHost::set_levels(int level)
{
    for (int i = 0; i < QUV_DBG_MODULES; ++i)
        set_level(i, level);
}

int SimHost::dev_ioctl(unsigned int major, unsigned int cmd, const void* arg)
{
    // Closed on return, after the ioctl's result is taken.
    SimFile f(major);
    if (!f.is_open())
        return f.open_result();
    return f.ioctl(cmd, arg);
}

int SimHost::mgmt_ioctl(unsigned int cmd, const void* arg) { return dev_ioctl(QUVMGMT_MAJOR_NUM, cmd, arg); }

void bind_eth1(SimHost& sim)
{
    if (const int rc = sim.mgmt_ioctl(QUVMGMT_IOC_SET_IF))
        sim_fail(SimFailure::Fault, "QUVMGMT_IOC_SET_IF refused: " + std::to_string(rc));
}
