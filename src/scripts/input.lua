-- input: the line editor of the window client.
--
-- Holds the text being composed as UTF-8 bytes addressed by byte positions, the
-- cursor (always on the first byte of a character, or just past the end), the input
-- method's composition in progress and the input line's horizontal scroll. Enter only
-- reports "submit"; the state machine decides what the buffer is for and resets the
-- editor when it was used.

input = input or {
  buf = "",      -- the text being composed; may hold line feeds
  cursor = 1,    -- byte position 1 .. #buf + 1; text goes in before this byte
  ime = nil,     -- composition in progress: { text = ..., cursor = ... }
  view_x = 0,    -- pixels the input line is scrolled left (kept by the layout)
}

-- Modifier bits of key events.
input.MOD_CTRL = 1
input.MOD_ALT = 2
input.MOD_SHIFT = 4
input.MOD_GUI = 8

local function is_cont(b)
  return b ~= nil and b >= 0x80 and b <= 0xBF
end

-- Start of the character before position pos (1 when there is none).
local function prev_start(s, pos)
  local i = pos - 1
  while i > 1 and is_cont(s:byte(i)) do
    i = i - 1
  end
  if i < 1 then return 1 end
  return i
end

-- Start of the character after the one at pos, or #s + 1.
local function next_start(s, pos)
  local i = pos + 1
  while i <= #s and is_cont(s:byte(i)) do
    i = i + 1
  end
  return i
end

input.prev_start = prev_start
input.next_start = next_start

local function has(mod, bit)
  return (math.tointeger(mod) or 0) & bit ~= 0
end

function input.reset()
  input.buf = ""
  input.cursor = 1
  input.ime = nil
  input.view_x = 0
end

function input.insert_text(t)
  t = tostring(t or "")
  t = t:gsub("\r\n", "\n"):gsub("\r", "\n")
  local b, c = input.buf, input.cursor
  input.buf = b:sub(1, c - 1) .. t .. b:sub(c)
  input.cursor = c + #t
end

function input.backspace()
  local c = input.cursor
  if c <= 1 then return end
  local p = prev_start(input.buf, c)
  input.buf = input.buf:sub(1, p - 1) .. input.buf:sub(c)
  input.cursor = p
end

function input.del()
  local b, c = input.buf, input.cursor
  if c > #b then return end
  input.buf = b:sub(1, c - 1) .. b:sub(next_start(b, c))
end

function input.move(step)
  local b, c = input.buf, input.cursor
  if step < 0 then
    if c > 1 then input.cursor = prev_start(b, c) end
  elseif step > 0 then
    if c <= #b then input.cursor = next_start(b, c) end
  end
end

function input.on_key(key, mod)
  local ctrl = has(mod, input.MOD_CTRL)
  if key == "backspace" then
    input.backspace()
  elseif key == "delete" then
    input.del()
  elseif key == "left" then
    input.move(-1)
  elseif key == "right" then
    input.move(1)
  elseif key == "home" then
    input.cursor = 1
  elseif key == "end" then
    input.cursor = #input.buf + 1
  elseif key == "a" and ctrl then
    input.cursor = 1
  elseif key == "e" and ctrl then
    input.cursor = #input.buf + 1
  elseif key == "u" and ctrl then
    input.buf = input.buf:sub(input.cursor)
    input.cursor = 1
  elseif key == "v" and (ctrl or has(mod, input.MOD_GUI)) then
    input.insert_text(vendle.clipboard.get() or "")
  elseif key == "return" then
    if ctrl or has(mod, input.MOD_SHIFT) then
      input.insert_text("\n")
    else
      return "submit"
    end
  end
end

function input.on_text(t)
  input.ime = nil
  input.insert_text(t)
end

function input.on_ime(text, cursor)
  if text == nil or text == "" then
    input.ime = nil
  else
    input.ime = { text = text, cursor = cursor }
  end
end
