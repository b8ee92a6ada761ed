#!/usr/bin/env python3
# A relay for WebDAV clients without a User-Agent option: every request to the printed port
# reaches the node with the Windows redirector's User-Agent and, when given, a session cookie.
#   dav_relay.py NODE_PORT [SID]       prints "PORT <n>" once listening; ends when stdin closes
import socket
import sys
import threading

UA = b'Microsoft-WebDAV-MiniRedir/10.0.19041'


def back(up, down):
    try:
        while True:
            data = up.recv(65536)
            if not data:
                break
            down.sendall(data)
    except OSError:
        pass
    try:
        down.shutdown(socket.SHUT_WR)
    except OSError:
        pass


def copy_exact(f, up, n):
    while n > 0:
        data = f.read(min(n, 65536))
        if not data:
            raise EOFError
        up.sendall(data)
        n -= len(data)


def handle(c, target, sid):
    up = socket.create_connection(('127.0.0.1', target))
    threading.Thread(target=back, args=(up, c), daemon=True).start()
    f = c.makefile('rb')
    try:
        while True:
            line = f.readline()
            if not line:
                break
            out = [line]
            length, chunked = 0, False
            while True:
                h = f.readline()
                if h in (b'\r\n', b'\n', b''):
                    break
                name, _, value = h.partition(b':')
                name = name.strip().lower()
                if name == b'user-agent' or (sid and name == b'cookie'):
                    continue
                if name == b'content-length':
                    length = int(value.strip())
                if name == b'transfer-encoding' and b'chunked' in value.lower():
                    chunked = True
                out.append(h)
            out.append(b'User-Agent: ' + UA + b'\r\n')
            if sid:
                out.append(b'Cookie: sid=' + sid.encode() + b'\r\n')
            out.append(b'\r\n')
            up.sendall(b''.join(out))
            if chunked:
                while True:
                    size_line = f.readline()
                    up.sendall(size_line)
                    size = int(size_line.split(b';')[0].strip(), 16)
                    if size == 0:
                        while True:
                            t = f.readline()
                            up.sendall(t)
                            if t in (b'\r\n', b'\n', b''):
                                break
                        break
                    copy_exact(f, up, size + 2)
            else:
                copy_exact(f, up, length)
    except (OSError, EOFError, ValueError):
        pass
    try:
        up.shutdown(socket.SHUT_WR)
    except OSError:
        pass


def main():
    target = int(sys.argv[1])
    sid = sys.argv[2] if len(sys.argv) > 2 else ''
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(('127.0.0.1', 0))
    srv.listen(64)
    print('PORT %d' % srv.getsockname()[1], flush=True)

    def accept():
        while True:
            c, _ = srv.accept()
            threading.Thread(target=handle, args=(c, target, sid), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    sys.stdin.read()  # the test closes it to end the relay


main()
