// Linux ioctl command encoding: direction (2 bits), size (14), type (8),
// number (8).
#pragma once

constexpr unsigned int _IOC_NRBITS = 8;
constexpr unsigned int _IOC_TYPEBITS = 8;
constexpr unsigned int _IOC_SIZEBITS = 14;
constexpr unsigned int _IOC_NRSHIFT = 0;
constexpr unsigned int _IOC_TYPESHIFT = _IOC_NRSHIFT + _IOC_NRBITS;
constexpr unsigned int _IOC_SIZESHIFT = _IOC_TYPESHIFT + _IOC_TYPEBITS;
constexpr unsigned int _IOC_DIRSHIFT = _IOC_SIZESHIFT + _IOC_SIZEBITS;
constexpr unsigned int _IOC_NONE = 0;
constexpr unsigned int _IOC_WRITE = 1;
constexpr unsigned int _IOC_READ = 2;

constexpr unsigned int _IOC(unsigned int dir, unsigned int type, unsigned int nr, unsigned int size)
{
    return (dir << _IOC_DIRSHIFT) | (type << _IOC_TYPESHIFT) | (nr << _IOC_NRSHIFT) | (size << _IOC_SIZESHIFT);
}
#define _IO(type, nr) _IOC(_IOC_NONE, (type), (nr), 0)
#define _IOW(type, nr, size) _IOC(_IOC_WRITE, (type), (nr), sizeof(size))
#define _IOR(type, nr, size) _IOC(_IOC_READ, (type), (nr), sizeof(size))
constexpr unsigned int _IOC_DIR(unsigned int cmd) { return (cmd >> _IOC_DIRSHIFT) & 3U; }
constexpr unsigned int _IOC_TYPE(unsigned int cmd) { return (cmd >> _IOC_TYPESHIFT) & 0xffU; }
constexpr unsigned int _IOC_NR(unsigned int cmd) { return (cmd >> _IOC_NRSHIFT) & 0xffU; }
constexpr unsigned int _IOC_SIZE(unsigned int cmd) { return (cmd >> _IOC_SIZESHIFT) & 0x3fffU; }
