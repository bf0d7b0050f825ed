// The module's entry points: start-up and shutdown, the debug levels that
// gate the log, and the module-wide globals.
//
// Start-up goes on when a part cannot be made (each part logs its own
// failure); shutdown takes the parts down in the reverse direction of the
// traffic: the control devices first, then the virtual device with the
// frame processor, and last the endpoint table, so that nothing the module
// allocated stays behind.
#include "ccmp_cipher.h"
#include "genquv.h"
#include "hashtable.h"
#include "quv_dbg.h"
#include "quvchr.h"
#include "quvproc.h"

struct module __this_module = {"quv"};

s32 dbgModuleLevels[QUV_DBG_MODULES];
const char* const kernStr[8] = {"<0>", "<1>", "<2>", "<3>", "<4>", "<5>", "<6>", "<7>"};
const char gVersionString[] = "quvmod.o: $Revision: 1.16 $";

QuvDev* gpsQuvDev;
// Locally administered unicast ("QUV" in the middle bytes).
u8 gu8HwAddr[6] = {0x02, 0x00, 0x51, 0x55, 0x56, 0x00};

namespace {
// The core writes only its errors; every other part writes its set-up
// details too.
constexpr s32 START_LEVELS[QUV_DBG_MODULES] = {3, 6, 6, 6, 6, 6};
} // namespace

// Always 0: a part that cannot be made is logged by that part, and the
// module loads without it. The CCMP implementation is chosen first, once,
// before anything can send or receive; the status entry comes last, once
// everything it shows exists.
extern "C" int init_module(void)
{
    for (int i = 0; i < QUV_DBG_MODULES; ++i)
        WRITE_ONCE(dbgModuleLevels[i], START_LEVELS[i]);
    gpsQuvDev = nullptr;

    ccmp_cipher_select();

    genquv_create(&gpsQuvDev, 0, gu8HwAddr);

    quvmgmt_drvinit(gpsQuvDev);
    quvsec_drvinit(gpsQuvDev);
    quvhmb_drvinit(gpsQuvDev);
    quvepdb_drvinit(gpsQuvDev);

    hash_table_init(free_entry_data, HASH_DEFAULT_TIMEOUT);
    quvproc_init();
    return 0;
}

// The status entry and the devices go first so that no reader or writer
// reaches the virtual device while it goes; the endpoint table goes last,
// after the receive path that fills it has stopped.
extern "C" void cleanup_module(void)
{
    DBGPRINT(QUV_DBG_CORE, 5, "genquv: cleanup_module: ENTER\n");

    quvproc_exit();
    quvmgmt_drvcleanup();
    quvsec_drvcleanup();
    quvhmb_drvcleanup();
    quvepdb_drvcleanup();

    genquv_destroy(gpsQuvDev);
    gpsQuvDev = nullptr;

    table_cleanup();

    DBGPRINT(QUV_DBG_CORE, 5, "%s Unloaded\n", gVersionString);
}
