"""Small peers for the peer-to-peer and remote-access live test: a SOCKS5
proxy, an inetd-style launcher for telnetd with a Telnet client that logs in,
a BitTorrent peer and client, and a Stratum pool and miner.

Usage: p2p_remote_peers.py ROLE [ARGS...] (see main)."""
import os
import socket
import subprocess
import sys
import threading
import time


def recv_exact(s, n):
    out = b""
    while len(out) < n:
        chunk = s.recv(n - len(out))
        if not chunk:
            raise EOFError
        out += chunk
    return out


def listener(port):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", port))
    s.listen(8)
    return s


def drain(c):
    try:
        while c.recv(65536):
            pass
    except OSError:
        pass
    c.close()


def relay(a, b):
    try:
        while True:
            d = a.recv(65536)
            if not d:
                break
            b.sendall(d)
    except OSError:
        pass
    try:
        b.shutdown(socket.SHUT_WR)
    except OSError:
        pass


def socks5_session(c):
    _, n = recv_exact(c, 2)
    recv_exact(c, n)
    c.sendall(b"\x05\x00")
    _, cmd, _, atyp = recv_exact(c, 4)
    if atyp == 1:
        host = socket.inet_ntoa(recv_exact(c, 4))
    elif atyp == 3:
        host = recv_exact(c, recv_exact(c, 1)[0]).decode()
    else:
        host = socket.inet_ntop(socket.AF_INET6, recv_exact(c, 16))
    port = int.from_bytes(recv_exact(c, 2), "big")
    up = socket.create_connection((host, port))
    c.sendall(b"\x05\x00\x00\x01" + bytes(6))
    threading.Thread(target=relay, args=(up, c), daemon=True).start()
    relay(c, up)


def socks5(port):
    s = listener(int(port))
    while True:
        c, _ = s.accept()
        threading.Thread(target=socks5_session, args=(c,), daemon=True).start()


def telnet_inetd(port, login):
    """Hands one accepted connection to telnetd, as inetd would, and waits
    for the session to end."""
    s = listener(int(port))
    c, _ = s.accept()
    p = subprocess.Popen(["/usr/sbin/telnetd", "-h", "-E", login], stdin=c.fileno(), stdout=c.fileno(),
                         stderr=subprocess.DEVNULL)
    c.close()
    p.wait()


def telnet_client(port, user, password):
    """Answers every option offer with a refusal (echo and suppress-go-ahead
    accepted), types the user name and the password one key per segment."""
    c = socket.create_connection(("127.0.0.1", int(port)))
    c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    c.settimeout(20)
    text = b""

    def read_until(marker):
        nonlocal text
        while marker not in text.lower():
            data = c.recv(4096)
            if not data:
                raise EOFError(marker)
            i = 0
            reply = b""
            while i < len(data):
                b = data[i]
                if b == 255 and i + 2 < len(data) and data[i + 1] in (251, 252, 253, 254):
                    verb, opt = data[i + 1], data[i + 2]
                    if verb == 253:
                        reply += bytes([255, 252, opt])
                    elif verb == 251:
                        reply += bytes([255, 253 if opt in (1, 3) else 254, opt])
                    i += 3
                elif b == 255 and i + 1 < len(data) and data[i + 1] == 250:
                    end = data.find(b"\xff\xf0", i)
                    i = len(data) if end < 0 else end + 2
                else:
                    text += bytes([b])
                    i += 1
            if reply:
                c.sendall(reply)

    def type_keys(word, echoed):
        for ch in word:
            c.sendall(ch.encode())
            time.sleep(0.05)
        # Enter in a segment of its own, as a typist's would be: after the
        # echo of the last key, so it cannot join a segment still queued.
        if echoed:
            read_until(word.encode().lower())
        else:
            time.sleep(0.3)
        c.sendall(b"\r\n")

    read_until(b"login:")
    time.sleep(0.2)
    type_keys(user, True)
    read_until(b"password:")
    time.sleep(0.2)
    type_keys(password, False)
    read_until(b"incorrect")
    c.close()


HANDSHAKE_HEAD = b"\x13BitTorrent protocol" + bytes(8)


def bt_peer(port, other_port):
    """Answers one handshake on port, then reads one flow on other_port."""
    s, t = listener(int(port)), listener(int(other_port))
    c, _ = s.accept()
    got = recv_exact(c, 68)
    c.sendall(HANDSHAKE_HEAD + got[28:48] + b"-PE0001-" + b"p" * 12)
    drain(c)
    c, _ = t.accept()
    drain(c)


def bt_client(port, other_port, info_hash):
    c = socket.create_connection(("127.0.0.1", int(port)))
    c.sendall(HANDSHAKE_HEAD + bytes.fromhex(info_hash) + b"-CL0001-" + b"c" * 12)
    recv_exact(c, 68)
    c.close()
    time.sleep(0.3)
    # Later, the same client again: nothing in this flow names the protocol.
    c = socket.create_connection(("127.0.0.1", int(other_port)))
    c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    for i in range(7):
        c.sendall(bytes([0x9c, i]) * 20)
        time.sleep(0.05)
    c.close()


def stratum_pool(port):
    s = listener(int(port))
    c, _ = s.accept()
    c.recv(4096)
    c.sendall(b'{"id":1,"result":[["mining.notify","ae6812eb4cd7735a"],"08000002",4],"error":null}\n')
    drain(c)


def stratum_miner(port):
    c = socket.create_connection(("127.0.0.1", int(port)))
    c.sendall(b'{"id":1,"method":"mining.subscribe","params":["zcash-miner/1.0"]}\n')
    c.recv(4096)
    c.close()


def main():
    roles = {"socks5": socks5, "telnet-inetd": telnet_inetd, "telnet-client": telnet_client, "bt-peer": bt_peer,
             "bt-client": bt_client, "stratum-pool": stratum_pool, "stratum-miner": stratum_miner}
    roles[sys.argv[1]](*sys.argv[2:])


if __name__ == "__main__":
    main()
