// Character devices. A driver registers a fixed major with its operations;
// a host front end (the test harness, the FUSE daemon) opens files on it by
// major and minor and calls the operations on the caller's thread.
#pragma once

#include "kernel/poll.h"
#include "kernel/types.h"

using dev_t = u32;
constexpr unsigned int MINORBITS = 20;
#define MAJOR(dev) (static_cast<unsigned int>((dev) >> MINORBITS))
#define MINOR(dev) (static_cast<unsigned int>((dev) & ((1U << MINORBITS) - 1)))
#define MKDEV(ma, mi) ((static_cast<dev_t>(ma) << MINORBITS) | (mi))

constexpr unsigned int O_NONBLOCK_FLAG = 04000;
#ifndef O_NONBLOCK
#define O_NONBLOCK O_NONBLOCK_FLAG
#endif

struct inode {
    dev_t i_rdev;
};

inline unsigned int iminor(const inode* i) { return MINOR(i->i_rdev); }
inline unsigned int imajor(const inode* i) { return MAJOR(i->i_rdev); }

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
constexpr int SIGIO = 29;
constexpr int POLL_IN = 1;
int fasync_helper(int fd, file* filp, int on, fasync_struct** fapp);
void kill_fasync(fasync_struct** fp, int sig, int band);
