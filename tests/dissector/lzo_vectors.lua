-- Runs the dissector's LZO1X decompressor outside Wireshark on test vectors.
--
--   lua5.2 lzo_vectors.lua QUV_LUA VECTORS LIMIT
--
-- VECTORS holds one compressed stream per line in hex; for each, one line
-- comes out: "OK <hex of the output>" or "ERR <LZO result code's name>".
local quv = dofile(arg[1])
local limit = tonumber(arg[3])

local function unhex(h)
    return (h:gsub("..", function(x) return string.char(tonumber(x, 16)) end))
end
local function hex(s)
    return (s:gsub(".", function(c) return string.format("%02x", c:byte()) end))
end

for line in io.lines(arg[2]) do
    local ok, out, err = pcall(quv.lzo1x_decompress, unhex(line), limit)
    if not ok then
        print("LUAERROR " .. tostring(out))
    elseif out then
        print("OK " .. hex(out))
    else
        print("ERR " .. err)
    end
end
