-- chat: the window client's chat engine.
--
-- Opens and tracks the connections to the server (one control connection, one per
-- room, short-lived sent-history queries), selects the identity, keeps the room list
-- and a message buffer per room filled from the local cache and from the server,
-- sends messages and keeps the status text. A "MSG" line names no room, so every
-- room reads and follows on a connection of its own.

local ROOM_CAP = 2000     -- messages kept in memory per room
local SENT_CAP = 256      -- correspondents queried for sent history between reconnects

chat = chat or {
  rooms = {},             -- room name -> room record
  order = {},             -- room names in the order the server first listed them
  by_conn = {},           -- connection id -> room record
  ctrl = nil,             -- control connection id
  ctrl_up = false,        -- control connection ready (greeting and "AS" done)
  nick = "",
  registered = false,
  want_register = false,
  want_reconnect = false,
  rooms_loaded = false,
  sel = nil,
  status = "",
  host = nil,
  port = nil,
  effective = nil,        -- identity selected with "/as"
  auth_failed = nil,
  as_pending = nil,       -- connection id -> greeting nick, waiting for the "AS" reply
  sent_conns = nil,       -- connection id -> { peer, room } of the running query
  sent_seen = nil,        -- set of correspondents already queried
  names = nil,            -- public id -> display name
}

-- Tables that an older script version may not have created.
chat.as_pending = chat.as_pending or {}
chat.sent_conns = chat.sent_conns or {}
chat.sent_seen = chat.sent_seen or {}
chat.names = chat.names or {}
-- Connection ids whose events in the current frame's list are stale: ids this engine
-- closed during the frame, and ids it was handed by a connect during the frame. The
-- host may hand a freed id to the next connect at once, while the frame's event list
-- still holds events of the old connection under that id; those events are dropped
-- (the frame entry clears this set at the start of every frame). A new connection
-- has no events in the list it was opened during, so nothing of its own is lost.
chat.closed_now = chat.closed_now or {}

chat.ROOM_CAP = ROOM_CAP
chat.SENT_CAP = SENT_CAP

local function is_id(s)
  return type(s) == "string" and #s == 64 and s:match("^[0-9a-f]+$") ~= nil
end

-- Closes a connection of ours and remembers its id for the rest of the frame.
local function net_close(conn)
  vendle.net.close(conn)
  chat.closed_now[conn] = true
  chat.as_pending[conn] = nil
end

-- Opens a connection. An id that the engine's tables still give to a connection was
-- freed by the host earlier in this frame: that connection failed, and its
-- "net_closed" event, still queued, would now name the new one. Its clean-up runs
-- here instead, and the queued event is dropped with the rest of the id's events.
local function net_connect()
  local id, err = vendle.net.connect(chat.host, chat.port)
  if id == nil then return nil, err end
  if chat.ctrl == id or chat.by_conn[id] or chat.sent_conns[id] then
    chat.on_closed(id, "connection lost")
  end
  chat.closed_now[id] = true
  return id
end

local function send(conn, data)
  if conn == nil then return false end
  return vendle.net.send(conn, data) == true
end

-- Engine close of a room connection: the host reports nothing more for it.
local function close_room(r)
  if r.conn ~= nil then
    net_close(r.conn)
    chat.by_conn[r.conn] = nil
  end
  r.conn = nil
  r.phase = "idle"
  r.pending = nil
  r.following = false
  chat.want_reconnect = true
end

-- Engine close of a sent-history query.
local function close_sent(conn)
  net_close(conn)
  chat.sent_conns[conn] = nil
end

function chat.init(host, port)
  chat.host = host
  chat.port = port
end

-- The login identity's public id. It is read once: it cannot change while the window
-- runs, and reading it means loading the key file.
local function login_id()
  if chat.login_id == nil then chat.login_id = vendle.public_id() end
  return chat.login_id
end

function chat.identity()
  return chat.effective or login_id()
end

function chat.current()
  if chat.sel == nil then return nil end
  return chat.rooms[chat.sel]
end

function chat.ensure_room(name)
  local r = chat.rooms[name]
  if r then return r end
  r = {
    name = name, nickname = nil, buf = {}, ends = {}, sent_ends = nil,
    conn = nil, phase = "idle", pending = nil, following = false,
    newest_end = nil, server_fp = nil, self_id = nil, scroll = 0, unread = 0,
  }
  chat.rooms[name] = r
  chat.order[#chat.order + 1] = name
  return r
end

-- Inbox order: time stamp, then key (the correspondent for a sent-history entry, the
-- room name otherwise), then end offset.
local function inbox_before(room_name, a, b)
  if a.ts ~= b.ts then return a.ts < b.ts end
  local ka = a.sent and a.to or room_name
  local kb = b.sent and b.to or room_name
  if ka ~= kb then return ka < kb end
  return a.endoff < b.endoff
end

local function trim_buf(r)
  if #r.buf > ROOM_CAP then
    local old = table.remove(r.buf, 1)
    if not old.sent then r.ends[old.endoff] = nil end
  end
end

-- Adds a received message to room r unless its end offset is already there. The
-- buffer is kept sorted, so the insert position is searched from the newest end.
function chat.add_received(r, endoff, ts, nick, text, from)
  if r.ends[endoff] then return end
  r.ends[endoff] = true
  local m = { endoff = endoff, ts = ts, nick = nick, text = text, from = from }
  local buf = r.buf
  local pos = #buf + 1
  if r.name == chat.identity() then
    while pos > 1 and not inbox_before(r.name, buf[pos - 1], m) do
      pos = pos - 1
    end
  else
    while pos > 1 and buf[pos - 1].endoff >= endoff do
      pos = pos - 1
    end
  end
  table.insert(buf, pos, m)
  r.newest_end = math.max(r.newest_end or 0, endoff)
  trim_buf(r)
  if chat.sel ~= r.name then r.unread = r.unread + 1 end
end

-- Identity -----------------------------------------------------------------------

function chat.use_identity(id)
  if id ~= nil and not is_id(id) then return false end
  chat.close_all()
  if id == login_id() then id = nil end
  chat.effective = id
  chat.auth_failed = false
  chat.rooms = {}
  chat.order = {}
  chat.by_conn = {}
  chat.sel = nil
  chat.rooms_loaded = false
  chat.sent_conns = {}
  chat.sent_seen = {}
  chat.want_reconnect = false
  chat.connect_ctrl()
  return true
end

-- Connections --------------------------------------------------------------------

function chat.connect_ctrl()
  if chat.ctrl ~= nil then return end
  local id, err = net_connect()
  if id == nil then
    chat.status = "connect: " .. tostring(err)
    chat.want_reconnect = true
    return
  end
  chat.ctrl = id
  chat.ctrl_up = false
end

function chat.start_follows()
  if not chat.registered then return end
  for _, name in ipairs(chat.order) do
    local r = chat.rooms[name]
    if r and r.conn == nil then
      local id = net_connect()
      if id ~= nil then
        r.conn = id
        chat.by_conn[id] = r
        r.phase = "connecting"
      end
    end
  end
end

function chat.ensure_conns()
  if chat.auth_failed then return end
  if chat.ctrl == nil then chat.connect_ctrl() end
  if chat.rooms_loaded then chat.start_follows() end
end

function chat.close_all()
  for conn in pairs(chat.sent_conns) do
    net_close(conn)
  end
  chat.sent_conns = {}
  if chat.ctrl ~= nil then net_close(chat.ctrl) end
  chat.ctrl = nil
  chat.ctrl_up = false
  for conn, r in pairs(chat.by_conn) do
    net_close(conn)
    r.conn = nil
    r.phase = "idle"
    r.following = false
    r.pending = nil
  end
  chat.by_conn = {}
  chat.as_pending = {}
end

function chat.reconnect()
  chat.close_all()
  chat.want_reconnect = false
  chat.auth_failed = false
  chat.sent_seen = {}
  chat.connect_ctrl()
  if chat.rooms_loaded then chat.start_follows() end
end

-- Readiness ----------------------------------------------------------------------

function chat.on_ready(conn, nick)
  nick = nick or ""
  if chat.effective ~= nil then
    chat.as_pending[conn] = nick
    send(conn, "AS " .. chat.effective .. "\n")
  else
    chat.ready_identity(conn, nick)
  end
end

-- Loads the room's cache and asks the server for everything after it.
local function load_room(r, conn)
  r.phase = "reading"
  r.server_fp = vendle.net.fp(conn)
  r.self_id = chat.identity()
  local ok, off = false, -1
  if r.server_fp ~= nil and r.self_id ~= nil then
    ok = vendle.cache_read(r.server_fp, r.self_id, r.name, function(endoff, line)
      local rec = vendle.record(line)
      if rec then
        chat.add_received(r, endoff, rec.ts, chat.names[rec.from] or rec.from,
                          rec.content, rec.from)
      end
    end)
    if ok then off = vendle.cache_offset(r.server_fp, r.self_id, r.name) end
  end
  if not ok or off < 0 then
    chat.status = "cache read failure"
    close_room(r)
    return
  end
  r.newest_end = off
  send(conn, string.format("READ %s %d\n", r.name, off))
end

function chat.ready_identity(conn, nick)
  local q = chat.sent_conns[conn]
  if q then
    send(conn, "SENT " .. q.peer .. " 0\n")
    return
  end
  if conn == chat.ctrl then
    chat.ctrl_up = true
    chat.status = ""
    if nick == nil or nick == "" then
      chat.want_register = true
    else
      chat.nick = nick
      chat.registered = true
    end
    if chat.registered then send(conn, "ROOMS\n") end
    return
  end
  local r = chat.by_conn[conn]
  if r then load_room(r, conn) end
end

-- Sent history -------------------------------------------------------------------

function chat.fetch_sent(inbox)
  if next(chat.sent_conns) ~= nil then return end
  local seen = 0
  for _ in pairs(chat.sent_seen) do seen = seen + 1 end
  if seen >= SENT_CAP then return end
  local me = chat.identity()
  for i = #inbox.buf, 1, -1 do
    local from = inbox.buf[i].from
    if from ~= nil and from ~= me and not chat.sent_seen[from] then
      local id = net_connect()
      if id == nil then return end
      chat.sent_seen[from] = true
      chat.sent_conns[id] = { peer = from, room = inbox }
      return
    end
  end
end

local function header(line)
  local e, l = line:match("^MSG (%d+) (%d+)$")
  if e == nil then return nil end
  return { endoff = math.tointeger(tonumber(e)) or -1, len = math.tointeger(tonumber(l)) or -1 }
end

local function sent_line(conn, line)
  local q = chat.sent_conns[conn]
  if q.pending then
    local h = q.pending
    q.pending = nil
    local rec = vendle.record(line)
    if not (rec and #line == h.len and rec.from == chat.identity() and rec.to == q.peer) then
      chat.status = "invalid sent history"
      close_sent(conn)
      return
    end
    local inbox = q.room
    local key = q.peer .. ":" .. h.endoff
    inbox.sent_ends = inbox.sent_ends or {}
    if not inbox.sent_ends[key] then
      inbox.sent_ends[key] = true
      inbox.buf[#inbox.buf + 1] = {
        endoff = h.endoff, ts = rec.ts, from = rec.from, nick = rec.from,
        text = rec.content, to = q.peer, sent = true,
      }
      table.sort(inbox.buf, function(a, b) return inbox_before(inbox.name, a, b) end)
      trim_buf(inbox)
    end
    return
  end
  local h = header(line)
  if h then
    q.pending = h
    return
  end
  if line:match("^END %d+$") or line:sub(1, 4) == "ERR " then
    if line:sub(1, 4) == "ERR " then chat.status = line end
    close_sent(conn)
    chat.fetch_sent(q.room)
  end
end

-- Control connection -------------------------------------------------------------

local function rename_sender(id, name)
  chat.names[id] = name
  for _, r in pairs(chat.rooms) do
    for _, m in ipairs(r.buf) do
      if m.from == id then
        m.nick = name
        m.wrap = nil
      end
    end
  end
end

local function ctrl_line(line)
  local name, nickname = line:match("^ROOM (%x+) (.+)$")
  if name then
    local r = chat.ensure_room(name)
    r.nickname = nickname
    send(chat.ctrl, "METAFILE " .. name .. "\n")
    return
  end
  local payload = line:match("^META (.+)$")
  if payload then
    local fp, me = vendle.net.fp(chat.ctrl), chat.identity()
    if fp == nil or me == nil or not vendle.cache_meta(fp, me, payload) then
      chat.status = "metadata cache failure"
    end
    return
  end
  local id, iname = line:match("^INFO (%x+) %S+ %S+ %d+ (.*)$")
  if id then
    rename_sender(id, iname)
    return
  end
  if line == "END" then
    -- The first listed room is selected whenever nothing is: a list that came while
    -- the user was still unregistered (the keepalive asks for it) was empty, and the
    -- inbox listed after registration must still be selected.
    if chat.sel == nil then chat.sel = chat.order[1] end
    chat.rooms_loaded = true
    chat.start_follows()
    return
  end
  local nick = line:match("^NICK (.+)$")
  if nick and nick ~= "-" then
    chat.nick = nick
    chat.registered = true
    chat.want_register = false
    chat.status = ""
    vendle.config.set("nick", nick)
    send(chat.ctrl, "ROOMS\n")
    if chat.rooms_loaded then chat.start_follows() end
    return
  end
  if line:sub(1, 4) == "ERR " then
    chat.status = line
    if chat.effective ~= nil and line:sub(1, 13) == "ERR forbidden" then
      chat.auth_failed = true
      chat.close_all()
    end
  end
end

-- Room connections ---------------------------------------------------------------

local function room_line(r, conn, line)
  if r.pending then
    local h = r.pending
    r.pending = nil
    local rec = vendle.record(line)
    local ok = rec ~= nil and #line == h.len and rec.to == r.name and h.endoff >= 0
      and r.server_fp ~= nil and r.self_id ~= nil
      and vendle.cache_append(r.server_fp, r.self_id, r.name, h.endoff, line)
    if not ok then
      chat.status = "invalid message or cache write failure"
      close_room(r)
      return
    end
    local from = rec.from
    if chat.names[from] == nil then
      chat.names[from] = from
      if chat.ctrl ~= nil then send(chat.ctrl, "META " .. from .. "\n") end
    end
    chat.add_received(r, h.endoff, rec.ts, chat.names[from], rec.content, from)
    if r.following and r.name == chat.identity() then chat.fetch_sent(r) end
    return
  end
  local h = header(line)
  if h then
    r.pending = h
    return
  end
  if line == "END" then
    if not r.following then
      r.following = true
      r.phase = "following"
      send(conn, string.format("FOLLOW %s %d\n", r.name, r.newest_end or 0))
    end
    if r.name == chat.identity() then chat.fetch_sent(r) end
    return
  end
  if line:sub(1, 4) == "ERR " then
    chat.status = line
    if chat.effective ~= nil and line:sub(1, 13) == "ERR forbidden" then
      chat.auth_failed = true
      chat.close_all()
      return
    end
    if not r.following then close_room(r) end
  end
end

function chat.on_line(conn, line)
  local nick = chat.as_pending[conn]
  if nick ~= nil then
    chat.as_pending[conn] = nil
    if line == "OK" then
      chat.auth_failed = false
      chat.ready_identity(conn, nick)
    else
      chat.status = line
      chat.auth_failed = true
      chat.close_all()
    end
    return
  end
  if chat.sent_conns[conn] then return sent_line(conn, line) end
  if conn == chat.ctrl then return ctrl_line(line) end
  local r = chat.by_conn[conn]
  if r then return room_line(r, conn, line) end
end

function chat.on_closed(conn, reason)
  reason = tostring(reason or "")
  chat.as_pending[conn] = nil
  if chat.sent_conns[conn] then
    chat.sent_conns[conn] = nil
    chat.status = "sent history interrupted: " .. reason
    return
  end
  if conn == chat.ctrl then
    chat.ctrl = nil
    chat.ctrl_up = false
    chat.status = "disconnected: " .. reason
    chat.want_reconnect = true
    return
  end
  local r = chat.by_conn[conn]
  if r then
    chat.by_conn[conn] = nil
    r.conn = nil
    r.phase = "idle"
    r.pending = nil
    r.following = false
    chat.status = "disconnected: " .. reason
    chat.want_reconnect = true
  end
end

-- User commands ------------------------------------------------------------------

function chat.send_text(text)
  local id = text:match("^/as ([0-9a-f]+)$")
  if id then return chat.use_identity(id) end
  if text == "/self" then return chat.use_identity(nil) end
  local r = chat.current()
  if r == nil or chat.ctrl == nil or not chat.ctrl_up or not chat.registered or text == "" then
    return false
  end
  return send(chat.ctrl, string.format("SEND %s %d\n", r.name, #text) .. text)
end

function chat.scroll(room, lines)
  room.scroll = math.max(0, (room.scroll or 0) + lines)
end

function chat.maybe_backfill(room)
  if #room.buf >= ROOM_CAP then
    chat.status = "older history is available in local JSONL"
  end
end

function chat.register(nick)
  if chat.ctrl_up then send(chat.ctrl, string.format("HELLO %s\n", nick)) end
end

function chat.select(name)
  local r = chat.rooms[name]
  if r then
    chat.sel = name
    r.unread = 0
  end
end

function chat.cycle(step)
  local n = #chat.order
  if n == 0 then return end
  local pos = 1
  for i, name in ipairs(chat.order) do
    if name == chat.sel then
      pos = i
      break
    end
  end
  chat.select(chat.order[(pos - 1 + step) % n + 1])
end
