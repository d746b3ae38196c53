-- wrk script: each connection waits 2 ms after every answer before its next request, so that the
-- load stays below what the server can serve and the requests each I/O thread serves follow the
-- connections it holds, not the CPU time it gets on a busy machine.
function delay()
  return 2
end
