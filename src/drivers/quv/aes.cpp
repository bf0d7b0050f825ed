// AES-128 forward cipher (FIPS-197) in the 32-bit table form: each round is
// sixteen table lookups and XORs. CCM needs only the forward direction, so
// there is no decryption schedule and no inverse cipher. The tables and the
// rounds are in aes_core.h, shared with the CCM loops.

#include "aes_core.h"

// Expands a 128-bit key into the 44 schedule words, first byte of each word
// most significant, so the schedule does not depend on host byte order.
void rijndaelKeySetupEnc(u32 rk[AES_ROUND_KEY_WORDS], const u8 key[16])
{
    using aes_gen::b0, aes_gen::b1, aes_gen::b2, aes_gen::b3;
    for (int i = 0; i < 4; ++i)
        rk[i] = get_be32(key + 4 * i);
    for (int i = 0; i < 10; ++i, rk += 4) {
        u32 t = rk[3];
        // SubWord(RotWord(t)) ^ rcon: the S-box of t's bytes 2, 1, 0, 3
        // (byte 0 least significant), from most to least significant.
        rk[4] = rk[0] ^ (Te4[b1(t)] & 0xff000000u) ^ (Te4[b2(t)] & 0x00ff0000u) ^ (Te4[b3(t)] & 0x0000ff00u) ^
                (Te4[b0(t)] & 0x000000ffu) ^ rcon[i];
        rk[5] = rk[1] ^ rk[4];
        rk[6] = rk[2] ^ rk[5];
        rk[7] = rk[3] ^ rk[6];
    }
}

// One block, ten rounds. All of 'in' is read before 'out' is written, so
// they may be the same block.
void rijndaelEncrypt(const u32 rk[AES_ROUND_KEY_WORDS], const u8 in[16], u8 out[16])
{
    aes_store(out, aes_encrypt(rk, aes_load(in)));
}
