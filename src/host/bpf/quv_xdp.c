// quvd's XDP program for the wire's AF_XDP path: tunnel frames go to the
// AF_XDP socket of the queue they arrived on, stamped with the time they
// arrived; every other frame goes on to the host's stack (ARP and IP on
// the interface keep working, and quvd's packet socket still sees them as
// before).
//
// A tunnel frame: an 802.3 length (at most 1500) where an Ethernet type
// would be, then LLC/SNAP aa aa 03. Whatever its destination: the outer
// header carries the inner frame's addresses, never the interface's, and
// the packet socket takes every frame on the interface too (the module
// decides which are for it).
// The helpers' declarations use the types linux/bpf.h defines: it comes
// first.
// clang-format off
#include <linux/bpf.h>
#include <linux/if_ether.h>

#include <bpf/bpf_helpers.h>
// clang-format on

// What quvd finds in front of each redirected frame (struct XskStamp in
// xsk.cpp): the arrival time on CLOCK_MONOTONIC and a mark.
struct quv_stamp {
    __u64 stamp_ns;
    __u32 magic;
    __u32 pad;
};
#define QUV_STAMP_MAGIC 0x71757664u

struct {
    __uint(type, BPF_MAP_TYPE_XSKMAP);
    __uint(max_entries, 64);
    __type(key, __u32);
    __type(value, __u32);
} quv_xsks SEC(".maps");

SEC("xdp")
int quv_xdp_rx(struct xdp_md* ctx)
{
    const __u8* data = (const __u8*)(long)ctx->data;
    const __u8* end = (const __u8*)(long)ctx->data_end;
    // Header and LLC/SNAP there; and no longer than a length field can say
    // (with room for a frame check sequence), so that it fits the socket's
    // buffers.
    if (data + 17 > end || end - data > ETH_HLEN + 1500 + 4)
        return XDP_PASS;
    const __u16 len = (__u16)((data[12] << 8) | data[13]);
    if (len > 1500 || data[14] != 0xaa || data[15] != 0xaa || data[16] != 0x03)
        return XDP_PASS;
    // No socket on this queue (quvd is not receiving): to the stack,
    // untouched.
    __u32 qid = ctx->rx_queue_index;
    if (!bpf_map_lookup_elem(&quv_xsks, &qid))
        return XDP_PASS;
    // The stamp goes in front of the frame, where quvd takes it off.
    if (bpf_xdp_adjust_head(ctx, -(int)sizeof(struct quv_stamp)) != 0)
        return XDP_PASS;
    struct quv_stamp* m = (struct quv_stamp*)(long)ctx->data;
    if ((const __u8*)(m + 1) > (const __u8*)(long)ctx->data_end)
        return XDP_DROP;
    m->stamp_ns = bpf_ktime_get_ns();
    m->magic = QUV_STAMP_MAGIC;
    m->pad = 0;
    // Gone meanwhile (receiving just stopped): the frame is dropped, as
    // the packet socket's last frames are.
    return bpf_redirect_map(&quv_xsks, qid, 0);
}

char LICENSE[] SEC("license") = "GPL";
