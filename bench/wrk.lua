-- One request shape for wrk, from the environment: WRK_METHOD, WRK_BODY.
-- Every request closes its connection, as the plug-ins close after a reply.
wrk.method = os.getenv("WRK_METHOD") or "GET"
local body = os.getenv("WRK_BODY")
if body ~= nil and body ~= "" then
  wrk.body = body
  wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
end
wrk.headers["Connection"] = "close"

