-- wrk script: POST /api/auth/login with a JSON body for the account bench/run registered.
wrk.method = "POST"
wrk.body = '{"loginname":"benchuser","password":"bench-password-1"}'
wrk.headers["Content-Type"] = "application/json"
