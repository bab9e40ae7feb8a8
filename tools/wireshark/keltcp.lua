-- KEL-TCP dissector for Wireshark and tshark (4.0 or later, Lua 5.2).
--
-- Every KEL-TCP PDU travels as one UDP datagram between the server's
-- endpoint (UDP 13487) and the client's (UDP 13488) on one machine:
--
--   0       2       4               8               12  13  14  15
--   +-------+-------+---------------+---------------+---+---+---+-----------
--   | sport | dport |    seq_num    |    ack_num    |syn|ack|fin| payload...
--   +-------+-------+---------------+---------------+---+---+---+-----------
--
-- The multi-byte fields are in the byte order of the host that ran the
-- pair, with no conversion: little-endian on x86-64, the default here (the
-- preference "Header byte order" switches to big-endian). Each flag is a
-- whole byte, 1 set and 0 clear. A number that means nothing in its PDU
-- (the ack_num of a SYN or a data PDU, the seq_num of an ACK) carries all 32
-- bits set and is shown as "no number"; elsewhere 4294967295 is a number
-- like any other (the ack_num of a SYN-ACK answering a SYN whose seq_num
-- was 4294967295, the seq_num of such a data PDU).
--
-- Load it for one run with
--     tshark -X lua_script:tools/wireshark/keltcp.lua -r run.pcapng
-- or copy it into the personal plugins folder (~/.local/lib/wireshark/plugins/).

local keltcp = Proto("keltcp", "KEL-TCP")

local HEADER_SIZE = 15
local NO_NUMBER = 4294967295
local UDP_PORTS = { 13487, 13488 }
local SIDES = { [13487] = "server", [13488] = "client" }

-- The side that owns a UDP port, or the port itself for any other sender.
local function side_of(port)
    return SIDES[port] or ("port " .. tostring(port))
end

-- "client → server": which way the datagram went, by its UDP ports (the
-- KEL-TCP ports of the header do not tell the sides apart).
local function direction(pinfo)
    return side_of(pinfo.src_port) .. " → " .. side_of(pinfo.dst_port)
end

local f = {
    srcport = ProtoField.uint16("keltcp.srcport", "Source port", base.DEC),
    dstport = ProtoField.uint16("keltcp.dstport", "Destination port", base.DEC),
    seq = ProtoField.uint32("keltcp.seq", "Sequence number", base.DEC),
    ack = ProtoField.uint32("keltcp.ack", "Acknowledgement number", base.DEC),
    flags = ProtoField.bytes("keltcp.flags", "Flags", base.SPACE),
    syn = ProtoField.uint8("keltcp.flags.syn", "SYN", base.DEC),
    ackf = ProtoField.uint8("keltcp.flags.ack", "ACK", base.DEC),
    fin = ProtoField.uint8("keltcp.flags.fin", "FIN", base.DEC),
    kind = ProtoField.string("keltcp.kind", "Kind"),
    len = ProtoField.uint32("keltcp.len", "Payload length", base.DEC),
    payload = ProtoField.string("keltcp.payload", "Payload", base.UNICODE),
}
local FLAGS = { { field = f.syn, name = "SYN" }, { field = f.ackf, name = "ACK" }, { field = f.fin, name = "FIN" } }
keltcp.fields = { f.srcport, f.dstport, f.seq, f.ack, f.flags, f.syn, f.ackf, f.fin, f.kind, f.len, f.payload }

local e = {
    short = ProtoExpert.new("keltcp.short", "Datagram shorter than the 15-byte header",
        expert.group.MALFORMED, expert.severity.WARN),
    flag = ProtoExpert.new("keltcp.flag_value", "Flag byte other than 0 or 1",
        expert.group.PROTOCOL, expert.severity.WARN),
}
keltcp.experts = { e.short, e.flag }

local LITTLE, BIG = 1, 2
keltcp.prefs.byte_order = Pref.enum("Header byte order",
    LITTLE, "Byte order of the host that ran the pair (x86-64: little-endian)",
    { { "little", "Little-endian (x86-64)", LITTLE }, { "big", "Big-endian", BIG } }, false)

local function order_name()
    return keltcp.prefs.byte_order == BIG and "big-endian" or "little-endian"
end

-- A header field: its value in the chosen byte order, added to the tree.
-- Returns the value and the tree item.
local function add_number(tree, field, range)
    if keltcp.prefs.byte_order == BIG then
        return range:uint(), tree:add(field, range)
    end
    return range:le_uint(), tree:add_le(field, range)
end

-- The kind of a PDU by its flag bytes, as the server's dispatcher reads
-- them: syn and ack compared with exactly 1 or 0, fin never looked at.
local function kind_of(syn, ack)
    if syn == 1 and ack == 0 then
        return "SYN"
    elseif syn == 1 and ack == 1 then
        return "SYN-ACK"
    elseif syn == 0 and ack == 1 then
        return "ACK"
    elseif syn == 0 and ack == 0 then
        return "DATA"
    else
        return "OTHER"
    end
end

-- The numbers that mean nothing in a PDU of each kind. Of a PDU of no known
-- kind nothing is known: a value with all bits set is taken as no number.
local MEANINGLESS = { SYN = { ack = true }, DATA = { ack = true }, ACK = { seq = true }, ["SYN-ACK"] = {} }

local function is_no_number(kind, which, value)
    local meaningless = MEANINGLESS[kind]
    return value == NO_NUMBER and (meaningless == nil or meaningless[which] == true)
end

-- Adds the 32-bit number `which` ("seq" or "ack") of a PDU of `kind`,
-- marked when it is no number; returns the value, or nil for no number.
local function add_pdu_number(tree, field, range, kind, which)
    local value, item = add_number(tree, field, range)
    if is_no_number(kind, which, value) then
        item:append_text(" (no number)")
        return nil
    end
    return value
end

function keltcp.dissector(buf, pinfo, root)
    local size = buf:len()
    pinfo.cols.protocol = "KEL-TCP"
    local tree = root:add(keltcp, buf(), string.format("KEL-TCP, header in host byte order (%s)", order_name()))

    if size < HEADER_SIZE then
        -- Only the fields wholly present are shown.
        if size >= 2 then add_number(tree, f.srcport, buf(0, 2)) end
        if size >= 4 then add_number(tree, f.dstport, buf(2, 2)) end
        if size >= 8 then add_pdu_number(tree, f.seq, buf(4, 4), "OTHER", "seq") end
        if size >= 12 then add_pdu_number(tree, f.ack, buf(8, 4), "OTHER", "ack") end
        local bytes = size == 1 and "1 byte" or string.format("%d bytes", size)
        tree:add(f.kind, "OTHER"):set_generated()
        tree:add_proto_expert_info(e.short, "Datagram of " .. bytes .. ", shorter than the 15-byte header")
        pinfo.cols.info:set(direction(pinfo) .. " OTHER short datagram, " .. bytes)
        return size
    end

    local sport = add_number(tree, f.srcport, buf(0, 2))
    local dport = add_number(tree, f.dstport, buf(2, 2))
    -- The kind decides which numbers mean something: the flags first.
    local kind = kind_of(buf(12, 1):uint(), buf(13, 1):uint())
    local seq = add_pdu_number(tree, f.seq, buf(4, 4), kind, "seq")
    local ack_num = add_pdu_number(tree, f.ack, buf(8, 4), kind, "ack")

    -- The flags, one whole byte each at offsets 12, 13 and 14.
    local flags = tree:add(f.flags, buf(12, 3))
    local set = {}
    for i, flag in ipairs(FLAGS) do
        local range = buf(11 + i, 1)
        local item = flags:add(flag.field, range)
        local value = range:uint()
        if value == 0 then
            item:append_text(" (clear)")
        elseif value == 1 then
            item:append_text(" (set)")
        else
            item:append_text(" (not a flag value)")
            item:add_proto_expert_info(e.flag, string.format("%s flag byte is %d, not 0 or 1", flag.name, value))
        end
        if value ~= 0 then set[#set + 1] = flag.name end
    end
    flags:append_text(" (" .. (#set > 0 and table.concat(set, ", ") or "none") .. ")")

    tree:add(f.kind, kind):set_generated()

    local len = size - HEADER_SIZE
    tree:add(f.len, len):set_generated()
    if len > 0 then
        tree:add_packet_field(f.payload, buf(HEADER_SIZE), ENC_UTF_8)
    end

    -- "client → server DATA seq=0 len=9": the direction, the kind, then the
    -- numbers that mean something.
    local info = direction(pinfo) .. " " .. kind
    if seq ~= nil then info = info .. " seq=" .. seq end
    if ack_num ~= nil then info = info .. " ack=" .. ack_num end
    if len > 0 or kind == "DATA" then info = info .. " len=" .. len end
    pinfo.cols.info:set(info)
    tree:append_text(string.format(", %s, port %d -> %d", kind, sport, dport))
    return size
end

local udp_port = DissectorTable.get("udp.port")
for _, port in ipairs(UDP_PORTS) do
    udp_port:add(port, keltcp)
end
