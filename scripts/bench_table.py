#!/usr/bin/env python3
"""The table of make bench: per benchmark the least processor time per
frame over the repetitions (ns; a busy machine preempts, which wall time
would count), MB/s and allocations per frame, then each path against its
floor or peer measured in the same run, with the targets."""
import json
import sys


def least(path):
    """Per benchmark the repetition with the least processor time: on a
    shared machine the least disturbed one, for floors and peers alike."""
    rows = {}
    for r in json.load(open(path))["benchmarks"]:
        if r.get("run_type", "iteration") != "iteration":
            continue
        name = r.get("run_name", r["name"])
        if name not in rows or r["cpu_time"] < rows[name]["cpu_time"]:
            rows[name] = r
    return rows


hw = least(sys.argv[1])
sw = least(sys.argv[2])


def ns(rows, name):
    return rows[name]["cpu_time"]


print("%-36s %12s %10s %8s" % ("benchmark (AES-NI run)", "ns/frame", "MB/s", "allocs"))
for name, r in hw.items():
    mbs = r.get("bytes_per_second", 0) / 1e6
    allocs = r.get("allocs/frame")
    print("%-36s %12.1f %10.1f %8s" % (name, r["cpu_time"], mbs, "" if allocs is None else "%.2f" % allocs))
print()
print("%-36s %12s %10s" % ("OpenSSL without AES-NI run", "ns/frame", "MB/s"))
for name, r in sw.items():
    print("%-36s %12.1f %10.1f" % (name, r["cpu_time"], r.get("bytes_per_second", 0) / 1e6))

# (label, numerator, denominator, target as the largest ratio allowed or None)
ratios = []
for n in (64, 512, 1500):
    ratios.append(("rx common path %d / memcpy %d" % (n, n), (hw, "BM_rx_path_clear/%d" % n),
                   (hw, "BM_memcpy/%d" % n), 5.0))
for n in (64, 512, 1500):
    ratios.append(("rx clear %d via eth1..quv0 / memcpy" % n, (hw, "BM_rx_clear/%d" % n), (hw, "BM_memcpy/%d" % n), None))
    ratios.append(("tx clear %d via quv0..eth1 / memcpy" % n, (hw, "BM_tx_clear/%d" % n), (hw, "BM_memcpy/%d" % n), None))
ratios += [
    ("compress_payld text / lzo1x_1_compress", (hw, "BM_compress_payld/text_1500"), (hw, "BM_lzo1x_1_compress/text_1500"), 1.10),
    ("compress_payld random / lzo1x_1_compress", (hw, "BM_compress_payld/random_1500"), (hw, "BM_lzo1x_1_compress/random_1500"), 1.10),
    ("decompress_payld / lzo1x_decompress_safe", (hw, "BM_decompress_payld"), (hw, "BM_lzo1x_decompress_safe"), 1.10),
    ("ccmp encrypt / OpenSSL CCM sw", (sw, "BM_ccmp_encrypt_1500"), (sw, "BM_openssl_ccm_encrypt_1500"), 1.0),
    ("ccmp decrypt / OpenSSL CCM sw", (sw, "BM_ccmp_decrypt_1500"), (sw, "BM_openssl_ccm_decrypt_1500"), 1.0),
    ("ccmp encrypt / OpenSSL CCM AES-NI", (hw, "BM_ccmp_encrypt_1500"), (hw, "BM_openssl_ccm_encrypt_1500"), None),
    ("ccmp decrypt / OpenSSL CCM AES-NI", (hw, "BM_ccmp_decrypt_1500"), (hw, "BM_openssl_ccm_decrypt_1500"), None),
    ("rijndaelEncrypt / OpenSSL block sw", (sw, "BM_rijndaelEncrypt"), (sw, "BM_openssl_aes128_block"), None),
    ("rijndaelEncrypt / OpenSSL block AES-NI", (hw, "BM_rijndaelEncrypt"), (hw, "BM_openssl_aes128_block"), None),
    ("tx ccmp 1500 / ccmp encrypt", (hw, "BM_tx_ccmp_1500"), (hw, "BM_ccmp_encrypt_1500"), None),
    ("rx ccmp 1500 / ccmp decrypt", (hw, "BM_rx_ccmp_1500"), (hw, "BM_ccmp_decrypt_1500"), None),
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
# The table reports; a target missed on a noisy machine does not fail make.
sys.exit(0)
