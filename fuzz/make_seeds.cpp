// Writes the seed corpora of the fuzz harnesses from real tunnel frames:
// the module itself, loaded on the simulation host, sends data frames of
// every kind (clear, protected under either key, compressed, split),
// management messages and HMB frames, and the frames it puts on eth1 become
// the frames the seeds receive.
//
// The seeds of quvd's parsers are built by hand from the formats: netlink
// link messages, receive-ring slots, virtio-net headers, TCP runs.
//
//   make_seeds <corpus dir>    writes <dir>/fuzz_rx, fuzz_dev, fuzz_lzo, fuzz_tx,
//                              fuzz_link, fuzz_slot, fuzz_vnet, fuzz_gro
#include <linux/if_packet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <lzo1x.h>
#include <net/if.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <functional>

#include "fuzz_unit.h"

using namespace fuzzhost;
namespace fs = std::filesystem;

namespace {

// Set once by main before a seed function runs; write_seed puts each harness's corpus in a
// subdirectory below it.
fs::path gOut;

// Opening the stream truncates, so a second run replaces seeds of the same name; seeds under names
// no longer produced stay in the directory.
void write_seed(const char* harness, const std::string& name, const Bytes& b)
{
    fs::path dir = gOut / harness;
    fs::create_directories(dir);
    std::ofstream(dir / ("seed-" + name), std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Writes the low byte first whatever the host, and drops bits above 16: 1514 (0x05EA) becomes EA
// 05. The netlink and virtio-net seeds use it for host-order fields too, so those seeds suit a
// little-endian host.
void put16(Bytes& b, size_t v)
{
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void append(Bytes& b, const Bytes& x) { b.insert(b.end(), x.begin(), x.end()); }

// The other station: source of the frames a seed lets arrive, destination of those the unit's own
// stack sends.
const Mac kPeer = mac("02:00:00:00:00:01");
const Mac kBcast = mac("ff:ff:ff:ff:ff:ff");

Bytes body(size_t n, std::uint8_t seed)
{
    // The step 7 is odd, so the bytes run through 256 different values before they repeat; bodies
    // longer than 256 bytes therefore hold repeats that LZO can find.
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<std::uint8_t>(seed + i * 7);
    return b;
}
// Text-like bytes that LZO shrinks.
Bytes words(size_t n)
{
    static const char* w[] = {"alpha ", "bravo ", "charlie ", "delta ", "echo ", "foxtrot "};
    Bytes b;
    // The index modulo 6 alternates between 0 and 3 at first (0, 3, 18, 93), giving "alpha " and
    // "delta ". Once i wraps around size_t, which is defined for unsigned types, the remainders
    // change and other words can appear.
    for (size_t i = 0; b.size() < n; i = i * 5 + 3)
        b.insert(b.end(), w[i % 6], w[i % 6] + std::strlen(w[i % 6]));
    // The loop ends on a whole word, so the last one is cut to reach exactly n bytes.
    b.resize(n);
    return b;
}
Bytes ipv4(std::uint8_t proto, size_t payload)
{
    // A 20-byte header without options, its checksum left zero. The total length is filled in
    // below in network order: a payload of 1480 gives 1500, bytes 05 DC.
    Bytes ip = {0x45, 0, 0, 0, 0, 0, 0x40, 0, 64, proto, 0, 0, 10, 0, 0, 5, 10, 0, 0, 9};
    size_t total = 20 + payload;
    ip[2] = static_cast<std::uint8_t>(total >> 8);
    ip[3] = static_cast<std::uint8_t>(total);
    // The payload is pattern bytes from its first byte on, so a UDP or TCP header read from it has
    // no meaningful ports, lengths or checksum.
    Bytes p = body(payload, proto);
    if (proto == 1 && payload >= 8)
        p[0] = 8; // echo request
    append(ip, p);
    return ip;
}
Bytes arp_request()
{
    // The fixed part says Ethernet, IPv4, address sizes 6 and 4, operation 1. With the sender's
    // hardware address and the 14 bytes after it, the packet is 28 bytes; the target's hardware
    // address is zero, as it is what the request asks for.
    Bytes a = {0, 1, 8, 0, 6, 4, 0, 1};
    a.insert(a.end(), kPeer.begin(), kPeer.end());
    Bytes rest = {10, 0, 0, 5, 0, 0, 0, 0, 0, 0, 10, 0, 0, 9};
    append(a, rest);
    return a;
}

struct Settings {
    bool encrypt = false;
    bool compress = false;
    bool old_key = false; // protect under kKey2, as before a key change
    // 0 leaves the module's default maximum in place, because tunnel_frames then makes no call to
    // set it.
    std::uint32_t max_pyld = 0;
};

// The tunnel frames that the module sends for one frame of the stack.
std::vector<Bytes> tunnel_frames(const Settings& s, const Bytes& frame)
{
    // A fresh unit per call keeps keys, counters and settings of one seed out of the next. Its
    // frames are taken before it is destroyed on return; it keeps only the last 8 sent.
    Host h;
    h.set_start_levels(false);
    h.bind();
    h.mgmt(QUVMGMT_IOC_TRAFFIC_ON);
    h.set_u8(QUVMGMT_IOC_SET_ENCRYPT, s.encrypt);
    h.set_u8(QUVMGMT_IOC_SET_COMPRESS, s.compress);
    if (s.max_pyld)
        h.set_max_pyld(s.max_pyld);
    // The old key goes into sKey, the place of the sending key. A receiver with kKey1 in sKey and
    // kKey2 in sKey2 can then open the frame only with its second key.
    if (s.old_key)
        hostap_ccmp_set_key(kKey2, 16, std::array<std::uint8_t, 6>{}.data(), &psFpCfg->sKey);
    else
        h.install_keys(true, false);
    h.stack_xmit(frame);
    return h.take_tx();
}

// What a device write puts on the wire.
std::vector<Bytes> device_frames(unsigned int major, const Bytes& data)
{
    Host h;
    h.set_start_levels(false);
    h.bind();
    h.set_seqaddr(kRadio);
    file* f = h.any(major);
    // The data must fit the host's user area of kUserArea bytes; nothing here checks that.
    std::memcpy(h.user(), data.data(), data.size());
    kernel_chrdev_write(f, h.user(), data.size());
    return h.take_tx();
}

Mac quv0_mac()
{
    // The unit is unloaded again on return, so the seeds rely on each later unit giving quv0 this
    // same address.
    Host h;
    return mac_of(h.quv0()->dev_addr);
}

// ---- fuzz_rx: settings byte, maximum payload, operations ----
enum RxCfg : std::uint8_t {
    // These values must agree with the settings byte that fuzz_rx.cpp decodes: protect, compress,
    // key 1, key 2, full logging, traffic on, holding tap, radio address set.
    kEnc = 1,
    kLzo = 2,
    kK1 = 4,
    kK2 = 8,
    kLoud = 0x10,
    kOn = 0x20,
    kShared = 0x40,
    kRadioSet = 0x80
};
Bytes rx_seed(std::uint8_t cfg, std::uint16_t mp = 0)
{
    // Three bytes open each fuzz_rx input; a maximum of 0 makes the harness keep its default.
    Bytes b = {cfg};
    put16(b, mp);
    return b;
}
void rx_frame(Bytes& s, const Bytes& f, bool nonlinear = false)
{
    // The low three bits 0 select an arriving frame, and bit 3 puts its second half outside the
    // main buffer. The harness reduces the length modulo 4097, so frames here must stay within
    // 4096 bytes.
    s.push_back(nonlinear ? 8 : 0);
    put16(s, f.size());
    append(s, f);
}
void rx_wait(Bytes& s, std::uint8_t quarter_ticks)
{
    // The harness multiplies the byte by 4, so 120 means 480 ticks and the longest wait in one
    // operation is 1020.
    s.push_back(3);
    s.push_back(quarter_ticks);
}

void rx_seeds()
{
    // The receiver gets both keys, so the same settings serve frames protected under the current
    // key and under the old one.
    const std::uint8_t keys = kEnc | kK1 | kK2 | kOn;
    const Mac self = quv0_mac();
    struct Case {
        const char* name;
        std::uint8_t cfg;
        Settings s;
        Bytes frame;
    } cases[] = {
        {"clear-udp", kOn, {}, eth_frame(self, kPeer, 0x0800, ipv4(17, 80))},
        {"clear-tcp", kOn | kLoud, {}, eth_frame(self, kPeer, 0x0800, ipv4(6, 40))},
        {"clear-icmp", kOn | kLoud, {}, eth_frame(self, kPeer, 0x0800, ipv4(1, 56))},
        {"clear-arp", kOn | kLoud, {}, eth_frame(kBcast, kPeer, 0x0806, arp_request())},
        {"clear-short", kOn, {}, eth_frame(self, kPeer, 0x0800, body(6, 1))},
        {"ccmp", keys, {true, false, false, 0}, eth_frame(self, kPeer, 0x0800, ipv4(17, 200))},
        {"ccmp-oldkey", keys, {true, false, true, 0}, eth_frame(self, kPeer, 0x0800, ipv4(17, 200))},
        {"eapol-for-unit", keys, {true, false, false, 0}, eth_frame(self, kPeer, 0x888E, body(60, 3))},
        {"lzo", kLzo | kOn, {false, true, false, 0}, eth_frame(self, kPeer, 0x0800, words(1000))},
        {"lzo-ccmp", keys | kLzo, {true, true, false, 0}, eth_frame(self, kPeer, 0x0800, words(900))},
        {"split", kOn, {}, eth_frame(self, kPeer, 0x0800, ipv4(17, 1480))},
        {"split-ccmp", keys, {true, false, false, 0}, eth_frame(self, kPeer, 0x0800, ipv4(17, 1480))},
        {"split-lzo-ccmp", keys | kLzo, {true, true, false, 300}, eth_frame(self, kPeer, 0x0800, words(1500))},
    };

    for (const Case& c : cases) {
        // The sender runs with c.s and the seed's receiver with c.cfg: they are separate units, so
        // the two sets of settings have to be kept compatible by hand.
        std::vector<Bytes> wire = tunnel_frames(c.s, c.frame);
        Bytes s = rx_seed(c.cfg);
        for (const Bytes& f : wire)
            rx_frame(s, f);
        write_seed("fuzz_rx", c.name, s);
        // Only a frame that was split in two has halves to reorder, delay or repeat.
        if (wire.size() == 2) {
            // Halves the other way round, one late, one lost, one non-linear.
            Bytes r = rx_seed(c.cfg);
            rx_frame(r, wire[1]);
            rx_frame(r, wire[0], true);
            write_seed("fuzz_rx", std::string(c.name) + "-reversed", r);
            Bytes late = rx_seed(c.cfg);
            rx_frame(late, wire[0]);
            // 120 times 4 is 480 ticks, beyond the 400 after which a waiting half has expired, so
            // the second half meets no partner.
            rx_wait(late, 120);
            rx_frame(late, wire[1]);
            write_seed("fuzz_rx", std::string(c.name) + "-late", late);
            Bytes twice = rx_seed(c.cfg);
            // The repeated first half arrives while the original still waits, before the second
            // half completes the frame.
            rx_frame(twice, wire[0]);
            rx_frame(twice, wire[0]);
            rx_frame(twice, wire[1]);
            write_seed("fuzz_rx", std::string(c.name) + "-twice", twice);
        }
    }
    // The stack's own frames, sent and received back in one run.
    Bytes loop = rx_seed(kEnc | kK1 | kLzo | kOn | kShared, 600);
    for (const Bytes& f :
         {eth_frame(kPeer, self, 0x0800, words(1400)), eth_frame(kPeer, self, 0x0806, arp_request())}) {
        // Operation 4 takes the untunnelled frame, since the harness sends it through quv0 itself;
        // self is therefore the source here, unlike in the cases above.
        loop.push_back(4);
        put16(loop, f.size());
        append(loop, f);
    }
    write_seed("fuzz_rx", "loopback", loop);

    // Management and HMB frames as the devices send them.
    Bytes rec(QUVMGMT_MSG_LEN, 0);
    rec[1] = 1;
    std::memcpy(&rec[9], kPeer.data(), 6);
    std::memcpy(&rec[15], kBcast.data(), 6);
    Bytes mg = rx_seed(kRadioSet);
    for (const Bytes& f : device_frames(QUVMGMT_MAJOR_NUM, rec))
        rx_frame(mg, f);
    write_seed("fuzz_rx", "mgmt-bcast", mg);
    // The record is reused with byte 1 changed and kRadio in place of broadcast at offset 15.
    // kRadio is also the address the receiver sets when kRadioSet is on.
    rec[1] = 2;
    std::memcpy(&rec[15], kRadio, 6);
    Bytes mr = rx_seed(kRadioSet | kLoud);
    for (const Bytes& f : device_frames(QUVMGMT_MAJOR_NUM, rec))
        rx_frame(mr, f);
    write_seed("fuzz_rx", "mgmt-radio", mr);
    Bytes hb = rx_seed(0);
    for (const Bytes& f : device_frames(QUVHMB_MAJOR_NUM, body(100, 9)))
        rx_frame(hb, f);
    write_seed("fuzz_rx", "hmb", hb);
}

// ---- fuzz_dev: settings byte, operations ----
enum Dev : std::uint8_t { kMgmt = 0, kSec = 1, kHmb = 2, kEpdb = 3 };
std::uint8_t op(std::uint8_t act, Dev d, int slot = 0, int mode = 0)
{
    // Action in bits 0-2, device in 3-4, slot in 5, mode in 6-7: action 4 on kSec with mode 1
    // gives 4 + 8 + 64 = 0x4C. Nothing is masked, so a slot above 1 would spill into the mode.
    return static_cast<std::uint8_t>(act | d << 3 | slot << 5 | mode << 6);
}
void dev_write(Bytes& s, Dev d, const Bytes& data, int mode = 0)
{
    s.push_back(op(3, d, 0, mode));
    put16(s, data.size());
    append(s, data);
}
void dev_read(Bytes& s, Dev d, size_t count, int mode = 0)
{
    s.push_back(op(2, d, 0, mode));
    put16(s, count);
}
void dev_ioctl(Bytes& s, Dev d, std::uint8_t index, const Bytes& arg, int mode = 0)
{
    s.push_back(op(4, d, 0, mode));
    // Unlike a write, the argument has no length in front, so its size must agree with what the
    // index implies, or the following operations shift.
    s.push_back(index);
    append(s, arg);
}
void dev_loopback(Bytes& s)
{
    s.push_back(op(7, kMgmt));
    s.push_back(1);
}
void dev_arrive(Bytes& s, const Bytes& f)
{
    s.push_back(op(6, kMgmt));
    put16(s, f.size());
    append(s, f);
}

void dev_seeds()
{
    const Mac self = quv0_mac();
    Bytes rec(QUVMGMT_MSG_LEN, 0);
    rec[1] = 1;
    std::memcpy(&rec[9], kPeer.data(), 6);
    std::memcpy(&rec[15], kBcast.data(), 6);

    Bytes mg = {0x40};
    mg.push_back(op(0, kMgmt, 1));
    dev_write(mg, kMgmt, rec);
    dev_write(mg, kMgmt, Bytes(10, 1), 3);
    dev_loopback(mg);
    mg.push_back(op(5, kMgmt));
    // One read of 204 bytes, the size a management write copies, and one a byte short of it.
    dev_read(mg, kMgmt, 204);
    dev_read(mg, kMgmt, 203);
    write_seed("fuzz_dev", "mgmt", mg);

    Bytes io = {0x10};
    dev_ioctl(io, kMgmt, 0, {5, 0, 0, 0, 7, 0, 0, 0});
    dev_ioctl(io, kMgmt, 1, {1});
    dev_ioctl(io, kMgmt, 2, {1});
    dev_ioctl(io, kMgmt, 3, Bytes(kRadio, kRadio + 6));
    dev_ioctl(io, kMgmt, 4, {});
    dev_ioctl(io, kMgmt, 8, {0x40, 0, 0, 0});
    dev_ioctl(io, kMgmt, 7, {});
    dev_ioctl(io, kMgmt, 6, {});
    dev_ioctl(io, kMgmt, 5, {}, 1);
    dev_ioctl(io, kMgmt, 12, {});
    dev_ioctl(io, kMgmt, 0, {9, 0, 0, 0, 7, 0, 0, 0}, 1);
    write_seed("fuzz_dev", "mgmt-ioctls", io);

    Bytes sec = {0x2a};
    sec.push_back(op(0, kSec));
    Bytes key(kKey1, kKey1 + 16);
    // The argument is 24 bytes: the 16 of kKey1, then eight of 0xee, a value that does not occur
    // in the key.
    key.resize(24, 0xee);
    dev_ioctl(sec, kSec, 9, key);
    dev_ioctl(sec, kSec, 10, {});
    dev_ioctl(sec, kSec, 9, key, 1);
    dev_ioctl(sec, kSec, 13, key);
    // Three writes that differ in kind: an EAPoL frame, a frame of another EtherType, and 5 bytes,
    // too few for an Ethernet header.
    dev_write(sec, kSec, eth_frame(kPeer, self, 0x888E, body(40, 2)));
    dev_write(sec, kSec, eth_frame(kPeer, self, 0x0800, ipv4(17, 30)));
    dev_write(sec, kSec, Bytes(5, 0));
    // An EAPoL frame for this unit arrives and is read.
    for (const Bytes& f : tunnel_frames({true, false, false, 0}, eth_frame(self, kPeer, 0x888E, body(50, 4))))
        dev_arrive(sec, f);
    sec.push_back(op(5, kSec));
    dev_read(sec, kSec, 200);
    write_seed("fuzz_dev", "sec", sec);

    Bytes hmb = {0x40};
    hmb.push_back(op(0, kHmb));
    dev_write(hmb, kHmb, body(10, 1));
    dev_write(hmb, kHmb, body(100, 2));
    dev_loopback(hmb);
    dev_ioctl(hmb, kHmb, 11, {0x02, 0x01, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                              0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11});
    dev_loopback(hmb);
    hmb.push_back(op(5, kHmb));
    dev_read(hmb, kHmb, 41);
    dev_read(hmb, kHmb, 2000);
    write_seed("fuzz_dev", "hmb", hmb);

    Bytes ep = {0x20};
    for (const Bytes& f : tunnel_frames({}, eth_frame(self, kPeer, 0x0800, ipv4(17, 20))))
        dev_arrive(ep, f);
    for (const Bytes& f : tunnel_frames({}, eth_frame(self, kPeer, 0x0806, arp_request())))
        dev_arrive(ep, f);
    // The counts are a multiple of 16, a multiple plus 5, and less than 16, to cover whole and
    // partial reads.
    dev_read(ep, kEpdb, 16 * 512);
    dev_read(ep, kEpdb, 16 * 255 + 5);
    dev_read(ep, kEpdb, 10);
    dev_write(ep, kEpdb, {1, 2, 3});
    dev_ioctl(ep, kEpdb, 0, {});
    ep.push_back(op(7, kMgmt));
    ep.push_back(0xfc); // time passes
    dev_read(ep, kEpdb, 16 * 300, 1);
    write_seed("fuzz_dev", "epdb", ep);
}

// ---- fuzz_lzo: mode byte, payload ----
void lzo_seeds()
{
    static std::uint8_t wrk[LZO1X_1_MEM_COMPRESS];
    auto packed = [](const Bytes& in) {
        // lzo1x_1_compress is not told the buffer's size, so the buffer must hold the worst growth
        // of incompressible input: 3000 bytes need 3000 + 187 + 67 = 3254.
        Bytes out(in.size() + in.size() / 16 + 64 + 3);
        lzo_uint n = out.size();
        lzo1x_1_compress(in.data(), in.size(), out.data(), &n, wrk);
        out.resize(n);
        return out;
    };
    auto seed = [](const char* name, std::uint8_t mode, const Bytes& p) {
        Bytes b = {mode};
        append(b, p);
        write_seed("fuzz_lzo", name, b);
    };
    seed("packed-text", 0, packed(words(1000)));
    // 1600 is the largest decoded size the harness expects to be accepted. The 1601 bytes of the
    // next seed still decode within the oracle's 2048 but must be refused, and 3000 overruns even
    // that.
    seed("packed-1600", 0, packed(Bytes(1600, 0x41)));
    seed("packed-1601", 0, packed(Bytes(1601, 0x41)));
    seed("packed-3000", 4, packed(words(3000)));
    seed("packed-random", 0, packed(body(300, 77)));
    seed("not-lzo", 4, body(64, 5));
    // From here bit 0 is set, so the payload is a plain frame to compress; the 5 adds full logging
    // and the 3 a failing first allocation.
    seed("frame-text", 1, words(1400));
    seed("frame-44", 1, Bytes(44, 0));
    seed("frame-random", 5, body(1500, 3));
    // If this frame is compressed, the harness expects the module to refuse to decompress it,
    // because 2000 is above 1600.
    seed("frame-2000", 1, words(2000));
    seed("frame-nomem", 3, words(500));
}

} // namespace

// A TCP segment of the stack before segmentation: IPv4 (or IPv6) and TCP
// headers with the timestamp option, behind an Ethernet header (with a VLAN
// tag when asked), and payload bytes.
Bytes tcp_frame(bool v6, bool vlan, size_t payload)
{
    static constexpr std::uint8_t kSelf[6] = {0x02, 0x00, 0x51, 0x55, 0x56, 0x00};
    Bytes f(kPeer.begin(), kPeer.end());
    f.insert(f.end(), kSelf, kSelf + 6);
    // The tag sits between the addresses and the EtherType and moves everything behind it by 4
    // bytes, which tx_seeds adds to its offsets.
    if (vlan)
        append(f, {0x81, 0x00, 0x00, 0x07});
    if (v6) {
        append(f, {0x86, 0xdd, 0x60, 0, 0, 0, 0, 0, 6, 64});
        // Both IPv6 addresses in one run of 32 bytes, zero but for their last bytes: i = 15 gives
        // 1 and i = 31 gives 2.
        for (int i = 0; i < 32; ++i)
            f.push_back(static_cast<std::uint8_t>(i == 15 || i == 31 ? 1 + i / 16 : 0));
    } else {
        append(f, {0x08, 0x00, 0x45, 0, 0, 0, 0x12, 0x34, 0x40, 0, 64, 6, 0, 0, 10, 0, 0, 5, 10, 0, 0, 9});
    }
    // The data offset 0x80 means 8 words, so this header is 32 bytes: 20 fixed, two NOPs and a
    // 10-byte timestamp option. The seeds' hdr_len of tcp + 32 depends on it. The checksum is
    // zero, as are the IP length and, for IPv4, the IP checksum above.
    append(f, {0x9c, 0x40, 0x14, 0x51, 0, 0, 0x10, 0,  0, 0, 0x20, 0, 0x80, 0x18, 0x01, 0xf5,
               0,    0,    0,    0,    1, 1, 8,    10, 0, 0, 0,    1, 0,    0,    0,    2});
    append(f, words(payload));
    return f;
}

// fuzz_tx: one op 0 per (description, frame).
void tx_seeds()
{
    // In flags, 0x03 is checksum plus TCPv4, 0x05 checksum plus TCPv6, and 0x0b adds ECN to the
    // first.
    struct Case {
        const char* name;
        std::uint8_t cfg, flags;
        bool v6, vlan;
        size_t payload, mss;
    } cases[] = {
        {"gso4", 0x04, 0x03, false, false, 4000, 1400},        {"gso4-ccmp-lzo", 0x07, 0x03, false, false, 3000, 1000},
        {"gso4-vlan-ecn", 0x04, 0x0b, false, true, 2000, 536}, {"gso6", 0x04, 0x05, true, false, 4000, 1380},
        {"csum4", 0x04, 0x01, false, false, 500, 0},
    };
    for (const Case& c : cases) {
        const Bytes f = tcp_frame(c.v6, c.vlan, c.payload);
        // Where the TCP header starts: 14 + 4 + 20 = 38 for the tagged IPv4 case.
        const size_t tcp = 14 + (c.vlan ? 4 : 0) + (c.v6 ? 40 : 20);
        Bytes s = {c.cfg, 0, c.flags};
        // The order must match what send() in fuzz_tx.cpp reads: csum_start, csum_offset (16, the
        // checksum's place in a TCP header), gso_size, hdr_len, frame length.
        put16(s, tcp);
        put16(s, 16);
        put16(s, c.mss);
        put16(s, tcp + 32);
        put16(s, f.size());
        append(s, f);
        write_seed("fuzz_tx", c.name, s);
    }
}

// fuzz_link: what one receive on the route socket brings.
void put32(Bytes& b, std::uint32_t v)
{
    put16(b, v & 0xffff);
    put16(b, v >> 16);
}

// An RTM_NEWLINK message (host byte order) for a link with an address and
// a name attribute (its NUL included, as the kernel sends it), padded.
Bytes newlink(int index, const char* name, bool up, std::uint16_t type = RTM_NEWLINK)
{
    // Attributes are built first because the message starts with its total length.
    Bytes attrs;
    auto attr = [&](std::uint16_t t, const Bytes& v) {
        // The length counts the 4-byte attribute header and the value but not the padding: "eth1"
        // with its NUL gives 9, followed by 3 zero bytes.
        put16(attrs, 4 + v.size());
        put16(attrs, t);
        append(attrs, v);
        while (attrs.size() % 4)
            attrs.push_back(0);
    };
    attr(IFLA_ADDRESS, {0x02, 0, 0, 0, 0x99, static_cast<std::uint8_t>(index)});
    Bytes n(name, name + std::strlen(name) + 1);
    attr(IFLA_IFNAME, n);
    attr(IFLA_MTU, {0xdc, 0x05, 0, 0});
    Bytes m;
    // 16 bytes of netlink header, 16 of link information, then the attributes: for "eth1" 12 + 12
    // + 8, so 64 in all.
    put32(m, static_cast<std::uint32_t>(16 + 16 + attrs.size()));
    put16(m, type);
    put16(m, 0);                     // flags
    put32(m, 0);                     // sequence
    put32(m, 0);                     // port
    append(m, {AF_UNSPEC, 0, 1, 0}); // family, pad, ARPHRD_ETHER
    put32(m, static_cast<std::uint32_t>(index));
    put32(m, up ? IFF_UP | IFF_RUNNING : 0);
    put32(m, 0xffffffff); // change mask
    append(m, attrs);
    return m;
}

void link_seeds()
{
    write_seed("fuzz_link", "eth1-up", newlink(2, "eth1", true));
    // Two messages in one receive, so the second is found only by stepping over the first by its
    // length.
    Bytes two = newlink(3, "quv0", false);
    append(two, newlink(4, "eth1", true));
    write_seed("fuzz_link", "two-links", two);
    Bytes mixed = newlink(5, "lo", true, RTM_DELLINK);
    // This name has 17 characters, 18 bytes with its NUL, more than the 16 of IFNAMSIZ.
    append(mixed, newlink(6, "a-name-of-fifteen", true));
    Bytes done;
    // The 20 bytes are the 16-byte header and a 4-byte zero status.
    put32(done, 20);
    put16(done, NLMSG_DONE);
    put16(done, 0);
    put32(done, 0);
    put32(done, 0);
    put32(done, 0);
    append(mixed, done);
    write_seed("fuzz_link", "del-long-done", mixed);
}

// fuzz_slot: a ring slot of 2048 bytes as the host kernel fills it: the
// tpacket2 header, the address at 32, the frame at 66 (so that the
// network header lands at 80).
Bytes slot(std::uint32_t len, std::uint32_t snap, std::uint8_t pkttype)
{
    Bytes s(2048, 0);
    auto at32 = [&](size_t off, std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            s[off + i] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    at32(0, TP_STATUS_USER);
    at32(4, len);
    at32(8, snap);
    // One byte is enough for either offset, as the upper byte of each 16-bit field stays zero. 66
    // lies behind the 20-byte address that starts at 32.
    s[12] = 66; // tp_mac
    s[14] = 80; // tp_net
    s[32] = AF_PACKET;
    s[42] = pkttype; // sll_pkttype
    s[43] = 6;       // sll_halen
    // The second condition keeps the fill inside the slot, which has 2048 - 66 = 1982 bytes for a
    // frame.
    for (std::uint32_t i = 0; i < snap && 66 + i < s.size(); ++i)
        s[66 + i] = static_cast<std::uint8_t>(i * 3);
    return s;
}

void slot_seeds()
{
    write_seed("fuzz_slot", "incoming", slot(1514, 1514, PACKET_HOST));
    write_seed("fuzz_slot", "outgoing", slot(60, 60, PACKET_OUTGOING));
    // The 1982 bytes end exactly at the slot's end, but the frame was 9000 long, so the harness
    // expects it not to be taken.
    write_seed("fuzz_slot", "cut", slot(9000, 1982, PACKET_OTHERHOST));
}

// fuzz_vnet: one frame read from the TAP per case, behind its virtio-net
// header (flags, GSO type, then hdr_len, gso_size, csum_start and
// csum_offset in host byte order).
void vnet_seeds()
{
    struct Case {
        const char* name;
        std::uint8_t flags, gso;
        bool v6;
        size_t payload, mss;
    } cases[] = {
        {"tso4", 1, 1, false, 4000, 1448}, {"tso6", 1, 4, true, 4000, 1428}, {"tso4-ecn", 1, 0x81, false, 3000, 1000},
        {"csum", 1, 0, false, 500, 0},     {"plain", 0, 0, false, 300, 0},   {"udp-refused", 1, 3, false, 2000, 1400},
    };
    for (const Case& c : cases) {
        const Bytes f = tcp_frame(c.v6, false, c.payload);
        const size_t tcp = 14 + (c.v6 ? 40 : 20);
        // Settings with traffic on, operation 0, then the first two bytes of the virtio-net
        // header. Its other fields come in an order different from fuzz_tx's: hdr_len and gso_size
        // before the checksum fields.
        Bytes s = {0x04, 0, c.flags, c.gso};
        put16(s, c.gso ? tcp + 32 : 0);
        put16(s, c.mss);
        // Written even for "plain", whose flags do not request a checksum; the mapping must then
        // ignore both values.
        put16(s, tcp);
        put16(s, 16);
        put16(s, f.size());
        append(s, f);
        write_seed("fuzz_vnet", c.name, s);
    }
}

// fuzz_gro: runs described by the harness's own input format.
void gro_seeds()
{
    struct Case {
        const char* name;
        // Bit 1 says that a cap follows the settings byte; without it, c.cap is not written.
        std::uint8_t cfg;
        size_t cap, n, p0;
        // The list need not have n entries: "short-last" has 8 bytes for 6 segments, and several
        // cases leave it empty.
        Bytes modes;
    } cases[] = {
        {"full-run", 1, 0, 45, 1448, {}},
        {"no-timestamps", 0, 0, 20, 1460, {}},
        {"psh-last", 1, 0, 8, 1448, {0, 0, 0, 0, 0, 0, 0, 2}},
        {"short-last", 1, 0, 6, 1448, {0, 0, 0, 0, 0, 1, 0x20, 0x01}},
        {"small-cap", 3, 9000, 10, 1448, {}},
        {"gap", 1, 0, 6, 1448, {0, 0, 3, 0x10, 0, 0}},
        {"damaged", 1, 0, 6, 1448, {0, 0, 5, 0x50, 0x00, 0x01, 0, 0}},
    };
    for (const Case& c : cases) {
        Bytes s = {c.cfg};
        if (c.cfg & 2)
            put16(s, c.cap);
        // Count and size are stored less one, so a byte can express 1 to 256 segments: 45 becomes
        // 44 and 1448 becomes 1447. Neither may be 0 here.
        s.push_back(static_cast<std::uint8_t>(c.n - 1));
        put16(s, c.p0 - 1);
        append(s, c.modes);
        write_seed("fuzz_gro", c.name, s);
    }
}

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_seeds <corpus dir>\n");
        return 2;
    }
    // This must come before the calls below, which share no other state and could run in a
    // different order.
    gOut = argv[1];
    lzo_seeds();
    rx_seeds();
    dev_seeds();
    tx_seeds();
    link_seeds();
    slot_seeds();
    vnet_seeds();
    gro_seeds();
    return 0;
}
