#!/usr/bin/python3
"""Independent decoders of flow export messages, reduced to plain lines.

  oracle.py tshark PCAP [PORT]      tshark's decode of every datagram to PORT (2055)
  oracle.py nfdump PCAP             records nfcapd stores for the replayed datagrams
  oracle.py ipfixdump FILE          template fields as ipfixDump -t names them
  oracle.py scapy-v9-names          scapy's NetFlow v9 field type names
  oracle.py md5 SALT HEX...         hashlib.md5(SALT + bytes).hexdigest() per HEX

tshark prints, per datagram:
  M <frame number>
  T <template id> <enterprise>/<field id>/<length> ...   one line per template
  D <template id> <hex of each field, "-" when empty> ...  one line per record
  V <template id>\t<value tshark shows for each field>...  after each D line,
                                     tab-separated, numbers in decimal
  O <template id>                    a record of an options template
Field bytes come from tshark's own dissection (-x), never from our decoder.
"""
import json
import os
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

NFCAPD_START = 1.0  # seconds nfcapd gets before datagrams come
NFCAPD_SETTLE = 1.0  # seconds it gets to take the last datagram in
DEADLINE = 60  # seconds any one tool may run


def pairs(obj):
    return obj if isinstance(obj, list) and all(isinstance(p, tuple) for p in obj) else []


def value(obj, key):
    for k, v in pairs(obj):
        if k == key:
            return v
    return None


def raw_fields(obj, out):
    """Every [hex, offset, length, ...] of a record in document order, with the
    value tshark shows for it (the entry right after the raw one)."""
    items = pairs(obj)
    for i, (k, v) in enumerate(items):
        if k.endswith("_raw") and isinstance(v, list) and v and isinstance(v[0], str):
            shown = items[i + 1][1] if i + 1 < len(items) and items[i + 1][0] == k[:-4] else ""
            out.append((int(v[1]), int(v[2]), v[0], shown if isinstance(shown, str) else ""))
        else:
            raw_fields(v, out)


def normalized(shown):
    """Numbers tshark shows in hex ("0x1b") as decimal; anything else as shown."""
    if shown.startswith("0x"):
        try:
            return str(int(shown, 16))
        except ValueError:
            pass
    return shown


def record_fields(flow):
    """(hex bytes, shown value) of each field of a record, in wire order."""
    found = []
    raw_fields(flow, found)
    found.sort(key=lambda f: (f[0], -f[1]))
    fields, end = [], None
    for off, length, hexs, shown in found:
        if end is not None and off < end:
            continue  # a part of the field before it (flag bits and the like)
        if end is not None and off != end:
            sys.exit("tshark: a gap in a record at offset %d" % off)
        fields.append((hexs.lower() if length else "", normalized(shown)))
        end = off + length
    return fields


def template_fields(tmpl, nfv9):
    out = []
    for k, f in pairs(tmpl):
        if not k.startswith("Field ("):
            continue
        length = int(value(f, "cflow.template_field_length"))
        if nfv9:
            out.append("0/%d/%d" % (int(value(f, "cflow.template_field_type")), length))
        else:
            pen = value(f, "cflow.template_ipfix_field_pen") if value(f, "cflow.template_ipfix_pen_provided") == "1" else "0"
            out.append("%d/%d/%d" % (int(pen), int(value(f, "cflow.template_ipfix_field_type")), length))
    return out


def cmd_tshark(pcap, port="2055"):
    out = subprocess.run(["tshark", "-r", pcap, "-d", "udp.port==%s,cflow" % port, "-T", "json", "-x"],
                         check=True, capture_output=True, timeout=DEADLINE).stdout
    frames = json.loads(out, object_pairs_hook=lambda p: p)
    options = set()
    for frame in frames:
        layers = value(value(frame, "_source"), "layers")
        print("M %s" % value(value(layers, "frame"), "frame.number"))
        cflow = value(layers, "cflow")
        nfv9 = value(cflow, "cflow.version") == "9"
        for key, s in pairs(cflow):
            if not (key.startswith("Set ") or key.startswith("FlowSet ")):
                continue
            set_id = int(value(s, "cflow.flowset_id"))
            for k, v in pairs(s):
                if k.startswith("Template ("):
                    print(" ".join(["T", value(v, "cflow.template_id")] + template_fields(v, nfv9)))
                elif k.startswith("Options Template ("):
                    options.add(int(value(v, "cflow.template_id")))
                elif k.startswith("Flow "):
                    if set_id in options:
                        print("O %d" % set_id)
                    else:
                        fields = record_fields(v)
                        print(" ".join(["D", str(set_id)] + [f[0] or "-" for f in fields]))
                        print("\t".join(["V", str(set_id)] + [f[1] for f in fields]))


def udp_payloads(pcap):
    data = open(pcap, "rb").read()
    off, out = 24, []
    while off + 16 <= len(data):
        incl = struct.unpack("<I", data[off + 8:off + 12])[0]
        frame = data[off + 16:off + 16 + incl]
        off += 16 + incl
        ihl = (frame[14] & 0x0F) * 4
        out.append(frame[14 + ihl + 8:])
    return out


def free_udp_port():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def cmd_nfdump(pcap):
    """Replays the datagrams to nfcapd on 127.0.0.1 and prints nfdump's records
    as JSON lines, one flow each."""
    with tempfile.TemporaryDirectory() as tmp:
        port = free_udp_port()
        proc = subprocess.Popen(["nfcapd", "-w", tmp, "-p", str(port), "-b", "127.0.0.1", "-t", "3600"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            time.sleep(NFCAPD_START)
            sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            for d in udp_payloads(pcap):
                sock.sendto(d, ("127.0.0.1", port))
                time.sleep(0.01)
            sock.close()
            time.sleep(NFCAPD_SETTLE)
        finally:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(timeout=DEADLINE)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        files = [os.path.join(d, f) for d, _, fs in os.walk(tmp) for f in fs if f.startswith("nfcapd.")]
        records = []
        for f in sorted(files):
            out = subprocess.run(["nfdump", "-r", f, "-o", "json"], capture_output=True, timeout=DEADLINE,
                                 check=True).stdout
            text = out.decode().strip()
            if text:
                records += json.loads(text)
    for r in records:
        print(json.dumps(r, sort_keys=True))


def cmd_ipfixdump(path):
    out = subprocess.run(["ipfixDump", "-t", "--in", path], capture_output=True, timeout=DEADLINE)
    sys.stdout.write(out.stdout.decode(errors="replace"))
    if out.returncode != 0:
        sys.stdout.write(out.stderr.decode(errors="replace"))
        sys.exit(out.returncode)


def cmd_scapy_v9_names():
    from scapy.layers.netflow import NetflowV910TemplateFieldTypes as names
    for k in sorted(names):
        print("%d %s" % (k, names[k]))


def cmd_md5(salt, *hexes):
    import hashlib
    for h in hexes:
        print(hashlib.md5(salt.encode() + bytes.fromhex(h)).hexdigest())


def main():
    cmds = {"tshark": cmd_tshark, "nfdump": cmd_nfdump, "ipfixdump": cmd_ipfixdump,
            "scapy-v9-names": cmd_scapy_v9_names, "md5": cmd_md5}
    if len(sys.argv) < 2 or sys.argv[1] not in cmds:
        sys.exit(__doc__)
    cmds[sys.argv[1]](*sys.argv[2:])


if __name__ == "__main__":
    main()
