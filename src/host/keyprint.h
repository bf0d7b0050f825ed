// What quvd remembers of a key it installed: a fingerprint, HMAC-SHA-256
// (FIPS 180-4, RFC 2104) under a salt drawn at random once per process and
// kept in memory only, so that a fingerprint tells nothing of the key
// outside this process, and nothing of it inside without the salt. No key
// byte is kept.
#pragma once

#include <cstddef>

#include "kernel/types.h"

constexpr size_t KEYPRINT_LEN = 32;

// The SHA-256 digest of data[0..len).
void sha256(const u8* data, size_t len, u8 out[32]);
// HMAC-SHA-256 of msg under key (at most 64 bytes). Its working copies are
// wiped.
void hmac_sha256(const u8* key, size_t key_len, const u8* msg, size_t msg_len, u8 out[32]);
// The fingerprint of key[0..len) under this process's salt (drawn at the
// first call). false when no salt can be had (getrandom failed): then
// there is no fingerprint, and none may be compared.
bool keyprint(const u8* key, size_t len, u8 out[KEYPRINT_LEN]);
