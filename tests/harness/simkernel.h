// The simulation host's kernel side: the user-space kernel with an interface
// "eth1" whose sent frames are captured, the frames that a driver passes up
// into the stack captured, the log captured, the control devices opened
// in-process, and at the end the check that nothing was left behind. The
// module host (simhost.h) loads the module on top of it; tests of the
// kernel layer and of gennet use it alone.
//
// No test framework here: a failure (a leak at the end, a kernel not clean
// at the start, a check the host makes) goes to the handler that
// sim_set_failure_handler installs. Tests make it a GoogleTest failure
// (gtest_failures.cpp); fuzz harnesses and benchmarks keep the default,
// which prints it and stops the program.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "kernel/host.h"
#include "test_util.h"

enum class SimFailure {
    Leak,  // something was left behind at the end
    Fault, // anything else the host found wrong
};
using sim_failure_handler = void (*)(SimFailure kind, const std::string& what);
// Null restores the default: "QUV-LEAK: what" or "QUV-SIM: what" on stderr,
// then abort.
void sim_set_failure_handler(sim_failure_handler handler);
// Reports a failure to the installed handler.
void sim_fail(SimFailure kind, const std::string& what);

struct SimOptions {
    bool load = true; // the module host loads the module in its constructor
    bool eth1 = true; // create the interface "eth1"
    // Keep the frames sent on eth1 and passed up the stack until they are
    // taken; without, they are only counted (and freed at once).
    bool capture = true;
    std::size_t keep = SIZE_MAX; // the most frames each capture keeps: the oldest go
    bool keep_log = true;        // keep the log lines (else only counted)
};

class SimKernel {
public:
    static constexpr std::uint8_t kEth1Mac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0xe1};

    explicit SimKernel(SimOptions opts = {});
    ~SimKernel();
    SimKernel(const SimKernel&) = delete;
    SimKernel& operator=(const SimKernel&) = delete;

    // Empty when the kernel holds nothing of a driver's.
    std::string leaks() const { return kernel_leak_report(); }

    // eth1.
    net_device* eth1() const { return eth1_; }
    // A frame received on eth1 (bytes from its Ethernet header). Returns the
    // number of taps that got it.
    int inject_rx(const Bytes& frame);
    // The same frame arriving in pieces: its last 'nonlinear' bytes in a
    // non-linear fragment (as a scatter-gather driver would hand it in).
    int inject_rx_nonlinear(const Bytes& frame, std::size_t nonlinear);
    // Frames sent on eth1 (from their Ethernet header), oldest first, and
    // forgets them.
    std::vector<Bytes> take_tx();
    // Frames sent on eth1 since the start, kept or not.
    unsigned long tx_count() const { return tx_count_.load(std::memory_order_relaxed); }

    // The first device a driver registered (quv0).
    net_device* quv0() const { return quv0_; }
    // The network stack transmits a frame through quv0; -EBUSY when the
    // queue is stopped, else the driver's result.
    int stack_xmit(const Bytes& frame);
    // Frames a driver passed up into the stack (from their Ethernet
    // header), oldest first, and forgets them.
    std::vector<Bytes> take_stack_rx();
    unsigned long stack_rx_count() const { return stack_rx_count_.load(std::memory_order_relaxed); }
    // Captures from now on (or counts only).
    void set_capture(bool on) { capture_.store(on, std::memory_order_relaxed); }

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
    void clear_log();
    // printk calls since the start, kept or not.
    unsigned long log_lines() const { return log_lines_.load(std::memory_order_relaxed); }

    // A second packet tap on eth1 (another protocol handler) that holds each
    // received frame until its delivery is over, so that received frames
    // reach the other taps as shared buffers whichever runs first. What it
    // holds must be what arrived: a tap may not change a buffer it shares.
    void add_holding_tap();

    // Disarms fault injection and bad user memory, removes the holding tap
    // and closes every SimFile: the start of every tear-down.
    void quiesce();

private:
    static void sink(int level, const char* text, size_t len, void* ctx);
    static void netdev_hook(net_device* dev, bool registered);
    static int holding_tap_rx(sk_buff* skb, net_device* dev, packet_type* pt, net_device* orig);
    void keep_frame(std::vector<Bytes>& into, Bytes frame);
    void release_held();

    const SimOptions opts_;
    net_device* eth1_ = nullptr;
    net_device* quv0_ = nullptr;
    mutable std::mutex mu_; // guards the captures, the log and the held frames
    std::atomic<bool> capture_;
    std::atomic<unsigned long> tx_count_{0};
    std::atomic<unsigned long> stack_rx_count_{0};
    std::atomic<unsigned long> log_lines_{0};
    std::vector<std::string> log_;
    std::vector<Bytes> tx_;
    std::vector<Bytes> stack_rx_;
    packet_type holding_tap_{};
    bool holding_tap_added_ = false;
    std::vector<std::pair<sk_buff*, Bytes>> held_;
    friend struct SimBackend;
};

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

    // Closes every SimFile still open.
    static void close_all();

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
    void signal(); // raise a signal on the reader's task
    // Waits for the read to return; its result (bytes in data()). A read
    // that does not return in time is a failure, with -ETIMEDOUT.
    long result(int timeout_ms = 5000);
    bool done() const;
    const Bytes& data() const { return data_; }

private:
    struct State;
    State* s_;
    Bytes data_;
};
