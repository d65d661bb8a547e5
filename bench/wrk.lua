-- One request shape for wrk, from the environment: WRK_METHOD, WRK_BODY.
-- Every request closes its connection, as the plug-ins close after a reply.
wrk.method = os.getenv("WRK_METHOD") or "GET"
local body = os.getenv("WRK_BODY")
if body ~= nil and body ~= "" then
  wrk.body = body
  wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
end
wrk.headers["Connection"] = "close"

-- WRK_LIMIT: each of wrk's threads stops after that many replies.
local limit = tonumber(os.getenv("WRK_LIMIT") or "")
if limit then
  local seen = 0
  function response(status, headers, body)
    seen = seen + 1
    if seen >= limit then wrk.thread:stop() end
  end
end
