-- main: application state machine and frame entry of the window client.
--
-- Defines vendle.frame, the one entry point the host calls. It routes each event to
-- the chat engine or the input line editor, runs the periodic work (keepalive,
-- reconnect back-off, mode changes, composition window placement) and returns the
-- draw list of the screen layout. `state.mode` decides the screen and the input.

local MOD_CTRL = 1
local SIZE = 15
local KEEPALIVE_S = 30       -- keepalive pass when more than this has passed
local BACKOFF_S = 2          -- reconnect back-off
local ROOMS_W = 160          -- room list column (mouse hit test)
local LIST_TOP = 8           -- room list header y; first row at LIST_TOP + lh + 4
local ROW_GAP = 4
local ROW_PAD = 6
local WHEEL_LINES = 3
local NICK_MAX = 16

state = state or {
  mode = "connect",
  booted = false,
  fp = nil,
  server_fp = nil,
  tofu_conns = {},
  tofu = nil,
  info = false,
  last_ping = 0,
  reconnect_at = 0,
}

local function ctrl_held(mod)
  return (math.tointeger(mod) or 0) & MOD_CTRL ~= 0
end

-- Lines PageUp and PageDown move: the message area's whole lines less one.
local function page_lines()
  local _, h = vendle.screen()
  local lh = vendle.line_height(SIZE)
  return math.max(1, (h - (lh + 8) - ((3 * lh) // 2 + 10) - 8) // lh - 1)
end

local function valid_nick(nick)
  return #nick >= 1 and #nick <= NICK_MAX and nick:match("^[a-z0-9_-]+$") ~= nil
end

local function submit()
  if state.mode == "register" then
    local nick = input.buf
    if valid_nick(nick) then
      chat.register(nick)
      chat.status = "registering as " .. nick .. "..."
    else
      chat.status = "invalid nick ([a-z0-9_-]{1,16})"
    end
    input.reset()
  elseif state.mode == "chat" then
    if chat.send_text(input.buf) then input.reset() end
  end
end

local function on_key(key, mod)
  local ctrl = ctrl_held(mod)
  if state.mode == "tofu" then
    if key == "t" then
      for _, conn in ipairs(state.tofu_conns) do
        vendle.net.trust(conn)
      end
      state.tofu_conns = {}
      state.tofu = nil
      state.mode = "connect"
    elseif key == "escape" then
      vendle.quit()
    end
    return
  end
  if ctrl and key == "q" then
    vendle.quit()
  elseif ctrl and key == "l" then
    chat.reconnect()
    chat.status = "reconnecting..."
  elseif key == "f2" then
    state.info = not state.info
  elseif key == "escape" and state.info then
    state.info = false
  elseif state.mode ~= "chat" and state.mode ~= "register" then
    return
  elseif ctrl and key == "j" then
    chat.cycle(1)
  elseif ctrl and key == "k" then
    chat.cycle(-1)
  elseif key == "pageup" or key == "pagedown" then
    local room = chat.current()
    if room then
      chat.scroll(room, key == "pageup" and page_lines() or -page_lines())
    end
  elseif input.on_key(key, mod) == "submit" then
    submit()
  end
end

local function on_mouse(ev)
  if state.mode ~= "chat" then return end
  local lh = vendle.line_height(SIZE)
  if ev.kind == "wheel" then
    local room = chat.current()
    if room then chat.scroll(room, (math.tointeger(ev.wy) or 0) * WHEEL_LINES) end
  elseif ev.kind == "down" and ev.button == 1 and ev.x < ROOMS_W then
    local row = (ev.y - (LIST_TOP + lh + ROW_GAP)) // (lh + ROW_PAD) + 1
    if row >= 1 and chat.order[row] ~= nil then chat.select(chat.order[row]) end
  end
end

local function handle(ev)
  local t = ev.type
  if t == "net_ready" or t == "net_line" or t == "net_closed" or t == "net_tofu" then
    -- An id the engine closed earlier in this frame may already belong to a new
    -- connection; the queued events are the old connection's.
    if chat.closed_now[ev.conn] then return end
  end
  if t == "key" then
    on_key(ev.key, ev.mod)
  elseif t == "text" then
    if state.mode == "chat" or state.mode == "register" then input.on_text(ev.text) end
  elseif t == "ime_edit" then
    if state.mode == "chat" or state.mode == "register" then input.on_ime(ev.text, ev.cursor) end
  elseif t == "mouse" then
    on_mouse(ev)
  elseif t == "net_ready" then
    chat.on_ready(ev.conn, ev.nick)
    if ev.conn == chat.ctrl then state.server_fp = vendle.net.fp(ev.conn) end
  elseif t == "net_line" then
    chat.on_line(ev.conn, ev.line)
  elseif t == "net_closed" then
    chat.on_closed(ev.conn, ev.reason)
    local now = vendle.time()
    if chat.want_reconnect and state.reconnect_at < now then
      state.reconnect_at = now + BACKOFF_S
    end
  elseif t == "net_tofu" then
    state.tofu_conns[#state.tofu_conns + 1] = ev.conn
    state.tofu = { conn = ev.conn, fp = ev.fp }
    state.mode = "tofu"
  elseif t == "quit" then
    vendle.quit()
  end
end

local function periodic()
  local now = vendle.time()
  if now - state.last_ping > KEEPALIVE_S then
    state.last_ping = now
    if chat.ctrl_up then
      vendle.net.send(chat.ctrl, "PING\n")
      vendle.net.send(chat.ctrl, "ROOMS\n")
    end
    for conn in pairs(chat.by_conn) do
      vendle.net.send(conn, "PING\n")
    end
  end
  if chat.want_reconnect and now >= state.reconnect_at then
    state.reconnect_at = now + BACKOFF_S
    chat.want_reconnect = false
    chat.ensure_conns()
  end
  if state.mode == "connect" then
    if chat.want_register then
      state.mode = "register"
      input.reset()
    elseif chat.ctrl_up then
      state.mode = "chat"
    end
  elseif state.mode == "register" and chat.registered then
    state.mode = "chat"
  end
  if chat.ctrl ~= nil and chat.ctrl_up then
    state.server_fp = vendle.net.fp(chat.ctrl) or state.server_fp
  end
  if state.mode == "chat" or state.mode == "register" then
    local x, y, w, h = ui.input_cursor_pos()
    vendle.set_ime_rect(x, y + h, w, h)
  end
end

function vendle.frame(events, dt)
  chat.closed_now = {}
  ui.advance(dt)
  for _, ev in ipairs(events) do
    local ok, err = pcall(handle, ev)
    if not ok then vendle.log("event error: " .. tostring(err)) end
  end
  periodic()
  return ui.render(state)
end

if not state.booted then
  state.booted = true
  state.fp = vendle.ensure_identity()
  local host, port = vendle.server()
  chat.init(host, port)
  chat.connect_ctrl()
end
