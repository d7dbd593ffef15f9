-- One session per wrk thread: wrk keeps one script state per thread, so all
-- of a thread's connections share it. The first answer's cookie ("name=value"
-- of Set-Cookie) is sent back on every later request of that thread. With
-- -t equal to -c (bench/loadbalancer/cookieless) that is one session per
-- connection; run-bench's -t2 gives two sessions.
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
