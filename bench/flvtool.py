#!/usr/bin/env python3
"""Helpers of bench/run: FLV tag counting and digests, a free loopback port, strace
totals and the result tables. Standard library only."""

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
                dict(server=p[0], case=p[1], client=p[2], round=int(p[3]), wall=float(p[4]),
                     cpu=float(p[5]), rss_kib=int(p[6]), out=int(p[7]), av=int(p[8]),
                     rc=int(p[9]), srv=float(p[10]), check=p[11]))
    return rows


def fmt(x, digits=2):
    return "-" if x is None else f"{x:.{digits}f}"


def ratio(a, b):
    if a is None or b is None or b == 0:
        return None
    return a / b


def median(xs):
    xs = [x for x in xs if x is not None]
    return statistics.median(xs) if xs else None


def metrics(r):
    """The figures of one run that the tables compare."""
    gib = r["out"] / GIB
    return dict(wall=r["wall"], mbs=r["out"] / 1e6 / r["wall"] if r["wall"] > 0 else None,
                cpu_gib=r["cpu"] / gib if gib > 0 else None, rss=r["rss_kib"] / 1024.0)


def summarize(rows):
    m = [metrics(r) for r in rows]
    av = min(r["av"] for r in rows)
    checked = [r for r in rows if r["check"] != "-"]
    return dict(wall=median(x["wall"] for x in m), mbs=median(x["mbs"] for x in m),
                cpu_gib=median(x["cpu_gib"] for x in m), rss=max(x["rss"] for x in m),
                av=None if av < 0 else av, n=len(rows),
                bad=sum(1 for r in rows if r["rc"] != 0),
                ok=sum(1 for r in checked if r["check"] == "ok"), checked=len(checked),
                srv=median(r["srv"] / r["wall"] * 100.0 for r in rows if r["wall"] > 0),
                cpu=median(r["cpu"] for r in rows), out=median(r["out"] for r in rows))


def paired(rows, server, case, other):
    """kelvane over another client, round by round: the median of the ratios per metric,
    and the range of the wall and CPU ratios."""
    by = {}
    for r in rows:
        if r["server"] == server and r["case"] == case:
            by.setdefault(r["round"], {})[r["client"]] = metrics(r)
    ratios = {k: [] for k in ("wall", "mbs", "cpu_gib", "rss")}
    for pair in by.values():
        if "kelvane" in pair and other in pair:
            for k in ratios:
                ratios[k].append(ratio(pair["kelvane"][k], pair[other][k]))
    out = {k: median(v) for k, v in ratios.items()}
    out["n"] = len(ratios["wall"])
    for k in ("wall", "cpu_gib"):
        vals = [x for x in ratios[k] if x is not None]
        out[k + "_range"] = (min(vals), max(vals)) if vals else None
    return out


def cmd_report(args):
    results, recvfile, sources = args[0], args[1], args[2]
    startfile = args[3] if len(args) > 3 else None
    tls = len(args) > 4 and args[4] == "1"
    rows = load_rows(results)
    recv = {}
    if os.path.exists(recvfile):
        with open(recvfile) as f:
            for line in f:
                p = line.split()
                if len(p) == 6 and int(p[4]) > 0:
                    recv[(p[0], p[1], p[2], p[5])] = int(p[3]) / (int(p[4]) / MIB)
    totals, largest, deliverable = {}, {}, {}
    with open(sources) as f:
        for line in f:
            p = line.split()
            totals[p[0]] = int(p[1])
            largest[p[0]] = int(p[2])
            deliverable[p[0]] = int(p[1]) - int(p[4])

    def ordered(key, sel=rows):
        seen = []
        for r in sel:
            if r[key] not in seen:
                seen.append(r[key])
        return seen

    print("| server | case | client | runs | wall s (median) | MB/s | CPU s/GiB | peak RSS MiB"
          " | recv calls/MiB (strace) | recv calls/MiB (full speed) | outputs checked"
          " | a/v tags (worst run) | server busy % |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    sums = {}
    for server in ordered("server"):
        for case in ordered("case", [r for r in rows if r["server"] == server]):
            for client in ordered("client"):
                sel = [r for r in rows if r["server"] == server and r["case"] == case and
                       r["client"] == client]
                if not sel:
                    continue
                s = summarize(sel)
                s["recv"] = recv.get((server, case, client, "strace"))
                s["recvfast"] = recv.get((server, case, client, "perf"))
                sums[(server, case, client)] = s
                # The writer's size rule is Kelvane's own; the others keep the tiny tag.
                want = deliverable[case] if client == "kelvane" else totals[case]
                delivered = "-" if s["av"] is None else f"{s['av']} of {want}"
                checked = "-" if not s["checked"] else f"{s['ok']} of {s['checked']} ok"
                runs = f"{s['n']}" + (f" ({s['bad']} rc!=0)" if s["bad"] else "")
                busy = "-" if client == "floor" else fmt(s["srv"], 0)
                print(f"| {server} | {case} | {client} | {runs} | {fmt(s['wall'])}"
                      f" | {fmt(s['mbs'], 0)} | {fmt(s['cpu_gib'], 3)} | {fmt(s['rss'], 1)}"
                      f" | {fmt(s['recv'], 1)} | {fmt(s['recvfast'], 1)} | {checked}"
                      f" | {delivered} | {busy} |")

    print()
    print("kelvane over each client, round by round (median of the per-round ratios; wall"
          " and CPU ranges over the rounds):")
    print()
    print("| server | case | kelvane / | rounds | wall | MB/s | CPU s/GiB | peak RSS"
          " | recv calls/MiB (strace) | recv calls/MiB (full speed) |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    pairs = {}
    for server in ordered("server"):
        for case in ordered("case", [r for r in rows if r["server"] == server]):
            k = sums.get((server, case, "kelvane"))
            if k is None:
                continue
            for client in ordered("client"):
                x = sums.get((server, case, client))
                if client == "kelvane" or x is None:
                    continue
                p = paired(rows, server, case, client)
                pairs[(server, case, client)] = p
                wall = fmt(p["wall"]) if client != "floor" else "-"
                mbs = fmt(p["mbs"]) if client != "floor" else "-"
                if client != "floor" and p["wall_range"]:
                    wall += f" ({p['wall_range'][0]:.2f}-{p['wall_range'][1]:.2f})"
                cpu = fmt(p["cpu_gib"])
                if p["cpu_gib_range"]:
                    cpu += f" ({p['cpu_gib_range'][0]:.2f}-{p['cpu_gib_range'][1]:.2f})"
                print(f"| {server} | {case} | {client} | {p['n']} | {wall} | {mbs} | {cpu}"
                      f" | {fmt(p['rss'])} | {fmt(ratio(k['recv'], x['recv']))}"
                      f" | {fmt(ratio(k['recvfast'], x['recvfast']))} |")

    notes = []
    kr = sums.get(("replay", "full", "kelvane"))
    kq = sums.get(("replay", "quarter", "kelvane"))
    if kr and kq and kr["out"] > kq["out"]:
        qg, fg = kq["out"] / GIB, kr["out"] / GIB
        slope = (kr["cpu"] - kq["cpu"]) / (fg - qg)
        notes.append(f"kelvane CPU on replay = {kq['cpu'] - slope * qg:.3f} s per download"
                     f" + {slope:.3f} s per GiB (fitted to the two lengths)")
    # On loopback the server's sending runs partly in the client's system calls (the
    # acknowledgement that opens the window pushes the next segments), so client and
    # server CPU together is the fair sum when comparing clients.
    both = {}
    for client in ("kelvane", "drain-file", "drain-copy", "drain-gather"):
        sel = [r for r in rows if r["server"] == "replay" and r["case"] == "full"
               and r["client"] == client and r["out"]]
        if sel:
            both[client] = median((r["cpu"] + r["srv"]) / (r["out"] / GIB) for r in sel)
    if "kelvane" in both and len(both) > 1:
        notes.append("client + server CPU on replay, full: kelvane "
                     f"{both['kelvane']:.3f} s/GiB; " +
                     ", ".join(f"{c} {v:.3f} ({both['kelvane'] / v:.2f}x)"
                               for c, v in both.items() if c != "kelvane"))
    if startfile and os.path.exists(startfile):
        with open(startfile) as f:
            starts = [line.split() for line in f if line.strip()]
        if starts:
            notes.append("start-up, connect to play sent (under strace, " + starts[0][0] +
                         "): " + ", ".join(f"{c} {ms} ms" for _, c, ms in starts))
    tls_clients = ordered("client", [r for r in rows if r["server"] == "tls"])
    tls_ratio = {}
    for client in tls_clients:
        t = sums.get(("tls", "full", client))
        plain = sums.get(("replay", "full", client))
        sel = [r for r in rows if r["server"] == "tls" and r["client"] == client and r["out"]]
        front = median(r["srv"] / (r["out"] / GIB) for r in sel)
        tls_ratio[client] = ratio(t["mbs"], plain["mbs"]) if plain else None
        notes.append(f"TLS (nginx stream front before the replay server), {client}:"
                     f" {fmt(t['mbs'], 0)} MB/s, {fmt(tls_ratio[client])}x its plain replay"
                     f" MB/s; the front spends {fmt(front, 3)} CPU s/GiB")
    if notes:
        print()
        for note in notes:
            print("  " + note)

    targets = []

    def target(name, value, ok):
        targets.append((name, value, ok))

    p = pairs.get(("replay", "full", "drain-file"))
    if p and p["cpu_gib"] is not None:
        target("replay, file: kelvane CPU/GiB <= 1.10x drain-to-file", f"{p['cpu_gib']:.2f}x",
               p["cpu_gib"] <= 1.10)
    # Not targets: the tool against clients that parse nothing but move the bytes as the
    # tool does (copied into bodies) or as it could (written from the receive buffers).
    infos = []
    for client in ("drain-copy", "drain-gather"):
        p = pairs.get(("replay", "full", client))
        if p and p["cpu_gib"] is not None:
            infos.append(f"replay, file: kelvane CPU/GiB over {client}: {p['cpu_gib']:.2f}x")
    p = pairs.get(("replay", "full", "ffmpeg"))
    if p and p["wall"] is not None:
        target("replay, file: kelvane wall <= 0.17x ffmpeg", f"{p['wall']:.4f}x",
               p["wall"] <= 0.17)
    # The memory target is the plain client's; over TLS libssl adds its own buffers and
    # tables, shown as information below.
    ks = [s for (srv, case, c), s in sums.items() if c == "kelvane" and srv != "tls"]
    if ks:
        limit = 8 + max(largest.values()) / MIB
        worst = max(s["rss"] for s in ks)
        target(f"peak RSS <= 8 MiB + largest message ({limit:.2f} MiB)", f"{worst:.1f} MiB",
               worst <= limit)
    if kr and kq and kq["cpu_gib"]:
        change = kr["cpu_gib"] / kq["cpu_gib"] - 1
        target("replay: CPU/GiB flat, full vs quarter within 10 %", f"{change * 100:+.1f} %",
               abs(change) <= 0.10)
    p = pairs.get(("nginx", "full", "drain"))
    if p and p["wall"] is not None:
        target("nginx: kelvane wall within 5 % of the drain client's", f"{p['wall']:.3f}x",
               p["wall"] <= 1.05)
    checked = [r for r in rows if r["server"] == "replay" and r["check"] != "-"]
    if checked:
        good = sum(1 for r in checked if r["check"] == "ok")
        target("replay: every output equals its reference", f"{good} of {len(checked)}",
               good == len(checked))
    print()
    for name, value, ok in targets:
        print(f"  {'met    ' if ok else 'NOT met'}  {name}: {value}")
    for info in infos:
        print(f"  (info)   {info}")
    if tls and tls_ratio.get("kelvane") is not None:
        print(f"  (info)   TLS vs plain MB/s, kelvane: {tls_ratio['kelvane']:.2f}x")
        kt = sums.get(("tls", "full", "kelvane"))
        if kt:
            print(f"  (info)   peak RSS over TLS, kelvane: {kt['rss']:.1f} MiB")
    elif tls:
        print("  skipped  TLS vs plain MB/s: the tool has no RTMPS yet")


def main():
    commands = dict(count=cmd_count, avdigest=cmd_avdigest, port=cmd_port,
                    recvcalls=cmd_recvcalls, report=cmd_report, startup=cmd_startup)
    if len(sys.argv) < 2 or sys.argv[1] not in commands:
        sys.exit("usage: flvtool.py count FILE | avdigest FILE | port | recvcalls STRACE_OUT |"
                 " report RESULTS RECV SOURCES [STARTUP TLS] | startup STRACE_OUT PORT")
    commands[sys.argv[1]](sys.argv[2:])


if __name__ == "__main__":
    main()
