-- quv.lua: a Wireshark and tshark dissector for quv tunnel frames.
--
--   tshark -X lua_script:quv.lua -r capture.pcap -Y quv
--   tshark -X lua_script:quv.lua -o quv.key:HEX32 -r capture.pcap -Y quv
--
-- A tunnel frame is an IEEE 802.3 frame with LLC/SNAP AA AA 03 whose five
-- SNAP bytes are the tunnel's own: fragment ID (2 bytes), fragment part,
-- type and subtype. Left alone, the analyser's Ethernet and LLC dissectors
-- take such a frame as unknown SNAP data; this one sits on the Ethernet
-- dissector's heuristic list, takes the frames that carry a tunnel header
-- and shows them as eth > quv > the inner frame:
--
--   data frames: a clear payload goes to the Ethernet dissector, so that
--     the inner frame shows; a compressed one (type 0xC1) is expanded with
--     the LZO1X decompressor below, bounded as a unit's is, and then shown;
--     a protected one (subtype 0xE1) shows its CCMP header and MIC, and
--     with the key preference (quv.key) is checked and decrypted first;
--   the two halves of a split frame are joined once both have been seen
--     (keyed by the sender's address and the fragment ID, as a unit does,
--     and kept within a unit's bounds), and each half says which it is and
--     where the joined frame shows;
--   management messages show their discovery type and addresses, HMB
--     frames their length.
--
-- Short and malformed frames are marked with expert info, never a Lua
-- error. Loaded a second time, the script does nothing.

---------------------------------------------------------------------------
-- LZO1X decompression, as a unit's safe decompressor does it: every read
-- stays inside the input, every write inside the output limit, every match
-- inside what was written. Returns the bytes as a string, or nil and the
-- LZO result code's name.

local byte, floor = string.byte, math.floor

local LZO_E_INPUT_OVERRUN = "LZO_E_INPUT_OVERRUN"
local LZO_E_OUTPUT_OVERRUN = "LZO_E_OUTPUT_OVERRUN"
local LZO_E_LOOKBEHIND_OVERRUN = "LZO_E_LOOKBEHIND_OVERRUN"
local LZO_E_INPUT_NOT_CONSUMED = "LZO_E_INPUT_NOT_CONSUMED"

local function lzo1x_decompress(src, limit)
    local n = #src
    local ip = 1 -- the next input byte
    local out, op = {}, 0 -- op: bytes written
    local t, m = 0, 0 -- the instruction's count; a match's source (0-based)
    local function have(k) return n - ip + 1 >= k end
    local function room(k) return limit - op >= k end
    local function literals(k)
        for _ = 1, k do
            op = op + 1
            out[op] = byte(src, ip)
            ip = ip + 1
        end
    end
    local function copy(k)
        for _ = 1, k do
            op = op + 1
            out[op] = out[m + 1]
            m = m + 1
        end
    end
    -- A run length longer than its field: zero bytes add 255 each, the
    -- first other byte ends it.
    local function long_count(base)
        while byte(src, ip) == 0 do
            t = t + 255
            ip = ip + 1
            if not have(1) then return false end
        end
        t = t + base + byte(src, ip)
        ip = ip + 1
        return true
    end

    if n < 1 then return nil, LZO_E_INPUT_OVERRUN end
    local state = "instruction"
    if byte(src, 1) > 17 then
        -- A first literal run of its own form.
        t = byte(src, 1) - 17
        ip = 2
        if t < 4 then
            state = "trailing_literals"
        else
            if not room(t) then return nil, LZO_E_OUTPUT_OVERRUN end
            if not have(t + 3) then return nil, LZO_E_INPUT_OVERRUN end
            literals(t)
            state = "after_run"
        end
    end

    while true do
        if state == "instruction" then
            if not have(3) then return nil, LZO_E_INPUT_OVERRUN end
            t = byte(src, ip)
            ip = ip + 1
            if t >= 16 then
                state = "match"
            else
                -- A literal run of t + 3 bytes.
                if t == 0 and not long_count(15) then return nil, LZO_E_INPUT_OVERRUN end
                if not room(t + 3) then return nil, LZO_E_OUTPUT_OVERRUN end
                if not have(t + 6) then return nil, LZO_E_INPUT_OVERRUN end
                literals(t + 3)
                state = "after_run"
            end
        elseif state == "after_run" then
            t = byte(src, ip)
            ip = ip + 1
            if t >= 16 then
                state = "match"
            else
                -- Three bytes from 2049 to 3072 back.
                m = op - 0x801 - floor(t / 4) - byte(src, ip) * 4
                ip = ip + 1
                if m < 0 then return nil, LZO_E_LOOKBEHIND_OVERRUN end
                if not room(3) then return nil, LZO_E_OUTPUT_OVERRUN end
                copy(3)
                state = "match_done"
            end
        elseif state == "match" then
            local len -- bytes to copy, or nil for a two-byte match
            if t >= 64 then
                -- Up to 8 bytes from at most 2048 back.
                m = op - 1 - floor(t / 4) % 8 - byte(src, ip) * 8
                ip = ip + 1
                len = floor(t / 32) + 1
            elseif t >= 32 then
                -- From at most 16384 back.
                t = t % 32
                if t == 0 then
                    if not long_count(31) then return nil, LZO_E_INPUT_OVERRUN end
                    if not have(2) then return nil, LZO_E_INPUT_OVERRUN end
                end
                m = op - 1 - floor((byte(src, ip) + byte(src, ip + 1) * 256) / 4)
                ip = ip + 2
                len = t + 2
            elseif t >= 16 then
                -- From 16385 to 49151 back; distance 16384 is the end.
                m = op - floor(t / 8) % 2 * 0x4000
                t = t % 8
                if t == 0 then
                    if not long_count(7) then return nil, LZO_E_INPUT_OVERRUN end
                    if not have(2) then return nil, LZO_E_INPUT_OVERRUN end
                end
                m = m - floor((byte(src, ip) + byte(src, ip + 1) * 256) / 4)
                ip = ip + 2
                if m == op then
                    if ip == n + 1 then break end
                    return nil, ip <= n and LZO_E_INPUT_NOT_CONSUMED or LZO_E_INPUT_OVERRUN
                end
                m = m - 0x4000
                len = t + 2
            else
                -- Two bytes from at most 1024 back.
                m = op - 1 - floor(t / 4) - byte(src, ip) * 4
                ip = ip + 1
                len = 2
            end
            if m < 0 then return nil, LZO_E_LOOKBEHIND_OVERRUN end
            if not room(len) then return nil, LZO_E_OUTPUT_OVERRUN end
            copy(len)
            state = "match_done"
        elseif state == "match_done" then
            -- The low two bits of the match's first byte of distance: up to
            -- three literals follow.
            t = byte(src, ip - 2) % 4
            state = t == 0 and "instruction" or "trailing_literals"
        else -- trailing_literals
            if not room(t) then return nil, LZO_E_OUTPUT_OVERRUN end
            if not have(t + 3) then return nil, LZO_E_INPUT_OVERRUN end
            literals(t)
            t = byte(src, ip)
            ip = ip + 1
            state = "match"
        end
    end

    local parts = {}
    for i = 1, op, 256 do
        parts[#parts + 1] = string.char(table.unpack(out, i, math.min(i + 255, op)))
    end
    return table.concat(parts)
end

-- A unit's bounds: the decompressor may write 2048 bytes, and a frame of
-- more than 1600 bytes is refused.
local LZO_OUT_LIMIT = 2048
local LZO_MAX_FRAME = 1600

---------------------------------------------------------------------------
-- AES-128 (FIPS-197) and CCM (RFC 3610), for the key preference: the
-- analyser's Lua on Debian 12 (Wireshark 4.0, Lua 5.2) has no cipher of its
-- own. Blocks are tables of 16 bytes (1-based); the state is four 32-bit
-- big-endian words, and each round is four table look-ups per word.

local bxor, band, bor, lshift, rshift, extract = bit32.bxor, bit32.band, bit32.bor, bit32.lshift, bit32.rshift,
    bit32.extract

local function xtime(b)
    b = b * 2
    if b >= 256 then b = bxor(b, 0x11B) end
    return b
end

-- The S-box from its definition: the multiplicative inverse in GF(2^8)
-- (0 for 0), then the affine transformation. The round tables follow.
local SBOX, T0, T1, T2, T3 = {}, {}, {}, {}, {}
do
    local function mul(a, b)
        local r = 0
        while b > 0 do
            if b % 2 == 1 then r = bxor(r, a) end
            a = xtime(a)
            b = floor(b / 2)
        end
        return r
    end
    local inv = { [0] = 0 }
    local exp, log = {}, {}
    local x = 1
    for i = 0, 254 do
        exp[i], log[x] = x, i
        x = mul(x, 3) -- 3 generates the multiplicative group
    end
    for a = 1, 255 do inv[a] = exp[(255 - log[a]) % 255] end
    local function rotl8(v, k) return band(bor(lshift(v, k), rshift(v, 8 - k)), 0xFF) end
    for a = 0, 255 do
        local b = inv[a]
        SBOX[a] = bxor(b, rotl8(b, 1), rotl8(b, 2), rotl8(b, 3), rotl8(b, 4), 0x63)
    end
    for a = 0, 255 do
        local s = SBOX[a]
        local s2 = xtime(s)
        local s3 = bxor(s2, s)
        local w = bor(lshift(s2, 24), lshift(s, 16), lshift(s, 8), s3)
        T0[a] = w
        T1[a] = bor(rshift(w, 8), lshift(band(w, 0xFF), 24))
        T2[a] = bor(rshift(w, 16), lshift(band(w, 0xFFFF), 16))
        T3[a] = bor(rshift(w, 24), lshift(band(w, 0xFFFFFF), 8))
    end
end

-- The 44 round-key words of a 16-byte key (a string).
local function aes128_expand(key)
    local w = {}
    for i = 0, 3 do
        local a, b, c, d = byte(key, 4 * i + 1, 4 * i + 4)
        w[i] = bor(lshift(a, 24), lshift(b, 16), lshift(c, 8), d)
    end
    local rcon = 1
    for i = 4, 43 do
        local t = w[i - 1]
        if i % 4 == 0 then
            -- RotWord, SubWord, Rcon.
            t = bor(lshift(SBOX[band(rshift(t, 16), 0xFF)], 24), lshift(SBOX[band(rshift(t, 8), 0xFF)], 16),
                lshift(SBOX[band(t, 0xFF)], 8), SBOX[rshift(t, 24)])
            t = bxor(t, lshift(rcon, 24))
            rcon = xtime(rcon)
        end
        w[i] = bxor(w[i - 4], t)
    end
    -- The last round key as bytes, for the last round's byte-wise XOR.
    w.last = {}
    for c = 0, 3 do
        for j = 1, 4 do w.last[4 * c + j] = extract(w[40 + c], 32 - 8 * j, 8) end
    end
    return w
end

-- Encrypts block 'b' (16 bytes, 1-based) in place with round keys 'w'.
local function aes128_encrypt(w, b)
    local s0 = bxor(((b[1] * 256 + b[2]) * 256 + b[3]) * 256 + b[4], w[0])
    local s1 = bxor(((b[5] * 256 + b[6]) * 256 + b[7]) * 256 + b[8], w[1])
    local s2 = bxor(((b[9] * 256 + b[10]) * 256 + b[11]) * 256 + b[12], w[2])
    local s3 = bxor(((b[13] * 256 + b[14]) * 256 + b[15]) * 256 + b[16], w[3])
    for r = 1, 9 do
        local k = 4 * r
        local t0 = bxor(T0[rshift(s0, 24)], T1[extract(s1, 16, 8)], T2[extract(s2, 8, 8)], T3[s3 % 256], w[k])
        local t1 = bxor(T0[rshift(s1, 24)], T1[extract(s2, 16, 8)], T2[extract(s3, 8, 8)], T3[s0 % 256],
            w[k + 1])
        local t2 = bxor(T0[rshift(s2, 24)], T1[extract(s3, 16, 8)], T2[extract(s0, 8, 8)], T3[s1 % 256],
            w[k + 2])
        local t3 = bxor(T0[rshift(s3, 24)], T1[extract(s0, 16, 8)], T2[extract(s1, 8, 8)], T3[s2 % 256],
            w[k + 3])
        s0, s1, s2, s3 = t0, t1, t2, t3
    end
    -- The last round: SubBytes, ShiftRows, AddRoundKey.
    local k = w.last
    b[1] = bxor(SBOX[rshift(s0, 24)], k[1])
    b[2] = bxor(SBOX[extract(s1, 16, 8)], k[2])
    b[3] = bxor(SBOX[extract(s2, 8, 8)], k[3])
    b[4] = bxor(SBOX[s3 % 256], k[4])
    b[5] = bxor(SBOX[rshift(s1, 24)], k[5])
    b[6] = bxor(SBOX[extract(s2, 16, 8)], k[6])
    b[7] = bxor(SBOX[extract(s3, 8, 8)], k[7])
    b[8] = bxor(SBOX[s0 % 256], k[8])
    b[9] = bxor(SBOX[rshift(s2, 24)], k[9])
    b[10] = bxor(SBOX[extract(s3, 16, 8)], k[10])
    b[11] = bxor(SBOX[extract(s0, 8, 8)], k[11])
    b[12] = bxor(SBOX[s1 % 256], k[12])
    b[13] = bxor(SBOX[rshift(s3, 24)], k[13])
    b[14] = bxor(SBOX[extract(s0, 16, 8)], k[14])
    b[15] = bxor(SBOX[extract(s1, 8, 8)], k[15])
    b[16] = bxor(SBOX[s2 % 256], k[16])
end

-- CCM with an 8-byte MIC, a 2-byte length field (a 13-byte nonce) and no
-- associated data, as a unit protects: opens 'data' (a string, the
-- ciphertext) with its MIC 'mic' (8 bytes). Returns the plaintext and
-- whether the MIC holds.
local CCM_M, CCM_L = 8, 2
local function ccm_open(w, nonce, data, mic)
    local n = #data
    -- The counter blocks A_i: flags (L - 1), nonce, i.
    local a = {}
    local function counter(i)
        a[1] = CCM_L - 1
        for j = 1, 13 do a[j + 1] = byte(nonce, j) end
        a[15], a[16] = floor(i / 256) % 256, i % 256
        aes128_encrypt(w, a)
        return a
    end
    -- Decrypt: the plaintext is the data XOR S_1, S_2, ...
    local plain = {}
    for blk = 0, floor((n + 15) / 16) - 1 do
        local s = counter(blk + 1)
        for j = 1, math.min(16, n - 16 * blk) do
            local o = 16 * blk + j
            plain[o] = bxor(byte(data, o), s[j])
        end
    end
    -- The CBC-MAC over B_0 (flags: no associated data, (M - 2) / 2, L - 1;
    -- nonce; length) and the plaintext padded with zeros.
    local x = { 8 * ((CCM_M - 2) / 2) + (CCM_L - 1) }
    for j = 1, 13 do x[j + 1] = byte(nonce, j) end
    x[15], x[16] = floor(n / 256) % 256, n % 256
    aes128_encrypt(w, x)
    for blk = 0, floor((n + 15) / 16) - 1 do
        for j = 1, 16 do
            local o = 16 * blk + j
            if o <= n then x[j] = bxor(x[j], plain[o]) end
        end
        aes128_encrypt(w, x)
    end
    -- The MIC is the MAC's first M bytes XOR S_0.
    local s0 = counter(0)
    local ok = #mic == CCM_M
    for j = 1, CCM_M do
        if not ok or bxor(x[j], s0[j]) ~= byte(mic, j) then ok = false end
    end
    local parts = {}
    for i = 1, n, 256 do parts[#parts + 1] = string.char(table.unpack(plain, i, math.min(i + 255, n))) end
    return table.concat(parts), ok
end

-- The preference's text as a 16-byte key, or nil: exactly 32 hex digits
-- (spaces and colons between them allowed, as the configuration's key file
-- may have them).
local function parse_key(text)
    local digits = text:gsub("[%s:]", "")
    if #digits ~= 32 or digits:find("[^%x]") then return nil end
    return (digits:gsub("..", function(h) return string.char(tonumber(h, 16)) end))
end

-- Outside Wireshark (the tests run the decompressor and the cipher on
-- their own) there is nothing to register.
if not Proto then
    return {
        lzo1x_decompress = lzo1x_decompress,
        LZO_OUT_LIMIT = LZO_OUT_LIMIT,
        LZO_MAX_FRAME = LZO_MAX_FRAME,
        aes128_expand = aes128_expand,
        aes128_encrypt = aes128_encrypt,
        ccm_open = ccm_open,
        parse_key = parse_key,
    }
end

---------------------------------------------------------------------------
-- Registration. The Debian package installs this file where the analyser
-- loads it by itself, and the project's own scripts name it with -X
-- lua_script: a second load finds the first registration and does nothing,
-- and so does any load after another copy has registered protocol "quv".

if rawget(_G, "quv_dissector_loaded") then return end
local made, quv = pcall(Proto, "quv", "quv tunnel")
if not made then return end
quv_dissector_loaded = true

local TYPE_DATA, TYPE_DATA_LZO, TYPE_MGMT, TYPE_HMB = 0xC0, 0xC1, 0xD1, 0xAC
local SUB_CLEAR, SUB_CCMP, SUB_EAPOL, SUB_MGMT, SUB_HMB = 0xE0, 0xE1, 0xEE, 0x5C, 0xE5
local HDR_LEN = 22
local CCMP_HDR_LEN, CCMP_MIC_LEN = 4, 8
local MGMT_MIN_LEN = 21
-- The most the 802.3 length field says (more is an Ethernet type).
local IEEE802_3_MAX_LEN = 1500

-- The type and subtype pairs a unit sends: what the heuristic takes for a
-- tunnel header.
local known_kinds = {
    [TYPE_DATA * 256 + SUB_CLEAR] = true,
    [TYPE_DATA * 256 + SUB_CCMP] = true,
    [TYPE_DATA * 256 + SUB_EAPOL] = true,
    [TYPE_DATA_LZO * 256 + SUB_CLEAR] = true,
    [TYPE_DATA_LZO * 256 + SUB_CCMP] = true,
    [TYPE_DATA_LZO * 256 + SUB_EAPOL] = true,
    [TYPE_MGMT * 256 + SUB_MGMT] = true,
    [TYPE_HMB * 256 + SUB_HMB] = true,
}

local types = {
    [TYPE_DATA] = "data",
    [TYPE_DATA_LZO] = "data, compressed",
    [TYPE_MGMT] = "management",
    [TYPE_HMB] = "HMB",
}
local subtypes = {
    [SUB_CLEAR] = "clear",
    [SUB_CCMP] = "CCMP",
    [SUB_EAPOL] = "EAPoL in clear",
    [SUB_MGMT] = "management",
    [SUB_HMB] = "HMB",
}
local discovery_types = {
    [1] = "discovery request",
    [2] = "reply",
    [3] = "reply",
    [4] = "update",
    [5] = "update",
    [6] = "acknowledgement",
}

-- The 802.3 header is quv's to show: the Ethernet dissector hands the whole
-- frame to its heuristics before it adds anything. It shows as Ethernet's
-- would, under Ethernet's names, so that the protocol hierarchy reads
-- eth > quv and the filters eth, eth.src, eth.dst, eth.addr and eth.len
-- hold for tunnel frames as for any other.
local pf = {
    eth = ProtoField.new("Ethernet", "eth", ftypes.PROTOCOL),
    eth_dst = ProtoField.ether("eth.dst", "Destination"),
    eth_src = ProtoField.ether("eth.src", "Source"),
    eth_addr = ProtoField.ether("eth.addr", "Address"),
    eth_len = ProtoField.uint16("eth.len", "Length", base.DEC),
    length = ProtoField.uint16("quv.length", "802.3 length", base.DEC),
    llc = ProtoField.bytes("quv.llc", "LLC/SNAP"),
    frag_id = ProtoField.uint16("quv.frag_id", "Fragment ID", base.HEX_DEC),
    frag_part = ProtoField.uint8("quv.frag_part", "Fragment part", base.DEC),
    type = ProtoField.uint8("quv.type", "Type", base.HEX, types),
    subtype = ProtoField.uint8("quv.subtype", "Subtype", base.HEX, subtypes),
    kind = ProtoField.string("quv.kind", "Kind"),
    compressed = ProtoField.bool("quv.compressed", "Compressed"),
    protected = ProtoField.bool("quv.protected", "Protected"),
    payload_len = ProtoField.uint16("quv.payload_len", "Payload length", base.DEC),
    padding = ProtoField.bytes("quv.padding", "Padding"),
    ccmp_pn = ProtoField.uint16("quv.ccmp.pn", "Packet number", base.DEC),
    ccmp_keyid_octet = ProtoField.uint8("quv.ccmp.keyid_octet", "Key ID octet", base.HEX),
    ccmp_keyid = ProtoField.uint8("quv.ccmp.keyid", "Key index", base.DEC, nil, 0xC0),
    ccmp_extiv = ProtoField.bool("quv.ccmp.extiv", "Extended IV", 8, nil, 0x20),
    ccmp_data = ProtoField.bytes("quv.ccmp.data", "Encrypted data"),
    ccmp_mic = ProtoField.bytes("quv.ccmp.mic", "MIC"),
    ccmp_decrypted = ProtoField.bool("quv.ccmp.decrypted", "Decrypted with the key preference"),
    lzo_len = ProtoField.uint16("quv.lzo.len", "Decompressed length", base.DEC),
    mgmt_type = ProtoField.uint16("quv.mgmt.type", "Discovery type", base.DEC, discovery_types),
    mgmt_dst = ProtoField.ether("quv.mgmt.dst", "Destination"),
    mgmt_src = ProtoField.ether("quv.mgmt.src", "Source"),
    mgmt_to = ProtoField.ether("quv.mgmt.to", "For unit"),
    hmb_len = ProtoField.uint16("quv.hmb.len", "HMB frame length", base.DEC),
    frag_half = ProtoField.string("quv.frag.half", "Half"),
    frag_partner = ProtoField.framenum("quv.frag.partner", "Other half in frame"),
    frag_joined_in = ProtoField.framenum("quv.frag.joined_in", "Joined in frame"),
    frag_joined_len = ProtoField.uint16("quv.frag.joined_len", "Joined payload length", base.DEC),
}
local fields = {}
for _, f in pairs(pf) do fields[#fields + 1] = f end
quv.fields = fields

local ex = {
    malformed = ProtoExpert.new("quv.malformed", "Malformed quv frame", expert.group.MALFORMED, expert.severity.ERROR),
    short = ProtoExpert.new("quv.short", "Frame shorter than its length field", expert.group.MALFORMED,
        expert.severity.WARN),
    lzo = ProtoExpert.new("quv.lzo.failed", "Compressed payload that does not expand", expert.group.MALFORMED,
        expert.severity.ERROR),
    pending = ProtoExpert.new("quv.frag.pending", "Half of a split frame, its other half not seen yet",
        expert.group.REASSEMBLE, expert.severity.NOTE),
    unjoined = ProtoExpert.new("quv.frag.unjoined", "Half of a split frame, its other half not seen",
        expert.group.REASSEMBLE, expert.severity.NOTE),
    bad_pair = ProtoExpert.new("quv.frag.bad_pair", "Two halves of one split frame with the same part",
        expert.group.REASSEMBLE, expert.severity.WARN),
    not_decrypted = ProtoExpert.new("quv.ccmp.not_decrypted", "Protected payload (not decrypted)",
        expert.group.SECURITY, expert.severity.CHAT),
    bad_mic = ProtoExpert.new("quv.ccmp.bad_mic", "Protected payload whose MIC does not hold under the key",
        expert.group.SECURITY, expert.severity.WARN),
    bad_key = ProtoExpert.new("quv.ccmp.bad_key", "The quv.key preference is not 32 hex digits",
        expert.group.PROTOCOL, expert.severity.WARN),
}
quv.experts = {}
for _, e in pairs(ex) do quv.experts[#quv.experts + 1] = e end

-- The key is the user's to type (Edit > Preferences > Protocols > quv, or
-- -o quv.key:HEX); the script keeps it in memory only.
quv.prefs.key = Pref.string("Key (32 hex digits)", "",
    "The network's AES-128 key, as in the units' key file: protected payloads are decrypted for display")

local eth_dissector = Dissector.get("eth_withoutfcs")

-- The round keys of the preference's key, made again when the text changes;
-- nil when there is none. 'bad' when the text is not a key.
local key_text, key_rounds, key_bad
local function current_key()
    local text = quv.prefs.key or ""
    if text ~= key_text then
        key_text = text
        local k = parse_key(text)
        key_rounds = k and aes128_expand(k) or nil
        key_bad = not k and text:find("%S") ~= nil
    end
    return key_rounds, key_bad
end

---------------------------------------------------------------------------
-- Joining halves. On the first pass each half is kept by the sender's
-- address and its fragment ID until its partner comes; what was found is
-- kept by frame number, so that later passes (and the GUI) show the same.
--
-- The store is bounded as a unit's is, so that a capture of lone halves
-- (a flood, a lossy link) costs no more memory than a short one: a half
-- expires FRAG_LIFETIME seconds of capture time after it came; a source
-- keeps at most FRAG_MAX_PER_SRC halves, and a half goes stale once that
-- many newer halves came from its source; at most FRAG_MAX_SOURCES sources
-- and FRAG_MAX_BYTES of payload are kept, the longest waiting giving way.
-- A half that gives way is never joined, as on a unit.

local FRAG_LIFETIME = 4 -- a unit keeps a lone half 2 to 4 seconds
local FRAG_MAX_PER_SRC = 64
local FRAG_MAX_SOURCES = 100
local FRAG_MAX_BYTES = 4 * 1024 * 1024

local store     -- the kept halves: see forget_halves
-- What was found, by frame number, in flat maps of at most one entry per
-- half: the other half's frame; on the frame that completed the pair, the
-- other half's bytes (its own it has on every pass); and whether the two
-- carried the same part.
local partner_of, other_bytes, bad_pair

local function forget_halves()
    store = {
        sources = {},  -- address -> { addr, by_id = { id -> half }, order, head, tail, count, last }
        n_sources = 0,
        bytes = 0,     -- payload bytes kept
        all = {},      -- every kept half in arrival order, all[all_head .. all_tail]
        all_head = 1,
        all_tail = 0,
        arrivals = 0,
    }
    partner_of, other_bytes, bad_pair = {}, {}, {}
end
forget_halves()
quv.init = forget_halves

-- A half leaves the store (matched, expired or given way); its source goes
-- with its last half. The arrival lists drop it when it reaches their head.
local function drop_half(h)
    if h.gone then return end
    h.gone = true
    local s = h.source
    if s.by_id[h.id] == h then s.by_id[h.id] = nil end
    s.count = s.count - 1
    store.bytes = store.bytes - #h.bytes
    h.bytes = nil
    if s.count == 0 and store.sources[s.addr] == s then
        store.sources[s.addr] = nil
        store.n_sources = store.n_sources - 1
    end
end

-- The heads of a source's arrival list that are gone, stale (more than
-- FRAG_MAX_PER_SRC newer halves behind them) or expired at 'now'.
local function trim_source(s, now)
    while s.head <= s.tail do
        local h = s.order[s.head]
        if not h.gone and s.tail - s.head < FRAG_MAX_PER_SRC and now - h.time <= FRAG_LIFETIME then break end
        drop_half(h)
        s.order[s.head] = nil
        s.head = s.head + 1
    end
end

-- The same for the store's arrival list, whose bounds are the bytes and
-- every source's halves together.
local function trim_all(now)
    while store.all_head <= store.all_tail do
        local h = store.all[store.all_head]
        if not h.gone and store.bytes <= FRAG_MAX_BYTES and store.all_tail - store.all_head < FRAG_MAX_SOURCES *
            FRAG_MAX_PER_SRC and now - h.time <= FRAG_LIFETIME then
            break
        end
        drop_half(h)
        store.all[store.all_head] = nil
        store.all_head = store.all_head + 1
    end
end

-- A new source when every place is taken: the source that kept nothing
-- for longest gives way.
local function evict_idlest()
    local idlest
    for _, s in pairs(store.sources) do
        if not idlest or s.last < idlest.last then idlest = s end
    end
    if not idlest then return end
    for _, h in pairs(idlest.by_id) do drop_half(h) end
    if store.sources[idlest.addr] == idlest then
        store.sources[idlest.addr] = nil
        store.n_sources = store.n_sources - 1
    end
end

local function note_half(pinfo, src, id, part, bytes)
    -- A frame dissected again before the first pass ends is not a new half.
    if partner_of[pinfo.number] then return end
    local now = pinfo.abs_ts
    store.arrivals = store.arrivals + 1
    trim_all(now)
    local s = store.sources[src]
    if s then trim_source(s, now) end
    s = store.sources[src]
    local kept = s and s.by_id[id]
    if kept and kept.frame == pinfo.number then return end
    if kept and math.abs(now - kept.time) > FRAG_LIFETIME then
        drop_half(kept)
        kept = nil
    end
    if kept then
        local kept_bytes = kept.bytes
        drop_half(kept)
        if kept.part == part or (part ~= 0 and part ~= 1) or (kept.part ~= 0 and kept.part ~= 1) then
            -- A unit drops both.
            partner_of[pinfo.number], partner_of[kept.frame] = kept.frame, pinfo.number
            bad_pair[pinfo.number], bad_pair[kept.frame] = true, true
            return
        end
        partner_of[pinfo.number], partner_of[kept.frame] = kept.frame, pinfo.number
        -- Kept outside Lua's heap, which grows to about twice what it
        -- holds between two collections.
        other_bytes[pinfo.number] = ByteArray.new(kept_bytes, true)
        return
    end
    if not s then
        if store.n_sources >= FRAG_MAX_SOURCES then evict_idlest() end
        s = { addr = src, by_id = {}, order = {}, head = 1, tail = 0, count = 0, last = 0 }
        store.sources[src] = s
        store.n_sources = store.n_sources + 1
    end
    local h = { source = s, id = id, frame = pinfo.number, part = part, bytes = bytes, time = now }
    s.by_id[id] = h
    s.tail = s.tail + 1
    s.order[s.tail] = h
    s.count = s.count + 1
    s.last = store.arrivals
    store.bytes = store.bytes + #bytes
    store.all_tail = store.all_tail + 1
    store.all[store.all_tail] = h
    trim_source(s, now)
    trim_all(now)
end

---------------------------------------------------------------------------
-- Payloads.

local function malformed(item, text)
    item:add_proto_expert_info(ex.malformed, text)
end

-- Our own inner frames are Ethernet frames, never tunnel frames again: the
-- heuristic stands aside while they are dissected.
local inner_depth = 0
local function call_eth(t, pinfo, tree)
    inner_depth = inner_depth + 1
    local ok, err = pcall(eth_dissector.call, eth_dissector, t, pinfo, tree)
    inner_depth = inner_depth - 1
    if not ok then error(err, 0) end
end

-- The CCMP header and MIC of a protected payload; with a key, the payload
-- decrypted. Returns the decrypted tvb, or nil.
local function ccmp_payload(ptvb, pinfo, tree, root, src_raw)
    local len = ptvb:len()
    local c = tree:add(quv, ptvb(), "CCMP")
    c:add(pf.ccmp_pn, ptvb(0, 2))
    c:add(pf.ccmp_keyid_octet, ptvb(3, 1))
    c:add(pf.ccmp_keyid, ptvb(3, 1))
    c:add(pf.ccmp_extiv, ptvb(3, 1))
    local n = len - CCMP_HDR_LEN - CCMP_MIC_LEN
    if n > 0 then c:add(pf.ccmp_data, ptvb(CCMP_HDR_LEN, n)) end
    c:add(pf.ccmp_mic, ptvb(len - CCMP_MIC_LEN, CCMP_MIC_LEN))
    pinfo.cols.info:append(", PN " .. ptvb(0, 2):uint())
    local rounds, bad = current_key()
    if bad then c:add_proto_expert_info(ex.bad_key) end
    if not rounds then
        c:add_proto_expert_info(ex.not_decrypted)
        return nil
    end
    -- The nonce: priority 0, the tunnel frame's source address, the PN,
    -- four zero bytes.
    local nonce = "\0" .. src_raw .. ptvb:raw(0, 2) .. "\0\0\0\0"
    local plain, ok = ccm_open(rounds, nonce, n > 0 and ptvb:raw(CCMP_HDR_LEN, n) or "",
        ptvb:raw(len - CCMP_MIC_LEN, CCMP_MIC_LEN))
    c:add(pf.ccmp_decrypted, ok):set_generated()
    if not ok then
        c:add_proto_expert_info(ex.bad_mic)
        pinfo.cols.info:append(" (MIC does not hold)")
        return nil
    end
    c:append_text(", decrypted")
    if n == 0 then return nil end
    return ByteArray.new(plain, true):tvb("Decrypted quv payload")
end

-- A data payload that is whole (not split, or joined): protection, then
-- compression, then the inner Ethernet frame.
local function data_payload(ptvb, pinfo, tree, root, protected, compressed, src_raw)
    local len = ptvb:len()
    if protected then
        if len < CCMP_HDR_LEN + CCMP_MIC_LEN then
            malformed(root, "a protected payload needs 12 bytes, this has " .. len)
            return
        end
        ptvb = ccmp_payload(ptvb, pinfo, tree, root, src_raw)
        if not ptvb then return end
        len = ptvb:len()
    end
    if compressed then
        if len == 0 then
            root:add_proto_expert_info(ex.lzo, "an empty compressed payload")
            return
        end
        local ok, out, err = pcall(lzo1x_decompress, ptvb():raw(), LZO_OUT_LIMIT)
        if not ok then out, err = nil, "not an LZO1X stream" end
        if not out then
            root:add_proto_expert_info(ex.lzo, "LZO1X: " .. err)
            return
        end
        local dtvb = ByteArray.new(out, true):tvb("Decompressed quv frame")
        root:add(pf.lzo_len, #out):set_generated()
        if #out > LZO_MAX_FRAME then
            root:add_proto_expert_info(ex.lzo, "expands to " .. #out .. " bytes, more than the " .. LZO_MAX_FRAME ..
                " a unit accepts")
            return
        end
        ptvb = dtvb
        len = #out
    end
    if len < 14 then
        malformed(root, "an inner Ethernet frame needs 14 bytes, this has " .. len)
        return
    end
    call_eth(ptvb, pinfo, tree)
end

-- One half of a split data frame: what it carries of the payload, then
-- the joined frame where both have been seen. On the first pass a half
-- whose partner has not come is only "not seen yet": it may come later.
local function data_half(ptvb, pinfo, tree, root, src_raw, id, part, protected, compressed)
    if not pinfo.visited then note_half(pinfo, src_raw, id, part, ptvb:raw()) end
    local n = pinfo.number
    local partner, other = partner_of[n], other_bytes[n]
    -- Joined in this frame when it holds the other's bytes, else in the other.
    local joined_in = partner and not bad_pair[n] and (other and n or partner)
    local which = part == 0 and "first" or part == 1 and "second" or "part " .. part .. " of two (bad)"
    local half = root:add(pf.frag_half, which)
    half:set_generated()
    if protected and part == 0 and ptvb:len() >= CCMP_HDR_LEN then
        root:add(pf.ccmp_pn, ptvb(0, 2))
        root:add(pf.ccmp_keyid, ptvb(3, 1))
    end
    if partner then root:add(pf.frag_partner, partner):set_generated() end
    if bad_pair[n] then
        root:add_proto_expert_info(ex.bad_pair, "frame " .. partner .. " carries the same part: a unit drops both")
        return
    end
    if not joined_in then
        root:add_proto_expert_info(pinfo.visited and ex.unjoined or ex.pending)
        pinfo.cols.info:append(", " .. which .. " half")
        return
    end
    root:add(pf.frag_joined_in, joined_in):set_generated()
    if not other then
        pinfo.cols.info:append(", " .. which .. " half (joined in frame " .. joined_in .. ")")
        return
    end
    local own = ptvb:bytes()
    local jtvb = (part == 0 and own .. other or other .. own):tvb("Joined quv frame")
    root:add(pf.frag_joined_len, jtvb:len()):set_generated()
    pinfo.cols.info:append(", " .. which .. " half, joined with frame " .. partner)
    data_payload(jtvb, pinfo, tree, root, protected, compressed, src_raw)
end

-- Six bytes as a hardware address, without name resolution.
local function mac_text(range)
    local b = range:bytes()
    local t = {}
    for i = 0, 5 do t[#t + 1] = string.format("%02x", b:get_index(i)) end
    return table.concat(t, ":")
end

local function mgmt_payload(ptvb, pinfo, root)
    if ptvb:len() < MGMT_MIN_LEN then
        malformed(root, "a management message needs 21 bytes, this has " .. ptvb:len())
        return
    end
    local dtype = ptvb(0, 2):uint()
    root:add(pf.mgmt_type, ptvb(0, 2))
    root:add(pf.mgmt_dst, ptvb(3, 6))
    root:add(pf.mgmt_src, ptvb(9, 6))
    root:add(pf.mgmt_to, ptvb(15, 6))
    pinfo.cols.info:append(", type " .. dtype .. (discovery_types[dtype] and " (" .. discovery_types[dtype] .. ")" or "") ..
        " for " .. mac_text(ptvb(15, 6)))
end

---------------------------------------------------------------------------
-- A frame: the whole tunnel frame from its 802.3 header on.

local function dissect(tvb, pinfo, tree)
    local total = tvb:len()
    local eth = tree:add(pf.eth, tvb(0, 14))
    eth:set_text("IEEE 802.3 Ethernet, Src: " .. mac_text(tvb(6, 6)) .. ", Dst: " .. mac_text(tvb(0, 6)))
    eth:add(pf.eth_dst, tvb(0, 6))
    eth:add(pf.eth_src, tvb(6, 6))
    eth:add(pf.eth_addr, tvb(0, 6)):set_hidden()
    eth:add(pf.eth_addr, tvb(6, 6)):set_hidden()
    eth:add(pf.eth_len, tvb(12, 2))
    local root = tree:add(quv, tvb(14), "quv tunnel")
    pinfo.cols.protocol = "QUV"
    local lenfield = tvb(12, 2):uint()
    root:add(pf.length, tvb(12, 2))
    root:add(pf.llc, tvb(14, 3))
    if total < HDR_LEN then
        malformed(root, "a tunnel header needs 22 bytes, the frame has " .. total)
        pinfo.cols.info = "quv: short frame (" .. total .. " bytes)"
        return
    end
    if lenfield < HDR_LEN - 14 then
        malformed(root, "length field " .. lenfield .. " does not even cover the tunnel header")
        pinfo.cols.info = "quv: bad length field"
        return
    end
    -- What the length field covers; padding past it is cut off, and a
    -- frame shorter than it says goes on with what arrived, as a unit does.
    local stop = 14 + lenfield
    if stop > total then
        root:add_proto_expert_info(ex.short, (stop - total) .. " bytes fewer than the length field says")
        stop = total
    elseif stop < total then
        root:add(pf.padding, tvb(stop, total - stop))
    end

    local id = tvb(17, 2):uint()
    local part = tvb(19, 1):uint()
    local ftype = tvb(20, 1):uint()
    local sub = tvb(21, 1):uint()
    root:add(pf.frag_id, tvb(17, 2))
    root:add(pf.frag_part, tvb(19, 1))
    root:add(pf.type, tvb(20, 1))
    root:add(pf.subtype, tvb(21, 1))
    local plen = stop - HDR_LEN
    root:add(pf.payload_len, plen):set_generated()
    -- An empty payload makes no tvb of its own.
    local ptvb = plen > 0 and tvb(HDR_LEN, plen):tvb() or nil

    if ftype == TYPE_MGMT and sub == SUB_MGMT then
        root:add(pf.kind, "management"):set_generated()
        root:append_text(", management message")
        pinfo.cols.info = "quv management message"
        if ptvb then mgmt_payload(ptvb, pinfo, root) else malformed(root, "a management message without payload") end
        return
    end
    if ftype == TYPE_HMB and sub == SUB_HMB then
        root:add(pf.kind, "HMB"):set_generated()
        root:add(pf.hmb_len, plen):set_generated()
        root:append_text(", HMB frame")
        pinfo.cols.info = "quv HMB frame, " .. plen .. " bytes"
        return
    end

    local compressed = ftype == TYPE_DATA_LZO
    local protected = sub == SUB_CCMP
    root:add(pf.kind, "data"):set_generated()
    root:add(pf.compressed, compressed):set_generated()
    root:add(pf.protected, protected):set_generated()
    root:append_text(", data" .. (protected and ", protected" or "") .. (compressed and ", compressed" or "") ..
        (id ~= 0 and string.format(", fragment 0x%04x part %d", id, part) or ""))
    pinfo.cols.info = "quv data" .. (protected and ", protected" or "") .. (compressed and ", compressed" or "") ..
        (id ~= 0 and string.format(", fragment 0x%04x", id) or "")
    local src_raw = tvb:raw(6, 6)
    if not ptvb then
        malformed(root, "a data frame without payload")
    elseif id ~= 0 then
        data_half(ptvb, pinfo, tree, root, src_raw, id, part, protected, compressed)
    else
        data_payload(ptvb, pinfo, tree, root, protected, compressed, src_raw)
    end
end

local function dissect_frame(tvb, pinfo, tree)
    -- A fault of this script shows as a malformed frame, never as a Lua
    -- error in the analyser.
    local ok, err = pcall(dissect, tvb, pinfo, tree)
    if not ok then
        local item = tree:add(quv, tvb(), "quv tunnel (not decoded)")
        item:add_proto_expert_info(ex.malformed, "not decoded: " .. tostring(err))
    end
    return tvb:len()
end
quv.dissector = dissect_frame

-- The tunnel header's SNAP bytes change with every frame (fragment ID,
-- part, type), so no LLC table can key it: the dissector sits on the
-- Ethernet dissector's heuristic list and takes an 802.3 frame (a length,
-- not a type) with LLC/SNAP AA AA 03 and a type and subtype a unit sends.
-- A frame too short to hold them is a short tunnel frame, marked as such.
local function heuristic(tvb, pinfo, tree)
    if inner_depth > 0 then return false end
    local total = tvb:len()
    if total < 17 or tvb(12, 2):uint() > IEEE802_3_MAX_LEN or tvb(14, 3):uint() ~= 0xAAAA03 then return false end
    if total >= HDR_LEN and not known_kinds[tvb(20, 2):uint()] then return false end
    dissect_frame(tvb, pinfo, tree)
    return true
end
quv:register_heuristic("eth", heuristic)
