#!/usr/bin/python3
"""An independent encoder of the three inbound store records, written from their file formats.

usage:
  record_oracle.py cursor FILE IDENTITY STREAM EPOCH CURSOR POSITION REVISION
  record_oracle.py gap FILE IDENTITY STREAM EPOCH POSITION
  record_oracle.py inbox FILE DELIVERY_ID

Checks that FILE holds exactly the bytes this encoder writes for the record, that its checksum
is right and that its file name carries the right key digest. Prints "ok" or the first mismatch
and exits 1.
"""
import hashlib
import json
import os
import struct
import sys


class Num(str):
    """A JSON number kept as its literal text."""


class Obj(list):
    """A JSON object: its members in order."""


def quote(s):
    out = ['"']
    for ch in s:
        o = ord(ch)
        if ch == '"':
            out.append('\\"')
        elif ch == '\\':
            out.append('\\\\')
        elif ch == '\n':
            out.append('\\n')
        elif ch == '\r':
            out.append('\\r')
        elif ch == '\t':
            out.append('\\t')
        elif ch == '\b':
            out.append('\\b')
        elif ch == '\f':
            out.append('\\f')
        elif o < 0x20 or ch in '<>&' or o in (0x2028, 0x2029):
            out.append('\\u%04x' % o)
        else:
            out.append(ch)
    out.append('"')
    return ''.join(out)


def enc(v):
    if isinstance(v, Num):
        return str(v)
    if v is True:
        return 'true'
    if v is False:
        return 'false'
    if v is None:
        return 'null'
    if isinstance(v, int):
        return str(v)
    if isinstance(v, str):
        return quote(v)
    if isinstance(v, Obj):
        return '{' + ','.join(quote(k) + ':' + enc(x) for k, x in v) + '}'
    if isinstance(v, list):
        return '[' + ','.join(enc(x) for x in v) + ']'
    raise TypeError(type(v))


def parse(data):
    return json.loads(data, object_pairs_hook=Obj,
                      parse_float=Num, parse_int=int)


def get(obj, key):
    for k, v in obj:
        if k == key:
            return v
    raise KeyError(key)


def put(obj, key, value):
    return Obj((k, value if k == key else v) for k, v in obj)


def key_digest(tag, parts):
    h = hashlib.sha256(tag.encode() + b'\0')
    for p in parts:
        if isinstance(p, int):
            h.update(struct.pack('>Q', p))
        else:
            b = p.encode()
            h.update(struct.pack('>Q', len(b)) + b)
    return h.hexdigest()


def fail(msg):
    print(msg)
    sys.exit(1)


def main():
    kind, path = sys.argv[1], sys.argv[2]
    data = open(path, 'rb').read()
    name = os.path.basename(path)
    obj = parse(data.decode())
    if kind == 'cursor':
        ident, stream, epoch, cursor, position, revision = sys.argv[3:9]
        digest = key_digest('torvelin/durable-remote-cursor-key/v1', [ident, stream, epoch])
        rec = Obj([('version', 1), ('key_digest', digest), ('cursor', cursor),
               ('cursor_digest', hashlib.sha256(cursor.encode()).hexdigest())])
        if int(position) != 0:
            rec.append(('position', int(position)))
        rec += [('revision', int(revision)), ('checksum', '')]
        body = enc(rec).encode()
        rec = put(rec, 'checksum',
                  hashlib.sha256(b'torvelin/durable-remote-cursor/v1\0' + body).hexdigest())
        want_name = 'cursor-' + digest + '.json'
    elif kind == 'gap':
        ident, stream, epoch, position = sys.argv[3:7]
        digest = key_digest('torvelin/durable-gap-key/v1', [ident, stream, epoch, int(position)])
        order = ['version', 'key_digest', 'remote_identity', 'stream_id', 'stream_epoch',
                 'position', 'delivery', 'missing_parent_hash', 'missing_event_index',
                 'created_at', 'checksum']
        if [k for k, _ in obj] != [k for k in order if k in dict(obj)]:
            fail('member order %r' % [k for k, _ in obj])
        if get(obj, 'key_digest') != digest:
            fail('key digest')
        blank = put(obj, 'checksum', '')
        rec = put(obj, 'checksum', hashlib.sha256(
            b'torvelin/durable-gap/v1\0' + enc(blank).encode()).hexdigest())
        want_name = 'gap-' + digest + '.json'
    elif kind == 'inbox':
        delivery_id = sys.argv[3]
        order = ['version', 'admission', 'delivery', 'ack', 'nativeFinalize', 'createdAt',
                 'checksum']
        if [k for k, _ in obj] != [k for k in order if k in dict(obj)]:
            fail('member order %r' % [k for k, _ in obj])
        blank = put(obj, 'checksum', [0] * 32)
        sum_ = hashlib.sha256(b'torvelin/inbound-inbox/v1\0' + enc(blank).encode()).digest()
        rec = put(obj, 'checksum', list(sum_))
        want_name = hashlib.sha256(delivery_id.encode()).hexdigest() + '.json'
        if 'delivery' in dict(obj):
            adm = get(obj, 'admission')
            d = enc(get(obj, 'delivery')).encode()
            if get(adm, 'inputSha256') != list(hashlib.sha256(d).digest()):
                fail('input digest')
    else:
        fail('unknown kind ' + kind)
    if name != want_name:
        fail('file name %s, want %s' % (name, want_name))
    want = enc(rec).encode()
    if want != data:
        fail('bytes differ:\n%s\n%s' % (want.decode(), data.decode()))
    print('ok')


main()
