// Debug levels of the module's six parts and the gate every log line passes.
#pragma once

#include "kernel/kernel.h"

enum : int {
    QUV_DBG_CORE = 0,
    QUV_DBG_MGMT = 1,
    QUV_DBG_SEC = 2,
    QUV_DBG_HMB = 3,
    QUV_DBG_EPDB = 4,
    QUV_DBG_FRAMEPROC = 5,
    QUV_DBG_MODULES = 6,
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
