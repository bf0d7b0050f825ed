#!/usr/bin/env python3
"""The table of make bench: per benchmark the least processor time per
frame over the repetitions (ns; a busy machine preempts, which wall time
would count), MB/s, allocations per frame and the label (which CCMP
implementation ran), then each path against its floor or peer measured in
the same run, with the targets, and the cycles per byte of the CCMP and
OpenSSL rows (the clock from BM_clock_1000_adds of the same run)."""
import json
import sys


def least(path):
    """Per benchmark the repetition with the least processor time: on a
    shared machine the least disturbed one, for floors and peers alike."""
    rows = {}
    for r in json.load(open(path))["benchmarks"]:
        if r.get("run_type", "iteration") != "iteration" or r.get("error_occurred"):
            continue
        name = r.get("run_name", r["name"])
        if name not in rows or r["cpu_time"] < rows[name]["cpu_time"]:
            rows[name] = r
    return rows


hw = least(sys.argv[1])
sw = least(sys.argv[2])


def ns(rows, name):
    return rows[name]["cpu_time"]


print("%-36s %12s %10s %8s  %s" % ("benchmark (AES-NI run)", "ns/frame", "MB/s", "allocs", "label"))
for name, r in hw.items():
    mbs = r.get("bytes_per_second", 0) / 1e6
    allocs = r.get("allocs/frame")
    print("%-36s %12.1f %10.1f %8s  %s" % (name, r["cpu_time"], mbs, "" if allocs is None else "%.2f" % allocs,
                                          r.get("label", "")))
print()
print("%-36s %12s %10s %8s  %s" % ("run without AES-NI", "ns/frame", "MB/s", "allocs", "label"))
for name, r in sw.items():
    allocs = r.get("allocs/frame")
    print("%-36s %12.1f %10.1f %8s  %s" % (name, r["cpu_time"], r.get("bytes_per_second", 0) / 1e6,
                                          "" if allocs is None else "%.2f" % allocs, r.get("label", "")))

# (label, numerator, denominator, target as the largest ratio allowed or None)
ratios = []
for n in (64, 512, 1500):
    ratios.append(("rx common path %d / memcpy %d" % (n, n), (hw, "BM_rx_path_clear/%d" % n),
                   (hw, "BM_memcpy/%d" % n), 5.0))
for n in (64, 512, 1500):
    ratios.append(("rx clear %d via eth1..quv0 / memcpy" % n, (hw, "BM_rx_clear/%d" % n), (hw, "BM_memcpy/%d" % n), None))
    ratios.append(("tx clear %d via quv0..eth1 / memcpy" % n, (hw, "BM_tx_clear/%d" % n), (hw, "BM_memcpy/%d" % n), None))
# CCMP: the AES-instruction form against OpenSSL with AES-NI (the hardware
# limit), the table form against OpenSSL's software AES.
for op in ("encrypt", "decrypt"):
    for n in (64, 512, 1500):
        ratios.append(("ccmp %s %d / OpenSSL CCM AES-NI" % (op, n), (hw, "BM_ccmp_%s/%d" % (op, n)),
                       (hw, "BM_openssl_ccm_%s/%d" % (op, n)), 1.2 if n == 1500 else None))
for op in ("encrypt", "decrypt"):
    for n in (64, 512, 1500):
        ratios.append(("ccmp table %s %d / OpenSSL CCM sw" % (op, n), (sw, "BM_ccmp_%s/%d" % (op, n)),
                       (sw, "BM_openssl_ccm_%s/%d" % (op, n)), 1.0 if n == 1500 else None))
for op, k in (("encrypt", 0), ("decrypt", 1)):
    for w in (1, 2, 4, 8):
        ratios.append(("aesni %d in flight %s 1500 / OpenSSL" % (w, op), (hw, "BM_ccmp_aesni_inflight/%d/%d" % (w, k)),
                       (hw, "BM_openssl_ccm_%s/1500" % op), None))
ratios += [
    ("compress_payld text / lzo1x_1_compress", (hw, "BM_compress_payld/text_1500"), (hw, "BM_lzo1x_1_compress/text_1500"), 1.10),
    ("compress_payld random / lzo1x_1_compress", (hw, "BM_compress_payld/random_1500"), (hw, "BM_lzo1x_1_compress/random_1500"), 1.10),
    ("decompress_payld / lzo1x_decompress_safe", (hw, "BM_decompress_payld"), (hw, "BM_lzo1x_decompress_safe"), 1.10),
    ("tx ccmp 1500 / ccmp encrypt (table form)", (sw, "BM_tx_ccmp_1500"), (sw, "BM_ccmp_encrypt/1500"), None),
    ("rx ccmp 1500 / ccmp decrypt (table form)", (sw, "BM_rx_ccmp_1500"), (sw, "BM_ccmp_decrypt/1500"), None),
    ("rijndaelEncrypt / OpenSSL block sw", (sw, "BM_rijndaelEncrypt"), (sw, "BM_openssl_aes128_block"), None),
    ("rijndaelEncrypt / OpenSSL block AES-NI", (hw, "BM_rijndaelEncrypt"), (hw, "BM_openssl_aes128_block"), None),
    ("tx ccmp 1500 / ccmp encrypt", (hw, "BM_tx_ccmp_1500"), (hw, "BM_ccmp_encrypt/1500"), None),
    ("rx ccmp 1500 / ccmp decrypt", (hw, "BM_rx_ccmp_1500"), (hw, "BM_ccmp_decrypt/1500"), None),
    ("tx lzo text 1500 / lzo1x_1_compress", (hw, "BM_tx_lzo_text_1500"), (hw, "BM_lzo1x_1_compress/text_1500"), None),
    ("rx lzo text 1500 / lzo1x_decompress_safe", (hw, "BM_rx_lzo_text_1500"), (hw, "BM_lzo1x_decompress_safe"), None),
    ("tx split 3000 / memcpy 3000", (hw, "BM_tx_split_3000"), (hw, "BM_memcpy/3000"), None),
    ("rx join 3000 / memcpy 3000", (hw, "BM_rx_join_3000"), (hw, "BM_memcpy/3000"), None),
    # A new address refused by a full table of live entries, against the
    # ordinary frame's learning (an address the full table knows).
    ("learn new, full table / learn known", (hw, "BM_learn_new/2048"), (hw, "BM_learn_known/2048"), 10.0),
    ("learn new, half full / learn known", (hw, "BM_learn_new/1024"), (hw, "BM_learn_known/2048"), None),
    ("learn new, empty / learn known", (hw, "BM_learn_new/0"), (hw, "BM_learn_known/2048"), None),
]

print()
print("%-44s %8s %8s  %s" % ("ratio (time / time, same run)", "ratio", "target", ""))
for label, (ra, a), (rb, b), target in ratios:
    if a not in ra or b not in rb:
        print("%-44s %8s" % (label, "n/a"))
        continue
    r = ns(ra, a) / ns(rb, b)
    verdict = ""
    if target is not None:
        verdict = "met" if r <= target else "NOT met"
    print("%-44s %8.2f %8s  %s" % (label, r, "" if target is None else "<= %.2f" % target, verdict))

# Cycles per byte: the clock row is a chain of 1000 one-cycle additions.
def cpb_table(title, rows):
    clock = rows.get("BM_clock_1000_adds")
    if not clock:
        return
    ghz = 1000.0 / clock["cpu_time"]
    print()
    print("%-44s %8s  (%s, clock %.2f GHz)" % ("cycles per byte", "c/B", title, ghz))
    for name, r in rows.items():
        if not (name.startswith("BM_ccmp_") or name.startswith("BM_openssl_ccm_")):
            continue
        n = int(name.rsplit("/", 1)[1]) if not name.startswith("BM_ccmp_aesni_inflight") else 1500
        label = r.get("label", "")
        print("%-44s %8.2f  %s" % (name, r["cpu_time"] * ghz / n, label))


cpb_table("AES-NI run", hw)
cpb_table("run without AES-NI", sw)
# The table reports; a target missed on a noisy machine does not fail make.
sys.exit(0)
