// Debug levels of the module's six parts and the gate every log line passes.
#pragma once

#include "kernel/kernel.h"
#include "quv/quv_ioctl.h"

// The indices are user space's too (RADIODRVR_IOC_SET_DEBUG_LEVEL).
enum : int {
    QUV_DBG_CORE = QUV_DBG_MOD_CORE,
    QUV_DBG_MGMT = QUV_DBG_MOD_MGMT,
    QUV_DBG_SEC = QUV_DBG_MOD_SEC,
    QUV_DBG_HMB = QUV_DBG_MOD_HMB,
    QUV_DBG_EPDB = QUV_DBG_MOD_EPDB,
    QUV_DBG_FRAMEPROC = QUV_DBG_MOD_FRAMEPROC,
    QUV_DBG_MODULES = QUV_DBG_MOD_COUNT,
};

extern s32 dbgModuleLevels[QUV_DBG_MODULES];
extern const char* const kernStr[8];
extern const char gVersionString[];

// A line at level 'lvl' is written when its part's level is lvl or more.
#define DBGPRINT(mod, lvl, ...)                                                                                        \
    do {                                                                                                               \
        if (READ_ONCE(dbgModuleLevels[(mod)]) >= (lvl))                                                                \
            printk(__VA_ARGS__);                                                                                       \
    } while (0)
