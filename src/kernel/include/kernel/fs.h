// Character devices. A driver registers a fixed major with its operations;
// a host front end (the test harness, the FUSE daemon) opens files on it by
// major and minor and calls the operations on the caller's thread.
#pragma once

#include <fcntl.h>

#include "kernel/poll.h"
#include "kernel/types.h"

// A device number: major in the upper 12 bits, minor in the lower 20.
using kdev_t = u32;
constexpr unsigned int KDEV_MINORBITS = 20;
constexpr kdev_t kernel_mkdev(unsigned int major, unsigned int minor) { return (major << KDEV_MINORBITS) | minor; }

struct inode {
    kdev_t i_rdev;
};

inline unsigned int iminor(const inode* i) { return i->i_rdev & ((1U << KDEV_MINORBITS) - 1); }
inline unsigned int imajor(const inode* i) { return i->i_rdev >> KDEV_MINORBITS; }
// O_NONBLOCK is the C library's.

struct file_operations;

struct file {
    unsigned int f_flags;
    loff_t f_pos;
    const file_operations* f_op;
    void* private_data;
    inode* f_inode;
};

struct file_operations {
    module* owner;
    ssize_t (*read)(file* filp, char __user* buf, size_t count, loff_t* ppos);
    ssize_t (*write)(file* filp, const char __user* buf, size_t count, loff_t* ppos);
    unsigned int (*poll)(file* filp, poll_table* wait);
    int (*ioctl)(inode* ino, file* filp, unsigned int cmd, unsigned long arg);
    int (*open)(inode* ino, file* filp);
    int (*release)(inode* ino, file* filp);
    int (*fasync)(int fd, file* filp, int on);
};

// 0 on success for a fixed major; negative when the major is taken or
// out of range.
int register_chrdev(unsigned int major, const char* name, const file_operations* fops);
int unregister_chrdev(unsigned int major, const char* name);

// Asynchronous-notification lists.
struct fasync_struct {
    int magic;
    int fa_fd;
    fasync_struct* fa_next;
    file* fa_file;
};
// SIGIO and POLL_IN are the C library's.
int fasync_helper(int fd, file* filp, int on, fasync_struct** fapp);
void kill_fasync(fasync_struct** fp, int sig, int band);
