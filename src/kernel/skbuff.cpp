// Socket buffers. The header (sk_buff) and the data area are separate
// blocks; the data area carries the shared information at its end: the
// count of headers that share it and an optional non-linear fragment.
// Live headers are remembered, so that freeing one twice is caught.
#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "kernel/checksum.h"
#include "kernel_internal.h"
#include "live_table.h"

struct skb_data {
    int dataref;
    unsigned int size;     // bytes from head to end
    u8* frag;              // the non-linear part, or null; a header's data_len
    unsigned int frag_len; // bytes are its first ones (a trim cuts the end)
};

namespace {
kernel_spin_mutex gSkbMutex;
u64 gSkbSerial;

// Live headers with their allocation order (the leak report lists them in
// that order). Guarded by gSkbMutex.
live_table& live_skbs()
{
    static auto* t = new live_table();
    return *t;
}

// Freed headers and standard-sized data areas are kept on a short
// per-thread list and handed out again, as a slab cache would: the frame
// paths then rarely reach malloc. Under AddressSanitizer every block goes
// back to malloc, so that a use after free is still caught.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool CACHE_BLOCKS = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool CACHE_BLOCKS = false;
#else
constexpr bool CACHE_BLOCKS = true;
#endif
#else
constexpr bool CACHE_BLOCKS = true;
#endif
// Data areas of up to this many bytes come in one size: the frame sizes
// of the tunnel (2115 for a compressed frame, 2064 for a decompressed one)
// and a full Ethernet frame with room.
constexpr unsigned int STD_DATA_SIZE = 2304;
constexpr size_t CACHE_DEPTH = 64;

struct BlockCache {
    void* blocks[CACHE_DEPTH];
    size_t n = 0;
    void* take() { return n ? blocks[--n] : nullptr; }
    bool give(void* p)
    {
        if (n == CACHE_DEPTH)
            return false;
        blocks[n++] = p;
        return true;
    }
    ~BlockCache()
    {
        while (n)
            free(blocks[--n]);
    }
};
thread_local BlockCache tHeaderCache;
thread_local BlockCache tDataCache;

constexpr size_t shinfo_offset(unsigned int size) { return (size_t{size} + 15) & ~size_t{15}; }

void* block_alloc(BlockCache& cache, size_t size, bool standard)
{
    if (CACHE_BLOCKS && standard)
        if (void* p = cache.take())
            return p;
    return malloc(size);
}

void block_free(BlockCache& cache, void* p, bool standard)
{
    if (!(CACHE_BLOCKS && standard && cache.give(p)))
        free(p);
}

u8* data_block_alloc(unsigned int size)
{
    const bool standard = size <= STD_DATA_SIZE;
    return static_cast<u8*>(
        block_alloc(tDataCache, shinfo_offset(standard ? STD_DATA_SIZE : size) + sizeof(skb_data), standard));
}

// A data area of 'size' bytes with its shared information.
u8* data_area_alloc(unsigned int size, skb_data** out)
{
    u8* head = data_block_alloc(size);
    if (!head)
        return nullptr;
    auto* sh = reinterpret_cast<skb_data*>(head + shinfo_offset(size));
    sh->dataref = 1;
    sh->size = size;
    sh->frag = nullptr;
    sh->frag_len = 0;
    live_add(kernel_live_counts().skb_data, 1);
    *out = sh;
    return head;
}

void data_block_free(u8* head, const skb_data* sh) { block_free(tDataCache, head, sh->size <= STD_DATA_SIZE); }

void data_area_put(u8* head, skb_data* sh)
{
    if (__atomic_sub_fetch(&sh->dataref, 1, __ATOMIC_ACQ_REL) != 0)
        return;
    free(sh->frag);
    data_block_free(head, sh);
    live_add(kernel_live_counts().skb_data, -1);
}

sk_buff* header_alloc() { return static_cast<sk_buff*>(block_alloc(tHeaderCache, sizeof(sk_buff), true)); }
void header_free(sk_buff* skb) { block_free(tHeaderCache, skb, true); }

void remember(const sk_buff* skb)
{
    std::lock_guard<kernel_spin_mutex> g(gSkbMutex);
    live_skbs().insert(skb, ++gSkbSerial);
    live_add(kernel_live_counts().skbs, 1);
}

sk_buff* skb_alloc_common(unsigned int size)
{
    auto* skb = header_alloc();
    if (!skb)
        return nullptr;
    // Copied from a zero record: the compiler writes it with wide stores
    // (a memset of the record becomes a slow string instruction).
    static const sk_buff kZeroSkb{};
    memcpy(skb, &kZeroSkb, sizeof *skb);
    skb_data* sh = nullptr;
    u8* head = data_area_alloc(size, &sh);
    if (!head) {
        header_free(skb);
        return nullptr;
    }
    skb->head = skb->data = skb->tail = head;
    skb->end = head + size;
    skb->users = 1;
    skb->shinfo = sh;
    remember(skb);
    return skb;
}

sk_buff* skb_clone_common(sk_buff* skb)
{
    auto* n = header_alloc();
    if (!n)
        return nullptr;
    *n = *skb;
    n->next = n->prev = nullptr;
    n->users = 1;
    __atomic_add_fetch(&skb->shinfo->dataref, 1, __ATOMIC_ACQ_REL);
    remember(n);
    return n;
}

// Header position of 'p' in 'from', carried over to 'to' (null stays null;
// a position outside the new buffer falls back to its data).
u8* carry(const sk_buff* from, const u8* p, const sk_buff* to)
{
    if (!p)
        return nullptr;
    u8* q = to->data + (p - from->data);
    return (q < to->head || q > to->end) ? to->data : q;
}

// A private linear copy with the given room, for the driver (numbered for
// fault injection); NULL when it cannot be made.
sk_buff* copy_expand(const sk_buff* skb, unsigned int headroom, unsigned int tailroom)
{
    if (kernel_alloc_should_fail())
        return nullptr;
    const u64 size = u64{headroom} + skb->len + tailroom;
    if (size > 0xFFFFFFF0u)
        return nullptr;
    sk_buff* n = skb_alloc_common(static_cast<unsigned int>(size));
    if (!n)
        return nullptr;
    // The bytes in front of data (the link-layer header) come along as far
    // as the new head room allows.
    const unsigned int before = std::min(headroom, skb_headroom(skb));
    n->data = n->head + headroom;
    n->tail = n->data + skb->len;
    n->len = skb->len;
    memcpy(n->data - before, skb->data - before, before);
    skb_copy_bits(skb, 0, n->data, static_cast<int>(skb->len));
    n->dev = skb->dev;
    n->protocol = skb->protocol;
    n->priority = skb->priority;
    n->ip_summed = skb->ip_summed;
    n->pkt_type = skb->pkt_type;
    // A partial checksum's start moves with the data.
    n->csum_start = skb->ip_summed == CHECKSUM_PARTIAL ? skb->csum_start - skb_headroom(skb) + headroom : 0;
    n->csum_offset = skb->csum_offset;
    n->gso_size = skb->gso_size;
    n->gso_type = skb->gso_type;
    n->mac_header = carry(skb, skb->mac_header, n);
    n->network_header = carry(skb, skb->network_header, n);
    return n;
}

// Gives skb a private data area of its own holding what it has, with the
// first d bytes of its non-linear part moved into the linear part (and, as
// Linux does, 128 bytes more room for the next pull). Numbered by fault
// injection; false (the buffer unchanged) when memory is short.
bool relocate_data(sk_buff* skb, unsigned int d)
{
    if (kernel_alloc_should_fail())
        return false;
    skb_data* sh = skb->shinfo;
    const u8* frag = sh->frag;
    const unsigned int headroom = skb_headroom(skb);
    const unsigned int headlen = skb_headlen(skb);
    const unsigned int size = headroom + headlen + skb->data_len + 128;
    skb_data* nsh = nullptr;
    u8* head = data_area_alloc(size, &nsh);
    if (!head)
        return false;
    u8* nfrag = nullptr;
    if (skb->data_len > d) {
        nfrag = static_cast<u8*>(malloc(skb->data_len - d));
        if (!nfrag) {
            nsh->dataref = 1;
            data_area_put(head, nsh);
            return false;
        }
        memcpy(nfrag, frag + d, skb->data_len - d);
    }
    memcpy(head, skb->head, headroom + headlen);
    if (d)
        memcpy(head + headroom + headlen, frag, d);
    nsh->frag = nfrag;
    nsh->frag_len = skb->data_len - d;
    const ptrdiff_t mac = skb->mac_header ? skb->mac_header - skb->head : -1;
    const ptrdiff_t net = skb->network_header ? skb->network_header - skb->head : -1;
    data_area_put(skb->head, sh);
    skb->head = head;
    skb->data = head + headroom;
    skb->tail = skb->data + headlen + d;
    skb->end = head + size;
    skb->shinfo = nsh;
    skb->mac_header = mac >= 0 ? head + mac : nullptr;
    skb->network_header = net >= 0 ? head + net : nullptr;
    skb->data_len -= d;
    return true;
}

} // namespace

sk_buff* alloc_skb(unsigned int size, gfp_t gfp)
{
    kernel_check_gfp(gfp, "alloc_skb");
    if (kernel_alloc_should_fail())
        return nullptr;
    return skb_alloc_common(size);
}

sk_buff* dev_alloc_skb(unsigned int size)
{
    // As in Linux: 16 bytes of head room come with it.
    sk_buff* skb = alloc_skb(size + 16, GFP_ATOMIC);
    if (skb)
        skb_reserve(skb, 16);
    return skb;
}

sk_buff* kernel_host_alloc_skb(unsigned int size) { return skb_alloc_common(size); }
sk_buff* kernel_clone_skb_host(sk_buff* skb) { return skb_clone_common(skb); }

void kfree_skb(sk_buff* skb)
{
    if (!skb)
        return;
    {
        // One look-up checks the header and, for the last reference,
        // forgets it.
        std::lock_guard<kernel_spin_mutex> g(gSkbMutex);
        live_table& live = live_skbs();
        const std::size_t slot = live.probe(skb);
        if (!live.slots[slot].key)
            kernel_bug("kfree_skb: %p is not a live socket buffer (freed twice?)", static_cast<void*>(skb));
        if (__atomic_sub_fetch(&skb->users, 1, __ATOMIC_ACQ_REL) != 0)
            return;
        live.erase_at(slot);
        live_add(kernel_live_counts().skbs, -1);
    }
    data_area_put(skb->head, skb->shinfo);
    header_free(skb);
}

sk_buff* skb_get(sk_buff* skb)
{
    if (skb)
        __atomic_add_fetch(&skb->users, 1, __ATOMIC_ACQ_REL);
    return skb;
}

bool skb_cloned(const sk_buff* skb) { return __atomic_load_n(&skb->shinfo->dataref, __ATOMIC_ACQUIRE) != 1; }

sk_buff* skb_clone(sk_buff* skb, gfp_t gfp)
{
    kernel_check_gfp(gfp, "skb_clone");
    if (kernel_alloc_should_fail())
        return nullptr;
    return skb_clone_common(skb);
}

sk_buff* skb_copy(const sk_buff* skb, gfp_t gfp)
{
    kernel_check_gfp(gfp, "skb_copy");
    return copy_expand(skb, skb_headroom(skb), static_cast<unsigned int>(skb->end - skb->tail));
}

sk_buff* skb_copy_expand(const sk_buff* skb, int newheadroom, int newtailroom, gfp_t gfp)
{
    kernel_check_gfp(gfp, "skb_copy_expand");
    return copy_expand(skb, static_cast<unsigned int>(std::max(newheadroom, 0)),
                       static_cast<unsigned int>(std::max(newtailroom, 0)));
}

u8* __pskb_pull_tail(sk_buff* skb, int delta)
{
    if (delta <= 0)
        return skb->tail;
    const unsigned int d = static_cast<unsigned int>(delta);
    if (d > skb->data_len)
        return nullptr;
    skb_data* sh = skb->shinfo;
    if (skb_cloned(skb) || static_cast<unsigned int>(skb->end - skb->tail) < d)
        return relocate_data(skb, d) ? skb->tail : nullptr;
    // The fragment's bytes always start at its beginning: what is left
    // moves to the front.
    memcpy(skb->tail, sh->frag, d);
    memmove(sh->frag, sh->frag + d, skb->data_len - d);
    sh->frag_len = skb->data_len - d;
    skb->tail += d;
    skb->data_len -= d;
    if (skb->data_len == 0) {
        free(sh->frag);
        sh->frag = nullptr;
        sh->frag_len = 0;
    }
    return skb->tail;
}

u32 skb_checksum(const sk_buff* skb, unsigned int offset, unsigned int len, u32 sum)
{
    if (u64{offset} + len > skb->len)
        kernel_bug("skb_checksum: %u bytes from %u outside a frame of %u", len, offset, skb->len);
    const unsigned int headlen = skb_headlen(skb);
    unsigned int done = 0;
    if (offset < headlen) {
        done = std::min(len, headlen - offset);
        sum = csum_partial(skb->data + offset, done, sum);
    }
    if (done < len)
        sum = csum_block_add(sum, csum_partial(skb->shinfo->frag + (offset + done - headlen), len - done, 0), done);
    return sum;
}

int skb_checksum_help(sk_buff* skb)
{
    if (skb->ip_summed != CHECKSUM_PARTIAL)
        return 0;
    const int start = skb_checksum_start_offset(skb);
    if (start < 0 || u64{static_cast<unsigned int>(start)} + skb->csum_offset + 2 > skb->len)
        return -EINVAL;
    const unsigned int from = static_cast<unsigned int>(start);
    const unsigned int at = from + skb->csum_offset;
    // The field is written: a data area that a clone shares becomes ours
    // first, and a field in the non-linear part comes into the linear one.
    if (skb_cloned(skb) && !relocate_data(skb, 0))
        return -ENOMEM;
    if (at + 2 > skb_headlen(skb) && !__pskb_pull_tail(skb, static_cast<int>(at + 2 - skb_headlen(skb))))
        return -ENOMEM;
    const u16 check = csum_fold(skb_checksum(skb, from, skb->len - from, 0));
    // A sum of zero goes out as 0xffff, its other form: zero means no
    // checksum to UDP.
    put_be16(skb->data + at, check ? check : 0xffff);
    skb->ip_summed = CHECKSUM_NONE;
    return 0;
}

sk_buff* skb_unshare(sk_buff* skb, gfp_t gfp)
{
    if (!skb || !skb_cloned(skb))
        return skb;
    sk_buff* n = skb_copy(skb, gfp);
    kfree_skb(skb);
    return n;
}

sk_buff* skb_share_check(sk_buff* skb, gfp_t gfp)
{
    if (!skb || !skb_shared(skb))
        return skb;
    sk_buff* n = skb_clone(skb, gfp);
    kfree_skb(skb);
    return n;
}

void skb_reserve(sk_buff* skb, int len)
{
    if (len < 0 || skb->tail + len > skb->end)
        kernel_bug("skb_reserve: %d bytes do not fit (room %ld)", len, static_cast<long>(skb->end - skb->tail));
    skb->data += len;
    skb->tail += len;
}

u8* skb_put(sk_buff* skb, unsigned int len)
{
    if (skb_is_nonlinear(skb))
        kernel_bug("skb_put: non-linear buffer %p", static_cast<void*>(skb));
    if (len > static_cast<unsigned int>(skb->end - skb->tail))
        kernel_bug("skb_over_panic: put %u bytes, tail room %ld, len %u", len, static_cast<long>(skb->end - skb->tail),
                   skb->len);
    u8* old = skb->tail;
    skb->tail += len;
    skb->len += len;
    return old;
}

u8* skb_push(sk_buff* skb, unsigned int len)
{
    if (len > skb_headroom(skb))
        kernel_bug("skb_under_panic: push %u bytes, head room %u, len %u", len, skb_headroom(skb), skb->len);
    skb->data -= len;
    skb->len += len;
    return skb->data;
}

u8* skb_pull(sk_buff* skb, unsigned int len)
{
    // Only the linear part can be pulled; asking for more changes nothing.
    if (len > skb->len || len > skb_headlen(skb))
        return nullptr;
    skb->len -= len;
    skb->data += len;
    return skb->data;
}

void skb_trim(sk_buff* skb, unsigned int len)
{
    if (len >= skb->len)
        return;
    if (len <= skb_headlen(skb)) {
        skb->data_len = 0;
        skb->tail = skb->data + len;
    } else {
        skb->data_len = len - skb_headlen(skb);
    }
    skb->len = len;
}

int skb_copy_bits(const sk_buff* skb, int offset, void* to, int len)
{
    if (offset < 0 || len < 0 || static_cast<unsigned int>(offset) + static_cast<unsigned int>(len) > skb->len)
        return -EFAULT;
    if (len == 0)
        return 0; // nothing to copy, and 'to' may be null
    u8* out = static_cast<u8*>(to);
    const unsigned int headlen = skb_headlen(skb);
    unsigned int off = static_cast<unsigned int>(offset);
    unsigned int left = static_cast<unsigned int>(len);
    if (off < headlen) {
        const unsigned int n = std::min(left, headlen - off);
        memcpy(out, skb->data + off, n);
        out += n;
        left -= n;
        off += n;
    }
    if (left) {
        memcpy(out, skb->shinfo->frag + (off - headlen), left);
    }
    return 0;
}

void kernel_skb_make_nonlinear(sk_buff* skb, unsigned int n)
{
    skb_data* sh = skb->shinfo;
    if (n == 0 || n > skb_headlen(skb) || skb->data_len || skb_cloned(skb))
        kernel_bug("kernel_skb_make_nonlinear: cannot move %u bytes of %p", n, static_cast<void*>(skb));
    free(sh->frag); // left by a trim that cut the fragment off
    sh->frag = static_cast<u8*>(malloc(n));
    if (!sh->frag)
        kernel_bug("kernel_skb_make_nonlinear: out of memory");
    memcpy(sh->frag, skb->tail - n, n);
    sh->frag_len = n;
    // The tail room stays what it was, as it would for a frame that
    // arrived in pieces.
    skb->tail -= n;
    skb->end -= n;
    skb->data_len = n;
}

void skb_leak_report(std::string& out)
{
    std::lock_guard<kernel_spin_mutex> g(gSkbMutex);
    const live_table& live = live_skbs();
    if (live.count == 0)
        return;
    std::vector<std::pair<u64, const sk_buff*>> order;
    for (const live_slot& e : live.slots)
        if (e.key)
            order.emplace_back(e.value, static_cast<const sk_buff*>(e.key));
    std::sort(order.begin(), order.end());
    std::string sizes;
    for (const auto& [serial, skb] : order) {
        if (!sizes.empty())
            sizes += ", ";
        sizes += std::to_string(skb->end - skb->head);
    }
    report_add(out,
               plural(static_cast<long>(live.count), "socket buffer", "socket buffers") + " (sizes " + sizes + ")");
}

void skb_reclaim()
{
    std::lock_guard<kernel_spin_mutex> g(gSkbMutex);
    live_table& live = live_skbs();
    for (const live_slot& e : live.slots) {
        if (!e.key)
            continue;
        auto* skb = static_cast<sk_buff*>(const_cast<void*>(e.key));
        skb_data* sh = skb->shinfo;
        if (__atomic_sub_fetch(&sh->dataref, 1, __ATOMIC_ACQ_REL) == 0) {
            free(sh->frag);
            free(skb->head);
        }
        free(skb);
    }
    live.clear();
    live_set(kernel_live_counts().skbs, 0);
    live_set(kernel_live_counts().skb_data, 0);
}
