"""Sample identifiers of durable-sync observations, computed independently.

usage: observation_oracle.py cases.txt

Each line of cases.txt: key (hex), metric, unit, value (Python float literal), sample input (hex)
and the expected value text, separated by tabs. Prints, per line, the value text this script
derives (shortest round-trip digits; plain for decimal exponents -4 to 5, else mantissa, "e",
sign and at least two exponent digits; -0 as 0) and the hex HMAC-SHA256 of the message.
Exits 1 when a derived value text differs from the expected one.
"""
import decimal
import hashlib
import hmac
import sys


def value_text(v):
    if v == 0:
        return "0"
    d = decimal.Decimal(repr(v)).normalize()
    _, digits, exp = d.as_tuple()
    digits = "".join(map(str, digits))
    x = len(digits) + exp - 1
    if x < -4 or x >= 6:
        mantissa = digits[0] + ("." + digits[1:] if len(digits) > 1 else "")
        return "%se%s%02d" % (mantissa, "+" if x >= 0 else "-", abs(x))
    return format(d, "f")


status = 0
for line in open(sys.argv[1], encoding="utf-8"):
    key, metric, unit, value, sample, want = line.rstrip("\n").split("\t")
    text = value_text(float(value))
    if text != want:
        print("value text %r, want %r" % (text, want), file=sys.stderr)
        status = 1
    msg = b"\0".join([b"torvelin/durable-sync-observation/v1", metric.encode(), text.encode(),
                      unit.encode(), bytes.fromhex(sample)])
    print(text, hmac.new(bytes.fromhex(key), msg, hashlib.sha256).hexdigest())
sys.exit(status)
