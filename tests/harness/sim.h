// The simulation host: the quv module loaded on the user-space kernel, with
// an interface "eth1", the virtual device quv0 and the four control devices
// driven in-process. Tests read like a story:
//
//   SimHost sim;                       // loads the module, creates eth1
//   sim.mgmt_ioctl(QUVMGMT_IOC_SET_IF);
//   sim.stack_xmit(frame);             // the stack sends through quv0
//   auto wire = sim.take_tx();         // what went out on eth1
//   sim.inject_rx(wire[0]);            // a frame arrives on eth1
//   auto up = sim.take_stack_rx();     // what came up quv0
//
// Tear-down unloads the module and fails the test if anything leaked.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "kernel/host.h"

using Bytes = std::vector<std::uint8_t>;

struct SimOptions {
    bool load = true;   // load the module in the constructor
    bool eth1 = true;   // create the interface "eth1"
};

class SimFile;

class SimHost {
public:
    static constexpr std::uint8_t kEth1Mac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0xe1};

    explicit SimHost(SimOptions opts = {});
    ~SimHost();
    SimHost(const SimHost&) = delete;
    SimHost& operator=(const SimHost&) = delete;

    void load();    // init_module
    void unload();  // cleanup_module (files still open are closed first)
    bool loaded() const { return loaded_; }
    // Empty when the kernel holds nothing of the module's.
    std::string leaks() const { return kernel_leak_report(); }

    // eth1.
    net_device* eth1() const { return eth1_; }
    // A frame received on eth1 (bytes from its Ethernet header). Returns the
    // number of taps that got it.
    int inject_rx(const Bytes& frame);
    // The same frame arriving in pieces: its last 'nonlinear' bytes in a
    // non-linear fragment (as a scatter-gather driver would hand it in).
    int inject_rx_nonlinear(const Bytes& frame, std::size_t nonlinear);
    // Frames the module sent on eth1, oldest first, and forgets them.
    std::vector<Bytes> take_tx();

    // quv0.
    net_device* quv0() const;
    // The network stack transmits a frame through quv0; -EBUSY when the
    // queue is stopped, else the driver's result.
    int stack_xmit(const Bytes& frame);
    // Frames the module passed up quv0 into the stack (from their Ethernet
    // header), oldest first, and forgets them.
    std::vector<Bytes> take_stack_rx();

    // Brings quv0 up or down as "ip link set" would (the driver's open and
    // stop run); 0 or the driver's error.
    int quv0_up();
    int quv0_down();

    // Time: moves jiffies forward, running timers as they fall due.
    void advance(std::uint32_t ticks);

    // Log: each printk call's text as printed ("<N>" prefix included).
    const std::vector<std::string>& log() const { return log_; }
    // All printk texts joined.
    std::string log_text() const;
    // True when some printk printed exactly this text.
    bool logged(const std::string& text) const;
    // The printk texts that contain 'part', in order.
    std::vector<std::string> lines_with(const std::string& part) const;
    void clear_log() { log_.clear(); }

    void set_level(int module, int level);

    // Shorthand for ioctls on a management file opened for the purpose.
    int mgmt_ioctl(unsigned int cmd, const void* arg = nullptr);

private:
    static void sink(int level, const char* text, size_t len, void* ctx);
    static void netdev_hook(net_device* dev, bool registered);
    void close_files();
    net_device* eth1_ = nullptr;
    net_device* quv0_ = nullptr;
    mutable std::mutex mu_; // guards the captures and the log
    bool loaded_ = false;
    std::vector<std::string> log_;
    std::vector<Bytes> tx_;
    std::vector<Bytes> stack_rx_;
    friend struct SimBackend;
};

// Binds the tunnel to eth1 through the management device, as quvctl
// does; a test failure when it is refused.
void bind_eth1(SimHost& sim);

// A driver-side buffer (numbered by fault injection) holding 'bytes' with
// the given head and tail room; null when the allocation fails.
sk_buff* skb_from(const Bytes& bytes, unsigned int headroom = 0, unsigned int tailroom = 0);
// A buffer's bytes from its data position to its end, non-linear part
// included.
Bytes skb_contents(const sk_buff* skb);

// An open control-device file. Closes itself when it goes out of scope.
class SimFile {
public:
    SimFile(unsigned int major, unsigned int minor = 0, unsigned int flags = 0);
    ~SimFile();
    SimFile(SimFile&& o) noexcept;
    SimFile& operator=(SimFile&&) = delete;
    SimFile(const SimFile&) = delete;

    int open_result() const { return open_rc_; }
    bool is_open() const { return filp_ != nullptr; }
    file* filp() const { return filp_; }

    // Reads into a buffer of 'count' bytes; the bytes read are in 'out'.
    long read(std::size_t count, Bytes* out = nullptr);
    long read_into(void* buf, std::size_t count);
    long write(const Bytes& data);
    long write_raw(const void* buf, std::size_t count);
    unsigned int poll();
    int ioctl(unsigned int cmd, const void* arg = nullptr);
    int ioctl_raw(unsigned int cmd, unsigned long arg);
    int close();

private:
    file* filp_ = nullptr;
    int open_rc_ = 0;
};

// A read that runs on its own thread, so that it can block in the module.
class BlockingRead {
public:
    BlockingRead(SimFile& f, std::size_t count);
    ~BlockingRead();
    // True once the reader sleeps in the module (or has already finished).
    bool wait_blocked(int timeout_ms = 2000);
    void signal();                      // raise a signal on the reader's task
    // Waits for the read to return; its result (bytes in data()).
    long result(int timeout_ms = 5000);
    bool done() const;
    const Bytes& data() const { return data_; }

private:
    struct State;
    State* s_;
    Bytes data_;
};
