-- wrk script: asks the token route for random Discord IDs of the loaded set, the way the bot on
-- the same host does (Host "localhost:8383"). Every ID has a stored token, so each request takes
-- the reuse path: one lookup, no insert.
--   TOKEN_IDS=FILE wrk ... -s bench/token_route.lua http://127.0.0.1:PORT
-- FILE holds one loaded Discord ID per line.
local next_seed = 1

-- Runs in wrk's main state once per thread: gives each thread its own random sequence.
function setup(thread)
  thread:set("seed", next_seed)
  next_seed = next_seed + 1
end

local ids = {}
local headers = { Host = "localhost:8383" }

function init()
  for line in io.lines(os.getenv("TOKEN_IDS")) do
    ids[#ids + 1] = line
  end
  math.randomseed(seed)
end

function request()
  return wrk.format("GET", "/api/v1/token/" .. ids[math.random(#ids)], headers)
end
