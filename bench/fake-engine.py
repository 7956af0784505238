#!/usr/bin/env python3
"""A stand-in engine for the containers benchmarks: answers the Docker Engine API requests the window
makes (ping, container and image lists, one-shot statistics, a quiet event stream) on a Unix socket,
with a list of COUNT containers. Real engines make 10 000 containers far too slowly for a benchmark.

usage: fake-engine.py SOCKET COUNT
"""
import json
import os
import socket
import sys
import threading

path, count = sys.argv[1], int(sys.argv[2])


def containers_json(n):
    items = []
    for i in range(n):
        standalone = i % 5 == 4
        project = "project-%04d" % (i // 8)
        service = "service-%d" % (i % 8)
        name = "standalone-%d" % i if standalone else "%s-%s-1" % (project, service)
        # A few running (their statistics are polled); the rest paused, which lists them without a poll.
        running = i % 100 == 0
        labels = {} if standalone else {
            "com.docker.compose.project": project,
            "com.docker.compose.service": service,
            "com.docker.compose.container-number": "1",
            "com.docker.compose.project.working_dir": "/home/dev/" + project,
        }
        items.append({
            "Id": "%064x" % (i + 1),
            "Names": ["/" + name],
            "Image": "registry.example.com/team/%s:latest" % service,
            "ImageID": "sha256:%064x" % (i % 40 + 1),
            "Command": "/docker-entrypoint.sh serve",
            "Created": 1797412089 - i,
            "Ports": [{"IP": "0.0.0.0", "PrivatePort": 80, "PublicPort": 8000 + i % 50000, "Type": "tcp"}]
            if i % 3 == 0 else [],
            "Labels": labels,
            "State": "running" if running else "paused",
            "Status": "Up 5 minutes" if running else "Up 5 minutes (Paused)",
            "HostConfig": {"NetworkMode": "default"},
            "NetworkSettings": {"Networks": {}},
            "Mounts": [],
        })
    return json.dumps(items, separators=(",", ":")).encode()


def images_json():
    return json.dumps([{"Id": "sha256:%064x" % (i + 1), "RepoTags": ["registry.example.com/team/image-%d:latest" % i],
                        "RepoDigests": [], "Size": 50_000_000 + i, "Created": 1797412089 - i}
                       for i in range(40)], separators=(",", ":")).encode()


CONTAINERS = containers_json(count)
listed = threading.Event()
IMAGES = images_json()
STATS = json.dumps({"cpu_stats": {"cpu_usage": {"total_usage": 2}, "system_cpu_usage": 10, "online_cpus": 2},
                    "precpu_stats": {"cpu_usage": {"total_usage": 1}, "system_cpu_usage": 5},
                    "memory_stats": {"usage": 52_300_000, "limit": 2_000_000_000}}).encode()


def answer(conn, status, body, kind="application/json"):
    head = "HTTP/1.1 %s\r\nContent-Type: %s\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % (
        status, kind, len(body))
    conn.sendall(head.encode() + body)


def handle(conn):
    with conn:
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = conn.recv(65536)
            if not chunk:
                return
            data += chunk
        method, target = data.split(b" ", 2)[:2]
        target = target.decode()
        if target.startswith("/_ping"):
            answer(conn, "200 OK", b"OK", "text/plain")
        elif target.startswith("/containers/json"):
            answer(conn, "200 OK", CONTAINERS)
            if not listed.is_set():
                listed.set()
                print("fake engine: listed %d containers" % count, file=sys.stderr, flush=True)
        elif target.startswith("/images/json"):
            answer(conn, "200 OK", IMAGES)
        elif target.startswith("/containers/") and "/stats" in target:
            answer(conn, "200 OK", STATS)
        elif target.startswith("/events"):
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n")
            while conn.recv(65536):  # quiet until the client leaves
                pass
        else:
            answer(conn, "404 Not Found", b'{"message":"not here"}')


if os.path.exists(path):
    os.unlink(path)
server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
server.bind(path)
server.listen(256)
print("ready", flush=True)
while True:
    client, _ = server.accept()
    threading.Thread(target=handle, args=(client,), daemon=True).start()
