// Which CCMP implementation runs (ccmp_cipher.h): chosen once at module
// start from what the processor offers, the fastest first. Another
// processor's instructions add their probe to the table below; neither the
// frame code nor the other implementations change.
#include "ccmp_cipher.h"

namespace {

// Best first; the table form, which runs everywhere, is the fallback.
const ccmp_cipher* (*const CIPHER_PROBES[])() = {ccmp_aesni_probe};

const ccmp_cipher* gpsCipher = &ccmp_cipher_table;

} // namespace

void ccmp_cipher_select()
{
    const ccmp_cipher* c = &ccmp_cipher_table;
    for (auto probe : CIPHER_PROBES) {
        if (const ccmp_cipher* p = probe()) {
            c = p;
            break;
        }
    }
    // Start-up writes no line of its own: the status entry names the
    // choice ("cipher").
    ccmp_cipher_set(c);
}

const ccmp_cipher* ccmp_cipher_active() { return READ_ONCE(gpsCipher); }

void ccmp_cipher_set(const ccmp_cipher* c) { WRITE_ONCE(gpsCipher, c); }
