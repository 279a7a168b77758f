-- qvpark.lua -- Wireshark/tshark dissector for the link between the
-- licence-plate cameras and the server in libqvpark (docs/protocol.md).
--
-- Install: copy to ~/.local/lib/wireshark/plugins/ (made if missing), or
-- load once: tshark -X lua_script:qvpark.lua -r capture.pcap
-- Registered on TCP port 9000 (the examples' port; preference
-- qvpark.tcp_port changes it); other ports with Decode As
-- ("-d tcp.port==PORT,qvpark" in tshark).
--
-- Frames are cut from the TCP stream (a frame may span segments, a segment
-- may hold several frames), unescaped (shown as the "Unescaped frame" data
-- source), their checksum checked, and the payload of every message decoded.
-- GB2312 texts are shown as text.

local qv = Proto("qvpark", "QV camera link")

local DEFAULT_PORT = 9000
local MAX_FRAME = 65536   -- longer without an end byte: not a frame

local CAMERA_TO_SERVER, SERVER_TO_CAMERA = 0, 1

-- ---- fields ------------------------------------------------------------------

local f = {}
local function field(key, value) f[key] = value end

field("direction", ProtoField.uint8("qvpark.direction", "Direction", base.DEC,
    {[0] = "camera to server", [1] = "server to camera"}))
field("start", ProtoField.uint8("qvpark.start", "Start byte", base.HEX))
field("stop", ProtoField.uint8("qvpark.end", "End byte", base.HEX))
field("wire_length", ProtoField.uint16("qvpark.wire_length", "Frame bytes on the wire"))
field("escapes", ProtoField.uint16("qvpark.escapes", "Escaped bytes"))
field("ignored", ProtoField.bytes("qvpark.ignored", "Bytes outside a frame"))
field("timestamp", ProtoField.uint32("qvpark.timestamp", "timeStamp", base.HEX_DEC))
field("capture_time", ProtoField.absolute_time("qvpark.capture_time", "Capture time", base.UTC))
field("command", ProtoField.uint8("qvpark.command", "Command", base.HEX))
field("letter", ProtoField.string("qvpark.letter", "Command letter"))
field("name", ProtoField.string("qvpark.name", "Message"))
field("summary", ProtoField.string("qvpark.summary", "Summary"))
field("count", ProtoField.uint16("qvpark.count", "packetCount"))
field("index", ProtoField.uint16("qvpark.index", "packetIndex"))
field("length", ProtoField.uint16("qvpark.length", "dataLength"))
field("payload", ProtoField.bytes("qvpark.payload", "Payload"))
field("checksum", ProtoField.uint16("qvpark.checksum", "Checksum", base.HEX))
field("checksum_computed", ProtoField.uint16("qvpark.checksum.computed", "Computed checksum", base.HEX))
field("checksum_status", ProtoField.uint8("qvpark.checksum.status", "Checksum status", base.DEC,
    {[0] = "Bad", [1] = "Good"}))
field("main_type", ProtoField.uint16("qvpark.main_type", "mainType", base.HEX))
field("sub_type", ProtoField.uint16("qvpark.sub_type", "subType", base.HEX))
field("data", ProtoField.bytes("qvpark.data", "Data"))
field("reply", ProtoField.bytes("qvpark.reply", "Answer"))

-- connecting
field("version_reserved", ProtoField.bytes("qvpark.version.reserved", "Not read"))
field("version_text", ProtoField.string("qvpark.version.text", "Firmware version"))
field("device_id", ProtoField.string("qvpark.device_id", "Device ID"))

-- plate results
field("plate_header", ProtoField.string("qvpark.plate.header_kind", "Header"))
field("plate_first", ProtoField.uint8("qvpark.plate.first_byte", "Not read", base.HEX))
field("plate_text_header", ProtoField.string("qvpark.plate.header_text", "Header text"))
field("plate_colour", ProtoField.uint8("qvpark.plate.colour", "Plate colour", base.DEC,
    {[1] = "white", [2] = "black", [3] = "blue", [4] = "yellow", [5] = "green"}))
field("plate_text", ProtoField.string("qvpark.plate.text", "Plate"))
field("plate_confidence", ProtoField.uint16("qvpark.plate.confidence", "Confidence"))
field("plate_extra", ProtoField.uint8("qvpark.plate.extra", "Extra byte"))
field("plate_reserved", ProtoField.bytes("qvpark.plate.reserved", "Not read"))
field("plate_raw16", ProtoField.bytes("qvpark.plate.raw", "Header bytes 1 to 16"))
field("picture_size", ProtoField.uint32("qvpark.plate.picture_size", "Picture size"))
field("pieces", ProtoField.uint16("qvpark.plate.pieces", "Picture pieces"))
field("piece_index", ProtoField.uint16("qvpark.piece.index", "Piece"))
field("piece_count", ProtoField.uint16("qvpark.piece.count", "Of packets"))
field("piece_size", ProtoField.uint16("qvpark.piece.size", "Piece size"))
field("piece_offset", ProtoField.uint32("qvpark.piece.offset", "Picture offset"))
field("piece_last", ProtoField.bool("qvpark.piece.last", "Last piece"))
field("piece_data", ProtoField.bytes("qvpark.piece.data", "Picture bytes"))
field("missing_count", ProtoField.uint16("qvpark.missing.count", "Missing pieces"))
field("missing_index", ProtoField.uint16("qvpark.missing.index", "Missing piece"))
field("missing_flag", ProtoField.uint8("qvpark.missing.flag", "Entry flag", base.HEX))
field("complete", ProtoField.bool("qvpark.picture.complete", "Picture complete"))
field("tail_length", ProtoField.uint32("qvpark.tail.length", "Tail record block length"))
field("tail_major", ProtoField.uint8("qvpark.tail.major", "Tail record major version", base.DEC, nil, 0xF0))
field("tail_minor", ProtoField.uint8("qvpark.tail.minor", "Tail record minor version", base.DEC, nil, 0x0F))
field("tail_lead", ProtoField.uint32("qvpark.tail.lead", "Lead value"))
field("tail_x1", ProtoField.uint32("qvpark.tail.x1", "Plate position 1"))
field("tail_y1", ProtoField.uint32("qvpark.tail.y1", "Plate position 2"))
field("tail_x2", ProtoField.uint32("qvpark.tail.x2", "Plate position 3"))
field("tail_y2", ProtoField.uint32("qvpark.tail.y2", "Plate position 4"))
field("tail_magic", ProtoField.string("qvpark.tail.magic", "Tail record mark"))

-- reports and requests
field("state_length", ProtoField.uint8("qvpark.state.list_length", "Entry list length"))
field("state_type", ProtoField.uint8("qvpark.state.entry_type", "Entry type", base.DEC,
    {[0] = "signal flags", [1] = "state flags"}))
field("state_value", ProtoField.uint8("qvpark.state.entry_value", "Entry value", base.HEX))
field("signal0", ProtoField.bool("qvpark.state.signal0", "Signal flag 0", 8, nil, 0x01))
field("signal1", ProtoField.bool("qvpark.state.signal1", "Signal flag 1", 8, nil, 0x02))
field("signal2", ProtoField.bool("qvpark.state.signal2", "Signal flag 2", 8, nil, 0x04))
field("signal3", ProtoField.bool("qvpark.state.signal3", "Signal flag 3", 8, nil, 0x08))
field("state0", ProtoField.bool("qvpark.state.state0", "State flag 0", 8, nil, 0x01))
field("state1", ProtoField.bool("qvpark.state.state1", "State flag 1", 8, nil, 0x02))
field("cap_first", ProtoField.uint16("qvpark.capability.first", "First capability value"))
field("cap_second", ProtoField.uint16("qvpark.capability.second", "Second capability value"))
field("time_copied", ProtoField.uint8("qvpark.time.copied", "Copied byte", base.HEX))
field("time_text", ProtoField.string("qvpark.time.text", "Server time"))
field("time_seconds", ProtoField.string("qvpark.time.seconds", "Server time, seconds since 1970"))
field("time_value", ProtoField.absolute_time("qvpark.time.value", "Server time (UTC)", base.UTC))

-- commands
field("capture_mode", ProtoField.uint16("qvpark.capture.mode", "Capture mode", base.HEX))
field("capture_serial", ProtoField.uint32("qvpark.capture.serial", "Capture serial", base.HEX_DEC))
field("image_count", ProtoField.uint8("qvpark.config.image_count", "Pictures per capture"))
field("camera_ip", ProtoField.ipv4("qvpark.config.camera_ip", "New camera address"))
field("server_ip", ProtoField.ipv4("qvpark.config.server_ip", "Server address"))
field("server_port", ProtoField.uint32("qvpark.config.server_port", "Server port"))
field("enable", ProtoField.uint8("qvpark.config.enable", "Enable", base.DEC,
    {[0] = "disable", [1] = "enable"}))
field("aux_device", ProtoField.uint8("qvpark.config.aux_device", "Auxiliary device", base.HEX))
field("gate_close", ProtoField.uint8("qvpark.gate.close", "Close value", base.HEX))

-- LED display
field("led_head", ProtoField.uint8("qvpark.led.head", "Record head", base.HEX))
field("led_offset", ProtoField.uint16("qvpark.led.offset", "Item offset"))
field("led_item", ProtoField.string("qvpark.led.item", "Item text"))
field("led_item_byte", ProtoField.uint8("qvpark.led.item_byte", "Item byte", base.HEX))
field("led_fixed", ProtoField.bytes("qvpark.led.fixed", "Fixed-message mark"))
field("led_colour", ProtoField.uint8("qvpark.led.colour", "Colour", base.DEC,
    {[0] = "red", [1] = "two-colour", [2] = "green"}))
field("led_mode", ProtoField.uint8("qvpark.led.mode", "Mode", base.DEC,
    {[1] = "message", [2] = "number"}))
local LED_MESSAGES = {[1] = "已满", [2] = "空位", [3] = "车位已满",
    [4] = "非授权车辆", [5] = "入车请让行", [6] = "出车请让行"}
field("led_message", ProtoField.uint8("qvpark.led.message", "Message code", base.DEC, LED_MESSAGES))
field("led_number", ProtoField.string("qvpark.led.number", "Number"))
field("led_copy", ProtoField.bytes("qvpark.led.copy", "Copy of colour, mode and value"))
field("led_text_kind", ProtoField.uint8("qvpark.led.text_kind", "Text kind", base.HEX))
field("led_text", ProtoField.string("qvpark.led.text", "Display text"))

-- voice
field("voice_speed", ProtoField.uint8("qvpark.voice.speed", "Speed"))
field("voice_pitch", ProtoField.uint8("qvpark.voice.pitch", "Pitch"))
field("voice_volume", ProtoField.uint8("qvpark.voice.volume", "Volume"))
field("voice_voice", ProtoField.uint8("qvpark.voice.voice", "Voice", base.DEC,
    {[0] = "female", [1] = "male"}))
field("voice_source", ProtoField.uint8("qvpark.voice.source", "Source", base.DEC,
    {[0] = "reads the display", [1] = "reads voice commands"}))
field("voice_interrupt", ProtoField.uint8("qvpark.voice.interrupt", "Interrupt"))
field("voice_length", ProtoField.uint16("qvpark.voice.length", "Text length"))
field("voice_text", ProtoField.string("qvpark.voice.text", "Text"))

-- white lists
field("wl_reserved", ProtoField.uint16("qvpark.wl.reserved", "Reserved", base.HEX))
field("wl_size", ProtoField.uint32("qvpark.wl.size", "File size"))
field("wl_md5", ProtoField.bytes("qvpark.wl.md5", "MD5"))
field("wl_frames", ProtoField.uint16("qvpark.wl.frames", "Data frames"))
field("wl_offset", ProtoField.uint32("qvpark.wl.offset", "File offset"))
field("wl_data_length", ProtoField.uint16("qvpark.wl.data_length", "Data bytes"))
field("wl_data", ProtoField.string("qvpark.wl.data", "File text"))
field("wl_status", ProtoField.uint16("qvpark.wl.status", "Status word"))
field("wl_substatus", ProtoField.uint8("qvpark.wl.substatus", "Sub-status"))
field("wl_meaning", ProtoField.string("qvpark.wl.meaning", "Meaning"))

local list = {}
for _, v in pairs(f) do list[#list + 1] = v end
qv.fields = list

local e_checksum = ProtoExpert.new("qvpark.checksum.bad", "Bad checksum",
    expert.group.CHECKSUM, expert.severity.ERROR)
local e_length = ProtoExpert.new("qvpark.length.bad", "dataLength does not match the frame",
    expert.group.MALFORMED, expert.severity.ERROR)
local e_short = ProtoExpert.new("qvpark.short", "Frame too short",
    expert.group.MALFORMED, expert.severity.ERROR)
local e_index = ProtoExpert.new("qvpark.index.bad", "packetIndex not below packetCount",
    expert.group.PROTOCOL, expert.severity.WARN)
local e_long = ProtoExpert.new("qvpark.long", "Frame longer than the server takes (2075 bytes)",
    expert.group.PROTOCOL, expert.severity.WARN)
local e_ignored = ProtoExpert.new("qvpark.ignored.note", "Bytes outside a frame (the server ignores them)",
    expert.group.PROTOCOL, expert.severity.NOTE)
local e_payload = ProtoExpert.new("qvpark.payload.bad", "Payload not as the message needs",
    expert.group.MALFORMED, expert.severity.WARN)
qv.experts = {e_checksum, e_length, e_short, e_index, e_long, e_ignored, e_payload}

qv.prefs.tcp_port = Pref.uint("TCP port", DEFAULT_PORT, "The server's port the cameras connect to")

-- ---- names -------------------------------------------------------------------

local TO_SERVER_NAMES = {
    [0x42] = "taken without action", [0x43] = "connection message", [0x44] = "device ID",
    [0x45] = "taken without action", [0x46] = "camera notice", [0x47] = "taken without action",
    [0x4A] = "plate result", [0x4C] = "taken without action", [0x4D] = "taken without action",
    [0x4F] = "taken without action", [0x50] = "taken without action",
    [0x51] = "taken without action", [0x52] = "taken without action",
    [0x56] = "version report", [0x59] = "report or request", [0x5A] = "request",
    [0x81] = "taken without action", [0x82] = "taken without action",
    [0x97] = "white-list acknowledgement",
}
local TO_CAMERA_NAMES = {
    [0x42] = "reboot", [0x43] = "connection answer", [0x44] = "device-ID answer",
    [0x45] = "pictures per capture", [0x46] = "notice answer", [0x47] = "capture",
    [0x4A] = "plate-result answer", [0x4C] = "gate forced open", [0x4D] = "gate forced closed",
    [0x4E] = "camera address", [0x4F] = "gate back to normal", [0x50] = "LED parking record",
    [0x52] = "gate open", [0x55] = "server address", [0x56] = "version request",
    [0x58] = "server port", [0x59] = "command or answer", [0x5A] = "command or answer",
    [0x97] = "white list",
}

local function letter(code)
    if code >= 0x41 and code <= 0x5A then return string.char(code) end
    return tostring(code)
end

-- ---- helpers -----------------------------------------------------------------

-- GB2312 bytes as UTF-8.  TvbRange:string cuts its result to the length of
-- the range, too short for multi-byte output; so characters are converted
-- one at a time from a 3-byte range (the payload is always followed by the
-- checksum) and the first character of the result is kept.
local function gb_text(tvb, off, n)
    local out = {}
    local i = 0
    local total = tvb:len()
    while i < n do
        local b = tvb(off + i, 1):uint()
        if b < 0x80 then
            out[#out + 1] = string.char(b)
            i = i + 1
        elseif i + 1 < n then
            local s = tvb(off + i, math.min(3, total - off - i)):string(ENC_GB18030)
            out[#out + 1] = s:match("^[\194-\244][\128-\191]*") or "?"
            i = i + 2
        else
            out[#out + 1] = "?"
            i = i + 1
        end
    end
    return table.concat(out)
end

-- Text up to the first zero byte (or len) of tvb(off, len), added as field;
-- returns the text (UTF-8).
local function add_text(tree, fld, tvb, off, len, enc)
    enc = enc or ENC_GB18030
    local n = 0
    while n < len and tvb(off + n, 1):uint() ~= 0 do n = n + 1 end
    if n == 0 then
        if len > 0 then tree:add(fld, tvb(off, len), "") end
        return ""
    end
    local r = tvb(off, n)
    tree:add_packet_field(fld, r, enc)
    if enc == ENC_GB18030 then return gb_text(tvb, off, n) end
    return r:string(enc)
end

local function hex(tvb, off, len)
    local t = {}
    for i = 0, len - 1 do t[#t + 1] = string.format("%02x", tvb(off + i, 1):uint()) end
    return table.concat(t, " ")
end

local function need(tree, tvb, off, n, have, what)
    if have < n then
        tree:add_tvb_expert_info(e_payload, tvb(off, have > 0 and have or 0),
            string.format("%s needs %d payload bytes, has %d", what, n, have))
        return false
    end
    return true
end

-- The sub-command header of Y and Z frames; returns it as one number.
local function sub_header(t, u, p)
    t:add(f.main_type, u(p, 2))
    t:add(f.sub_type, u(p + 2, 2))
    return u(p, 4):uint()
end

-- ---- payloads: camera to server ----------------------------------------------

local function plate_header(t, u, p, n, count)
    if n == 65 then
        t:add(f.plate_header, u(p, n), "long")
        t:add(f.plate_first, u(p, 1))
        add_text(t, f.plate_text_header, u, p + 1, 28, ENC_ASCII)
        t:add(f.plate_colour, u(p + 29, 1))
        local plate = add_text(t, f.plate_text, u, p + 30, 15)
        t:add(f.plate_confidence, u(p + 45, 2))
        t:add(f.plate_extra, u(p + 47, 1))
        t:add(f.plate_reserved, u(p + 48, 13))
        t:add(f.picture_size, u(p + 61, 4))
        local size = u(p + 61, 4):uint()
        local colours = {"white", "black", "blue", "yellow", "green"}
        return string.format("plate header: %s, %s, confidence %d, picture %d bytes", plate,
            colours[u(p + 29, 1):uint()] or "colour " .. u(p + 29, 1):uint(),
            u(p + 45, 2):uint(), size), size
    elseif n >= 21 then
        t:add(f.plate_header, u(p, n), "short")
        t:add(f.plate_first, u(p, 1))
        t:add(f.plate_raw16, u(p + 1, 16))
        t:add(f.picture_size, u(p + 17, 4))
        local size = u(p + 17, 4):uint()
        return string.format("short plate header: picture %d bytes", size), size
    end
    t:add(f.plate_header, u(p, n), "too short")
    t:add_tvb_expert_info(e_payload, u(p, n), "A plate header has 21 bytes at least")
    return "plate header too short", nil
end

-- The tail record at the end of the last piece, when all of it is there.
local function tail_record(t, u, p, n)
    if n < 52 or u(p + n - 7, 7):string() ~= "QVIMAGE" then return end
    local L = u(p + n - 12, 4):uint()
    if L < 40 or L + 12 > n then return end
    local b = p + n - 12 - L
    local tt = t:add(qv, u(b, L + 12), "Tail record")
    tt:add(f.tail_lead, u(b + 20, 4))
    tt:add(f.tail_x1, u(b + 24, 4))
    tt:add(f.tail_y1, u(b + 28, 4))
    tt:add(f.tail_x2, u(b + 32, 4))
    tt:add(f.tail_y2, u(b + 36, 4))
    tt:add(f.tail_length, u(p + n - 12, 4))
    tt:add(f.tail_major, u(p + n - 8, 1))
    tt:add(f.tail_minor, u(p + n - 8, 1))
    tt:add(f.tail_magic, u(p + n - 7, 7))
end

local function plate_to_server(t, u, p, n, ts, count, index)
    if index == 0 then
        t:add(f.capture_time, u(0, 4), NSTime.new(ts, 0))
        local text, size = plate_header(t, u, p, n, count)
        if size then
            local pieces = math.ceil(size / 1024)
            t:add(f.pieces, u(p, 0), pieces):set_generated()
            if count ~= pieces + 1 then
                t:add_tvb_expert_info(e_payload, u(5, 2), string.format(
                    "packetCount %d, the picture size needs %d", count, pieces + 1))
            end
        end
        return text .. string.format(" (%d packets)", count)
    end
    local last = index == count - 1
    t:add(f.piece_index, u(7, 2))
    t:add(f.piece_count, u(5, 2))
    t:add(f.piece_size, u(9, 2), n)
    t:add(f.piece_offset, u(7, 2), (index - 1) * 1024):set_generated()
    t:add(f.piece_last, u(7, 2), last):set_generated()
    if n > 0 then t:add(f.piece_data, u(p, n)) end
    if last then tail_record(t, u, p, n) end
    return string.format("%spicture piece %d of %d, %d bytes at %d", last and "last " or "",
        index, count - 1, n, (index - 1) * 1024)
end

local function state_report(t, u, p, n)
    if not need(t, u, p, 5, n, "A state report") then return "state report (short)" end
    t:add(f.state_length, u(p + 4, 1))
    local listLen = u(p + 4, 1):uint()
    local signal, state = "-", "-"
    local k = 0
    while k + 2 <= listLen and 5 + k + 2 <= n do
        local et = t:add(qv, u(p + 5 + k, 2), "Entry")
        local ty = u(p + 5 + k, 1):uint()
        et:add(f.state_type, u(p + 5 + k, 1))
        et:add(f.state_value, u(p + 6 + k, 1))
        local v = u(p + 6 + k, 1)
        local b = v:uint()
        local function bits(m)
            local s = {}
            for i = 0, m - 1 do s[#s + 1] = tostring(math.floor(b / 2 ^ i) % 2) end
            return table.concat(s, " ")
        end
        if ty == 0 then
            et:add(f.signal0, v); et:add(f.signal1, v); et:add(f.signal2, v); et:add(f.signal3, v)
            signal = bits(4)
        elseif ty == 1 then
            et:add(f.state0, v); et:add(f.state1, v)
            state = bits(2)
        end
        k = k + 2
    end
    return string.format("state report: signal flags %s, state flags %s", signal, state)
end

local function y_to_server(t, u, p, n, head)
    if head == 0x000A0004 then return state_report(t, u, p, n) end
    if head == 0x000B0001 then return "time request" end
    if head == 0x000D0000 then
        if not need(t, u, p, 8, n, "Capability values") then return "capability values (short)" end
        t:add(f.cap_first, u(p + 4, 2))
        t:add(f.cap_second, u(p + 6, 2))
        return string.format("capability values %d, %d", u(p + 4, 2):uint(), u(p + 6, 2):uint())
    end
    if head == 0x00060001 or head == 0x00060002 then
        return string.format("notice %04X-%04X", math.floor(head / 65536), head % 65536)
    end
    if n > 4 then t:add(f.data, u(p + 4, n - 4)) end
    return string.format("report %04X-%04X (taken without action)", math.floor(head / 65536), head % 65536)
end

local function z_to_server(t, u, p, n, head)
    if head == 0x000F0002 then
        if n >= 5 then t:add(f.time_copied, u(p + 4, 1)) end
        return "time request (text)"
    end
    if head == 0x000F0004 then return "time request (seconds)" end
    if head == 0x000F0005 or head == 0x000F0006 then
        return string.format("request 000F-%04X", head % 65536)
    end
    if n > 4 then t:add(f.data, u(p + 4, n - 4)) end
    return string.format("request %04X-%04X (not answered)", math.floor(head / 65536), head % 65536)
end

local function wl_ack(t, u, p, n, count, index)
    if not need(t, u, p, 3, n, "An acknowledgement") then return "white-list acknowledgement (short)" end
    t:add(f.wl_status, u(p, 2))
    t:add(f.wl_substatus, u(p + 2, 1))
    local st, sub = u(p, 2):uint(), u(p + 2, 1):uint()
    local meaning
    if st == 1 and sub <= 1 then meaning = "import refused"
    elseif st == 0 and sub == 1 then meaning = "import failed"
    elseif st == 0 and sub == 0 then
        meaning = index == count - 1 and "last frame taken, import done" or "frame taken, next one"
    else meaning = "ignored" end
    t:add(f.wl_meaning, u(p, 3), meaning):set_generated()
    return string.format("white-list acknowledgement of frame %d of %d: %d, %d (%s)",
        index, count, st, sub, meaning)
end

local function to_server(t, u, p, n, cmd, ts, count, index)
    if cmd == 0x43 then
        if n > 0 then t:add(f.data, u(p, n)) end
        return string.format("connection message (%d bytes)", n)
    elseif cmd == 0x56 then
        if n < 2 then return "version report (short)" end
        t:add(f.version_reserved, u(p, 2))
        return "version report " .. add_text(t, f.version_text, u, p + 2, n - 2, ENC_ASCII)
    elseif cmd == 0x44 then
        return "device ID " .. add_text(t, f.device_id, u, p, n, ENC_ASCII)
    elseif cmd == 0x46 then
        if n > 0 then t:add(f.data, u(p, n)) end
        return "camera notice"
    elseif cmd == 0x4A then
        return plate_to_server(t, u, p, n, ts, count, index)
    elseif (cmd == 0x59 or cmd == 0x5A) and n >= 4 then
        local head = sub_header(t, u, p)
        if cmd == 0x59 then return y_to_server(t, u, p, n, head) end
        return z_to_server(t, u, p, n, head)
    elseif cmd == 0x97 then
        return wl_ack(t, u, p, n, count, index)
    end
    if n > 0 then t:add(f.data, u(p, n)) end
    return TO_SERVER_NAMES[cmd] or "unknown command (no answer)"
end

-- ---- payloads: server to camera ----------------------------------------------

local function led_record(t, u, p, n)
    if not need(t, u, p, 25, n, "A parking record") then return "LED parking record (short)" end
    t:add(f.led_head, u(p, 1))
    local starts = {}
    for k = 1, 12 do
        t:add(f.led_offset, u(p + 1 + 2 * (k - 1), 2))
        starts[k] = u(p + 1 + 2 * (k - 1), 2):uint()
    end
    local labels = {"entry time", "exit time", "text", "text", "text", "byte", "text", "byte",
        "plate", "text", "text", "year"}
    local plate = ""
    for k = 1, 12 do
        local s, e = starts[k], (k < 12) and starts[k + 1] or n
        if s >= n or e > n or e < s then
            t:add_tvb_expert_info(e_payload, u(p, n), string.format("Item %d outside the payload", k))
            break
        end
        local it = t:add(qv, u(p + s, e - s), string.format("Item %d (%s)", k, labels[k]))
        if (k == 6 or k == 8) and e - s == 1 then
            it:add(f.led_item_byte, u(p + s, 1))
        elseif e > s then
            local text = add_text(it, f.led_item, u, p + s, e - s)
            it:append_text(": " .. text)
            if k == 9 then plate = text end
        end
    end
    return "LED parking record: plate " .. plate
end

-- Its own layout: a 3-byte mark, no mainType/subType header.
local function led_fixed(t, u, p, n)
    t:add(f.led_fixed, u(p, 3))
    if not need(t, u, p, 15, n, "A fixed LED message") then return "LED message (short)" end
    t:add(f.led_colour, u(p + 3, 1))
    t:add(f.led_mode, u(p + 4, 1))
    local colour = ({[0] = "red", [1] = "two-colour", [2] = "green"})[u(p + 3, 1):uint()] or "?"
    local text
    if u(p + 4, 1):uint() == 2 then
        t:add(f.led_number, u(p + 5, 4))
        text = "LED number " .. u(p + 5, 4):string() .. ", " .. colour
    else
        t:add(f.led_message, u(p + 5, 1))
        local code = u(p + 5, 1):uint()
        text = string.format("LED message %d (%s), %s", code, LED_MESSAGES[code] or "?", colour)
    end
    t:add(f.led_copy, u(p + 9, 6))
    return text
end

local function y_to_camera(t, u, p, n, head)
    if head == 0x000A0004 then return "status query" end
    if head == 0x00050000 then return "stop recognition" end
    if head == 0x000A0001 then
        if n >= 5 then t:add(f.aux_device, u(p + 4, 1)) end
        return "auxiliary device query"
    end
    if head == 0x000B0001 then
        if not need(t, u, p, 18, n, "A time answer") then return "time answer (short)" end
        local text = add_text(t, f.time_text, u, p + 4, 14, ENC_ASCII)
        return "time answer " .. text
    end
    if head == 0x000D0000 then
        if not need(t, u, p, 8, n, "A capability answer") then return "capability answer (short)" end
        t:add(f.cap_first, u(p + 4, 2))
        t:add(f.cap_second, u(p + 6, 2))
        return string.format("capability answer %d, %d", u(p + 4, 2):uint(), u(p + 6, 2):uint())
    end
    if n > 4 then t:add(f.data, u(p + 4, n - 4)) end
    return string.format("command %04X-%04X", math.floor(head / 65536), head % 65536)
end

local function z_to_camera(t, u, p, n, head)
    if head == 0x000A0002 then
        if n >= 5 then t:add(f.gate_close, u(p + 4, 1)) end
        return "gate close"
    end
    if head == 0x000A0001 then
        if not need(t, u, p, 5, n, "Enable") then return "enable (short)" end
        t:add(f.enable, u(p + 4, 1))
        return u(p + 4, 1):uint() == 1 and "enable camera" or "disable camera"
    end
    if head == 0x000F0001 then
        if not need(t, u, p, 5, n, "An LED text") then return "LED text (short)" end
        t:add(f.led_text_kind, u(p + 4, 1))
        return "LED text " .. add_text(t, f.led_text, u, p + 5, n - 5)
    end
    if head == 0x000F0009 then
        if not need(t, u, p, 9, n, "A voice setting") then return "voice setting (short)" end
        t:add(f.voice_speed, u(p + 4, 1))
        t:add(f.voice_pitch, u(p + 5, 1))
        t:add(f.voice_volume, u(p + 6, 1))
        t:add(f.voice_voice, u(p + 7, 1))
        t:add(f.voice_source, u(p + 8, 1))
        return string.format("voice setting: speed %d, pitch %d, volume %d", u(p + 4, 1):uint(),
            u(p + 5, 1):uint(), u(p + 6, 1):uint())
    end
    if head == 0x000F0007 then
        if not need(t, u, p, 7, n, "A voice text") then return "voice text (short)" end
        t:add(f.voice_interrupt, u(p + 4, 1))
        t:add(f.voice_length, u(p + 5, 2))
        local len = math.min(u(p + 5, 2):uint(), n - 7)
        return "voice " .. add_text(t, f.voice_text, u, p + 7, len)
    end
    if head == 0x000F0002 then
        if not need(t, u, p, 23, n, "A time answer") then return "time answer (short)" end
        t:add(f.time_copied, u(p + 4, 1))
        return "time answer " .. add_text(t, f.time_text, u, p + 5, 18, ENC_ASCII)
    end
    if head == 0x000F0004 then
        local text = add_text(t, f.time_seconds, u, p + 4, n - 4, ENC_ASCII)
        local secs = tonumber(text)
        if secs then t:add(f.time_value, u(p + 4, #text), NSTime.new(secs, 0)):set_generated() end
        return "time answer " .. text .. " s"
    end
    if head == 0x000F0005 or head == 0x000F0006 then
        return string.format("answer 000F-%04X", head % 65536)
    end
    if n > 4 then t:add(f.data, u(p + 4, n - 4)) end
    return string.format("command %04X-%04X", math.floor(head / 65536), head % 65536)
end

local function white_list(t, u, p, n, count, index)
    if index == 0 then
        if not need(t, u, p, 22, n, "A white-list header") then return "white-list header (short)" end
        t:add(f.wl_reserved, u(p, 2))
        t:add(f.wl_size, u(p + 2, 4))
        t:add(f.wl_md5, u(p + 6, 16))
        t:add(f.wl_frames, u(5, 2), count - 1):set_generated()
        return string.format("white-list header: %d bytes, MD5 %s, %d data frames",
            u(p + 2, 4):uint(), hex(u, p + 6, 16):gsub(" ", ""), count - 1)
    end
    if not need(t, u, p, 2, n, "White-list data") then return "white-list data (short)" end
    t:add(f.wl_reserved, u(p, 2))
    t:add(f.wl_offset, u(7, 2), (index - 1) * 1000):set_generated()
    t:add(f.wl_data_length, u(9, 2), n - 2):set_generated()
    if n > 2 then t:add_packet_field(f.wl_data, u(p + 2, n - 2), ENC_GB18030) end
    return string.format("white-list data %d of %d: %d bytes at %d", index, count - 1, n - 2,
        (index - 1) * 1000)
end

local function to_camera(t, u, p, n, cmd, ts, count, index)
    if cmd == 0x43 or cmd == 0x44 or cmd == 0x46 then
        if n > 0 then t:add(f.reply, u(p, n)) end
        return string.format("%s %s", TO_CAMERA_NAMES[cmd], n > 0 and hex(u, p, n) or "(empty)")
    elseif cmd == 0x4A then
        if index == 0 then
            if n > 0 then t:add(f.reply, u(p, n)) end
            return "plate header answer " .. (n > 0 and hex(u, p, n) or "(empty)")
        end
        if n == 0 then
            t:add(f.complete, u(9, 2), true):set_generated()
            return "picture complete"
        end
        if n % 3 ~= 0 then
            t:add(f.reply, u(p, n))
            return "plate-result answer"
        end
        t:add(f.missing_count, u(9, 2), n / 3):set_generated()
        local idx = {}
        for k = 0, n / 3 - 1 do
            local et = t:add(qv, u(p + 3 * k, 3), "Missing piece")
            et:add(f.missing_index, u(p + 3 * k, 2))
            et:add(f.missing_flag, u(p + 3 * k + 2, 1))
            et:append_text(" " .. u(p + 3 * k, 2):uint())
            idx[#idx + 1] = tostring(u(p + 3 * k, 2):uint())
        end
        return "missing pieces: " .. table.concat(idx, ", ")
    elseif cmd == 0x47 then
        if need(t, u, p, 6, n, "A capture") then
            t:add(f.capture_mode, u(p, 2))
            t:add(f.capture_serial, u(p + 2, 4))
        end
        return "capture"
    elseif cmd == 0x45 then
        if not need(t, u, p, 1, n, "A picture count") then return "pictures per capture (short)" end
        t:add(f.image_count, u(p, 1))
        return "pictures per capture: " .. u(p, 1):uint()
    elseif cmd == 0x4E or cmd == 0x55 then
        if not need(t, u, p, 4, n, "An address") then return TO_CAMERA_NAMES[cmd] end
        local fld = cmd == 0x4E and f.camera_ip or f.server_ip
        t:add_le(fld, u(p, 4))
        return string.format("%s %d.%d.%d.%d", TO_CAMERA_NAMES[cmd], u(p + 3, 1):uint(),
            u(p + 2, 1):uint(), u(p + 1, 1):uint(), u(p, 1):uint())
    elseif cmd == 0x58 then
        if not need(t, u, p, 4, n, "A port") then return "server port (short)" end
        t:add(f.server_port, u(p, 4))
        return "server port " .. u(p, 4):uint()
    elseif cmd == 0x50 then
        return led_record(t, u, p, n)
    elseif cmd == 0x5A and n >= 3 and u(p, 3):uint() == 0x000301 then
        return led_fixed(t, u, p, n)
    elseif (cmd == 0x59 or cmd == 0x5A) and n >= 4 then
        local head = sub_header(t, u, p)
        if cmd == 0x59 then return y_to_camera(t, u, p, n, head) end
        return z_to_camera(t, u, p, n, head)
    elseif cmd == 0x97 then
        return white_list(t, u, p, n, count, index)
    end
    if n > 0 then t:add(f.data, u(p, n)) end
    return TO_CAMERA_NAMES[cmd] or "unknown command"
end

-- ---- frames ------------------------------------------------------------------

local UNESCAPE = {["\252"] = "\255", ["\187"] = "\251", ["\238"] = "\254"}

-- One frame, ftvb from its start byte to its end byte.  Returns the summary.
local function dissect_frame(ftvb, pinfo, tree, direction)
    local wire = ftvb:raw()
    local escapes = 0
    local body = wire:sub(2, -2):gsub("\255([\252\187\238])", function(c)
        escapes = escapes + 1
        return UNESCAPE[c]
    end)
    local t = tree:add(qv, ftvb)
    t:add(f.direction, ftvb(0, 0), direction):set_generated()
    t:add(f.start, ftvb(0, 1))
    t:add(f.wire_length, ftvb(0, 0), #wire):set_generated()
    t:add(f.escapes, ftvb(0, 0), escapes):set_generated()
    t:add(f.stop, ftvb(#wire - 1, 1))
    if #wire > 2075 then t:add_proto_expert_info(e_long) end
    if #body < 13 then
        t:add_tvb_expert_info(e_short, ftvb, string.format("Frame too short: %d body bytes", #body))
        t:append_text(", too short")
        return "frame too short"
    end
    local u = ByteArray.new(body, true):tvb("Unescaped frame")
    local ts = u(0, 4):uint()
    local cmd = u(4, 1):uint()
    local count, index = u(5, 2):uint(), u(7, 2):uint()
    local n = #body - 13
    local names = direction == CAMERA_TO_SERVER and TO_SERVER_NAMES or TO_CAMERA_NAMES
    t:add(f.timestamp, u(0, 4))
    t:add(f.command, u(4, 1))
    t:add(f.letter, u(4, 1), letter(cmd))
    t:add(f.name, u(4, 1), names[cmd] or "unknown command")
    t:add(f.count, u(5, 2))
    t:add(f.index, u(7, 2))
    local lt = t:add(f.length, u(9, 2))
    if u(9, 2):uint() ~= n then
        lt:add_tvb_expert_info(e_length, u(9, 2),
            string.format("dataLength %d, the frame holds %d payload bytes", u(9, 2):uint(), n))
    end
    if index >= count then t:add_tvb_expert_info(e_index, u(7, 2)) end
    local sum = 0
    for i = 1, #body - 2 do sum = sum + body:byte(i) end
    sum = sum % 65536
    local stored = u(#body - 2, 2):uint()
    local ct = t:add(f.checksum, u(#body - 2, 2))
    t:add(f.checksum_computed, u(#body - 2, 2), sum):set_generated()
    t:add(f.checksum_status, u(#body - 2, 2), sum == stored and 1 or 0):set_generated()
    if sum ~= stored then
        ct:add_tvb_expert_info(e_checksum, u(#body - 2, 2),
            string.format("Bad checksum %04x, computed %04x (the server drops this frame)", stored, sum))
    end
    local pt = t
    if n > 0 then
        pt = t:add(f.payload, u(11, n))
    end
    local ok, summary = pcall(function()
        if direction == CAMERA_TO_SERVER then return to_server(pt, u, 11, n, cmd, ts, count, index) end
        return to_camera(pt, u, 11, n, cmd, ts, count, index)
    end)
    if not ok then
        pt:add_tvb_expert_info(e_payload, u(11, n), "Payload not decoded: " .. tostring(summary))
        summary = names[cmd] or "unknown command"
    end
    summary = letter(cmd) .. " " .. summary
    if sum ~= stored then summary = summary .. " [BAD CHECKSUM]" end
    t:append_text(", " .. summary)
    t:add(f.summary, ftvb(0, 0), summary):set_generated()
    return summary
end

function qv.dissector(tvb, pinfo, tree)
    local len = tvb:len()
    if len == 0 then return 0 end
    pinfo.cols.protocol = "QVPARK"
    local port = pinfo.match_uint
    if port == nil or port == 0 then port = qv.prefs.tcp_port end
    local direction = pinfo.dst_port == port and CAMERA_TO_SERVER or SERVER_TO_CAMERA
    local raw = tvb:raw(0, len)
    local summaries = {}
    local function ignored(from, to)   -- 0-based, end exclusive
        if to > from then
            local it = tree:add(f.ignored, tvb(from, to - from))
            it:add_proto_expert_info(e_ignored)
        end
    end
    local off = 0
    while off < len do
        local s = raw:find("\251", off + 1, true)
        if not s then
            ignored(off, len)
            break
        end
        ignored(off, s - 1)
        local e = raw:find("\254", s + 1, true)
        -- A start byte inside an unfinished frame starts it again.
        local nxt = raw:find("\251", s + 1, true)
        while nxt and (not e or nxt < e) do
            ignored(s - 1, nxt - 1)
            s = nxt
            nxt = raw:find("\251", s + 1, true)
        end
        if not e then
            if len - (s - 1) > MAX_FRAME then
                ignored(s - 1, len)
                break
            end
            pinfo.desegment_offset = s - 1
            pinfo.desegment_len = DESEGMENT_ONE_MORE_SEGMENT
            break
        end
        summaries[#summaries + 1] = dissect_frame(tvb(s - 1, e - s + 1), pinfo, tree, direction)
        off = e
    end
    local arrow = direction == CAMERA_TO_SERVER and "camera→server" or "server→camera"
    if #summaries > 0 then
        pinfo.cols.info = arrow .. " " .. table.concat(summaries, "; ")
    elseif pinfo.desegment_len ~= 0 then
        pinfo.cols.info = arrow .. " [frame continues in the next segment]"
    end
    return len
end

local tcp_port = DissectorTable.get("tcp.port")
local registered = DEFAULT_PORT
tcp_port:add(registered, qv)
tcp_port:add_for_decode_as(qv)

function qv.prefs_changed()
    if qv.prefs.tcp_port ~= registered then
        if registered ~= 0 then tcp_port:remove(registered, qv) end
        registered = qv.prefs.tcp_port
        if registered ~= 0 then tcp_port:add(registered, qv) end
    end
end
