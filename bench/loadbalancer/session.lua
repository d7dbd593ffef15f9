-- One session per connection: wrk runs with as many threads as connections,
-- so this thread's state is its connection's. The first answer's cookie
-- ("name=value" of Set-Cookie) is sent back on every later request.
local req = nil
local have = false

init = function(args)
  -- wrk.headers holds Host from here on.
  req = wrk.format("GET", "/")
end

request = function()
  return req
end

response = function(status, headers, body)
  if have then return end
  local sc = headers["Set-Cookie"] or headers["set-cookie"]
  if sc then
    req = wrk.format("GET", "/", { ["Host"] = wrk.headers["Host"], ["Cookie"] = string.match(sc, "^[^;]+") })
    have = true
  end
end
