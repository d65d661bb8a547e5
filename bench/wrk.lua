-- One request shape for wrk, from the environment: WRK_METHOD, WRK_BODY.
-- Every request closes its connection, as the plug-ins close after a reply.
-- A "{n}" in the body becomes a text of each request's own (the wrk
-- thread's number and a count), so that every write changes what it
-- writes; a "{m}" a number from 1 to WRK_MEMBERS (default 1), the next one
-- each request, so that the writes go to that many members in turn.
wrk.method = os.getenv("WRK_METHOD") or "GET"
local body = os.getenv("WRK_BODY")
if body ~= nil and body ~= "" then
  wrk.body = body
  wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
end
wrk.headers["Connection"] = "close"

local threads = 0
function setup(thread)
  threads = threads + 1
  thread:set("id", threads)
end

if body ~= nil and (body:find("{n}", 1, true) or body:find("{m}", 1, true)) then
  local count = 0
  local members = tonumber(os.getenv("WRK_MEMBERS") or "1")
  function request()
    count = count + 1
    local text = body:gsub("{n}", id .. "T" .. count):gsub("{m}", (count + id * 7) % members + 1)
    return wrk.format(nil, nil, nil, text)
  end
end
