// Basic kernel types, error numbers and small helpers shared by every
// kernel header.
#pragma once

#include <sys/types.h>

#include <bit>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstring>

using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;
using s8 = std::int8_t;
using s16 = std::int16_t;
using s32 = std::int32_t;
using s64 = std::int64_t;
using __be16 = std::uint16_t;
using __be32 = std::uint32_t;
using gfp_t = unsigned int;

#define __user

// Allocation flags: GFP_ATOMIC never sleeps; GFP_KERNEL may, and so is a
// bug in softirq context.
constexpr gfp_t GFP_ATOMIC = 0x20;
constexpr gfp_t GFP_KERNEL = 0xd0;

// Error numbers are the C library's (the same values as the kernel's on
// Linux); the restart code exists only inside the kernel.
#ifndef ERESTARTSYS
#define ERESTARTSYS 512
#endif

#define container_of(ptr, type, member) (reinterpret_cast<type*>(reinterpret_cast<char*>(ptr) - offsetof(type, member)))

#define likely(x) __builtin_expect(!!(x), 1)
#define unlikely(x) __builtin_expect(!!(x), 0)

// Network byte order, usable in constant expressions. The kernel layer has
// its own, as the kernel does, and they clash with the C library's: a file
// that takes the system's networking headers is a system-call file and
// holds no kernel object, and one that tried to do both would not compile.
constexpr u16 cpu_to_be16(u16 v) { return std::endian::native == std::endian::big ? v : __builtin_bswap16(v); }
constexpr u32 cpu_to_be32(u32 v) { return std::endian::native == std::endian::big ? v : __builtin_bswap32(v); }
constexpr u16 be16_to_cpu(u16 v) { return cpu_to_be16(v); }
constexpr u32 be32_to_cpu(u32 v) { return cpu_to_be32(v); }
constexpr u16 htons(u16 v) { return cpu_to_be16(v); }
constexpr u16 ntohs(u16 v) { return cpu_to_be16(v); }
constexpr u32 htonl(u32 v) { return cpu_to_be32(v); }
constexpr u32 ntohl(u32 v) { return cpu_to_be32(v); }

// Reads and writes of big-endian fields at any alignment.
inline u16 get_be16(const void* p)
{
    const u8* b = static_cast<const u8*>(p);
    return static_cast<u16>((b[0] << 8) | b[1]);
}
inline u32 get_be32(const void* p)
{
    const u8* b = static_cast<const u8*>(p);
    return (u32(b[0]) << 24) | (u32(b[1]) << 16) | (u32(b[2]) << 8) | b[3];
}
inline void put_be16(void* p, u16 v)
{
    u8* b = static_cast<u8*>(p);
    b[0] = static_cast<u8>(v >> 8);
    b[1] = static_cast<u8>(v);
}
inline void put_be32(void* p, u32 v)
{
    u8* b = static_cast<u8*>(p);
    b[0] = static_cast<u8>(v >> 24);
    b[1] = static_cast<u8>(v >> 16);
    b[2] = static_cast<u8>(v >> 8);
    b[3] = static_cast<u8>(v);
}

struct module {
    const char* name;
};
extern module __this_module;
#define THIS_MODULE (&__this_module)

// The linked-in module's entry points, as insmod and rmmod call them:
// start-up and shutdown, in process context.
extern "C" int init_module(void);
extern "C" void cleanup_module(void);

// Single-word settings shared between contexts without a lock are read and
// written whole, once, through these.
#define READ_ONCE(x) __atomic_load_n(&(x), __ATOMIC_RELAXED)
#define WRITE_ONCE(x, v) __atomic_store_n(&(x), (v), __ATOMIC_RELAXED)
