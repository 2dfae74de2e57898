#!/usr/bin/python3
"""Independent transcription of SHA-crypt over hashlib, with the salt cut as a parameter.

Cut at 16 bytes it reproduces the published test vectors and libxcrypt; cut at 32 it gives the
vectors for long salts kept in crypt_test.cc. Input lines on stdin, tab-separated:
    sha256|sha512  password  salt  rounds-or-empty  cut
"""
import hashlib
import sys

SYMBOLS = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"


def b64(b2, b1, b0, n):
    w = (b2 << 16) | (b1 << 8) | b0
    out = ""
    for _ in range(n):
        out += SYMBOLS[w & 63]
        w >>= 6
    return out


def shacrypt(alg, pw, salt, rounds, cut):
    H = getattr(hashlib, alg)
    pw = pw.encode()
    salt = salt.encode()[:cut]
    n = H().digest_size
    b = H(pw + salt + pw).digest()
    a = H(pw + salt)
    left = len(pw)
    while left > n:
        a.update(b)
        left -= n
    a.update(b[:left])
    bits = len(pw)
    while bits:
        a.update(b if bits & 1 else pw)
        bits >>= 1
    a = a.digest()
    p = (H(pw * len(pw)).digest() * (len(pw) // n + 1))[: len(pw)]
    s = (H(salt * (16 + a[0])).digest() * (len(salt) // n + 1))[: len(salt)]
    count = 5000 if rounds is None else max(1000, min(999999999, rounds))
    c = a
    for i in range(count):
        h = H(p if i & 1 else c)
        if i % 3:
            h.update(s)
        if i % 7:
            h.update(p)
        h.update(c if i & 1 else p)
        c = h.digest()
    if n == 32:
        groups = [(0, 10, 20), (21, 1, 11), (12, 22, 2), (3, 13, 23), (24, 4, 14),
                  (15, 25, 5), (6, 16, 26), (27, 7, 17), (18, 28, 8), (9, 19, 29)]
        out = "".join(b64(c[x], c[y], c[z], 4) for x, y, z in groups) + b64(0, c[31], c[30], 3)
        tag = "5"
    else:
        out = ""
        for k in range(21):
            t = [(k, k + 21, k + 42), (k + 21, k + 42, k), (k + 42, k, k + 21)][k % 3]
            out += b64(c[t[0]], c[t[1]], c[t[2]], 4)
        out += b64(0, 0, c[63], 2)
        tag = "6"
    prefix = "$%s$" % tag + ("rounds=%d$" % count if rounds is not None else "")
    return prefix + salt.decode() + "$" + out


if __name__ == "__main__":
    for line in sys.stdin:
        alg, pw, salt, rounds, cut = line.rstrip("\n").split("\t")
        print(shacrypt(alg, pw, salt, int(rounds) if rounds else None, int(cut)))
