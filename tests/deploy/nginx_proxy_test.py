"""Parley behind Debian's nginx with deploy/nginx/parley.conf, at the root and under /chat/.

Usage: nginx_proxy_test.py PARLEY_BINARY. Starts the service on port 3000 and nginx on port 8080
(tests/deploy/run_nginx, everything in a temporary folder), then walks the page, register, log in,
who am I and a WebSocket text through the proxy, and finally stops the service with SIGTERM and
checks that the close frame 1001 reaches a client through nginx. Prints "ok" and exits 0 when
every check passed.
"""
import asyncio
import gzip
import http.client
import os
import pathlib
import signal
import subprocess
import sys
import tempfile
import time

import websockets

HERE = pathlib.Path(__file__).resolve().parent
PAGE = (HERE.parent.parent / "src" / "router" / "home.html").read_bytes()
PROXY = 8080
JOIN = "New User joined the chat"
# Bounds on progress, not measurements: long enough for a machine under heavy load, where the
# password hashes of register and log in queue at idle priority behind everything else.
ANSWER_SECONDS = 60


def request(method, path, body=None, headers=None):
    connection = http.client.HTTPConnection("127.0.0.1", PROXY, timeout=ANSWER_SECONDS)
    connection.request(method, path, body=body, headers=headers or {})
    answer = connection.getresponse()
    data = answer.read()
    connection.close()
    return answer.status, answer.headers, data


def wait_for(what, check, seconds=ANSWER_SECONDS):
    deadline = time.monotonic() + seconds
    while True:
        try:
            if check():
                return
        except OSError:
            pass
        if time.monotonic() > deadline:
            raise AssertionError(f"{what} did not come up")
        time.sleep(0.1)


def json_post(path, text):
    return request("POST", path, text.encode(), {"Content-Type": "application/json"})


def check_http(prefix, login):
    # The page, as stored and as the gzip copy.
    status, headers, body = request("GET", f"{prefix}/api/web/")
    assert status == 200 and body == PAGE, (prefix, status)
    assert headers["Content-Type"] == "text/html; charset=utf-8", headers
    status, headers, body = request("GET", f"{prefix}/api/web/", headers={"Accept-Encoding": "gzip"})
    assert status == 200 and headers["Content-Encoding"] == "gzip", (prefix, status, headers)
    assert gzip.decompress(body) == PAGE
    status, headers, _ = request("GET", f"{prefix}/")
    assert status == 302 and headers["Location"].endswith(f"{prefix}/api/web/"), (status, headers)

    status, _, body = json_post(f"{prefix}/api/auth/register",
                                f'{{"username":"Ada","loginname":"{login}","password":"secret"}}')
    assert (status, body) == (
        200, b"User registered successfully, please check your inbox & proceed to login."), body
    status, headers, body = json_post(f"{prefix}/api/auth/login",
                                      f'{{"loginname":"{login}","password":"secret"}}')
    assert (status, body) == (200, b"Success!!!!!"), body
    cookie = headers["Set-Cookie"]
    assert cookie.startswith("session-token=") and cookie.endswith("; max-age=5; path=/; SameSite=Lax")
    status, _, body = request("GET", f"{prefix}/api/auth/username",
                              headers={"Cookie": cookie.split(";")[0]})
    assert (status, body) == (200, b"Ada"), (status, body)
    status, _, body = request("GET", f"{prefix}/api/auth/username")
    assert (status, body) == (401, b"Unauthorized"), (status, body)
    # Without the upgrade, the WebSocket path is refused by the service, not by nginx.
    status, _, body = request("GET", f"{prefix}/api/web/ws")
    assert (status, body) == (426, b"Upgrade Required"), (status, body)


async def receive(client):
    return await asyncio.wait_for(client.recv(), ANSWER_SECONDS)


async def check_websocket(prefix):
    uri = f"ws://127.0.0.1:{PROXY}{prefix}/api/web/ws"
    async with websockets.connect(uri) as a:
        # A finished handshake does not mean the room has taken the client in yet: a's own notice
        # shows that it is in before b comes, so that b's notice reaches it too.
        assert await receive(a) == JOIN
        async with websockets.connect(uri) as b:
            assert await receive(b) == JOIN
            assert await receive(a) == JOIN  # b's
            text = f"hello through nginx at '{prefix or '/'}'"
            await a.send(text)
            assert await receive(a) == text
            assert await receive(b) == text


async def check_going_away(service):
    async with websockets.connect(f"ws://127.0.0.1:{PROXY}/chat/api/web/ws") as client:
        assert await receive(client) == JOIN
        service.send_signal(signal.SIGTERM)
        try:
            await receive(client)
            raise AssertionError("a text instead of the close")
        except websockets.ConnectionClosed as closed:
            assert closed.rcvd is not None and closed.rcvd.code == 1001, closed
    assert service.wait(ANSWER_SECONDS) == -signal.SIGTERM


def main(binary):
    with tempfile.TemporaryDirectory() as folder:
        service = subprocess.Popen([binary], stdout=subprocess.DEVNULL)
        nginx = subprocess.Popen([str(HERE / "run_nginx"), str(PROXY), folder])
        try:
            wait_for("the service", lambda: request("HEAD", "/api/web/")[0] == 200)
            wait_for("nginx", lambda: request("GET", "/")[0] == 302)
            for number, prefix in enumerate(["", "/chat"]):
                check_http(prefix, f"ada{number}")
                asyncio.run(check_websocket(prefix))
            asyncio.run(check_going_away(service))
        finally:
            for process in (nginx, service):
                if process.poll() is None:
                    process.terminate()
                    process.wait(10)
            log = pathlib.Path(folder, "error.log")
            if log.exists() and log.read_text().strip():
                print("nginx error log:\n" + log.read_text(), file=sys.stderr)
    print("ok")


if __name__ == "__main__":
    main(sys.argv[1])
