// The status entry /proc/quv: made last at start-up and removed first at
// shutdown (process context). 0, or -1 when it cannot be made (logged).
#pragma once

int quvproc_init(void);
void quvproc_exit(void);
