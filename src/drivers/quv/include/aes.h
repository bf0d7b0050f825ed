// AES-128 forward cipher (FIPS-197), table form.
#pragma once

#include "kernel/types.h"

constexpr int AES_ROUND_KEY_WORDS = 44;

void rijndaelKeySetupEnc(u32 rk[AES_ROUND_KEY_WORDS], const u8 key[16]);
// in and out may be the same block.
void rijndaelEncrypt(const u32 rk[AES_ROUND_KEY_WORDS], const u8 in[16], u8 out[16]);
