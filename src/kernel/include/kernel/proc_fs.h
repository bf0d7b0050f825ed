// The /proc file system, as far as drivers use it: read-only entries at the
// top of /proc whose contents a read function writes into one page.
//
// A read function is called in process context with a page of PAGE_SIZE
// bytes, the offset asked for and the room left (count). It may do either:
//   - write the whole contents from the start of the page, leave *start
//     null and return their length (the reader takes what lies past off);
//   - write the part that begins at off, point *start at it and return its
//     length;
// and sets *eof once nothing follows. A negative result is an error. It
// must not sleep while it holds a lock; it may be called again for the same
// read with a later offset.
#pragma once

#include "kernel/types.h"

constexpr size_t PAGE_SIZE = 4096;

using read_proc_t = int(char* page, char** start, off_t off, int count, int* eof, void* data);

struct proc_dir_entry {
    const char* name;
    mode_t mode;
    read_proc_t* read_proc;
    void* data;
};

// A new entry under parent (null: /proc itself) with nothing to read yet:
// the caller fills in read_proc and data. Null when the name is taken or
// invalid, or memory is short.
proc_dir_entry* create_proc_entry(const char* name, mode_t mode, proc_dir_entry* parent);
// create_proc_entry with read_proc and data filled in.
proc_dir_entry* create_proc_read_entry(const char* name, mode_t mode, proc_dir_entry* parent, read_proc_t* read_proc,
                                       void* data);
// Removes the entry by name; returns once no read of it runs any more.
// Process context.
void remove_proc_entry(const char* name, proc_dir_entry* parent);
