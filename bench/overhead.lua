-- wrk script of bench/overhead: POSTs one chat completion body, the same on
-- every request, and prints one machine-readable RESULT line at the end.
-- Environment: BODY_BYTES (size of the user message), STREAM (1 or 0),
-- MODEL, KEY (a bearer key, optional), RUN_SECONDS (how long each thread
-- keeps sending), REQUESTS (if set: each thread stops after that many
-- responses instead, for the phases that count per request), DONE_FILE (if
-- set: each thread appends a line to it when it stops, so that the caller
-- can end wrk at once instead of waiting out its -d).
--
-- Each thread stops right after a complete response once its time is up,
-- never with a request in flight: a request cut off by wrk's own deadline
-- would look to the gateway like a client that went away mid-answer. Run it
-- with one connection per thread and a -d a little beyond RUN_SECONDS; the
-- throughput is counted per thread over its own sending time.
local ffi = require("ffi")
ffi.cdef [[
  typedef struct { long tv_sec; long tv_nsec; } overhead_timespec;
  int clock_gettime(int clk, overhead_timespec *ts);
]]
local ts = ffi.new("overhead_timespec")
local function now()
  ffi.C.clock_gettime(1, ts) -- CLOCK_MONOTONIC
  return tonumber(ts.tv_sec) + tonumber(ts.tv_nsec) / 1e9
end

local bytes = tonumber(os.getenv("BODY_BYTES") or "1024")
local stream = os.getenv("STREAM") == "1"
local model = os.getenv("MODEL") or "fake-model"
local key = os.getenv("KEY") or ""
local runSeconds = tonumber(os.getenv("RUN_SECONDS") or "3")
local maxRequests = tonumber(os.getenv("REQUESTS") or "0")
local doneFile = os.getenv("DONE_FILE") or ""

wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
if key ~= "" then
  wrk.headers["Authorization"] = "Bearer " .. key
end
wrk.body = string.format('{"model":"%s","stream":%s,"messages":[{"role":"user","content":"%s"}]}',
  model, stream and "true" or "false", string.rep("a", bytes))

local threads = {}
function setup(thread)
  table.insert(threads, thread)
end

-- Per thread (each has its own Lua state); globals, so that done() can
-- read them with thread:get.
started, count, elapsed = 0, 0, 0
function init(args)
  started = now()
end

function response(status, headers, body)
  count = count + 1
  local t = now()
  if (maxRequests > 0 and count >= maxRequests) or (maxRequests == 0 and t - started >= runSeconds) then
    elapsed = t - started
    wrk.thread:stop()
    if doneFile ~= "" then
      local f = io.open(doneFile, "a")
      if f then
        f:write("stopped\n")
        f:close()
      end
    end
  end
end

function done(summary, latency, requests)
  local rps, n, stopped = 0, 0, 0
  for _, t in ipairs(threads) do
    local c, e = t:get("count") or 0, t:get("elapsed") or 0
    n = n + c
    if e > 0 then
      rps = rps + c / e
      stopped = stopped + 1
    end
  end
  local e = summary.errors
  io.write(string.format("RESULT requests=%d rps=%.1f stopped=%d/%d p50_us=%d p99_us=%d errors=%d\n",
    n, rps, stopped, #threads, latency:percentile(50), latency:percentile(99),
    e.connect + e.read + e.write + e.status + e.timeout))
end
