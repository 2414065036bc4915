-- One group of the soak's request mix, for one wrk process (bench/soak.sh starts one per group):
--   wrk ... -s bench/soak_mix.lua -- GROUP COOKIE CSRF_TOKEN REPORT_ID SERIALS BODY_FILE PAUSE_MS
-- GROUP: session | counters | filter | heatmap (the live heat map of each counter in turn) |
-- export (the stored report in each format in turn) | report (POST /api/reports with the body
-- of BODY_FILE). SERIALS is a comma-separated list. PAUSE_MS is each connection's pause before
-- its next request (0: none). done() prints one line:
--   soak requests=N non2xx=N statuses=CODE:N,... connect=N read=N write=N timeout=N rps=R p50_ms=X p99_ms=X

local group, token, body, pause
local paths = {}
local next_path = 0
local threads = {}
-- Globals, so that done() can read them from each thread.
non2xx = 0
statuses = {}

function setup(thread)
  table.insert(threads, thread)
end

local function split(text)
  local out = {}
  for item in string.gmatch(text or "", "[^,]+") do table.insert(out, item) end
  return out
end

function init(args)
  group, token = args[1], args[3]
  local report, serials, body_file = args[4], split(args[5]), args[6]
  pause = tonumber(args[7]) or 0
  wrk.headers["Cookie"] = args[2]
  if group == "session" then
    paths = { "/api/session" }
  elseif group == "counters" then
    paths = { "/api/counters" }
  elseif group == "filter" then
    paths = { "/api/reports/filter" }
  elseif group == "heatmap" then
    for _, serial in ipairs(serials) do table.insert(paths, "/api/counters/" .. serial .. "/heatmap") end
  elseif group == "export" then
    for _, format in ipairs({ "txt", "csv", "json", "xml", "xlsx", "pdf" }) do
      table.insert(paths, "/api/reports/" .. report .. "/export/" .. format)
    end
  elseif group == "report" then
    local f = assert(io.open(body_file, "r"))
    body = f:read("*a")
    f:close()
    paths = { "/api/reports" }
  else
    error("unknown group " .. tostring(group))
  end
end

function request()
  next_path = next_path % #paths + 1
  if group == "report" then
    return wrk.format("POST", paths[next_path],
      { ["Cookie"] = wrk.headers["Cookie"], ["X-CSRF-Token"] = token, ["Content-Type"] = "application/json" },
      body)
  end
  return wrk.format("GET", paths[next_path])
end

function delay()
  return pause
end

function response(status, headers, body)
  if status < 200 or status > 299 then
    non2xx = non2xx + 1
    statuses[status] = (statuses[status] or 0) + 1
  end
end

function done(summary, latency, requests)
  local bad, by_status = 0, {}
  for _, thread in ipairs(threads) do
    bad = bad + thread:get("non2xx")
    for code, n in pairs(thread:get("statuses")) do by_status[code] = (by_status[code] or 0) + n end
  end
  local parts = {}
  for code, n in pairs(by_status) do table.insert(parts, code .. ":" .. n) end
  local e = summary.errors
  io.write(string.format(
    "soak requests=%d non2xx=%d statuses=%s connect=%d read=%d write=%d timeout=%d rps=%.1f p50_ms=%.1f p99_ms=%.1f\n",
    summary.requests, bad,
    #parts > 0 and table.concat(parts, ",") or "-", e.connect, e.read, e.write, e.timeout,
    summary.requests / (summary.duration / 1e6), latency:percentile(50) / 1000,
    latency:percentile(99) / 1000))
end
