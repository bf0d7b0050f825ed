-- quv.lua: a Wireshark and tshark dissector for quv tunnel frames.
--
--   tshark -X lua_script:quv.lua -r capture.pcap -Y quv
--
-- A tunnel frame is an IEEE 802.3 frame with LLC/SNAP AA AA 03 whose five
-- SNAP bytes are the tunnel's own: fragment ID (2 bytes), fragment part,
-- type and subtype. The analyser's own Ethernet and LLC dissectors take such
-- a frame as unknown SNAP data; this one runs after them (a post-dissector),
-- finds the frames that carry the tunnel header and adds protocol "quv":
--
--   data frames: a clear payload goes to the Ethernet dissector, so that
--     the inner frame shows; a compressed one (type 0xC1) is expanded with
--     the LZO1X decompressor below, bounded as a unit's is, and then shown;
--     a protected one (subtype 0xE1) shows its CCMP header and MIC (no key
--     is ever asked for);
--   the two halves of a split frame are joined once both have been seen
--     (keyed by the sender's address and the fragment ID, as a unit does),
--     and each half says which it is and where the joined frame shows;
--   management messages show their discovery type and addresses, HMB
--     frames their length.
--
-- Short and malformed frames are marked with expert info, never a Lua
-- error.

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

-- Outside Wireshark (the tests run the decompressor on its own) there is
-- nothing to register.
if not Proto then
    return { lzo1x_decompress = lzo1x_decompress, LZO_OUT_LIMIT = LZO_OUT_LIMIT, LZO_MAX_FRAME = LZO_MAX_FRAME }
end

---------------------------------------------------------------------------
-- The protocol.

local quv = Proto("quv", "quv tunnel")

local TYPE_DATA, TYPE_DATA_LZO, TYPE_MGMT, TYPE_HMB = 0xC0, 0xC1, 0xD1, 0xAC
local SUB_CLEAR, SUB_CCMP, SUB_EAPOL, SUB_MGMT, SUB_HMB = 0xE0, 0xE1, 0xEE, 0x5C, 0xE5
local HDR_LEN = 22
local CCMP_HDR_LEN, CCMP_MIC_LEN = 4, 8
local MGMT_MIN_LEN = 21
-- A unit keeps a lone half 2 to 4 seconds.
local FRAG_LIFETIME = 4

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

local pf = {
    length = ProtoField.uint16("quv.length", "802.3 length", base.DEC),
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
    unjoined = ProtoExpert.new("quv.frag.unjoined", "Half of a split frame, its other half not seen",
        expert.group.REASSEMBLE, expert.severity.NOTE),
    bad_pair = ProtoExpert.new("quv.frag.bad_pair", "Two halves of one split frame with the same part",
        expert.group.REASSEMBLE, expert.severity.WARN),
    not_decrypted = ProtoExpert.new("quv.ccmp.not_decrypted", "Protected payload (not decrypted)",
        expert.group.SECURITY, expert.severity.CHAT),
}
quv.experts = { ex.malformed, ex.short, ex.lzo, ex.unjoined, ex.bad_pair, ex.not_decrypted }

local f_eth_len = Field.new("eth.len")
local eth_dissector = Dissector.get("eth_withoutfcs")

---------------------------------------------------------------------------
-- Joining halves. On the first pass each half is kept by the sender's
-- address and its fragment ID until its partner comes; what was found is
-- kept by frame number, so that later passes (and the GUI) show the same.

local waiting   -- "src/id" -> { frame, part, bytes, time }
local frag_info -- frame number -> { partner, joined_in, bytes (in the frame that completes the pair), bad }

local function forget_halves()
    waiting = {}
    frag_info = {}
end
forget_halves()
quv.init = forget_halves

local function note_half(pinfo, src, id, part, bytes)
    local key = src .. "/" .. id
    local now = pinfo.abs_ts
    local kept = waiting[key]
    if kept and now - kept.time > FRAG_LIFETIME then kept = nil end
    if not kept then
        waiting[key] = { frame = pinfo.number, part = part, bytes = bytes, time = now }
        frag_info[pinfo.number] = {}
        return
    end
    waiting[key] = nil
    if kept.part == part or (part ~= 0 and part ~= 1) or (kept.part ~= 0 and kept.part ~= 1) then
        -- A unit drops both.
        frag_info[pinfo.number] = { partner = kept.frame, bad = true }
        frag_info[kept.frame] = { partner = pinfo.number, bad = true }
        return
    end
    local first, second = kept.bytes, bytes
    if part == 0 then first, second = bytes, kept.bytes end
    frag_info[pinfo.number] = { partner = kept.frame, joined_in = pinfo.number, bytes = first .. second }
    frag_info[kept.frame] = { partner = pinfo.number, joined_in = pinfo.number }
end

---------------------------------------------------------------------------
-- Payloads.

local function malformed(item, text)
    item:add_proto_expert_info(ex.malformed, text)
end

-- A data payload that is whole (not split, or joined): protection, then
-- compression, then the inner Ethernet frame.
local function data_payload(ptvb, pinfo, tree, root, protected, compressed)
    local len = ptvb:len()
    if protected then
        if len < CCMP_HDR_LEN + CCMP_MIC_LEN then
            malformed(root, "a protected payload needs 12 bytes, this has " .. len)
            return
        end
        local c = tree:add(quv, ptvb(), "CCMP")
        c:add(pf.ccmp_pn, ptvb(0, 2))
        c:add(pf.ccmp_keyid_octet, ptvb(3, 1))
        c:add(pf.ccmp_keyid, ptvb(3, 1))
        c:add(pf.ccmp_extiv, ptvb(3, 1))
        if len > CCMP_HDR_LEN + CCMP_MIC_LEN then c:add(pf.ccmp_data, ptvb(CCMP_HDR_LEN, len - CCMP_HDR_LEN - CCMP_MIC_LEN)) end
        c:add(pf.ccmp_mic, ptvb(len - CCMP_MIC_LEN, CCMP_MIC_LEN))
        c:add_proto_expert_info(ex.not_decrypted)
        pinfo.cols.info:append(", PN " .. ptvb(0, 2):uint())
        return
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
    eth_dissector:call(ptvb, pinfo, tree)
end

-- One half of a split data frame: what it carries of the payload, then
-- the joined frame where both have been seen.
local function data_half(ptvb, pinfo, tree, root, src, id, part, protected, compressed)
    if not pinfo.visited then note_half(pinfo, src, id, part, ptvb():bytes()) end
    local info = frag_info[pinfo.number] or {}
    local which = part == 0 and "first" or part == 1 and "second" or "part " .. part .. " of two (bad)"
    local half = root:add(pf.frag_half, which)
    half:set_generated()
    if protected and part == 0 and ptvb:len() >= CCMP_HDR_LEN then
        root:add(pf.ccmp_pn, ptvb(0, 2))
        root:add(pf.ccmp_keyid, ptvb(3, 1))
    end
    if info.partner then root:add(pf.frag_partner, info.partner):set_generated() end
    if info.bad then
        root:add_proto_expert_info(ex.bad_pair, "frame " .. info.partner .. " carries the same part: a unit drops both")
        return
    end
    if not info.joined_in then
        root:add_proto_expert_info(ex.unjoined)
        pinfo.cols.info:append(", " .. which .. " half")
        return
    end
    root:add(pf.frag_joined_in, info.joined_in):set_generated()
    if not info.bytes then
        pinfo.cols.info:append(", " .. which .. " half (joined in frame " .. info.joined_in .. ")")
        return
    end
    local jtvb = info.bytes:tvb("Joined quv frame")
    root:add(pf.frag_joined_len, jtvb:len()):set_generated()
    pinfo.cols.info:append(", " .. which .. " half, joined with frame " .. info.partner)
    data_payload(jtvb, pinfo, tree, root, protected, compressed)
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
-- A frame.

local function dissect(tvb, pinfo, tree)
    -- Only 802.3 frames (a length field, not a type) over Ethernet.
    local fi = f_eth_len()
    if not fi or fi.offset ~= 12 then return end
    local total = tvb:len()
    if total < 17 or tvb(14, 3):uint() ~= 0xAAAA03 then return end

    local root = tree:add(quv, tvb(), "quv tunnel")
    pinfo.cols.protocol = "QUV"
    local lenfield = tvb(12, 2):uint()
    root:add(pf.length, tvb(12, 2))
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
    if not ptvb then
        malformed(root, "a data frame without payload")
    elseif id ~= 0 then
        data_half(ptvb, pinfo, tree, root, mac_text(tvb(6, 6)), id, part, protected, compressed)
    else
        data_payload(ptvb, pinfo, tree, root, protected, compressed)
    end
end

function quv.dissector(tvb, pinfo, tree)
    -- A fault of this script shows as a malformed frame, never as a Lua
    -- error in the analyser.
    local ok, err = pcall(dissect, tvb, pinfo, tree)
    if not ok then
        local item = tree:add(quv, tvb(), "quv tunnel (not decoded)")
        item:add_proto_expert_info(ex.malformed, "not decoded: " .. tostring(err))
    end
end

register_postdissector(quv)
