-- Runs the dissector's AES-128 and CCM outside Wireshark on test vectors.
--
--   lua5.2 ccm_vectors.lua QUV_LUA VECTORS
--
-- VECTORS holds one case per line, fields in hex separated by spaces:
--   "aes KEY BLOCK"            -> "OK <ciphertext block>"
--   "ccm KEY NONCE DATA MIC"   -> "OK <plaintext>" or "BAD <plaintext>"
--   "key TEXT"                 -> "OK <key>" or "NONE" (TEXT in hex too)
local quv = dofile(arg[1])

local function unhex(h)
    return (h:gsub("..", function(x) return string.char(tonumber(x, 16)) end))
end
local function hex(s)
    return (s:gsub(".", function(c) return string.format("%02x", c:byte()) end))
end

for line in io.lines(arg[2]) do
    local f = {}
    for w in line:gmatch("%S+") do f[#f + 1] = w end
    local ok, out = pcall(function()
        if f[1] == "aes" then
            local w = quv.aes128_expand(unhex(f[2]))
            local b, s = {}, unhex(f[3])
            for i = 1, 16 do b[i] = s:byte(i) end
            quv.aes128_encrypt(w, b)
            return "OK " .. hex(string.char(table.unpack(b)))
        elseif f[1] == "ccm" then
            local w = quv.aes128_expand(unhex(f[2]))
            local plain, good = quv.ccm_open(w, unhex(f[3]), unhex(f[4] == "-" and "" or f[4]), unhex(f[5]))
            return (good and "OK " or "BAD ") .. hex(plain)
        else
            local k = quv.parse_key(unhex(f[2] or ""))
            return k and "OK " .. hex(k) or "NONE"
        end
    end)
    print(ok and out or "LUAERROR " .. tostring(out))
end
