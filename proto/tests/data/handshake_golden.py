# Recomputes the frozen handshake transcript of handshake_test.cpp (GoldenTranscript) with
# independent implementations: python3-cryptography and python3-spake2 (Debian). Run with
# /usr/bin/python3; it prints the two stream digests and the datagram.
import hashlib, hmac, struct
from itertools import count
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives import serialization
from spake2 import SPAKE2_A, SPAKE2_B

def prg(seed):
    def gen():
        for c in count():
            for b in hashlib.sha256(b"prng-%d-" % c + seed).digest(): yield b
    g = gen()
    return lambda n: bytes(next(g) for _ in range(n))

raw = lambda k: k.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
frame = lambda b: struct.pack("<I", len(b)) + b
nonce = lambda n: b"\0"*4 + struct.pack("<Q", n)
host_id = 123456789
vkey = Ed25519PrivateKey.from_private_bytes(b"\x11"*32)
hkey = Ed25519PrivateKey.from_private_bytes(b"\x22"*32)
vr, hr = prg(b"viewer"), prg(b"host")
vx = X25519PrivateKey.from_private_bytes(vr(32)); ve = raw(vx)
hx = X25519PrivateKey.from_private_bytes(hr(32)); he = raw(hx)
pw = b"correct horse"
vtext = b"tessaline-viewer-hello-v2" + struct.pack("<Q", host_id) + ve + b"\x01" + b"Ada"
hello = b"\x01" + b"\x03Ada" + ve + vkey.sign(vtext) + b"\x00"
htext = b"tessaline-host-hello-v2" + struct.pack("<Q", host_id) + ve + he
hhello = he + hkey.sign(htext)
idv, idh = b"tessaline-viewer-v2", b"tessaline-host-v2-%d" % host_id
sa = SPAKE2_A(pw, idA=idv, idB=idh, entropy_f=vr); ma = sa.start()
sb = SPAKE2_B(pw, idA=idv, idB=idh, entropy_f=hr); mb = sb.start()
ka = sa.finish(mb); kb = sb.finish(ma); assert ka == kb
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PublicKey as P
shared = vx.exchange(P.from_public_bytes(he)); assert shared == hx.exchange(P.from_public_bytes(ve))
salt = hashlib.sha256(b"tessaline-session-v2" + ve + he).digest()
prk = hmac.new(salt, shared + ka, hashlib.sha256).digest()
k = {l: hmac.new(prk, l + b"\x01", hashlib.sha256).digest() for l in [b"viewer-to-host", b"host-to-viewer", b"datagram-viewer-to-host", b"datagram-host-to-viewer"]}
v2h = frame(hello) + frame(ma) + frame(ChaCha20Poly1305(k[b"viewer-to-host"]).encrypt(nonce(0), b"tessaline-confirm-viewer-v2", None)) \
    + frame(ChaCha20Poly1305(k[b"viewer-to-host"]).encrypt(nonce(1), b"first", None))
h2v = frame(b"\x00") + frame(hhello) + frame(mb) + frame(ChaCha20Poly1305(k[b"host-to-viewer"]).encrypt(nonce(0), b"tessaline-confirm-host-v2", None))
dg = struct.pack("<Q", 0) + ChaCha20Poly1305(k[b"datagram-host-to-viewer"]).encrypt(nonce(0), b"first", None)
print(hashlib.sha256(v2h).hexdigest()); print(hashlib.sha256(h2v).hexdigest()); print(dg.hex())
