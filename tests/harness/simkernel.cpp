// The simulation host's kernel side: eth1 and the driver's device backed by
// captures, the log captured, and tear-down checking that nothing was left
// behind. Failures go to the installed handler.
#include "simkernel.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <thread>

namespace {
// Runs the user-space kernel for one host at a time, which the static device callbacks find
// through gSim. Frames sent on eth1 or passed up by the driver's device are counted, copied under
// mu_ if capture is on, and freed; the take methods swap the copies out. The constructor resets
// the kernel before it installs the hooks, and the destructor quiesces and removes eth1 before it
// asks for leaks. Open SimFile objects sit in a global set so that tear-down can close them, and
// BlockingRead runs a file's read on its own thread.
SimKernel* gSim;

void default_failure(SimFailure kind, const std::string& what)
{
    std::fprintf(stderr, "%s: %s\n", kind == SimFailure::Leak ? "QUV-LEAK" : "QUV-SIM", what.c_str());
    std::abort();
}
// Constant-initialized, so a handler that another file installs from its own static initializer is
// not overwritten afterwards.
std::atomic<sim_failure_handler> gFailure{default_failure};

std::mutex gFilesMutex;
// Built on first use. Callers hold gFilesMutex for as long as they touch the set.
std::set<SimFile*>& open_sim_files()
{
    static std::set<SimFile*> s;
    return s;
}

// The bytes of a buffer from 'from' (a position at or before data) to its
// end, non-linear part included.
Bytes skb_bytes_from(const sk_buff* skb, const u8* from)
{
    // A null start, or one outside head..data, falls back to data, so the subtraction below cannot
    // go negative.
    if (!from || from > skb->data || from < skb->head)
        from = skb->data;
    const size_t before = static_cast<size_t>(skb->data - from);
    // With 'from' 14 bytes before data and a len of 46, out has 60 bytes: 14 from the memcpy, then
    // 46 at offset 14.
    Bytes out(before + skb->len);
    if (before)
        memcpy(out.data(), from, before);
    // The part from data on may lie in fragments, which a plain memcpy would not reach.
    if (skb->len)
        skb_copy_bits(skb, 0, out.data() + before, static_cast<int>(skb->len));
    return out;
}

// One more, by the one writer at a time: the backends run in softirq
// context, which holds the processor lock.
void count_one(std::atomic<unsigned long>& n)
{
    // A separate load and store, not an atomic increment: two writers at once would lose a count.
    // The atomic type lets other threads read it meanwhile.
    n.store(n.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}
} // namespace

void sim_set_failure_handler(sim_failure_handler handler) { gFailure = handler ? handler : default_failure; }

void sim_fail(SimFailure kind, const std::string& what) { gFailure.load()(kind, what); }

sk_buff* skb_from(const Bytes& bytes, unsigned int headroom, unsigned int tailroom)
{
    sk_buff* skb = alloc_skb(static_cast<unsigned int>(headroom + bytes.size() + tailroom), GFP_ATOMIC);
    if (!skb)
        return nullptr;
    // Must come before skb_put, as head room can only be set aside while the buffer is empty. Head
    // room 2, 60 bytes and tail room 4 make an allocation of 66.
    skb_reserve(skb, static_cast<int>(headroom));
    if (!bytes.empty())
        memcpy(skb_put(skb, static_cast<unsigned int>(bytes.size())), bytes.data(), bytes.size());
    return skb;
}

Bytes skb_contents(const sk_buff* skb) { return skb_bytes_from(skb, skb->data); }

// The backends: what eth1 sends and what the driver's device passes up.
struct SimBackend {
    static void eth1_xmit(net_device*, sk_buff* skb)
    {
        if (SimKernel* sim = gSim) {
            count_one(sim->tx_count_);
            if (sim->capture_.load(std::memory_order_relaxed))
                sim->keep_frame(sim->tx_, skb_contents(skb));
        }
        // The backend owns the buffer, so it is freed with or without a host, and only after the
        // copy is made.
        kfree_skb(skb);
    }
    static void quv0_stack_rx(net_device*, sk_buff* skb)
    {
        if (SimKernel* sim = gSim) {
            count_one(sim->stack_rx_count_);
            // Starts at the MAC header, which can lie before data by the time a driver passes the
            // frame up.
            if (sim->capture_.load(std::memory_order_relaxed))
                sim->keep_frame(sim->stack_rx_, skb_bytes_from(skb, skb_mac_header(skb)));
        }
        kfree_skb(skb);
    }
    static constexpr net_device_host_ops kEth1Ops = {eth1_xmit, nullptr, nullptr, nullptr};
    static constexpr net_device_host_ops kQuv0Ops = {nullptr, quv0_stack_rx, nullptr, nullptr};
};

SimKernel::SimKernel(SimOptions opts) : opts_(opts), capture_(opts.capture)
{
    if (gSim)
        sim_fail(SimFailure::Fault, "two simulation hosts at once");
    gSim = this;
    const std::string left = kernel_leak_report();
    const kernel_counts c = kernel_get_counts();
    // Interfaces are checked by count as well, since the report text can be empty while one is
    // left.
    if (!left.empty() || c.netdevs != 0) {
        sim_fail(SimFailure::Leak, "kernel not clean before the test: " + (left.empty() ? "host interfaces" : left));
        kernel_reclaim();
    }
    kernel_reset();
    kernel_set_log_sink(&SimKernel::sink, this);
    // In place before a driver can register its device; a later hook would leave quv0_ null.
    kernel_set_netdev_hook(&SimKernel::netdev_hook);
    kernel_set_dev_resolver(nullptr);
    if (opts.eth1) {
        eth1_ = kernel_add_interface("eth1", kEth1Mac, &SimBackend::kEth1Ops, this);
        if (!eth1_)
            sim_fail(SimFailure::Fault, "cannot create eth1");
    }
}

SimKernel::~SimKernel()
{
    quiesce();
    if (eth1_) {
        // eth1 is the host's own, so it goes before the count below, which then shows only what
        // others left.
        kernel_remove_interface(eth1_);
        eth1_ = nullptr;
    }
    const std::string left = kernel_leak_report();
    const bool host_left = kernel_get_counts().netdevs != 0;
    if (!left.empty() || host_left)
        kernel_reclaim();
    // The hook and the sink lead back to this object, so both are cut before it dies.
    kernel_set_netdev_hook(nullptr);
    kernel_set_log_sink(nullptr, nullptr);
    gSim = nullptr;
    // Last, so that a handler that ends the program finds the kernel
    // reclaimed and the host gone.
    if (!left.empty())
        sim_fail(SimFailure::Leak, "leaked after unload: " + left);
}

void SimKernel::quiesce()
{
    // Zero disarms. Each step here can be repeated, so a derived destructor may call this before
    // the base one does.
    kernel_fail_alloc_nth(0);
    kernel_fail_alloc_from(0);
    kernel_clear_user_bad();
    if (holding_tap_added_) {
        // The kernel's list points at a member of this object, so the entry must be off the list
        // before the object goes.
        dev_remove_pack(&holding_tap_);
        holding_tap_added_ = false;
    }
    SimFile::close_all();
}

void SimKernel::netdev_hook(net_device* dev, bool registered)
{
    SimKernel* sim = gSim;
    if (!sim)
        return;
    if (registered) {
        dev->host_ops = &SimBackend::kQuv0Ops;
        dev->host_ctx = sim;
        // The first device keeps the slot; later ones get the capture backend but do not replace
        // it. Unregistering frees the slot, so a reloaded module's device can take it.
        if (!sim->quv0_)
            sim->quv0_ = dev;
    } else if (sim->quv0_ == dev) {
        sim->quv0_ = nullptr;
    }
}

void SimKernel::sink(int, const char* text, size_t len, void* ctx)
{
    auto* sim = static_cast<SimKernel*>(ctx);
    sim->log_lines_.fetch_add(1, std::memory_order_relaxed);
    // A line that names a kernel bug is a finding.
    if (len >= 4 && std::memcmp(text, "BUG:", 4) == 0)
        sim_fail(SimFailure::Fault, std::string(text, len));
    if (!sim->opts_.keep_log)
        return;
    // Taken only after the report above, so that a failure handler can read the log without
    // locking mu_ twice.
    std::lock_guard<std::mutex> g(sim->mu_);
    sim->log_.emplace_back(text, len);
}

void SimKernel::keep_frame(std::vector<Bytes>& into, Bytes frame)
{
    std::lock_guard<std::mutex> g(mu_);
    // Without this, a limit of 0 would reach the erase below with an empty vector.
    if (opts_.keep == 0)
        return;
    // With keep at 2 and A, B held, a new C drops A and leaves B, C.
    if (into.size() >= opts_.keep)
        into.erase(into.begin());
    into.push_back(std::move(frame));
}

int SimKernel::inject_rx(const Bytes& frame)
{
    const int taps = kernel_netif_receive(eth1_, frame.data(), frame.size());
    // Only after delivery has returned, so the held copies are compared once the other taps have
    // run.
    release_held();
    return taps;
}

int SimKernel::inject_rx_nonlinear(const Bytes& frame, std::size_t nonlinear)
{
    // For a 60-byte frame, 1 to 59 bytes can be split off; 0, or 60 and more, arrives as one
    // linear buffer.
    if (nonlinear == 0 || nonlinear >= frame.size())
        return inject_rx(frame);
    sk_buff* skb = kernel_host_alloc_skb(static_cast<unsigned int>(32 + frame.size()));
    if (!skb)
        return 0;
    skb_reserve(skb, 32);
    memcpy(skb_put(skb, static_cast<unsigned int>(frame.size())), frame.data(), frame.size());
    // The frame is first written whole into the linear area, then its tail is moved out: 20 of 60
    // bytes leaves 40 linear.
    kernel_skb_make_nonlinear(skb, static_cast<unsigned int>(nonlinear));
    const int taps = kernel_netif_receive_skb(eth1_, skb);
    release_held();
    return taps;
}

std::vector<Bytes> SimKernel::take_tx()
{
    std::lock_guard<std::mutex> g(mu_);
    std::vector<Bytes> out;
    // The swap leaves the capture empty in the same locked step, so no frame is lost or returned
    // twice.
    out.swap(tx_);
    return out;
}

int SimKernel::stack_xmit(const Bytes& frame)
{
    if (!quv0_)
        return -ENODEV;
    return kernel_dev_stack_xmit(quv0_, frame.data(), frame.size());
}

std::vector<Bytes> SimKernel::take_stack_rx()
{
    std::lock_guard<std::mutex> g(mu_);
    std::vector<Bytes> out;
    out.swap(stack_rx_);
    return out;
}

int SimKernel::quv0_up() { return quv0_ ? kernel_dev_open(quv0_) : -ENODEV; }
int SimKernel::quv0_down() { return quv0_ ? kernel_dev_close(quv0_) : -ENODEV; }

void SimKernel::advance(std::uint32_t ticks) { kernel_advance_jiffies(ticks); }

std::string SimKernel::log_text() const
{
    std::lock_guard<std::mutex> g(mu_);
    std::string out;
    for (const std::string& l : log_)
        out += l;
    return out;
}

bool SimKernel::logged(const std::string& text) const
{
    std::lock_guard<std::mutex> g(mu_);
    for (const std::string& l : log_)
        if (l == text)
            return true;
    return false;
}

std::vector<std::string> SimKernel::lines_with(const std::string& part) const
{
    std::lock_guard<std::mutex> g(mu_);
    std::vector<std::string> out;
    for (const std::string& l : log_)
        if (l.find(part) != std::string::npos)
            out.push_back(l);
    return out;
}

void SimKernel::clear_log()
{
    std::lock_guard<std::mutex> g(mu_);
    log_.clear();
}

// ---- The holding tap ------------------------------------------------------

int SimKernel::holding_tap_rx(sk_buff* skb, net_device*, packet_type*, net_device*)
{
    SimKernel* sim = gSim;
    if (!sim) {
        // A tap owns the reference it is handed, so it must free it even when there is no host.
        kfree_skb(skb);
        return 0;
    }
    Bytes seen = skb_contents(skb);
    std::lock_guard<std::mutex> g(sim->mu_);
    // The reference is kept, not freed, which leaves the buffer shared while other taps look at
    // it. The bytes beside it are the snapshot that release_held compares.
    sim->held_.emplace_back(skb, std::move(seen));
    return 0;
}

void SimKernel::add_holding_tap()
{
    if (holding_tap_added_ || !eth1_)
        return;
    // Starts from a blank entry, so nothing stays from an earlier time on the kernel's list.
    holding_tap_ = packet_type{};
    holding_tap_.type = htons(ETH_P_ALL);
    holding_tap_.dev = eth1_;
    holding_tap_.func = &SimKernel::holding_tap_rx;
    dev_add_pack(&holding_tap_);
    holding_tap_added_ = true;
}

void SimKernel::release_held()
{
    if (!holding_tap_added_)
        return;
    std::vector<std::pair<sk_buff*, Bytes>> held;
    {
        std::lock_guard<std::mutex> g(mu_);
        // Moved out under the lock, so that comparing, freeing and reporting all run without mu_.
        held.swap(held_);
    }
    bool changed = false;
    for (auto& [skb, seen] : held) {
        // After the first difference the comparison is skipped, but each buffer is still freed.
        changed = changed || skb_contents(skb) != seen;
        kfree_skb(skb);
    }
    // One report for the whole batch, after the last free, so a handler that does not return
    // leaves no buffer held.
    if (changed)
        sim_fail(SimFailure::Fault, "a tap changed a received buffer that another tap holds");
}

// ---- SimFile ------------------------------------------------------------------

SimFile::SimFile(unsigned int major, unsigned int minor, unsigned int flags)
{
    open_rc_ = kernel_chrdev_open(major, minor, flags, &filp_);
    // A failed open is not entered in the set; open_rc_ keeps its result and later calls give
    // -EBADF, or POLLNVAL from poll.
    if (filp_) {
        std::lock_guard<std::mutex> g(gFilesMutex);
        open_sim_files().insert(this);
    }
}

SimFile::~SimFile() { close(); }

SimFile::SimFile(SimFile&& o) noexcept : filp_(o.filp_), open_rc_(o.open_rc_)
{
    // Leaves the source closed, so its destructor does not release the file that this object now
    // owns.
    o.filp_ = nullptr;
    std::lock_guard<std::mutex> g(gFilesMutex);
    // The set holds addresses, so the entry must follow the move. A source that was not open has
    // no entry, and none is added.
    if (open_sim_files().erase(&o))
        open_sim_files().insert(this);
}

void SimFile::close_all()
{
    for (;;) {
        SimFile* f;
        {
            // Held only to pick a file, because close() locks the same mutex. close() erases its
            // entry, so each pass starts again from the first one left.
            std::lock_guard<std::mutex> g(gFilesMutex);
            if (open_sim_files().empty())
                return;
            f = *open_sim_files().begin();
        }
        f->close();
    }
}

long SimFile::read(std::size_t count, Bytes* out)
{
    Bytes buf(count);
    const long n = read_into(buf.data(), count);
    if (out) {
        // A read of 5 bytes into 16 gives 5 bytes in 'out'; an error or end of file gives an empty
        // one.
        buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
        *out = std::move(buf);
    }
    return n;
}

long SimFile::read_into(void* buf, std::size_t count) { return filp_ ? kernel_chrdev_read(filp_, buf, count) : -EBADF; }

long SimFile::write(const Bytes& data) { return write_raw(data.data(), data.size()); }

long SimFile::write_raw(const void* buf, std::size_t count)
{
    return filp_ ? kernel_chrdev_write(filp_, buf, count) : -EBADF;
}

unsigned int SimFile::poll() { return filp_ ? kernel_chrdev_poll(filp_, nullptr) : POLLNVAL; }

int SimFile::ioctl(unsigned int cmd, const void* arg) { return ioctl_raw(cmd, reinterpret_cast<unsigned long>(arg)); }

int SimFile::ioctl_raw(unsigned int cmd, unsigned long arg)
{
    return filp_ ? kernel_chrdev_ioctl(filp_, cmd, arg) : -EBADF;
}

int SimFile::close()
{
    if (!filp_)
        return 0;
    {
        std::lock_guard<std::mutex> g(gFilesMutex);
        open_sim_files().erase(this);
    }
    file* f = filp_;
    // Cleared before the release, so a second close returns 0 and does not release the file twice.
    filp_ = nullptr;
    return kernel_chrdev_release(f);
}

// ---- BlockingRead -----------------------------------------------------------

struct BlockingRead::State {
    std::thread thread;
    // Atomic because it is polled without mu, which guards done, result and data. Null until the
    // thread has started.
    std::atomic<task_struct*> task{nullptr};
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    long result = 0;
    Bytes data;
};

BlockingRead::BlockingRead(SimFile& f, std::size_t count) : s_(new State)
{
    State* s = s_;
    // The file is captured by reference, so it must outlive the thread.
    s->thread = std::thread([s, &f, count] {
        s->task = kernel_current();
        Bytes out;
        // Runs without the lock, so done() and result() can still take it while the read sleeps.
        const long n = f.read(count, &out);
        std::lock_guard<std::mutex> g(s->mu);
        s->result = n;
        s->data = std::move(out);
        s->done = true;
        s->cv.notify_all();
    });
}

BlockingRead::~BlockingRead()
{
    if (s_->thread.joinable()) {
        if (!done()) {
            // A test that left its reader blocked: end the wait so that
            // the thread can be joined.
            while (!s_->task.load())
                std::this_thread::yield();
            kernel_signal_task(s_->task.load());
        }
        // The thread writes to State until it ends, so the join must come before the delete.
        s_->thread.join();
    }
    delete s_;
}

bool BlockingRead::wait_blocked(int timeout_ms)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < until) {
        if (done())
            return true;
        // Null means the thread has not published its task yet, which counts as not blocked; the
        // loop looks again after 200 microseconds.
        task_struct* t = s_->task.load();
        if (t && kernel_task_sleeping(t))
            return true;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return false;
}

void BlockingRead::signal()
{
    // A signal needs a task to go to, so this waits until the new thread has published its own.
    while (!s_->task.load())
        std::this_thread::yield();
    kernel_signal_task(s_->task.load());
}

long BlockingRead::result(int timeout_ms)
{
    std::unique_lock<std::mutex> lk(s_->mu);
    // The predicate covers a read that finished before this call as well as spurious wake-ups.
    if (!s_->cv.wait_for(lk, std::chrono::milliseconds(timeout_ms), [this] { return s_->done; })) {
        // Unlocked first, so that a failure handler can call done(). The thread is left running
        // for the destructor to end.
        lk.unlock();
        sim_fail(SimFailure::Fault, "blocking read did not return");
        return -ETIMEDOUT;
    }
    // Copied, not moved, so a second call returns the same bytes and result; the joinable check
    // below lets it pass the join.
    data_ = s_->data;
    const long r = s_->result;
    lk.unlock();
    if (s_->thread.joinable())
        s_->thread.join();
    return r;
}

bool BlockingRead::done() const
{
    std::lock_guard<std::mutex> g(s_->mu);
    return s_->done;
}
