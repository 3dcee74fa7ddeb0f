#!/usr/bin/python3
"""A scripted OPC DA server for the OPC DA client's tests.

Speaks connection-oriented DCE/RPC on one loopback port for every interface
the client uses: the activator (RemoteCreateInstance), the OXID resolver
(pings), IRemUnknown, the server list, IOPCServer, IOPCItemMgt, IOPCSyncIO,
IOPCBrowseServerAddressSpace and IEnumString. NTLM is checked with impacket:
the AUTHENTICATE must prove the configured password, and every request
fragment must carry the signature impacket computes; replies are signed the
same way. Answers are built byte by byte from the DCOM and OPC DA layouts.

The scenario is one JSON object (argv[1]); the first stdout line is
{"port": N}; then one JSON line per event the test may check.
"""
import json
import os
import socket
import struct
import sys
import threading
import time
import uuid

from Cryptodome.Cipher import ARC4
from impacket import ntlm

SCENARIO = json.loads(sys.argv[1]) if len(sys.argv) > 1 else {}
USER = SCENARIO.get('user', 'opc')
PASSWORD = SCENARIO.get('password', 'secret')
DOMAIN = SCENARIO.get('domain', 'KVSIM')
PROG_ID = SCENARIO.get('prog_id', 'Korvidane.OpcDaSimServer.DA')
SERVER_CLSID = uuid.UUID(SCENARIO.get('clsid', '6A2C0F4E-5B1D-4E8A-9C3B-7D2E1F0A4B6C'))

IID = {name: uuid.UUID(text) for name, text in {
    'activator': '000001A0-0000-0000-C000-000000000046',
    'remunknown': '00000131-0000-0000-C000-000000000046',
    'resolver': '99FCFEC4-5260-101B-BBCB-00AA0021347A',
    'serverlist2': '9DD0B56C-AD9E-43EE-8305-487F3188BF7A',
    'opcserver': '39C13A4D-011E-11D0-9675-0020AFD8ADB3',
    'itemmgt': '39C13A54-011E-11D0-9675-0020AFD8ADB3',
    'syncio': '39C13A52-011E-11D0-9675-0020AFD8ADB3',
    'browse': '39C13A4F-011E-11D0-9675-0020AFD8ADB3',
    'enumstring': '00000101-0000-0000-C000-000000000046',
    'iunknown': '00000000-0000-0000-C000-000000000046',
}.items()}
CLSID_SERVER_LIST = uuid.UUID('13486D51-4821-11D2-A494-3CB306C10000')

# One IPID per interface of the one object this server hosts.
IPID = {name: uuid.UUID(int=0x1000 + i) for i, name in enumerate(IID)}
IPID_TO_NAME = {v: k for k, v in IPID.items()}
OXID = 0x1122334455667788
OID_SERVER = 0x0000000100000001
OID_GROUP = 0x0000000100000002
OID_ENUM = 0x0000000100000003

LOCK = threading.Lock()
STATE = {'refs': {}, 'counts': {}, 'alive': None}
FREE_AFTER = SCENARIO.get('free_unpinged_after')  # seconds, like a server's garbage collection


def keep_alive():
    with LOCK:
        STATE['alive'] = time.monotonic()


def freed():
    with LOCK:
        return FREE_AFTER is not None and STATE['alive'] is not None and time.monotonic() - STATE['alive'] > FREE_AFTER
ITEMS = SCENARIO.get('items', {})  # item id -> {vt, value|raw, quality, code, handle}


def emit(**event):
    with LOCK:
        sys.stdout.write(json.dumps(event) + '\n')
        sys.stdout.flush()


def u16(v): return struct.pack('<H', v)
def u32(v): return struct.pack('<I', v & 0xFFFFFFFF)
def u64(v): return struct.pack('<Q', v)
def guid(u): return u.bytes_le


class Ndr:
    def __init__(self):
        self.b = bytearray()

    def align(self, n):
        while len(self.b) % n:
            self.b.append(0)

    def u16(self, v): self.align(2); self.b += u16(v)
    def u32(self, v): self.align(4); self.b += u32(v)
    def u64(self, v): self.align(8); self.b += u64(v)
    def raw(self, data): self.b += data
    def guid(self, u): self.align(4); self.b += guid(u)

    def wstring(self, text):
        units = text.encode('utf-16le') + b'\0\0'
        n = len(units) // 2
        self.u32(n); self.u32(0); self.u32(n); self.raw(units)


class Reader:
    def __init__(self, data):
        self.b = data
        self.p = 0

    def align(self, n): self.p = (self.p + n - 1) // n * n

    def take(self, n):
        if self.p + n > len(self.b):
            raise ValueError('underrun')
        out = self.b[self.p:self.p + n]
        self.p += n
        return out

    def u16(self): self.align(2); return struct.unpack('<H', self.take(2))[0]
    def u32(self): self.align(4); return struct.unpack('<I', self.take(4))[0]
    def u64(self): self.align(8); return struct.unpack('<Q', self.take(8))[0]
    def guid(self): self.align(4); return uuid.UUID(bytes_le=bytes(self.take(16)))

    def wstring(self):
        n = self.u32(); self.u32(); k = self.u32()
        return bytes(self.take(2 * k)).decode('utf-16le').rstrip('\0')

    def orpcthis(self):
        self.take(32)


def orpcthat(w):
    w.u32(0); w.u32(0)


def objref(iid_name, ipid_name, oid, port):
    o = bytearray(b'MEOW') + u32(1) + guid(IID[iid_name])
    o += u32(0) + u32(5) + u64(OXID) + u64(oid) + guid(IPID[ipid_name])
    strings = '127.0.0.1' if port is None else '127.0.0.1[%d]' % port
    entries = [7] + [ord(c) for c in strings] + [0, 0]
    security_offset = len(entries)
    entries += [10, 0xFFFF, 0, 0]
    o += u16(len(entries)) + u16(security_offset) + b''.join(u16(e) for e in entries)
    return bytes(o)


def hold(ipid_name, n=5):
    with LOCK:
        STATE['refs'][ipid_name] = STATE['refs'].get(ipid_name, 0) + n


def count(op):
    with LOCK:
        STATE['counts'][op] = STATE['counts'].get(op, 0) + 1
        return STATE['counts'][op]


class Silent(Exception):
    pass


# ---- NTLM, server side -------------------------------------------------------

class NtlmServer:
    def __init__(self):
        self.challenge = os.urandom(8)
        self.ok = False

    def challenge_message(self, negotiate):
        flags = struct.unpack('<I', negotiate[12:16])[0]
        target = DOMAIN.encode('utf-16le')
        info = (u16(2) + u16(len(target)) + target + u16(1) + u16(len(target)) + target +
                u16(7) + u16(8) + u64(133500000000000000) + u16(0) + u16(0))
        head = b'NTLMSSP\0' + u32(2) + u16(len(target)) + u16(len(target)) + u32(56)
        head += u32(flags | 0x02800000) + self.challenge + b'\0' * 8
        head += u16(len(info)) + u16(len(info)) + u32(56 + len(target)) + b'\x06\x01\xb1\x1d\0\0\0\x0f'
        self.negotiate = negotiate
        self.message = head + target + info
        return self.message

    def authenticate(self, data):
        def field(i):  # (length, max, offset) descriptors in message order
            length, _, offset = struct.unpack('<HHI', data[12 + 8 * i:20 + 8 * i])
            return data[offset:offset + length]
        auth = {'lanman': field(0), 'ntlm': field(1), 'domain_name': field(2), 'user_name': field(3),
                'session_key': field(5)}
        flags = struct.unpack('<I', data[60:64])[0]
        user = auth['user_name'].decode('utf-16le')
        domain = auth['domain_name'].decode('utf-16le')
        upper = ''.join(c.upper() if len(c.upper()) == 1 else c for c in user)
        key = ntlm.hmac_md5(ntlm.compute_nthash(PASSWORD), upper.encode('utf-16le') + domain.encode('utf-16le'))
        nt = auth['ntlm']
        proof = ntlm.hmac_md5(key, self.challenge + nt[16:])
        base = ntlm.hmac_md5(key, proof)
        exported = ARC4.new(base).decrypt(auth['session_key']) if flags & ntlm.NTLMSSP_NEGOTIATE_KEY_EXCH else base
        mic = ntlm.hmac_md5(exported, self.negotiate + self.message + data[:72] + b'\0' * 16 + data[88:])
        self.ok = proof == nt[:16] and user == USER and mic == data[72:88]
        emit(event='authenticate', ok=self.ok, user=user, domain=domain, proof_ok=proof == nt[:16],
             mic_ok=mic == data[72:88])
        self.flags = flags
        self.client_sign = ntlm.SIGNKEY(flags, exported, 'Client')
        self.server_sign = ntlm.SIGNKEY(flags, exported, 'Server')
        self.client_seal = ARC4.new(ntlm.SEALKEY(flags, exported, 'Client')).encrypt
        self.server_seal = ARC4.new(ntlm.SEALKEY(flags, exported, 'Server')).encrypt
        self.recv_seq = 0
        self.send_seq = 0

    def verify(self, signed, signature):
        expected = ntlm.SIGN(self.flags, self.client_sign, signed, self.recv_seq, self.client_seal).getData()
        self.recv_seq += 1
        return expected == signature

    def sign(self, data):
        sig = ntlm.SIGN(self.flags, self.server_sign, data, self.send_seq, self.server_seal).getData()
        self.send_seq += 1
        return sig


# ---- PDUs ---------------------------------------------------------------------

def header(ptype, flags, call_id):
    return bytearray([5, 0, ptype, flags, 0x10, 0, 0, 0, 0, 0, 0, 0]) + u32(call_id)


def finish(pdu, auth_len=0):
    pdu[8:10] = u16(len(pdu))
    pdu[10:12] = u16(auth_len)
    return pdu


class Connection:
    def __init__(self, sock, port):
        self.sock = sock
        self.port = port
        self.contexts = {}
        self.auth = None
        self.assoc = 0x5A5A

    def recv_exact(self, n):
        out = b''
        while len(out) < n:
            chunk = self.sock.recv(n - len(out))
            if not chunk:
                raise EOFError
            out += chunk
        return out

    def read_pdu(self):
        head = self.recv_exact(16)
        length = struct.unpack('<H', head[8:10])[0]
        return head + self.recv_exact(length - 16)

    def serve(self):
        pending = b''
        while True:
            pdu = self.read_pdu()
            ptype, flags = pdu[2], pdu[3]
            call_id = struct.unpack('<I', pdu[12:16])[0]
            auth_len = struct.unpack('<H', pdu[10:12])[0]
            if ptype in (11, 14):
                self.bind(pdu, ptype, call_id, auth_len)
            elif ptype == 16:
                self.auth.authenticate(pdu[len(pdu) - auth_len:])
            elif ptype == 0:
                body_end = len(pdu) - (auth_len + 8 if auth_len else 0)
                head_len = 40 if flags & 0x80 else 24
                if auth_len:
                    if not (self.auth and self.auth.ok):
                        self.fault(call_id, 5)
                        continue
                    sig_at = len(pdu) - auth_len
                    if not self.auth.verify(pdu[:sig_at], pdu[sig_at:]):
                        emit(event='bad-signature', call_id=call_id)
                        self.fault(call_id, 5)
                        continue
                    pad = pdu[body_end + 2]
                    stub = pdu[head_len:body_end]
                    if flags & 0x02:
                        stub = stub[:len(stub) - pad]
                else:
                    stub = pdu[head_len:body_end]
                pending += stub
                if not flags & 0x02:
                    continue
                ctx, opnum = struct.unpack('<HH', pdu[20:24])
                obj = uuid.UUID(bytes_le=pdu[24:40]) if flags & 0x80 else None
                full, pending = pending, b''
                try:
                    reply = self.dispatch(self.contexts.get(ctx), opnum, obj, full)
                except Silent:
                    emit(event='silent', call_id=call_id)
                    continue
                self.respond(call_id, ctx, reply, signed=auth_len != 0)

    def bind(self, pdu, ptype, call_id, auth_len):
        n = pdu[24]
        pos = 28
        results = []
        for _ in range(n):
            ctx_id = struct.unpack('<H', pdu[pos:pos + 2])[0]
            iface = uuid.UUID(bytes_le=pdu[pos + 4:pos + 20])
            name = next((k for k, v in IID.items() if v == iface), None)
            self.contexts[ctx_id] = name
            results.append(0 if name and not (name == SCENARIO.get('reject_alter') and ptype == 14) else 2)
            pos += 44
        body = u16(5840) + u16(5840) + u32(self.assoc) + u16(4) + b'135\0'
        body += b'\0' * ((4 - (24 + len(body)) % 4) % 4)
        body += bytes([len(results), 0, 0, 0])
        for r in results:
            body += u16(r) + u16(0 if r == 0 else 1) + guid(uuid.UUID('8A885D04-1CEB-11C9-9FE8-08002B104860')) + u32(2)
        pdu_out = header(12 if ptype == 11 else 15, 0x07 if ptype == 11 else 0x03, call_id) + body
        auth = b''
        if ptype == 11 and auth_len:
            self.auth = NtlmServer()
            auth = self.auth.challenge_message(pdu[len(pdu) - auth_len:])
            pdu_out += bytes([10, pdu[len(pdu) - auth_len - 7], 0, 0]) + u32(0)
        self.sock.sendall(bytes(finish(pdu_out + auth, len(auth))))

    def fault(self, call_id, status):
        pdu = header(3, 0x03, call_id) + u32(32) + u16(0) + b'\0\0' + u32(status) + u32(0)
        self.sock.sendall(bytes(finish(pdu)))

    def respond(self, call_id, ctx, stub, signed):
        frag = SCENARIO.get('reply_fragment', 4000)
        chunks = [stub[i:i + frag] for i in range(0, len(stub), frag)] or [b'']
        for i, chunk in enumerate(chunks):
            flags = (1 if i == 0 else 0) | (2 if i == len(chunks) - 1 else 0)
            pdu = header(2, flags, call_id) + u32(len(stub) - i * frag) + u16(ctx) + b'\0\0' + chunk
            if signed:
                pad = (16 - len(chunk) % 16) % 16
                pdu += b'\0' * pad + bytes([10, 5, pad, 0]) + u32(0)
                pdu = finish(pdu + b'\0' * 16, 16)
                sig = self.auth.sign(bytes(pdu[:-16]))
                pdu[-16:] = sig
            else:
                pdu = finish(pdu)
            self.sock.sendall(bytes(pdu))

    # ---- calls ----------------------------------------------------------------

    def dispatch(self, iface, opnum, obj, stub):
        op = '%s.%d' % (iface, opnum)
        n = count(op)
        silent = SCENARIO.get('silent', {})
        if op in silent and n >= silent[op]:
            raise Silent()
        r = Reader(stub)
        handler = getattr(self, 'op_%s_%d' % (iface, opnum), None)
        if handler is None:
            raise ValueError('no handler for ' + op)
        return handler(r, obj)

    def op_activator_4(self, r, obj):
        raw = bytes(r.b)
        clsid = next((c for c in (SERVER_CLSID, CLSID_SERVER_LIST) if guid(c) in raw), None)
        emit(event='activate', clsid=str(clsid).upper() if clsid else None)
        keep_alive()
        w = Ndr()
        orpcthat(w)
        hr = SCENARIO.get('activation_hr', 0)
        if clsid is None or hr:
            w.u32(0)
            w.u32(hr or 0x80040154)
            return bytes(w.b)
        iunknown = objref('iunknown', 'iunknown', OID_SERVER, None if SCENARIO.get('no_port') else self.port)
        hold('iunknown')
        # PropsOutInfo-like part holding the interface pointer, then the
        # ScmReplyInfo-like part: oxid, bindings pointer, IRemUnknown IPID.
        blob = Ndr()
        blob.raw(b'\x01\x10\x08\x00\xcc\xcc\xcc\xcc' + u32(0) + u32(0))
        blob.u32(len(iunknown)); blob.u32(len(iunknown)); blob.raw(iunknown); blob.align(8)
        blob.u64(OXID); blob.u32(0x00020004); blob.guid(IPID['remunknown'])
        blob.u32(2); blob.u32(0)
        data = bytes(blob.b)
        w.u32(0x00020000); w.u32(len(data)); w.u32(len(data)); w.raw(data); w.align(4)
        w.u32(0)
        return bytes(w.b)

    def op_resolver_2(self, r, obj):
        set_id = r.u64(); seq = r.u16(); add = r.u16(); dele = r.u16()
        oids = []
        if r.u32():
            k = r.u32()
            oids = [r.u64() for _ in range(k)]
        emit(event='complex-ping', set_id=set_id, sequence=seq, oids=oids)
        keep_alive()
        w = Ndr()
        w.u64(0xABCDEF); w.u16(0); w.u32(0)
        return bytes(w.b)

    def op_resolver_1(self, r, obj):
        set_id = r.u64()
        emit(event='simple-ping', set_id=set_id)
        keep_alive()
        w = Ndr(); w.u32(0)
        return bytes(w.b)

    def op_remunknown_3(self, r, obj):
        r.orpcthis()
        ripid = r.guid(); refs = r.u32(); n = r.u16(); r.u32()
        iids = [r.guid() for _ in range(n)]
        w = Ndr()
        orpcthat(w)
        w.u32(0x00020000); w.u32(n)
        for iid in iids:
            name = next((k for k, v in IID.items() if v == iid), None)
            refused = SCENARIO.get('qi_refuse') == name
            w.align(8)
            w.u32(0x80004002 if name is None or refused else 0)
            w.u32(0x1000 if name == 'syncio' and SCENARIO.get('noping_syncio') else 0)
            w.u32(0 if refused else 5); w.u64(OXID)
            w.u64(OID_GROUP if name in ('itemmgt', 'syncio') else OID_ENUM if name == 'enumstring' else OID_SERVER)
            w.guid(IPID.get(name, uuid.UUID(int=0)))
            if name and not refused:
                hold(name)
        emit(event='query-interface', iids=[str(i).upper() for i in iids])
        w.u32(0)
        return bytes(w.b)

    def op_remunknown_5(self, r, obj):
        r.orpcthis()
        n = r.u16(); r.u32()
        released = {}
        for _ in range(n):
            ipid = r.guid(); public = r.u32(); r.u32()
            name = IPID_TO_NAME.get(ipid, str(ipid))
            released[name] = released.get(name, 0) + public
            with LOCK:
                STATE['refs'][name] = STATE['refs'].get(name, 0) - public
        emit(event='release', refs=released, outstanding={k: v for k, v in STATE['refs'].items() if v})
        w = Ndr(); orpcthat(w); w.u32(0)
        return bytes(w.b)

    def op_serverlist2_5(self, r, obj):
        r.orpcthis()
        prog_id = r.wstring()
        emit(event='clsid-from-progid', prog_id=prog_id)
        w = Ndr(); orpcthat(w)
        known = prog_id == PROG_ID
        w.guid(SERVER_CLSID if known else uuid.UUID(int=0))
        w.u32(0 if known else 0x800401F3)
        return bytes(w.b)

    def op_opcserver_3(self, r, obj):
        r.orpcthis()
        name = r.wstring(); active = r.u32(); rate = r.u32(); client = r.u32()
        r.u32(); r.u32(); r.u32(); riid = r.guid()
        emit(event='add-group', name=name, rate=rate, riid=str(riid).upper())
        w = Ndr(); orpcthat(w)
        hr = SCENARIO.get('add_group_hr', 0)
        w.u32(0x77); w.u32(rate)
        if hr:
            w.u32(0); w.u32(hr)
            return bytes(w.b)
        ref = objref('itemmgt', 'itemmgt', OID_GROUP, self.port)
        hold('itemmgt')
        w.u32(0x00020000); w.u32(len(ref)); w.u32(len(ref)); w.raw(ref); w.align(4)
        w.u32(0)
        return bytes(w.b)

    def op_opcserver_7(self, r, obj):
        r.orpcthis()
        group = r.u32(); force = r.u32()
        emit(event='remove-group', group=group, force=force)
        w = Ndr(); orpcthat(w); w.u32(0)
        return bytes(w.b)

    def op_itemmgt_3(self, r, obj):
        r.orpcthis()
        n = r.u32(); r.u32()
        handles = []
        for _ in range(n):
            r.u32(); r.u32(); r.u32(); handles.append(r.u32()); r.u32(); r.u32(); r.u16(); r.u16()
        ids = [r.wstring() for _ in range(n)]
        emit(event='add-items', ids=ids, client_handles=handles)
        w = Ndr(); orpcthat(w)
        w.u32(0x00020000); w.u32(n)
        codes = []
        for item_id in ids:
            item = ITEMS.get(item_id)
            code = 0xC0040007 if item is None else item.get('add_code', 0)
            codes.append(code)
            w.u32(item['handle'] if item else 0); w.u16(item['vt'] if item else 0); w.u16(0)
            w.u32(3); w.u32(0); w.u32(0)
        w.u32(0x00020004); w.u32(n)
        for c in codes:
            w.u32(c)
        w.u32(1 if any(codes) else 0)
        return bytes(w.b)

    def item_by_handle(self, handle):
        return next((k for k, v in ITEMS.items() if v['handle'] == handle), None)

    def op_syncio_3(self, r, obj):
        r.orpcthis()
        source = r.u32(); n = r.u32(); r.u32()
        handles = [r.u32() for _ in range(n)]
        emit(event='read', source=source, handles=handles)
        if freed():
            emit(event='freed')
            w = Ndr(); orpcthat(w); w.u32(0); w.u32(0); w.u32(0x80010108)  # RPC_E_DISCONNECTED
            return bytes(w.b)
        states = handles[:SCENARIO.get('read_states', len(handles))]
        w = Ndr(); orpcthat(w)
        w.u32(0x00020000); w.u32(len(states))
        for h in states:
            item = ITEMS[self.item_by_handle(h)]
            w.u32(h); w.u32(0x11111111); w.u32(0x01D00000); w.u16(item.get('quality', 0xC0)); w.u16(0)
            w.u32(0x00020004)
        for h in states:
            item = ITEMS[self.item_by_handle(h)]
            w.align(8)
            w.raw(bytes.fromhex(item['raw']) if 'raw' in item else variant_body(item['vt'], item['value']))
        w.u32(0x00020008); w.u32(len(states))
        for h in states:
            w.u32(ITEMS[self.item_by_handle(h)].get('code', 0))
        w.u32(SCENARIO.get('read_hr', 0))
        return bytes(w.b)

    def op_syncio_4(self, r, obj):
        r.orpcthis()
        n = r.u32(); r.u32()
        handles = [r.u32() for _ in range(n)]
        r.u32()
        for _ in range(n):
            r.u32()
        values = []
        for _ in range(n):
            r.align(8)
            start = r.p
            cl = r.u32(); r.u32(); vt = r.u16(); r.take(6); r.u32()
            values.append({'vt': vt, 'body': bytes(r.b[start:start + 8 * cl]).hex()})
            r.p = start + 8 * cl
        emit(event='write', handles=handles, values=values)
        codes = [ITEMS[self.item_by_handle(h)].get('write_code', 0) for h in handles]
        w = Ndr(); orpcthat(w)
        w.u32(0x00020000); w.u32(n)
        for c in codes:
            w.u32(c)
        w.u32(1 if any(codes) else 0)
        return bytes(w.b)

    def op_browse_5(self, r, obj):
        r.orpcthis()
        kind = r.u32(); flt = r.wstring(); r.u16(); r.u32()
        emit(event='browse', kind=kind, filter=flt)
        w = Ndr(); orpcthat(w)
        ref = objref('enumstring', 'enumstring', OID_ENUM, self.port)
        hold('enumstring')
        w.u32(0x00020000); w.u32(len(ref)); w.u32(len(ref)); w.raw(ref); w.align(4)
        w.u32(0)
        return bytes(w.b)

    def op_enumstring_3(self, r, obj):
        r.orpcthis()
        celt = r.u32()
        batches = SCENARIO.get('enum_batches', [])
        k = count('enum-served') - 1
        batch = batches[min(k, len(batches) - 1)] if batches else {'count': 0, 'hr': 1}
        names = ['%s%d' % (batch.get('prefix', 'Item'), i) for i in range(batch['count'])]
        w = Ndr(); orpcthat(w)
        w.u32(celt); w.u32(0); w.u32(len(names))
        for i in range(len(names)):
            w.u32(0x00020000 + 4 * i)
        for name in names:
            w.wstring(name)
        w.u32(len(names)); w.u32(batch['hr'])
        return bytes(w.b)


def variant_body(vt, value):
    head = lambda cl: u32(cl) + u32(0) + u16(vt) + b'\0' * 6 + u32(vt)
    if vt in (2, 18):
        return head(3) + struct.pack('<h' if vt == 2 else '<H', value) + b'\0\0'
    if vt in (3, 19, 22, 23):
        return head(3) + struct.pack('<i' if vt in (3, 22) else '<I', value)
    if vt == 4:
        return head(3) + struct.pack('<f', value)
    if vt == 5:
        return head(4) + b'\0' * 4 + struct.pack('<d', value)
    if vt in (20, 6):
        return head(4) + b'\0' * 4 + struct.pack('<q', value)
    if vt == 11:
        return head(3) + u16(0xFFFF if value else 0) + b'\0\0'
    if vt == 8:
        units = value.encode('utf-16le')
        n = len(units) // 2
        body = head((36 + len(units) + 7) // 8) + u32(0x00020000) + u32(n) + u32(2 * n) + u32(n) + units
        return body + b'\0' * ((8 - len(body) % 8) % 8)
    raise ValueError('vt %d' % vt)


def main():
    listener = socket.socket()
    listener.bind(('127.0.0.1', 0))
    listener.listen(16)
    port = listener.getsockname()[1]
    emit(port=port)
    while True:
        sock, _ = listener.accept()
        conn = Connection(sock, port)

        def run(c=conn):
            try:
                c.serve()
            except (EOFError, ConnectionError):
                pass
            except Exception as e:  # a scripted server that fails says why
                emit(event='error', text=repr(e))
            finally:
                c.sock.close()
        threading.Thread(target=run, daemon=True).start()


if __name__ == '__main__':
    main()
