// Transmit path: one frame in, one or two tunnel frames out on the bound
// interface.
//
// Stages a frame passes, in order:
//   1. checks: an interface is bound, the frame holds the header fields
//      read below and has the room the headers need;
//   2. tunnel addresses by kind (data, management, HMB);
//   3. data only: LZO1X-1 compression when it is on and pays
//      (frameproc_lzo.cpp);
//   4. the lengths of every part checked, and the second fragment's buffer
//      allocated, before anything is used up;
//   5. data only: CCMP protection under a snapshot of sKey when encryption
//      is on and the frame is not EAPoL (takes a packet number);
//   6. split into two fragments when longer than u32MaxPyld, not HMB
//      (takes a fragment ID);
//   7. the 22-byte tunnel header on each part, dev_queue_xmit.
// Contexts: data frames of quv0 arrive in the network stack's transmit
// softirq; management, HMB and security-device frames arrive in the writing
// process. The only locks taken are if_lock to hold the bound interface,
// fpCfgLock for the key snapshot with the packet number's advance and for
// the radio's address, and a short interrupts-off section for the fragment
// ID and for the compressor's shared work memory.
#include "frameproc_internal.h"
#include "genquv.h"
#include "quv/quv_ioctl.h"
#include "quv_dbg.h"
#include "tunnel_frame.h"

u16 gu16FragID = 1;

namespace {

// Room the headers need in front of and behind a frame of each kind: the
// tunnel header, plus the CCMP header and MIC for a data frame.
constexpr unsigned int TX_DATA_HEADROOM = FP_HDR_LEN + CCMP_HDR_LEN;
constexpr unsigned int TX_DATA_TAILROOM = CCMP_MIC_LEN;
// A second fragment's buffer: as much head room as the devices give.
constexpr unsigned int TX_FRAG2_HEADROOM = FP_TX_HEADROOM;
// Header fields a management message must hold: discovery type (0-1),
// destination (3-8), source (9-14).
// A management message's fields, as the record user space writes lays
// them out.
constexpr unsigned int MGMT_OFF_DST = offsetof(quvmgmt_msg, dst);
constexpr unsigned int MGMT_OFF_SRC = offsetof(quvmgmt_msg, src);
constexpr unsigned int MGMT_MIN_LEN = offsetof(quvmgmt_msg, required);

// The next fragment ID: one indivisible step that passes over 0, which
// marks a frame that was not split.
u16 next_frag_id()
{
    unsigned long flags;
    local_irq_save(flags);
    u16 id = static_cast<u16>(gu16FragID + 1);
    if (id == 0)
        id = 1;
    gu16FragID = id;
    local_irq_restore(flags);
    return id;
}

// Copies sKey for one frame and advances sKey's transmit PN the way
// hostap_ccmp_encrypt advances the copy's, so that sKey always holds the
// number of the last protected frame and a key installed in the meantime
// never inherits an advance. The first wrap under a key is logged: from
// then on every frame repeats an earlier frame's nonce.
void snapshot_tx_key(ccmp_key_ctx* psSnap)
{
    unsigned long flags;
    spin_lock_irqsave(&fpCfgLock, flags);
    ccmp_key_ctx* psKey = &psFpCfg->sKey;
    memcpy(psSnap, psKey, sizeof(*psSnap));
    const bool bFirstWrap = psKey->key_set && ccmp_advance_tx_pn(psKey);
    spin_unlock_irqrestore(&fpCfgLock, flags);
    if (bFirstWrap)
        DBGPRINT(QUV_DBG_FRAMEPROC, 4,
                 "frameproc_tx: CCMP packet number wrapped under the installed key, nonces repeat from now on: "
                 "install a new key\n");
}

// Protects the frame in place: CCMP header in front, MIC behind. The frame
// has the room (ensure_room). 0, or -1 when no key is installed.
int protect(sk_buff* skb, const u8* pu8SrcAddr)
{
    ccmp_key_ctx sSnap;
    snapshot_tx_key(&sSnap);
    skb_push(skb, CCMP_HDR_LEN);
    skb_put(skb, CCMP_MIC_LEN);
    const int rc =
        hostap_ccmp_encrypt(skb->data, static_cast<int>(skb->len) - CCMP_HDR_LEN - CCMP_MIC_LEN, pu8SrcAddr, &sSnap);
    memzero_explicit(&sSnap, sizeof(sSnap));
    if (rc == 0)
        fp_count(FP_STAT_TX_PROTECTED);
    return rc;
}

// Makes sure the headers can be written: a private, linear buffer with the
// room they need. Callers normally hand such a buffer over and nothing is
// copied. Takes the frame; null when the copy failed (frame released).
sk_buff* ensure_room(sk_buff* skb, unsigned int headroom, unsigned int tailroom)
{
    if (!skb_is_nonlinear(skb) && !skb_cloned(skb) && skb_headroom(skb) >= headroom &&
        static_cast<unsigned int>(skb_tailroom(skb)) >= tailroom)
        return skb;
    sk_buff* copy = skb_copy_expand(skb, static_cast<int>(headroom), static_cast<int>(tailroom), GFP_ATOMIC);
    kfree_skb(skb);
    if (!copy)
        DBGPRINT(QUV_DBG_FRAMEPROC, 3, "frameproc_tx: failed to copy frame, drop\n");
    return copy;
}

// Fills the working header by kind. Management messages are read inside
// their bounds (the caller checked the length).
void mgmt_addresses(const sk_buff* skb, u8* hdr)
{
    const u8* msg = skb->data;
    memcpy(hdr + FP_OFF_SRC, msg + MGMT_OFF_SRC, ETH_ALEN);
    const u8* src = hdr + FP_OFF_SRC;
    const u16 type = get_be16(msg);
    if (type == 1) {
        memcpy(hdr + FP_OFF_DST, FP_BCAST_ADDR, ETH_ALEN);
        DBGPRINT(QUV_DBG_FRAMEPROC, 7,
                 "frameproc_tx: Sending discovery request bcast from %02x:%02x:%02x:%02x:%02x:%02x\n", src[0], src[1],
                 src[2], src[3], src[4], src[5]);
    } else if (type >= 2 && type <= 6) {
        memcpy(hdr + FP_OFF_DST, msg + MGMT_OFF_DST, ETH_ALEN);
        const u8* dst = hdr + FP_OFF_DST;
        DBGPRINT(QUV_DBG_FRAMEPROC, 7,
                 "frameproc_tx: Sending discovery reply/update/ack to %02x:%02x:%02x:%02x:%02x:%02x from "
                 "%02x:%02x:%02x:%02x:%02x:%02x\n",
                 dst[0], dst[1], dst[2], dst[3], dst[4], dst[5], src[0], src[1], src[2], src[3], src[4], src[5]);
    } else {
        DBGPRINT(QUV_DBG_FRAMEPROC, 3, "frameproc_tx: unknonwn discovery type\n");
    }
}

// HMB frames go to the radio. Its six bytes are copied under fpCfgLock, as
// the management device writes them: a writer in another process never
// sends to half an old and half a new address.
void hmb_addresses(u8* hdr)
{
    unsigned long flags;
    spin_lock_irqsave(&fpCfgLock, flags);
    memcpy(hdr + FP_OFF_DST, psFpCfg->au8SeqAddr, ETH_ALEN);
    spin_unlock_irqrestore(&fpCfgLock, flags);
    const auto* psDev = static_cast<const QuvDev*>(psFpCfg->pvParent);
    if (psDev && psDev->psNetDev)
        memcpy(hdr + FP_OFF_SRC, psDev->psNetDev->dev_addr, ETH_ALEN);
}

// How many bytes of a frame of u32Len bytes go into a second fragment, 0
// for none: the rule user space also fits quv0's MTU by. The first
// fragment keeps at least one byte, so the split never reads or trims past
// the frame. HMB frames are never split.
u32 split_excess(u32 u32Len, u32 u32Max, int kind) { return kind == FP_TX_HMB ? 0 : quv_split_excess(u32Len, u32Max); }

// The buffer a second fragment of 'excess' bytes goes into, empty; null
// when it cannot be allocated.
sk_buff* alloc_second_fragment(u32 excess)
{
    sk_buff* psFrag2 = alloc_skb(excess + TX_FRAG2_HEADROOM, GFP_ATOMIC);
    if (psFrag2)
        skb_reserve(psFrag2, TX_FRAG2_HEADROOM);
    return psFrag2;
}

// Moves the last 'excess' bytes of the frame into the second fragment's
// buffer.
void cut_second_fragment(sk_buff* skb, sk_buff* psFrag2, u32 excess)
{
    memcpy(skb_put(psFrag2, excess), skb->data + skb->len - excess, excess);
    skb_trim(skb, skb->len - excess);
}

// Puts the tunnel header on one part and queues it; takes the frame.
void send_part(sk_buff* skb, const u8* hdr, net_device* dev, bool second)
{
    u8* p = skb_push(skb, FP_HDR_LEN);
    memcpy(p, hdr, FP_HDR_LEN);
    const u16 snapLen = static_cast<u16>(skb->len - ETH_HLEN);
    put_be16(p + FP_OFF_LEN, snapLen);
    skb->dev = dev;
    skb->protocol = cpu_to_be16(ETH_P_SNAP);
    skb->priority = 0;
    skb->ip_summed = CHECKSUM_NONE;
    skb_reset_network_header(skb);
    if (second)
        DBGPRINT(QUV_DBG_FRAMEPROC, 7, "frameproc_tx: SECOND FRAG, skb len %d, SNAP len %d, skb hdrm = %d\n",
                 static_cast<int>(skb->len), snapLen, static_cast<int>(skb_headroom(skb)));
    else
        DBGPRINT(QUV_DBG_FRAMEPROC, 7, "frameproc_tx: skb len %d, SNAP len %d, skb hdrm = %d\n",
                 static_cast<int>(skb->len), snapLen, static_cast<int>(skb_headroom(skb)));
    dev_queue_xmit(skb);
}

// Frames too short for the header fields their kind reads. 0 or -EINVAL.
int check_length(const sk_buff* skb, int kind)
{
    if (kind == FP_TX_DATA && !fp_has(skb, ETH_HLEN)) {
        DBGPRINT(QUV_DBG_FRAMEPROC, 3, "frameproc_tx: data frame too short ( %d bytes ), drop\n",
                 static_cast<int>(skb->len));
        return -EINVAL;
    }
    if (kind == FP_TX_MGMT && !fp_has(skb, MGMT_MIN_LEN)) {
        DBGPRINT(QUV_DBG_FRAMEPROC, 3, "frameproc_tx: management message too short ( %d bytes ), drop\n",
                 static_cast<int>(skb->len));
        return -EINVAL;
    }
    return 0;
}

// The 802.3 length field counts the LLC/SNAP bytes and the payload in 16
// bits; a longer part would go out with a wrapped length and arrive cut.
bool fits_length_field(u32 u32PartLen) { return u32PartLen + FP_HDR_LEN - ETH_HLEN <= 0xFFFFu; }

// Releases a refused frame and the interface reference; returns rc.
int refuse(sk_buff* skb, net_device* dev, int rc)
{
    kfree_skb(skb);
    dev_put(dev);
    return rc;
}

} // namespace

int frameproc_tx(sk_buff* skb, int kind)
{
    net_device* dev = frameproc_hold_if();
    if (!dev) {
        DBGPRINT(QUV_DBG_FRAMEPROC, 3, "frameproc_tx: Device Not configured\n");
        kfree_skb(skb);
        return -ENODEV;
    }
    if (kind != FP_TX_DATA && kind != FP_TX_MGMT && kind != FP_TX_HMB) {
        DBGPRINT(QUV_DBG_FRAMEPROC, 3, "frameproc_tx: unknown frame kind %d, drop\n", kind);
        return refuse(skb, dev, -EINVAL);
    }
    skb = kind == FP_TX_DATA ? ensure_room(skb, TX_DATA_HEADROOM, TX_DATA_TAILROOM) : ensure_room(skb, FP_HDR_LEN, 0);
    if (!skb) {
        dev_put(dev);
        return -ENOMEM;
    }
    if (const int rc = check_length(skb, kind))
        return refuse(skb, dev, rc);
    // Only data frames use their Ethernet type (EAPoL goes in clear).
    const u16 u16EthType = kind == FP_TX_DATA ? get_be16(skb->data + ETH_OFF_TYPE) : 0;

    u8 hdr[FP_HDR_LEN] = {};
    memcpy(hdr + FP_OFF_LLC, FP_LLC_SNAP, sizeof(FP_LLC_SNAP));

    bool bProtect = false;
    // Counted once the frame leaves: a frame refused after compression
    // (too long, no key) was neither sent compressed nor as it was.
    int iLzoStat = -1;
    if (kind == FP_TX_DATA) {
        memcpy(hdr + FP_OFF_DST, skb->data, 2 * ETH_ALEN);
        hdr[FP_OFF_TYPE] = FP_TYPE_DATA;
        if (READ_ONCE(psFpCfg->u8Compress)) {
            const bool bCompressed = frameproc_compress_payld(&skb) > 0;
            if (bCompressed)
                hdr[FP_OFF_TYPE] = FP_TYPE_DATA_LZO;
            iLzoStat = bCompressed ? FP_STAT_TX_COMPRESSED : FP_STAT_TX_UNCOMPRESSED;
        }
        if (!READ_ONCE(psFpCfg->u8Encrypt)) {
            hdr[FP_OFF_SUBTYPE] = FP_SUB_CLEAR;
        } else if (u16EthType == ETH_P_PAE) {
            hdr[FP_OFF_SUBTYPE] = FP_SUB_EAPOL;
        } else {
            bProtect = true;
            hdr[FP_OFF_SUBTYPE] = FP_SUB_CCMP;
        }
    } else if (kind == FP_TX_MGMT) {
        hdr[FP_OFF_TYPE] = FP_TYPE_MGMT;
        hdr[FP_OFF_SUBTYPE] = FP_SUB_MGMT;
        mgmt_addresses(skb, hdr);
    } else {
        hdr[FP_OFF_TYPE] = FP_TYPE_HMB;
        hdr[FP_OFF_SUBTYPE] = FP_SUB_HMB;
        hmb_addresses(hdr);
    }

    // Every length check, and the second fragment's buffer, come before the
    // packet number and the fragment ID are taken: a refused frame uses up
    // neither. CCM's length field holds 16 bits of payload; each tunnel
    // frame's 802.3 length field 16 bits of LLC/SNAP and payload.
    const u32 u32Len = skb->len + (bProtect ? CCMP_HDR_LEN + CCMP_MIC_LEN : 0);
    const u32 u32Max = READ_ONCE(psFpCfg->u32MaxPyld);
    const u32 excess = split_excess(u32Len, u32Max, kind);
    // Without a second buffer the frame still goes out, whole, as the first
    // part of a new ID; the receiver's store discards it in time.
    sk_buff* psFrag2 = excess ? alloc_second_fragment(excess) : nullptr;
    const u32 u32First = psFrag2 ? u32Len - excess : u32Len;
    if ((bProtect && skb->len > 0xFFFFu) || !fits_length_field(u32First) || (psFrag2 && !fits_length_field(excess))) {
        DBGPRINT(QUV_DBG_FRAMEPROC, 3, "frameproc_tx: frame too long for the tunnel ( %d bytes ), drop\n",
                 static_cast<int>(u32Len));
        kfree_skb(psFrag2);
        return refuse(skb, dev, -EINVAL);
    }
    if (bProtect && protect(skb, hdr + FP_OFF_SRC) < 0) {
        kfree_skb(psFrag2);
        return refuse(skb, dev, -EFAULT);
    }

    if (excess) {
        DBGPRINT(QUV_DBG_FRAMEPROC, 7, "frameproc_tx: Over by %d bytes\n", static_cast<s32>(u32Len - u32Max));
        if (psFrag2)
            cut_second_fragment(skb, psFrag2, excess);
        else
            DBGPRINT(QUV_DBG_FRAMEPROC, 3, "frameproc_tx: failed to allocate 2nd skb\n");
        put_be16(hdr + FP_OFF_FRAGID, next_frag_id());
    }

    send_part(skb, hdr, dev, false);
    if (psFrag2) {
        hdr[FP_OFF_PART] = 1;
        send_part(psFrag2, hdr, dev, true);
    }
    if (excess)
        fp_count(FP_STAT_FRAG_SENT, psFrag2 ? 2 : 1);
    if (iLzoStat >= 0)
        fp_count(static_cast<FpStat>(iLzoStat));
    dev_put(dev);
    return 0;
}
