#!/usr/bin/env python3
"""Helpers of bench/run: FLV tag counting, a free loopback port, strace totals
and the result table. Standard library only."""

import os
import socket
import statistics
import sys

FLV_HEADER_SIZE = 13
TAG_HEADER_SIZE = 11


# The tool's FLV writer drops video messages of 5 bytes or less and audio messages of
# 1 byte or less by rule (an end-of-sequence marker is such a message); those are not
# counted as lost.
TINY_VIDEO = 5
TINY_AUDIO = 1


def count_tags(path):
    """Walks the tags of an FLV file; returns (audio, video, script, largest data
    size, whole, bytes, tiny). whole is False when the file ends inside a tag; tiny
    counts the audio and video tags the tool's writer drops by rule."""
    audio = video = script = largest = tiny = 0
    whole = True
    size = os.path.getsize(path)
    with open(path, "rb") as f:
        head = f.read(FLV_HEADER_SIZE)
        if len(head) < FLV_HEADER_SIZE or head[:3] != b"FLV":
            return 0, 0, 0, 0, False, size, 0
        pos = int.from_bytes(head[5:9], "big") + 4
        while pos + TAG_HEADER_SIZE <= size:
            f.seek(pos)
            tag = f.read(TAG_HEADER_SIZE)
            kind = tag[0] & 0x1F
            data = int.from_bytes(tag[1:4], "big")
            end = pos + TAG_HEADER_SIZE + data + 4
            if end > size:
                whole = False
                break
            if kind == 8:
                audio += 1
                tiny += data <= TINY_AUDIO
            elif kind == 9:
                video += 1
                tiny += data <= TINY_VIDEO
            elif kind == 18:
                script += 1
            largest = max(largest, data)
            pos = end
        whole = whole and pos == size
    return audio, video, script, largest, whole, size, tiny


def cmd_count(args):
    a, v, s, largest, whole, size, tiny = count_tags(args[0])
    print(a, v, s, largest, 1 if whole else 0, size, tiny)


def cmd_avdigest(args):
    """Prints "<audio tags> <audio sha256> <video tags> <video sha256>" over the timestamp
    and data of every audio and video tag, those the writer drops by rule left out. Two
    clients that wrote the same media in their own FLV header and metadata, or with audio
    and video interleaved differently, print the same line."""
    import hashlib
    digests = {8: hashlib.sha256(), 9: hashlib.sha256()}
    counts = {8: 0, 9: 0}
    with open(args[0], "rb") as f:
        head = f.read(FLV_HEADER_SIZE)
        if len(head) < FLV_HEADER_SIZE or head[:3] != b"FLV":
            print("0 - 0 -")
            return
        f.seek(int.from_bytes(head[5:9], "big") + 4)
        while True:
            tag = f.read(TAG_HEADER_SIZE)
            if len(tag) < TAG_HEADER_SIZE:
                break
            kind = tag[0] & 0x1F
            size = int.from_bytes(tag[1:4], "big")
            body = f.read(size + 4)
            if len(body) < size + 4:
                break
            tiny = TINY_AUDIO if kind == 8 else TINY_VIDEO
            if kind in digests and size > tiny:
                counts[kind] += 1
                digests[kind].update(tag[4:8] + body[:size])
    print(counts[8], digests[8].hexdigest()[:16], counts[9], digests[9].hexdigest()[:16])


def cmd_port(_args):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        print(s.getsockname()[1])


RECV_SYSCALLS = ("recvfrom", "recvmsg", "recvmmsg", "read", "readv")


def cmd_recvcalls(args):
    """Sums the receive-type calls of an `strace -c` summary."""
    total = 0
    with open(args[0]) as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 5 and parts[-1] in RECV_SYSCALLS:
                try:
                    total += int(parts[3])
                except ValueError:
                    pass
    print(total)


def cmd_startup(args):
    """Milliseconds from the connect to the port to the send that carries play, in an
    `strace -f -tt` log."""
    port = f"htons({args[1]})"
    start = None

    def seconds(stamp):
        h, m, sec = stamp.split(":")
        return int(h) * 3600 + int(m) * 60 + float(sec)

    with open(args[0]) as f:
        for line in f:
            parts = line.split(None, 2)
            if len(parts) < 3:
                continue
            stamp, call = parts[1], parts[2]
            if start is None:
                if call.startswith("connect(") and port in call:
                    start = seconds(stamp)
            elif call.startswith(("sendto(", "sendmsg(", "write(", "writev(")) and \
                    "\\4play" in call:
                print(f"{(seconds(stamp) - start) * 1000:.1f}")
                return
    print("-")


MIB = 1 << 20
GIB = 1 << 30


def load_rows(path):
    rows = []
    with open(path) as f:
        for line in f:
            p = line.split()
            if not p or p[0].startswith("#"):
                continue
            rows.append(
                dict(case=p[0], client=p[1], wall=float(p[2]), cpu=float(p[3]),
                     rss_kib=int(p[4]), out=int(p[5]), av=int(p[6]), rc=int(p[7]),
                     srv=float(p[8])))
    return rows


def fmt(x, digits=2):
    return "-" if x is None else f"{x:.{digits}f}"


def ratio(a, b):
    if a is None or b is None or b == 0:
        return None
    return a / b


def summarize(rows):
    wall = statistics.median(r["wall"] for r in rows)
    out = statistics.median(r["out"] for r in rows)
    cpu_gib = statistics.median(r["cpu"] / (r["out"] / GIB) for r in rows if r["out"] > 0)
    rss = max(r["rss_kib"] for r in rows) / 1024.0
    av = min(r["av"] for r in rows)
    av = None if av < 0 else av
    srv = statistics.median(r["srv"] / r["wall"] * 100.0 for r in rows if r["wall"] > 0)
    bad = sum(1 for r in rows if r["rc"] != 0)
    cpu = statistics.median(r["cpu"] for r in rows)
    return dict(wall=wall, mbs=out / 1e6 / wall, cpu_gib=cpu_gib, rss=rss, av=av,
                srv=srv, n=len(rows), bad=bad, cpu=cpu, out=out)


def cmd_table(args):
    results, recvfile, sources = args[0], args[1], args[2]
    floorfile = args[3] if len(args) > 3 else None
    startfile = args[4] if len(args) > 4 else None
    rows = load_rows(results)
    recv = {}
    if os.path.exists(recvfile):
        with open(recvfile) as f:
            for line in f:
                p = line.split()
                if len(p) == 5 and int(p[3]) > 0:
                    recv[(p[0], p[1], p[4])] = int(p[2]) / (int(p[3]) / MIB)
    totals = {}
    largest = {}
    deliverable = {}
    with open(sources) as f:
        for line in f:
            p = line.split()
            totals[p[0]] = int(p[1])
            largest[p[0]] = int(p[2])
            deliverable[p[0]] = int(p[1]) - int(p[4])
    cases = []
    for r in rows:
        if r["case"] not in cases:
            cases.append(r["case"])
    clients = []
    for r in rows:
        if r["client"] not in clients:
            clients.append(r["client"])
    print("| case | client | runs | wall s (median) | MB/s | CPU s/GiB | peak RSS MiB"
          " | recv calls/MiB (strace) | recv calls/MiB (full speed) | a/v tags delivered"
          " | runs with every a/v tag | server busy % |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|")
    verdicts = []
    notes = []
    all_sums = {}
    for case in cases:
        sums = {}
        for client in clients:
            sel = [r for r in rows if r["case"] == case and r["client"] == client]
            if not sel:
                continue
            s = summarize(sel)
            s["recv"] = recv.get((case, client, "strace"))
            s["recvfast"] = recv.get((case, client, "perf"))
            sums[client] = s
            delivered = "-" if s["av"] is None else f"{s['av']} of {totals[case]}"
            # The parse-only client counts the tiny tag the writer leaves out.
            want = totals[case] if client == "parse" else deliverable[case]
            whole = "-" if s["av"] is None else \
                f"{sum(1 for r in sel if r['av'] >= want)} of {len(sel)}"
            runs = f"{s['n']}" + (f" ({s['bad']} rc!=0)" if s["bad"] else "")
            print(f"| {case} | {client} | {runs} | {fmt(s['wall'])} | {fmt(s['mbs'], 0)}"
                  f" | {fmt(s['cpu_gib'], 3)} | {fmt(s['rss'], 1)} | {fmt(s['recv'], 1)}"
                  f" | {fmt(s['recvfast'], 1)}"
                  f" | {delivered} | {whole}"
                  f" | {fmt(s['srv'], 0)} |")
        if "kelvane" in sums and "ffmpeg" in sums:
            k, f = sums["kelvane"], sums["ffmpeg"]
            print(f"| {case} | kelvane/ffmpeg | | {fmt(ratio(k['wall'], f['wall']))}"
                  f" | {fmt(ratio(k['mbs'], f['mbs']))} | {fmt(ratio(k['cpu_gib'], f['cpu_gib']))}"
                  f" | {fmt(ratio(k['rss'], f['rss']))} | {fmt(ratio(k['recv'], f['recv']))}"
                  f" | {fmt(ratio(k['recvfast'], f['recvfast']))} | | | |")
            if case == "full":
                verdicts.append(("wall <= 1/3 of ffmpeg", k["wall"] <= f["wall"] / 3))
                verdicts.append(("CPU/GiB <= 0.15x ffmpeg", k["cpu_gib"] <= 0.15 * f["cpu_gib"]))
        if "kelvane" in sums and case in ("full", "quarter"):
            k = sums["kelvane"]
            limit = 8 + largest[case] / MIB
            verdicts.append((f"{case}: peak RSS <= 8 MiB + largest message ({limit:.1f} MiB)",
                             k["rss"] <= limit))
            verdicts.append((f"{case}: every a/v message delivered ({deliverable[case]} after"
                             f" the writer's size rule)", k["av"] >= deliverable[case]))
            if k["recv"] is not None:
                verdicts.append((f"{case}: <= 16 recv calls per MiB (strace)", k["recv"] <= 16))
            if k["recvfast"] is not None:
                verdicts.append((f"{case}: <= 16 recv calls per MiB (full speed)",
                                 k["recvfast"] <= 16))
        if case == "quarter" and "kelvane" in sums and "kelvane" in all_sums.get("full", {}):
            q, full = sums["kelvane"], all_sums["full"]["kelvane"]
            # CPU = start-up + per-byte cost: the two lengths give both. Flat means the
            # longer download costs no more per GiB than the shorter one.
            qg, fg = q["out"] / GIB, full["out"] / GIB
            slope = (full["cpu"] - q["cpu"]) / (fg - qg) if fg > qg else None
            if slope is not None:
                notes.append(f"kelvane CPU = {q['cpu'] - slope * qg:.3f} s start-up"
                             f" + {slope:.3f} s per GiB (fitted to the two lengths)")
            verdicts.append(("CPU/GiB flat: the full file costs no more per GiB than a quarter",
                             full["cpu_gib"] <= 1.05 * q["cpu_gib"]))
            grow = (largest["full"] - largest["quarter"]) / MIB + 1
            verdicts.append((f"peak RSS not growing: full <= quarter + {grow:.1f} MiB",
                             full["rss"] <= q["rss"] + grow))
        all_sums[case] = sums
    full = all_sums.get("full", {})
    if floorfile and os.path.exists(floorfile) and os.path.getsize(floorfile) > 0:
        with open(floorfile) as f:
            write_floor = statistics.median(float(x) for x in f.read().split())
        line = f"writing 1 GiB to a file alone costs {write_floor:.3f} CPU s here (bench/floor.cpp)"
        if "parse" in full:
            least = write_floor + full["parse"]["cpu_gib"]
            line += (f"; with the parse-only client's {full['parse']['cpu_gib']:.3f} s/GiB, a"
                     f" client that writes the file needs at least {least:.3f} s/GiB")
        if "ffmpeg" in full:
            line += f"; 0.15x ffmpeg is {0.15 * full['ffmpeg']['cpu_gib']:.3f} s/GiB"
        notes.append(line)
    if startfile and os.path.exists(startfile):
        with open(startfile) as f:
            starts = [line.split() for line in f if line.strip()]
        if starts:
            notes.append("start-up, connect to play sent (under strace): " +
                         ", ".join(f"{c} {ms} ms" for c, ms in starts))
    if notes:
        print()
        for note in notes:
            print("  " + note)
    if verdicts:
        print()
        for name, ok in verdicts:
            print(f"  {'met    ' if ok else 'NOT met'}  {name}")


def main():
    commands = dict(count=cmd_count, avdigest=cmd_avdigest, port=cmd_port, recvcalls=cmd_recvcalls, table=cmd_table,
                    startup=cmd_startup)
    if len(sys.argv) < 2 or sys.argv[1] not in commands:
        sys.exit("usage: flvtool.py count FILE | avdigest FILE | port | recvcalls STRACE_OUT |"
                 " table RESULTS RECV SOURCES [FLOOR STARTUP] | startup STRACE_OUT PORT")
    commands[sys.argv[1]](sys.argv[2:])


if __name__ == "__main__":
    main()
