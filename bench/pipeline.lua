-- Sixteen requests per write, so that wrk spends its time on one write and
-- one read for every sixteen replies and the server, not wrk, runs out of CPU
-- first. The path is the script's first argument (default /health):
--   wrk -t1 -c50 -d5s -s bench/pipeline.lua http://127.0.0.1:PORT -- /health
local depth = 16

init = function(args)
  local path = args[1] or "/health"
  local batch = {}
  for i = 1, depth do
    batch[i] = wrk.format("GET", path)
  end
  req = table.concat(batch)
end

request = function()
  return req
end
