// Receive path: the packet tap's handler on the bound interface (receive
// softirq). Hands every accepted frame to exactly one consumer and releases
// every other frame.
//
// Stages a frame passes, in order:
//   1. check_and_strip: a private, linear buffer; the Ethernet header in
//      front (the tap's copies of sent frames have none), the LLC/SNAP
//      bytes, the length field; padding cut off, the tunnel header read and
//      pulled;
//   2. by type and subtype: management messages for this unit to quvmgmt,
//      HMB frames to quvhmb; everything else is a data frame;
//   3. data only, the mirror of transmit: with encryption on, a frame in
//      clear is refused unless it says it is EAPoL (the header is not
//      authenticated, so this unit's own setting decides); join_fragment
//      (the halves of a split frame, through the fragment store),
//      unprotect (CCMP under sKey, then sKey2), decompression; a frame
//      marked EAPoL under encryption must carry the EAPoL type; pfnRxCb.
// The common path (one clear, uncompressed data frame) works in place and
// allocates nothing.
#include "fragdb.h"
#include "frameproc_internal.h"
#include "genquv.h"
#include "quv_dbg.h"
#include "quvchr.h"
#include "tunnel_frame.h"

namespace {

// Payload bytes of a management message that carry the address it is for.
constexpr unsigned int MGMT_OFF_FOR = offsetof(quvmgmt_msg, required);
// Head room left in front of a joined frame.
constexpr int RX_JOIN_HEADROOM = FP_RX_HEADROOM;

// The fields of the tunnel header as the frame arrived; the frame's kind is
// decided once from them, whatever later steps do to the buffer.
struct RxHdr {
    u8 au8Src[ETH_ALEN];
    u16 u16FragID;
    u8 u8Part;
    u8 u8Type;
    u8 u8Subtype;
};

// Releases the frame; -1, the handler's result for a dropped frame.
int drop(sk_buff* skb)
{
    kfree_skb(skb);
    return -1;
}

// Reads the tunnel header at skb->data (the caller checked FP_HDR_LEN).
// Fills the caller's record in place: a record built in a temporary and
// copied whole is read back across its narrower stores, which stalls.
void read_header(const sk_buff* skb, RxHdr* psHdr)
{
    const u8* p = skb->data;
    memcpy(psHdr->au8Src, p + FP_OFF_SRC, ETH_ALEN);
    psHdr->u16FragID = get_be16(p + FP_OFF_FRAGID);
    psHdr->u8Part = p[FP_OFF_PART];
    psHdr->u8Type = p[FP_OFF_TYPE];
    psHdr->u8Subtype = p[FP_OFF_SUBTYPE];
}

// A private, linear frame whose Ethernet header, LLC/SNAP bytes and length
// field were checked, padding cut off and the tunnel header read into
// *psHdr and pulled. Takes the frame; null when it was dropped.
sk_buff* check_and_strip(sk_buff* skb, RxHdr* psHdr)
{
    skb = skb_share_check(skb, GFP_ATOMIC);
    if (skb && skb_is_nonlinear(skb) && !__pskb_pull_tail(skb, static_cast<int>(skb->data_len))) {
        kfree_skb(skb);
        skb = nullptr;
    }
    if (!skb) {
        DBGPRINT(QUV_DBG_FRAMEPROC, 3, "frameproc_rx: skb check failed, drop.\n");
        return nullptr;
    }

    // The tap's copies of frames sent on the interface (our own tunnel
    // frames among them) have their data at the Ethernet header; a received
    // frame has exactly the Ethernet header in front of its data.
    if (!skb_mac_header(skb) || skb->data - skb_mac_header(skb) != ETH_HLEN) {
        DBGPRINT(QUV_DBG_FRAMEPROC, 7, "frameproc_rx: Dropping malformed packet\n");
        drop(skb);
        return nullptr;
    }
    skb_push(skb, ETH_HLEN);
    if (!fp_has(skb, FP_OFF_LLC + sizeof(FP_LLC_SNAP)) ||
        memcmp(skb->data + FP_OFF_LLC, FP_LLC_SNAP, sizeof(FP_LLC_SNAP)) != 0) {
        DBGPRINT(QUV_DBG_FRAMEPROC, 7, "frameproc_rx: Dropping non-SNAP packet\n");
        drop(skb);
        return nullptr;
    }

    const int rxPayloadLen = static_cast<int>(skb->len) - ETH_HLEN;
    const int lenField = get_be16(skb->data + FP_OFF_LEN);
    DBGPRINT(QUV_DBG_FRAMEPROC, 7, "frameproc_rx: rxPayloadLen %d, 802.3 len %d\n", rxPayloadLen, lenField);
    if (rxPayloadLen != lenField)
        DBGPRINT(QUV_DBG_FRAMEPROC, 6, "frameproc_rx: length %d doesn't match %d\n", rxPayloadLen, lenField);
    if (rxPayloadLen > lenField) {
        // Ethernet padding; a shorter frame than its length field says goes
        // on with the bytes that arrived.
        DBGPRINT(QUV_DBG_FRAMEPROC, 7, "frameproc_rx: got more than was sent, trim off %d\n", rxPayloadLen - lenField);
        DBGPRINT(QUV_DBG_FRAMEPROC, 7, "frameproc_rx: before: len %d h %p d %p t %p e %p\n", static_cast<int>(skb->len),
                 static_cast<void*>(skb->head), static_cast<void*>(skb->data), static_cast<void*>(skb->tail),
                 static_cast<void*>(skb->end));
        skb_trim(skb, static_cast<unsigned int>(ETH_HLEN + lenField));
        DBGPRINT(QUV_DBG_FRAMEPROC, 7, "frameproc_rx: after:  len %d h %p d %p t %p e %p\n", static_cast<int>(skb->len),
                 static_cast<void*>(skb->head), static_cast<void*>(skb->data), static_cast<void*>(skb->tail),
                 static_cast<void*>(skb->end));
    }

    if (!fp_has(skb, FP_HDR_LEN)) {
        drop(skb);
        return nullptr;
    }
    read_header(skb, psHdr);
    skb_pull(skb, FP_HDR_LEN);
    return skb;
}

// A management message is for this unit when payload bytes 15 to 20 hold
// the broadcast address or the radio's. A message too short to hold them
// matches nothing.
bool mgmt_for_us(const sk_buff* skb)
{
    if (!fp_has(skb, MGMT_OFF_FOR + ETH_ALEN))
        return false;
    const u8* pu8For = skb->data + MGMT_OFF_FOR;
    if (memcmp(pu8For, FP_BCAST_ADDR, ETH_ALEN) == 0)
        return true;
    // The receive softirq holds the processor, so the management device's
    // write of the six bytes (under fpCfgLock) is never seen half done.
    return memcmp(pu8For, psFpCfg->au8SeqAddr, ETH_ALEN) == 0;
}

// Halves the store could not keep, or gave up to make room, count as
// frames quv0 dropped (receive softirq, like quv0's other receive counts),
// and as dropped fragments.
void count_rx_dropped(unsigned long n)
{
    auto* psDev = static_cast<QuvDev*>(READ_ONCE(psFpCfg->pvParent));
    if (psDev)
        psDev->sStats.rx_dropped += n;
    fp_count(FP_STAT_FRAG_DROPPED, n);
}

// Data frames for quv0 that failed their check, would not expand or are
// too short count as quv0's receive errors.
void count_rx_error()
{
    auto* psDev = static_cast<QuvDev*>(READ_ONCE(psFpCfg->pvParent));
    if (psDev)
        psDev->sStats.rx_errors++;
}

// Releases the halves that gave way in the store, one line and one count
// each.
void release_evicted(fragEntry* psEntry)
{
    unsigned long n = 0;
    unsigned long ulStale = 0;
    while (psEntry) {
        fragEntry* psNext = psEntry->psNext;
        if (psEntry->u8Gone == FRAG_GONE_STALE) {
            DBGPRINT(QUV_DBG_FRAMEPROC, 7, "frameproc_rx: Stale, dropping waiting frag...ID = %d, part %d\n",
                     psEntry->u16FragID, psEntry->u8Part + 1);
            ++ulStale;
        } else if (psEntry->u8Gone == FRAG_GONE_SAME) {
            DBGPRINT(QUV_DBG_FRAMEPROC, 7, "frameproc_rx: Same part again, dropping waiting frag...ID = %d, part %d\n",
                     psEntry->u16FragID, psEntry->u8Part + 1);
        } else {
            DBGPRINT(QUV_DBG_FRAMEPROC, 7, "frameproc_rx: No room, dropping waiting frag...ID = %d, part %d\n",
                     psEntry->u16FragID, psEntry->u8Part + 1);
        }
        kfree_skb(psEntry->psSkb);
        kfree(psEntry);
        ++n;
        psEntry = psNext;
    }
    if (n)
        count_rx_dropped(n);
    if (ulStale)
        fp_count(FP_STAT_FRAG_STALE, ulStale);
}

// Hands one half to the store: 0 when it keeps it (the half is the
// store's), 1 with *ppsEntry the kept partner, -1 when it could not keep
// it (dropped, counted). Releases what gave way.
int store_half(sk_buff* skb, const RxHdr& h, fragEntry** ppsEntry)
{
    fragEntry* psEvicted = nullptr;
    const int rc = handle_rx_fragment(ppsEntry, h.au8Src, h.u16FragID, h.u8Part, skb, &psEvicted);
    release_evicted(psEvicted);
    if (*ppsEntry)
        return 1;
    if (rc < 0) {
        DBGPRINT(QUV_DBG_FRAMEPROC, 7, "frameproc_rx: Error adding frag...ID = %d, part %d\n", h.u16FragID,
                 h.u8Part + 1);
        count_rx_dropped(1);
        drop(skb);
        return -1;
    }
    DBGPRINT(QUV_DBG_FRAMEPROC, 7, "frameproc_rx: NEW FRAG in...ID = %d, part %d\n", h.u16FragID, h.u8Part + 1);
    return 0;
}

// A data frame in clear while encryption is on: dropped, counted as one
// quv0 dropped and as a refused clear frame. Takes the frame; -1.
int refuse_clear(sk_buff* skb, const RxHdr& h)
{
    DBGPRINT(QUV_DBG_FRAMEPROC, 7, "frameproc_rx: Dropping clear data frame, subtype 0x%02x, encryption is on\n",
             h.u8Subtype);
    auto* psDev = static_cast<QuvDev*>(READ_ONCE(psFpCfg->pvParent));
    if (psDev)
        psDev->sStats.rx_dropped++;
    fp_count(FP_STAT_RX_CLEAR_REFUSED);
    return drop(skb);
}

// Whether the kept half's type and subtype bytes are the arriving half's:
// both halves of a frame carry the same, and the joined frame is checked,
// decompressed and gated by them, so a half marked otherwise (a clear
// half beside a protected one) must not complete it. The kept half's
// header still lies in front of its data, where it was pulled from.
bool same_kind(const sk_buff* psKept, const RxHdr& h)
{
    if (skb_headroom(psKept) < static_cast<unsigned int>(FP_HDR_LEN))
        return false;
    const u8* pu8Hdr = psKept->data - FP_HDR_LEN;
    return pu8Hdr[FP_OFF_TYPE] == h.u8Type && pu8Hdr[FP_OFF_SUBTYPE] == h.u8Subtype;
}

// Joins one half of a split frame with its kept partner. Takes the frame.
// 1: *pskb is the joined frame; 0: the store keeps the half; -1: dropped
// (everything released).
int join_fragment(sk_buff** pskb, const RxHdr& h)
{
    sk_buff* skb = *pskb;
    fragEntry* psEntry = nullptr;
    int rc = store_half(skb, h, &psEntry);
    if (rc <= 0)
        return rc;

    sk_buff* psKept = psEntry->psSkb;
    const u8 u8KeptPart = psEntry->u8Part;
    kfree(psEntry);
    sk_buff* psFirst;
    sk_buff* psSecond;
    if (!same_kind(psKept, h)) {
        DBGPRINT(QUV_DBG_FRAMEPROC, 7, "frameproc_rx: Bad frag data\n");
        count_rx_dropped(2);
        kfree_skb(psKept);
        return drop(skb);
    }
    if (h.u8Part == 1 && u8KeptPart == 0) {
        DBGPRINT(QUV_DBG_FRAMEPROC, 7, "frameproc_rx: FRAG part 2 in.  Part 1 saved off\n");
        psFirst = psKept;
        psSecond = skb;
    } else if (h.u8Part == 0 && u8KeptPart == 1) {
        DBGPRINT(QUV_DBG_FRAMEPROC, 7, "frameproc_rx: FRAG part 1 in.  Part 2 saved off\n");
        psFirst = skb;
        psSecond = psKept;
    } else {
        DBGPRINT(QUV_DBG_FRAMEPROC, 7, "frameproc_rx: Bad frag data\n");
        count_rx_dropped(2);
        kfree_skb(psKept);
        return drop(skb);
    }

    sk_buff* psJoined = skb_copy_expand(psSecond, static_cast<int>(psFirst->len) + RX_JOIN_HEADROOM, 0, GFP_ATOMIC);
    if (psJoined)
        memcpy(skb_push(psJoined, psFirst->len), psFirst->data, psFirst->len);
    kfree_skb(psFirst);
    kfree_skb(psSecond);
    if (!psJoined) {
        count_rx_dropped(2);
        return -1;
    }
    fp_count(FP_STAT_FRAG_JOINED, 2);
    *pskb = psJoined;
    return 1;
}

// Checks a protected frame under sKey, then sKey2, on working copies taken
// under fpCfgLock. Takes the frame; false when it was dropped.
// Decryption writes in place, so a frame whose data another holder shares
// gets a private data area first.
bool unprotect(sk_buff** pskb, const RxHdr& h)
{
    sk_buff* skb = *pskb;
    if (!READ_ONCE(psFpCfg->u8Encrypt)) {
        fp_count(FP_STAT_RX_CHECK_FAILED);
        count_rx_error();
        drop(skb);
        return false;
    }
    if (skb_cloned(skb)) {
        skb = skb_unshare(skb, GFP_ATOMIC);
        *pskb = skb;
        if (!skb) {
            DBGPRINT(QUV_DBG_FRAMEPROC, 3, "frameproc_rx: skb check failed, drop.\n");
            return false;
        }
    }

    ccmp_key_ctx sWork;
    fp_key_snapshot(&psFpCfg->sKey, &sWork);
    int rc = hostap_ccmp_decrypt(skb->data, static_cast<int>(skb->len), h.au8Src, &sWork);
    bool bPrevKey = false;
    if (rc < 0) {
        fp_key_snapshot(&psFpCfg->sKey2, &sWork);
        DBGPRINT(QUV_DBG_FRAMEPROC, 4, "frameproc_rx: decrypt FAILED with key, error code %d, trying key2\n", rc);
        rc = hostap_ccmp_decrypt(skb->data, static_cast<int>(skb->len), h.au8Src, &sWork);
        if (rc < 0)
            DBGPRINT(QUV_DBG_FRAMEPROC, 4, "frameproc_rx: decrypt FAILED with key2, error code %d\n", rc);
        bPrevKey = true;
    }
    memzero_explicit(&sWork, sizeof(sWork));
    if (rc < 0) {
        fp_count(FP_STAT_RX_CHECK_FAILED);
        count_rx_error();
        drop(skb);
        return false;
    }
    fp_count(FP_STAT_RX_CHECKED);
    if (bPrevKey)
        fp_count(FP_STAT_RX_PREV_KEY);
    skb_trim(skb, skb->len - CCMP_HDR_LEN - CCMP_MIC_LEN);
    return true;
}

} // namespace

int frameproc_rx(sk_buff* skb, net_device*, packet_type*, net_device*)
{
    DBGPRINT(QUV_DBG_FRAMEPROC, 7, "frameproc_rx: ENTER\n");
    RxHdr h;
    skb = check_and_strip(skb, &h);
    if (!skb)
        return -1;

    if (h.u8Type == FP_TYPE_MGMT && h.u8Subtype == FP_SUB_MGMT) {
        if (!mgmt_for_us(skb))
            return drop(skb);
        quvmgmt_rxdata(skb);
        return 0;
    }
    if (h.u8Type == FP_TYPE_HMB && h.u8Subtype == FP_SUB_HMB) {
        quvhmb_rxdata(skb);
        return 0;
    }

    // A data frame: gate, join, check, decompress, deliver.
    const bool bGated = READ_ONCE(psFpCfg->u8Encrypt) && !READ_ONCE(psFpCfg->u8AcceptClear);
    if (bGated && h.u8Subtype != FP_SUB_CCMP && h.u8Subtype != FP_SUB_EAPOL)
        return refuse_clear(skb, h);
    if (h.u16FragID != 0) {
        const int rc = join_fragment(&skb, h);
        if (rc <= 0)
            return rc;
    }
    if (h.u8Subtype == FP_SUB_CCMP && !unprotect(&skb, h))
        return -1;
    if (h.u8Type == FP_TYPE_DATA_LZO) {
        if (!frameproc_decompress_payld(&skb)) {
            fp_count(FP_STAT_RX_DECOMP_FAILED);
            count_rx_error();
            return drop(skb);
        }
        fp_count(FP_STAT_RX_DECOMPRESSED);
    }

    // The data callback reads the inner Ethernet header.
    if (!fp_has(skb, ETH_HLEN)) {
        DBGPRINT(QUV_DBG_FRAMEPROC, 7, "frameproc_rx: Dropping short data frame ( %d bytes )\n",
                 static_cast<int>(skb->len));
        count_rx_error();
        return drop(skb);
    }
    // In clear under encryption only EAPoL passes: what it carries decides,
    // not the subtype a sender wrote.
    if (bGated && h.u8Subtype == FP_SUB_EAPOL && get_be16(skb->data + ETH_OFF_TYPE) != ETH_P_PAE)
        return refuse_clear(skb, h);
    FpRxCb pfnRxCb = psFpCfg->pfnRxCb;
    if (!pfnRxCb)
        return drop(skb);
    pfnRxCb(psFpCfg, skb);
    return 0;
}

void skb_dump(const char* title, sk_buff* skb)
{
    DBGPRINT(QUV_DBG_FRAMEPROC, 6, "%s\n", title);
    DBGPRINT(QUV_DBG_FRAMEPROC, 6, "Headroom: %d\n", static_cast<int>(skb->data - skb->head));
    DBGPRINT(QUV_DBG_FRAMEPROC, 6, "Length: %d\n", static_cast<int>(skb->len));
    DBGPRINT(QUV_DBG_FRAMEPROC, 6, "Head: %p\n", static_cast<void*>(skb->head));
    DBGPRINT(QUV_DBG_FRAMEPROC, 6, "Data ptr: %p\n", static_cast<void*>(skb->data));
    DBGPRINT(QUV_DBG_FRAMEPROC, 6, "Tail ptr: %p\n", static_cast<void*>(skb->tail));
    DBGPRINT(QUV_DBG_FRAMEPROC, 6, "MAC: %p\n", static_cast<void*>(skb_mac_header(skb)));
    const long total = skb->end - skb->head;
    DBGPRINT(QUV_DBG_FRAMEPROC, 6, "Total: %d\n", static_cast<int>(total));
    for (long i = 0; i < total; ++i) {
        DBGPRINT(QUV_DBG_FRAMEPROC, 6, "%02x ", skb->head[i]);
        if (i % 16 == 15)
            DBGPRINT(QUV_DBG_FRAMEPROC, 6, "\n");
    }
    DBGPRINT(QUV_DBG_FRAMEPROC, 6, "\n\n");
}
