// Failure sweep: every scenario runs once normally, then again with
// allocation 1 failing, then allocation 2, and so on until a run makes no
// further allocation. Each run must end without a crash and without a leak
// (the harness checks at unload), and with either the normal outcome or one
// of the outcomes that the code documents for a failed allocation at that
// point: its result, what went onto the wire, up the stack or to a reader,
// and its log line.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>

#include "frames.h"
#include "quv/quv_ioctl.h"
#include "quvchr.h"
#include "simhost.h"

namespace {

const Mac kPeer = mac("02:00:00:00:00:01");
const Mac kOther = mac("02:00:00:00:00:02");
const Mac kBcast = mac("ff:ff:ff:ff:ff:ff");
const Mac kRadio = mac("02:00:00:00:00:5a");
constexpr std::uint8_t kKey1[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
constexpr std::uint8_t kKey2[16] = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7,
                                    0xa8, 0xa9, 0xaa, 0xab, 0xac, 0xad, 0xae, 0xaf};

// Tunnel settings of one unit.
struct Cfg {
    bool encrypt = false;
    bool compress = false;
    std::uint32_t max_pyld = 0;            // 0: the default
    std::vector<const std::uint8_t*> keys; // installed in this order
};

// Everything a run can be judged by.
struct Seen {
    long result = 0;
    unsigned long failed = 0;
    std::vector<Bytes> tx;    // sent on eth1
    std::vector<Bytes> up;    // passed up quv0
    std::vector<Bytes> reads; // what the scenario read afterwards
    std::string log;
};

// One loaded unit and the files a scenario keeps open.
struct World {
    std::unique_ptr<SimHost> sim;
    std::vector<std::unique_ptr<SimFile>> files;
    SimFile& file(unsigned int major)
    {
        files.push_back(std::make_unique<SimFile>(major));
        return *files.back();
    }
    ~World() { files.clear(); }
};

void configure(SimHost& sim, const Cfg& c)
{
    ASSERT_EQ(sim.mgmt_ioctl(QUVMGMT_IOC_SET_IF), 0);
    ASSERT_EQ(sim.mgmt_ioctl(QUVMGMT_IOC_TRAFFIC_ON), 0);
    std::uint8_t on = c.encrypt;
    sim.mgmt_ioctl(QUVMGMT_IOC_SET_ENCRYPT, &on);
    on = c.compress;
    sim.mgmt_ioctl(QUVMGMT_IOC_SET_COMPRESS, &on);
    if (c.max_pyld)
        sim.mgmt_ioctl(QUVMGMT_IOC_SET_MAX_PYLD, &c.max_pyld);
    sim.mgmt_ioctl(QUVMGMT_IOC_SET_SEQADDR, kRadio.data());
    if (!c.keys.empty()) {
        SimFile sec(QUVSEC_MAJOR_NUM);
        for (const std::uint8_t* k : c.keys) {
            quvsec_key rec{};
            std::memcpy(rec.key, k, 16);
            ASSERT_EQ(sec.ioctl(QUVSEC_IOC_SET_KEY, &rec), 0);
        }
    }
    // Level 7 everywhere, so that every documented line can be seen.
    for (int m = 0; m < 6; ++m)
        sim.set_level(m, 7);
}

Mac quv0_mac(SimHost& sim)
{
    Mac m{};
    std::memcpy(m.data(), sim.quv0()->dev_addr, 6);
    return m;
}

// The tunnel frames a sending unit with these settings puts on the wire
// for one frame of its stack.
std::vector<Bytes> sent_by_peer(const Cfg& c, const Bytes& frame)
{
    SimHost peer;
    configure(peer, c);
    peer.stack_xmit(frame);
    return peer.take_tx();
}

// What a receiving unit with these settings passes up for these frames.
std::vector<Bytes> received_by_peer(const Cfg& c, const std::vector<Bytes>& wire)
{
    SimHost peer;
    configure(peer, c);
    for (const Bytes& f : wire)
        peer.inject_rx(f);
    return peer.take_stack_rx();
}

Bytes ipv4_frame(const Mac& dst, const Mac& src, std::size_t n, std::uint8_t fill)
{
    return eth_frame(dst, src, 0x0800, ipv4_packet({10, 0, 0, 5}, {10, 0, 0, 9}, 17, filled(n, fill)));
}
Bytes text(std::size_t n)
{
    static const char kWords[] = "the quick brown fox jumps over the lazy dog ";
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<std::uint8_t>(kWords[(i * 7 / 5) % (sizeof kWords - 1)]);
    return b;
}
Bytes mgmt_record(std::uint16_t type, const Mac& required)
{
    Bytes r(QUVMGMT_MSG_LEN, 0);
    r[0] = static_cast<std::uint8_t>(type >> 8);
    r[1] = static_cast<std::uint8_t>(type);
    std::memcpy(&r[3], kOther.data(), 6);
    std::memcpy(&r[9], kPeer.data(), 6);
    std::memcpy(&r[15], required.data(), 6);
    return r;
}
// A management or HMB tunnel frame as a peer's device would send it.
Bytes mgmt_wire(const Bytes& record)
{
    TunnelHdr h;
    h.dst = kBcast;
    h.src = kPeer;
    h.type = 0xD1;
    h.subtype = 0x5C;
    return tunnel_frame(h, concat(record, Bytes(20, 0)));
}
Bytes hmb_wire(const Bytes& payload)
{
    TunnelHdr h;
    h.dst = kRadio;
    h.src = kPeer;
    h.type = 0xAC;
    h.subtype = 0xE5;
    return tunnel_frame(h, payload);
}

// Reads every frame queued on a frame device (only while poll says
// readable, since a read waits otherwise).
void drain(SimFile& f, Seen& r)
{
    for (int i = 0; i < 40 && (f.poll() & POLLIN); ++i) {
        Bytes out;
        long n = f.read(4096, &out);
        if (n <= 0)
            break;
        r.reads.push_back(out);
    }
}

bool has(const Seen& r, const std::string& line) { return r.log.find(line) != std::string::npos; }

// ---- Documented outcomes ----------------------------------------------------

using Match = std::function<bool(const Seen& run, const Seen& normal)>;
struct Outcome {
    const char* name;
    Match match;
};

bool same(const Seen& a, const Seen& b)
{
    return a.result == b.result && a.tx == b.tx && a.up == b.up && a.reads == b.reads;
}
// Nothing reached the wire, the stack or a reader; the given result and,
// when the code logs one, the line.
bool table_empty(const Bytes& t)
{
    return std::all_of(t.begin(), t.end(), [](std::uint8_t b) { return b == 0; });
}
Outcome lost(const char* name, std::optional<long> result = std::nullopt, const char* line = nullptr)
{
    return {name, [=](const Seen& r, const Seen&) {
                // Receive scenarios read the endpoint table last: empty.
                return r.tx.empty() && r.up.empty() &&
                       (r.reads.empty() || (r.reads.size() == 1 && table_empty(r.reads[0]))) &&
                       (!result || r.result == *result) && (!line || has(r, line));
            }};
}
// The frame delivered as normal, but not learned: the endpoint table
// (read last) is empty and the learning step logged why.
Outcome not_learned(const char* name, const char* line)
{
    return {name, [=](const Seen& r, const Seen& n) {
                return r.up == n.up && r.tx == n.tx && has(r, line) && !r.reads.empty() && table_empty(r.reads.back());
            }};
}

// ---- Scenarios ----------------------------------------------------------------

struct Scenario {
    const char* name;
    // Before counting: the unit, its settings and its open files.
    std::function<void(World&)> setup;
    // Counted: the operation under test; its result.
    std::function<long(World&)> act;
    // After the failure is disarmed: what readers get.
    std::function<void(World&, Seen&)> collect;
    // Holds for the normal run, so that the scenario reaches its route.
    std::function<bool(const Seen&)> normal_ok;
    std::vector<Outcome> failures;
    // The act is the load itself (the world starts unloaded).
    bool act_loads = false;
};

Seen run_once(const Scenario& s, unsigned long k)
{
    Seen r;
    World w;
    SimOptions opts;
    opts.load = !s.act_loads;
    w.sim = std::make_unique<SimHost>(opts);
    if (s.setup)
        s.setup(w);
    w.sim->take_tx();
    w.sim->take_stack_rx();
    w.sim->clear_log();
    kernel_reset_alloc_count();
    kernel_fail_alloc_nth(k);
    r.result = s.act(w);
    r.failed = kernel_failed_allocs();
    kernel_fail_alloc_nth(0);
    r.tx = w.sim->take_tx();
    r.up = w.sim->take_stack_rx();
    if (s.collect)
        s.collect(w, r);
    r.log = w.sim->log_text();
    return r; // the world's tear-down unloads and checks for leaks
}

// Transmit of one stack frame with the given settings: the normal outcome,
// a copy that could not be made (silently dropped), and the documented
// fallbacks of compression and split.
Scenario tx_data(const char* name, Cfg c, Bytes frame, std::size_t frames)
{
    std::vector<Outcome> f = {lost("transmit copy not made, frame dropped", 0),
                              lost("the stack's buffer not made", -ENOMEM)};
    if (c.compress)
        f.push_back({"compression buffer missing, sent uncompressed", [c, frame](const Seen& r, const Seen&) {
                         if (r.tx.empty() || !has(r, "frameproc_compress_payld: kmalloc failure\n"))
                             return false;
                         for (const Bytes& t : r.tx)
                             if (t.size() < 22 || t[20] != 0xC0)
                                 return false;
                         return r.result == 0 && received_by_peer(c, r.tx) == std::vector<Bytes>{frame};
                     }});
    if (frames == 2 || c.compress)
        f.push_back({"second fragment missing, first sent whole", [c](const Seen& r, const Seen&) {
                         // A half that the receiver keeps until it expires.
                         return r.tx.size() == 1 && r.tx[0].size() > 22 && r.tx[0][19] == 0 && be16(r.tx[0], 17) != 0 &&
                                has(r, "frameproc_tx: failed to allocate 2nd skb\n") &&
                                received_by_peer(c, r.tx).empty();
                     }});
    return {name,
            [c](World& w) { configure(*w.sim, c); },
            [frame](World& w) { return static_cast<long>(w.sim->stack_xmit(frame)); },
            nullptr,
            [c, frame, frames](const Seen& r) {
                return r.result == 0 && r.tx.size() == frames && received_by_peer(c, r.tx) == std::vector<Bytes>{frame};
            },
            f};
}

// A frame arrives on eth1; what the unit passes up or queues.
struct RxRoute {
    unsigned int reader = 0;    // a device that reads what arrives, or 0
    bool shared = false;        // a second tap makes the buffer shared
    unsigned int nonlinear = 0; // bytes of the frame outside the main buffer
};

int arrive(SimHost& sim, const Bytes& f, const RxRoute& route)
{
    if (!route.nonlinear)
        return sim.inject_rx(f);
    sk_buff* skb = alloc_skb(static_cast<unsigned int>(f.size()), GFP_ATOMIC);
    if (!skb)
        return 0;
    std::memcpy(skb_put(skb, static_cast<unsigned int>(f.size())), f.data(), f.size());
    kernel_skb_make_nonlinear(skb, route.nonlinear);
    return kernel_netif_receive_skb(sim.eth1(), skb);
}

// Another protocol handler on eth1 that holds on to what it receives, so
// that the module gets a shared buffer whichever tap runs first.
packet_type gOtherTap;
std::vector<std::pair<sk_buff*, Bytes>> gOtherTapHeld; // and what it held

Bytes skb_bytes(const sk_buff* skb)
{
    Bytes b(skb->len);
    if (skb->len)
        skb_copy_bits(skb, 0, b.data(), static_cast<int>(skb->len));
    return b;
}

Scenario rx(const char* name, Cfg c, std::vector<Bytes> wire, RxRoute route, std::size_t expect,
            std::vector<Outcome> failures)
{
    // A non-linear frame is built here, by an allocation of its own: when
    // that fails, nothing arrives at all.
    if (route.nonlinear)
        failures.push_back(lost("frame not built"));
    return {name,
            [c, route](World& w) {
                configure(*w.sim, c);
                w.file(QUVEPDB_MAJOR_NUM);
                if (route.reader)
                    w.file(route.reader);
                if (route.shared) {
                    gOtherTap = {};
                    gOtherTap.type = htons(ETH_P_ALL);
                    gOtherTap.dev = w.sim->eth1();
                    gOtherTap.func = [](sk_buff* skb, net_device*, packet_type*, net_device*) {
                        gOtherTapHeld.push_back({skb, skb_bytes(skb)});
                        return 0;
                    };
                    dev_add_pack(&gOtherTap);
                }
            },
            [wire, route](World& w) {
                for (const Bytes& f : wire)
                    arrive(*w.sim, f, route);
                return 0L;
            },
            [route](World& w, Seen& r) {
                if (route.shared) {
                    dev_remove_pack(&gOtherTap);
                    // The module may not change what it shares.
                    for (auto& [skb, held] : gOtherTapHeld) {
                        EXPECT_EQ(skb_bytes(skb), held) << "a shared received buffer was changed";
                        kfree_skb(skb);
                    }
                    gOtherTapHeld.clear();
                }
                if (route.reader)
                    drain(*w.files.back(), r);
                // What was learned: the endpoint table.
                Bytes table;
                w.files.front()->read(16 * 512, &table);
                r.reads.push_back(table);
            },
            [expect, route](const Seen& r) { return (route.reader ? r.reads.size() - 1 : r.up.size()) == expect; },
            failures};
}

const char* const kDecompNoMem[] = {
    "frameproc_decompress_payld: kmalloc failure\n",
    "frameproc_decompress_payld: lzo1x_decompress: LZO_E_OUT_OF_MEMORY\n",
    "frameproc_decompress_payld: lzo1x_decompress: de-compression failed...(status:-2)"};

Outcome decompress_failed()
{
    return {"decompression buffer missing, frame dropped", [](const Seen& r, const Seen&) {
                if (!r.up.empty())
                    return false;
                for (const char* l : kDecompNoMem)
                    if (!has(r, l))
                        return false;
                return true;
            }};
}
Outcome frag_not_kept()
{
    return {"no memory for a store entry, half dropped", [](const Seen& r, const Seen&) {
                return r.up.empty() && has(r, "frameproc_rx: Error adding frag...ID = ");
            }};
}
Outcome join_failed()
{
    // The joined copy is documented as a drop without a line.
    return {"joined copy not made, both halves dropped", [](const Seen& r, const Seen&) {
                return r.up.empty() && !has(r, "frameproc_rx: Error adding frag") && !has(r, kDecompNoMem[0]) &&
                       !has(r, "skb check failed");
            }};
}
Outcome skb_check_failed()
{
    return {"shared or non-linear buffer not made private", [](const Seen& r, const Seen&) {
                return r.up.empty() && r.reads.size() == 1 && table_empty(r.reads[0]) &&
                       has(r, "frameproc_rx: skb check failed, drop.\n");
            }};
}
const Outcome kLearnBlock = not_learned("no data block, not learned", "update_MAC_hash: pData is null\n");
const Outcome kLearnEntry = not_learned("no table entry, not learned", "kadd_entry: ERROR: Could not get memory\n");

// A device operation on a file of the given device.
Scenario dev_op(const char* name, unsigned int major, std::function<void(World&)> setup,
                std::function<long(SimFile&)> op, long normal, std::vector<Outcome> failures)
{
    return {name,
            [major, setup](World& w) {
                configure(*w.sim, Cfg{});
                w.file(major);
                if (setup)
                    setup(w);
            },
            [op](World& w) { return op(*w.files.front()); },
            nullptr,
            [normal](const Seen& r) { return r.result == normal; },
            failures};
}

std::vector<Scenario> scenarios()
{
    std::vector<Scenario> v;
    const Bytes small = ipv4_frame(kPeer, kOther, 80, 0x11);
    const Bytes big = ipv4_frame(kPeer, kOther, 1480, 0x22); // 1514 bytes: split
    const Bytes words = eth_frame(kPeer, kOther, 0x0800, text(1400));
    const Cfg keyed{true, false, 0, {kKey1}};
    const Cfg all{true, true, 150, {kKey1}}; // compressed, protected, split

    // Transmit, every kind.
    v.push_back(tx_data("tx data clear", Cfg{}, small, 1));
    v.push_back(tx_data("tx data compressed", Cfg{false, true, 0, {}}, words, 1));
    v.push_back(tx_data("tx data protected", keyed, small, 1));
    v.push_back(tx_data("tx data split", Cfg{}, big, 2));
    v.push_back(tx_data("tx data compressed protected split", all, words, 2));
    v.push_back(tx_data("tx EAPoL with encryption on", keyed, eth_frame(kPeer, kOther, 0x888E, filled(60, 3)), 1));
    v.push_back(dev_op("tx management write", QUVMGMT_MAJOR_NUM, nullptr,
                       [](SimFile& f) { return f.write(mgmt_record(1, kBcast)); }, QUVMGMT_MSG_LEN,
                       {lost("no frame buffer, nothing sent", 0)}));
    v.push_back(dev_op(
        "tx management write split", QUVMGMT_MAJOR_NUM,
        [](World& w) {
            std::uint32_t mp = 100;
            w.sim->mgmt_ioctl(QUVMGMT_IOC_SET_MAX_PYLD, &mp);
        },
        [](SimFile& f) { return f.write(mgmt_record(2, kRadio)); }, QUVMGMT_MSG_LEN,
        {lost("no frame buffer, nothing sent", 0),
         {"second fragment missing, first sent whole", [](const Seen& r, const Seen&) {
              return r.tx.size() == 1 && r.result == QUVMGMT_MSG_LEN &&
                     has(r, "frameproc_tx: failed to allocate 2nd skb\n");
          }}}));
    v.push_back(dev_op("tx HMB write", QUVHMB_MAJOR_NUM, nullptr, [](SimFile& f) { return f.write(pattern(100)); }, 100,
                       {lost("no frame buffer, nothing sent", 0)}));
    v.push_back(dev_op("tx HMB test frame", QUVHMB_MAJOR_NUM, nullptr,
                       [](SimFile& f) {
                           quvhmb_test_pkt p{};
                           p.number = 0x0102;
                           std::memset(p.content, 0x11, sizeof p.content);
                           return static_cast<long>(f.ioctl(QUVHMB_IOC_HMB_TEST_PKT, &p));
                       },
                       QUVHMB_TEST_PKT_LEN,
                       {lost("no frame buffer for the test frame", 0,
                             "quvhmb_ioctl-QUVHMB_IOC_HMB_TEST_PKT: ERROR: skb alloc error\n")}));
    v.push_back(dev_op("tx security write", QUVSEC_MAJOR_NUM, nullptr,
                       [](SimFile& f) { return f.write(eth_frame(kPeer, kOther, 0x888E, filled(40, 5))); }, 54,
                       {lost("no frame buffer, nothing sent", 0), lost("transmit copy not made, frame dropped", 54)}));

    // Receive, every route.
    Mac unit{};
    {
        SimHost probe;
        unit = quv0_mac(probe);
    }
    const Bytes to_unit = ipv4_frame(unit, kPeer, 80, 0x33);
    const Bytes big_to_unit = ipv4_frame(unit, kPeer, 1480, 0x44);
    const Bytes words_to_unit = eth_frame(unit, kPeer, 0x0800, text(1400));
    const std::vector<Bytes> single = sent_by_peer(Cfg{}, to_unit);
    const std::vector<Bytes> halves = sent_by_peer(Cfg{}, big_to_unit);
    const std::vector<Bytes> halves_rev = {halves.at(1), halves.at(0)};
    const std::vector<Bytes> old_key = sent_by_peer(Cfg{true, false, 0, {kKey2}}, to_unit);
    const std::vector<Bytes> packed = sent_by_peer(Cfg{false, true, 0, {}}, words_to_unit);
    const std::vector<Bytes> packed_all = sent_by_peer(all, words_to_unit);
    const Cfg rx_keys{true, true, 0, {kKey2, kKey1}}; // sKey key 1, sKey2 key 2
    const std::vector<Outcome> learn = {kLearnBlock, kLearnEntry};
    auto plus = [](std::vector<Outcome> a, std::vector<Outcome> b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };

    v.push_back(rx("rx management message", Cfg{}, {mgmt_wire(mgmt_record(1, kBcast))}, {QUVMGMT_MAJOR_NUM}, 1, {}));
    v.push_back(rx("rx management message, shared buffer", Cfg{}, {mgmt_wire(mgmt_record(1, kBcast))},
                   {QUVMGMT_MAJOR_NUM, true}, 1, {skb_check_failed()}));
    v.push_back(rx("rx HMB frame", Cfg{}, {hmb_wire(pattern(64))}, {QUVHMB_MAJOR_NUM}, 1, {}));
    v.push_back(rx("rx HMB frame, non-linear", Cfg{}, {hmb_wire(pattern(64))}, {QUVHMB_MAJOR_NUM, false, 40}, 1,
                   {skb_check_failed()}));
    const std::vector<Bytes> eapol = sent_by_peer(keyed, eth_frame(unit, kPeer, 0x888E, filled(50, 7)));
    v.push_back(rx("rx EAPoL for the unit", keyed, eapol, {QUVSEC_MAJOR_NUM}, 1, {}));
    v.push_back(rx("rx data single", Cfg{}, single, {}, 1, learn));
    v.push_back(rx("rx data single, shared buffer", Cfg{}, single, {0, true}, 1, plus(learn, {skb_check_failed()})));
    v.push_back(rx("rx data single, non-linear", Cfg{}, single, {0, false, 30}, 1, plus(learn, {skb_check_failed()})));
    v.push_back(rx("rx protected data, shared buffer", keyed, sent_by_peer(keyed, to_unit), {0, true}, 1,
                   plus(learn, {skb_check_failed()})));
    v.push_back(rx("rx fragments in order", Cfg{}, halves, {}, 1, plus(learn, {frag_not_kept(), join_failed()})));
    v.push_back(rx("rx fragments reversed", Cfg{}, halves_rev, {}, 1, plus(learn, {frag_not_kept(), join_failed()})));
    v.push_back(rx("rx second-key fallback", rx_keys, old_key, {}, 1, learn));
    v.push_back(rx("rx decompression", Cfg{false, true, 0, {}}, packed, {}, 1, plus(learn, {decompress_failed()})));
    v.push_back(rx("rx joined, checked and decompressed", Cfg{true, true, 0, {kKey1}}, packed_all, {}, 1,
                   plus(learn, {frag_not_kept(), join_failed(), decompress_failed()})));

    // Learning into a table that knows the address already (from ARP).
    v.push_back(
        {"learning refreshes an entry",
         [](World& w) {
             configure(*w.sim, Cfg{});
             TunnelHdr h;
             h.dst = quv0_mac(*w.sim);
             h.src = kPeer;
             w.sim->inject_rx(tunnel_frame(
                 h, eth_frame(h.dst, kPeer, 0x0806, arp_packet(1, kPeer, {10, 0, 0, 5}, Mac{}, {10, 0, 0, 9}))));
             w.file(QUVEPDB_MAJOR_NUM);
         },
         [single](World& w) {
             w.sim->inject_rx(single.at(0));
             return 0L;
         },
         [](World& w, Seen& r) {
             Bytes out;
             w.files.back()->read(16 * 512, &out);
             r.reads.push_back(out);
         },
         [](const Seen& r) { return r.up.size() == 1 && r.reads.at(0).size() == 16 * 257; },
         {
             {"learning failed, address kept",
              [](const Seen& r, const Seen&) {
                  return r.up.size() == 1 && has(r, "update_MAC_hash: pData is null\n");
              }},
         }});

    // Start-up goes on when a part cannot be made; such a unit must still
    // answer its devices and frames without a crash, and unloading it must
    // release everything.
    const Bytes probe_frame = single.at(0);
    v.push_back({"module start-up, then use",
                 nullptr,
                 [probe_frame](World& w) {
                     w.sim->load();
                     w.sim->mgmt_ioctl(QUVMGMT_IOC_SET_IF);
                     w.sim->mgmt_ioctl(QUVMGMT_IOC_TRAFFIC_ON);
                     w.sim->inject_rx(probe_frame);
                     w.sim->stack_xmit(probe_frame);
                     SimFile hmb(QUVHMB_MAJOR_NUM);
                     hmb.write(pattern(20));
                     SimFile ep(QUVEPDB_MAJOR_NUM);
                     ep.read(16 * 300);
                     return 0L;
                 },
                 nullptr,
                 [](const Seen& r) { return r.result == 0; },
                 {{"started without the part that failed", [](const Seen& r, const Seen&) { return r.result == 0; }}},
                 true});

    // Device reads: each with its frame waiting.
    v.push_back(dev_op(
        "read management", QUVMGMT_MAJOR_NUM, [](World& w) { w.sim->inject_rx(mgmt_wire(mgmt_record(1, kBcast))); },
        [](SimFile& f) { return f.read(QUVMGMT_MSG_LEN); }, QUVMGMT_MSG_LEN, {}));
    v.push_back(dev_op(
        "read HMB", QUVHMB_MAJOR_NUM, [](World& w) { w.sim->inject_rx(hmb_wire(pattern(70))); },
        [](SimFile& f) { return f.read(100); }, 70, {}));
    v.push_back(dev_op(
        "read security", QUVSEC_MAJOR_NUM,
        [eapol](World& w) {
            for (const Bytes& f : eapol)
                w.sim->inject_rx(f);
        },
        [](SimFile& f) { return f.read(200); }, 64, {}));
    v.push_back(dev_op(
        "read endpoint table", QUVEPDB_MAJOR_NUM, [single](World& w) { w.sim->inject_rx(single.at(0)); },
        [](SimFile& f) { return f.read(16 * 512); }, 16 * 257,
        {{"no memory for the answer", [](const Seen& r, const Seen&) {
              return r.result == -EFAULT && has(r, "quvepdb_read: ERROR: kmalloc failed\n");
          }}}));

    // Every ioctl of every device, and asynchronous-notification sign-up.
    struct Io {
        const char* name;
        unsigned int major;
        unsigned int cmd;
        Bytes arg;
        long normal;
    };
    quvsec_key key{};
    std::memcpy(key.key, kKey1, 16);
    const Io ios[] = {
        {"ioctl set debug level", QUVMGMT_MAJOR_NUM, RADIODRVR_IOC_SET_DEBUG_LEVEL, {5, 0, 0, 0, 7, 0, 0, 0}, 0},
        {"ioctl set encrypt", QUVMGMT_MAJOR_NUM, QUVMGMT_IOC_SET_ENCRYPT, {1}, 0},
        {"ioctl set compress", QUVMGMT_MAJOR_NUM, QUVMGMT_IOC_SET_COMPRESS, {1}, 0},
        {"ioctl set radio address", QUVMGMT_MAJOR_NUM, QUVMGMT_IOC_SET_SEQADDR, Bytes(kRadio.begin(), kRadio.end()), 0},
        {"ioctl traffic on", QUVMGMT_MAJOR_NUM, QUVMGMT_IOC_TRAFFIC_ON, {}, 0},
        {"ioctl traffic off", QUVMGMT_MAJOR_NUM, QUVMGMT_IOC_TRAFFIC_OFF, {}, 0},
        {"ioctl remove interface", QUVMGMT_MAJOR_NUM, QUVMGMT_IOC_REMOVE_IF, {}, 0},
        {"ioctl set maximum payload", QUVMGMT_MAJOR_NUM, QUVMGMT_IOC_SET_MAX_PYLD, {0, 2, 0, 0}, 0},
        {"ioctl set key", QUVSEC_MAJOR_NUM, QUVSEC_IOC_SET_KEY,
         Bytes(reinterpret_cast<const std::uint8_t*>(&key), reinterpret_cast<const std::uint8_t*>(&key) + 24), 0},
        {"ioctl clear key", QUVSEC_MAJOR_NUM, QUVSEC_IOC_CLEAR_KEY, {}, 0},
        {"ioctl endpoint table", QUVEPDB_MAJOR_NUM, 0x7380, {}, -EINVAL},
    };
    for (const Io& io : ios)
        v.push_back(dev_op(io.name, io.major, nullptr,
                           [io](SimFile& f) { return static_cast<long>(f.ioctl(io.cmd, io.arg.data())); }, io.normal,
                           {}));
    v.push_back(dev_op(
        "ioctl set interface", QUVMGMT_MAJOR_NUM, [](World& w) { w.sim->mgmt_ioctl(QUVMGMT_IOC_REMOVE_IF); },
        [](SimFile& f) { return static_cast<long>(f.ioctl(QUVMGMT_IOC_SET_IF)); }, 0, {}));
    for (unsigned int major : {QUVMGMT_MAJOR_NUM, QUVSEC_MAJOR_NUM, QUVHMB_MAJOR_NUM})
        v.push_back(dev_op(
            major == QUVMGMT_MAJOR_NUM  ? "fasync management"
            : major == QUVSEC_MAJOR_NUM ? "fasync security"
                                        : "fasync HMB",
            major, nullptr,
            [](SimFile& f) {
                int rc = kernel_chrdev_fasync(f.filp(), 7, 1);
                return static_cast<long>(rc > 0 ? 0 : rc);
            },
            0, {{"no memory for the list entry", [](const Seen& r, const Seen&) { return r.result == -ENOMEM; }}}));
    // The endpoint device refuses writes.
    v.push_back(dev_op("write endpoint table", QUVEPDB_MAJOR_NUM, nullptr,
                       [](SimFile& f) { return f.write(pattern(16)); }, 0, {}));
    return v;
}

TEST(FailSweep, EveryAllocationOfEveryScenarioFailsCleanly)
{
    std::vector<Scenario> all = scenarios();
    int runs = 0;
    for (const Scenario& s : all) {
        SCOPED_TRACE(s.name);
        Seen normal = run_once(s, 0);
        ASSERT_TRUE(s.normal_ok(normal)) << s.name << ": normal run result " << normal.result << ", "
                                         << normal.tx.size() << " sent, " << normal.up.size() << " up, "
                                         << normal.reads.size() << " read\n"
                                         << normal.log;
        unsigned long k = 1;
        std::string outcomes;
        for (;; ++k) {
            SCOPED_TRACE("allocation " + std::to_string(k) + " fails");
            Seen r = run_once(s, k);
            ++runs;
            if (r.failed == 0) {
                EXPECT_TRUE(same(r, normal)) << s.name << ": a run without a failure differs from the normal run";
                std::printf("%-45s %2lu allocations:%s\n", s.name, k - 1, outcomes.c_str());
                break;
            }
            // The documented failure outcomes first: a failure that leaves
            // no trace at all is only right where nothing depended on it.
            const char* matched = nullptr;
            for (const Outcome& o : s.failures)
                if (!matched && o.match(r, normal))
                    matched = o.name;
            if (!matched && same(r, normal))
                matched = "normal";
            bool ok = matched != nullptr;
            // Appended piece by piece: GCC 12 at -O3 mistakes the chained
            // concatenation for an overlapping copy (-Wrestrict).
            outcomes += ' ';
            outcomes += std::to_string(k);
            outcomes += ':';
            outcomes += matched ? matched : "UNDOCUMENTED";
            outcomes += ';';
            EXPECT_TRUE(ok) << s.name << ", allocation " << k << " failing: result " << r.result << ", " << r.tx.size()
                            << " sent, " << r.up.size() << " up, " << r.reads.size() << " read, log:\n"
                            << r.log;
            ASSERT_LT(k, 200u) << s.name << " never stops allocating";
        }
    }
    std::printf("failure sweep: %zu scenarios, %d runs\n", all.size(), runs);
}

} // namespace
