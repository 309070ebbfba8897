-- ui: screen layout and drawing of the window client.
--
-- Every frame ui.render(state) lays the screen out from the window size and the
-- font's line height and returns the draw list: the chat screen (room list, message
-- area, input line, status bar, information overlay), the trust prompt, the
-- registration screen or the connecting screen. Message texts are wrapped to the
-- message area and the result is kept in each message (`wrap`).

local SIZE = 15            -- the one text size of the window

local COLOR = {
  bg = 0x1a1a1a,
  panel = 0x1f1f1f,
  input_bg = 0x232323,
  status_bg = 0x121212,
  fg = 0xd8d8d8,
  gray = 0x777777,
  dim = 0x4a4a4a,
  border = 0x3a3a3a,
  sel = 0x2d3a4d,
  cursor = 0xc0c0c0,
  err = 0xd05050,
  ime_line = 0xaaaa55,
}

local NICK_COLORS = {
  0x6cb6ff, 0xff9e64, 0x9ece6a, 0xf7768e, 0xbb9af7, 0x4fd6be, 0xffc777, 0x7aa2f7,
}

local ROOMS_W = 160          -- room list column
local AREA_X = 168           -- left edge of message area and input line
local AREA_Y = 4
local AREA_MARGIN_W = 176    -- window width minus this is the area width
local ROW_X = 10             -- room names and the "rooms" header
local HEADER_Y = 8
local ROW_GAP = 4            -- between the header and the first row
local ROW_PAD = 6            -- row pitch is lh + ROW_PAD
local TEXT_PAD = 8
local MIN_FIRST = 60         -- narrowest first line of a message
local INPUT_PAD_X = 6
local INPUT_PAD_Y = 5
local CURSOR_W = 8
local OVERLAY_W = 560

ui = ui or {}

ui.COLOR = COLOR
ui.NICK_COLORS = NICK_COLORS
ui.SIZE = SIZE

-- Seconds of frame time seen so far; the cursor blink needs a clock finer than the
-- host's whole seconds. Advanced by the frame entry with each frame's dt.
ui.clock = ui.clock or 0

function ui.advance(dt)
  ui.clock = ui.clock + (tonumber(dt) or 0)
end

local function width(s)
  return vendle.text_width(s, SIZE)
end

-- Layout of the current frame.
function ui.layout()
  local w, h = vendle.screen()
  local lh = vendle.line_height(SIZE)
  local status_h = lh + 8
  local input_h = (3 * lh) // 2 + 10
  return {
    w = w, h = h, lh = lh, status_h = status_h, input_h = input_h,
    area = { x = AREA_X, y = AREA_Y, w = w - AREA_MARGIN_W, h = h - status_h - input_h - 8 },
    input = { x = AREA_X, y = h - status_h - input_h, w = w - AREA_MARGIN_W, h = input_h },
  }
end

function ui.nick_color(nick)
  local h = 0
  for i = 1, #nick do
    h = (h * 31 + nick:byte(i)) & 0x7fffffff
  end
  return NICK_COLORS[h % 8 + 1]
end

-- Iterates over the characters of s as UTF-8 byte sequences. A byte that does not
-- start a well-formed sequence stands alone (the font draws it as a replacement).
local function chars(s)
  local i, n = 1, #s
  return function()
    if i > n then return nil end
    local b = s:byte(i)
    local len = 1
    if b >= 0xC2 and b <= 0xDF then len = 2
    elseif b >= 0xE0 and b <= 0xEF then len = 3
    elseif b >= 0xF0 and b <= 0xF4 then len = 4 end
    for k = 1, len - 1 do
      local c = s:byte(i + k)
      if c == nil or c < 0x80 or c > 0xBF then
        len = 1
        break
      end
    end
    local ch = s:sub(i, i + len - 1)
    i = i + len
    return ch
  end
end
ui.chars = chars

local function wrap_para(p, out, first, cont)
  local cur, curw, last_sp = "", 0, nil
  local limit = (#out == 0) and first or cont
  for ch in chars(p) do
    local cw = width(ch)
    if curw + cw > limit and cur ~= "" then
      if last_sp ~= nil and last_sp > 1 then
        out[#out + 1] = cur:sub(1, last_sp - 1)
        cur = cur:sub(last_sp + 1) .. ch
        -- Measured character by character, as the line was built: a whole-string
        -- measure reads a broken UTF-8 sequence differently and could overflow.
        curw = 0
        for c in chars(cur) do curw = curw + width(c) end
      else
        out[#out + 1] = cur
        cur = ch
        curw = cw
      end
      last_sp = nil
      limit = cont
    else
      cur = cur .. ch
      curw = curw + cw
      if ch == " " then last_sp = #cur end
    end
  end
  out[#out + 1] = cur
end

-- The wrapped lines of message m: the first may be `first` pixels wide, every other
-- `cont`. Kept in m.wrap for the same pair of widths.
function ui.wrap(m, cont, first)
  local c = m.wrap
  if c and c.cont == cont and c.first == first then return c.chunks end
  local t = m.text or ""
  for _ = 1, 2 do
    if t:sub(-1) == "\n" then t = t:sub(1, -2) end
  end
  local chunks = {}
  local start = 1
  while true do
    local nl = t:find("\n", start, true)
    if nl == nil then
      wrap_para(t:sub(start), chunks, first, cont)
      break
    end
    wrap_para(t:sub(start, nl - 1), chunks, first, cont)
    start = nl + 1
  end
  m.wrap = { cont = cont, first = first, chunks = chunks }
  return chunks
end

-- Draw list builders ---------------------------------------------------------------

local function rect(out, x, y, w, h, color)
  out[#out + 1] = { op = "rect", x = x, y = y, w = w, h = h, color = color }
end

local function text(out, x, y, s, color)
  out[#out + 1] = { op = "text", x = x, y = y, text = s, color = color, size = SIZE }
end

local function centred(out, L, title, lines)
  local w, lh = L.w, L.lh
  rect(out, 0, 0, w, L.h - L.status_h, COLOR.bg)
  local y = (L.h - L.status_h) // 2 - (#lines + 1) * lh
  text(out, (w - width(title)) // 2, y, title, COLOR.fg)
  y = y + 2 * lh
  for _, line in ipairs(lines) do
    text(out, (w - width(line)) // 2, y, line, COLOR.gray)
    y = y + lh + 4
  end
end

function ui.status_text()
  if chat.status ~= nil and chat.status ~= "" then return chat.status end
  local following = 0
  for _, name in ipairs(chat.order) do
    local r = chat.rooms[name]
    if r and r.phase == "following" then following = following + 1 end
  end
  local s = string.format("%d rooms | %s", #chat.order, chat.ctrl_up and "online" or "connecting...")
  if following < #chat.order then s = s .. " (rooms connecting)" end
  return s
end

function ui.status_right()
  if chat.effective ~= nil then
    return "as " .. chat.effective:sub(1, 12) .. " via " .. (chat.login_id or vendle.public_id() or "?"):sub(1, 12)
  end
  local nick = (chat.nick ~= nil and chat.nick ~= "") and chat.nick or "?"
  return string.format("%s@%s:%d", nick, tostring(chat.host or "?"), math.tointeger(chat.port) or 0)
end

local function status_bar(out, L)
  local y = L.h - L.status_h
  rect(out, 0, y, L.w, L.status_h, COLOR.status_bg)
  local left = ui.status_text()
  text(out, 8, y + 4, left, left:sub(1, 4) == "ERR " and COLOR.err or COLOR.gray)
  local right = ui.status_right()
  text(out, L.w - width(right) - 8, y + 4, right, COLOR.gray)
end

local function room_list(out, L)
  local lh = L.lh
  local bottom = L.h - L.status_h
  rect(out, 0, 0, ROOMS_W, bottom, COLOR.panel)
  rect(out, ROOMS_W, 0, 1, bottom, COLOR.border)
  text(out, ROW_X, HEADER_Y, "rooms", COLOR.dim)
  local y = HEADER_Y + lh + ROW_GAP
  for _, name in ipairs(chat.order) do
    local r = chat.rooms[name]
    local selected = name == chat.sel
    if selected then rect(out, 4, y - 3, ROOMS_W - 8, lh + ROW_PAD, COLOR.sel) end
    text(out, ROW_X, y, "#" .. ((r and r.nickname) or name), selected and COLOR.fg or COLOR.gray)
    if r and r.unread > 0 then
      local badge = string.format("+%d", r.unread)
      text(out, ROOMS_W - width(badge) - 10, y, badge, COLOR.fg)
    end
    y = y + lh + ROW_PAD
    if y > bottom - lh then break end
  end
end

-- "HH:MM" of a time stamp in local time. The time stamp comes from the server; one
-- the C library cannot represent as a date shows as "--:--" instead of stopping the
-- drawing of every later frame.
local function clock_text(ts)
  local ok, s = pcall(os.date, "%H:%M", math.tointeger(ts) or 0)
  if ok then return s end
  return "--:--"
end

-- The time text and wrapped lines of message m for a message area avail pixels wide.
-- Both are kept in m.wrap with the width and time stamp they were made for, so a frame that walks
-- many messages (the view scrolled up) neither formats times nor measures headers
-- again; a new nick clears m.wrap and so re-measures the header.
local function message_lines(m, avail, indent)
  local c = m.wrap
  if c and c.avail == avail and c.ts == m.ts and c.time then return c.time, c.chunks end
  local time = clock_text(m.ts)
  local prefix = time .. " <" .. tostring(m.nick) .. "> "
  local chunks = ui.wrap(m, avail - indent, math.max(MIN_FIRST, avail - width(prefix)))
  m.wrap.avail = avail
  m.wrap.ts = m.ts
  m.wrap.time = time
  return time, chunks
end

local function message_area(out, L)
  local a, lh = L.area, L.lh
  rect(out, a.x, a.y, a.w, a.h, COLOR.bg)
  local r = chat.current()
  if r == nil then
    text(out, a.x + TEXT_PAD, a.y + TEXT_PAD, "(no room selected)", COLOR.dim)
    return
  end
  local buf = r.buf
  if #buf == 0 then
    local s = r.phase == "following" and "(no messages)" or "(" .. tostring(r.phase) .. "...)"
    text(out, a.x + TEXT_PAD, a.y + TEXT_PAD, s, COLOR.dim)
    return
  end
  local indent = width("      ")
  local avail = a.w - 16
  local need = a.h // lh
  local col = {}        -- collected lines, newest first
  local skip = r.scroll or 0
  local skipped = 0
  local i = #buf
  while i >= 1 and #col < need do
    local m = buf[i]
    local time, chunks = message_lines(m, avail, indent)
    for j = #chunks, 1, -1 do
      if #col >= need then break end
      if skipped < skip then
        skipped = skipped + 1
      else
        col[#col + 1] = { m = m, text = chunks[j], first = j == 1, time = time }
      end
    end
    i = i - 1
  end
  if i < 1 then
    if skipped < (r.scroll or 0) then r.scroll = skipped end
    if r.scroll > 0 or #col < need then chat.maybe_backfill(r) end
  end
  out[#out + 1] = { op = "clip", x = a.x, y = a.y, w = a.w, h = a.h }
  local n = #col
  local y = a.y + a.h - n * lh
  for k = n, 1, -1 do
    local line = col[k]
    if line.first then
      local nick = tostring(line.m.nick)
      text(out, a.x + 4, y, line.time, COLOR.dim)
      local x2 = a.x + 4 + width(line.time .. " ")
      text(out, x2, y, "<" .. nick .. ">", ui.nick_color(nick))
      text(out, x2 + width("<" .. nick .. "> "), y, line.text, COLOR.fg)
    else
      text(out, a.x + 4 + indent, y, line.text, COLOR.fg)
    end
    y = y + lh
  end
  out[#out + 1] = { op = "unclip" }
end

local function spaced(s)
  return (s:gsub("\n", " "))
end

-- Widths of the input line: prompt and text before the cursor, and with the
-- composition added (the cursor's offset).
local function input_widths()
  local before = spaced("> " .. input.buf:sub(1, input.cursor - 1))
  local ime = input.ime and input.ime.text or nil
  local pre_px = width(before)
  local cur_px = ime and width(before .. spaced(ime)) or pre_px
  return pre_px, cur_px, ime
end

function ui.input_cursor_pos()
  local L = ui.layout()
  local _, cur_px = input_widths()
  return L.input.x + INPUT_PAD_X + cur_px - (input.view_x or 0), L.input.y + 4, CURSOR_W, L.lh
end

local function input_line(out, L)
  local b = L.input
  rect(out, b.x, b.y, b.w, b.h, COLOR.input_bg)
  rect(out, b.x, b.y, b.w, 1, COLOR.border)
  local pre_px, cur_px, ime = input_widths()
  local buf, c = input.buf, input.cursor
  local shown = spaced("> " .. buf:sub(1, c - 1) .. (ime or "") .. buf:sub(c))
  local boxw = b.w - 16
  local vx = input.view_x or 0
  if cur_px - vx > boxw then vx = cur_px - boxw end
  if cur_px - vx < 0 then vx = cur_px end
  input.view_x = vx
  out[#out + 1] = { op = "clip", x = b.x, y = b.y, w = b.w, h = b.h }
  text(out, b.x + INPUT_PAD_X - vx, b.y + INPUT_PAD_Y, shown, COLOR.fg)
  if ime then
    rect(out, b.x + INPUT_PAD_X + pre_px - vx, b.y + INPUT_PAD_Y + L.lh - 2, width(spaced(ime)), 1, COLOR.ime_line)
  end
  if math.floor(2 * ui.clock) % 2 == 0 then
    rect(out, b.x + INPUT_PAD_X + cur_px - vx, b.y + INPUT_PAD_Y, CURSOR_W, L.lh, COLOR.cursor)
  end
  out[#out + 1] = { op = "unclip" }
end

local function overlay(out, L, state)
  local lh = L.lh
  local nick = (chat.nick ~= nil and chat.nick ~= "") and chat.nick or "(unregistered)"
  local lines = {
    "nick:    " .. nick,
    "self fp: " .. (state.fp or "?"),
    "server:  " .. tostring(chat.host) .. ":" .. tostring(chat.port),
    "srv fp:  " .. (state.server_fp or "?"),
    "rooms:   " .. #chat.order,
    "",
    "[F2/Esc] close",
  }
  local bw, bh = OVERLAY_W, #lines * (lh + 4) + 32
  local x, y = (L.w - bw) // 2, (L.h - bh) // 2
  rect(out, x, y, bw, bh, COLOR.panel)
  rect(out, x, y, bw, 1, COLOR.border)
  rect(out, x, y + bh - 1, bw, 1, COLOR.border)
  rect(out, x, y, 1, bh, COLOR.border)
  rect(out, x + bw - 1, y, 1, bh, COLOR.border)
  local ty = y + 16
  for _, line in ipairs(lines) do
    text(out, x + 20, ty, line, line:sub(1, 1) == "[" and COLOR.dim or COLOR.fg)
    ty = ty + lh + 4
  end
end

function ui.render(state)
  local L = ui.layout()
  local out = {}
  local mode = state.mode
  if mode == "chat" then
    rect(out, 0, 0, L.w, L.h, COLOR.bg)
    room_list(out, L)
    message_area(out, L)
    input_line(out, L)
    status_bar(out, L)
    if state.info then overlay(out, L, state) end
  elseif mode == "tofu" then
    centred(out, L, "TOFU", {
      "unknown server fingerprint:", "",
      (state.tofu and state.tofu.fp) or "?", "",
      "[T] trust and pin    [Esc] reject",
    })
    status_bar(out, L)
  elseif mode == "register" then
    rect(out, 0, 0, L.w, L.h, COLOR.bg)
    centred(out, L, "register", {
      "this key is not registered yet.",
      "nick rules: [a-z0-9_-]{1,16}", "",
      "> " .. input.buf, "",
      "[Enter] register",
    })
    status_bar(out, L)
  else
    centred(out, L, "vendle", {
      "connecting to " .. tostring(chat.host) .. ":" .. tostring(chat.port) .. " ...",
    })
    status_bar(out, L)
  end
  out[#out + 1] = { op = "present" }
  return out
end
