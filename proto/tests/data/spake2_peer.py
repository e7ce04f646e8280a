# The other side of a SPAKE2 exchange, played by the python-spake2 library.
# Usage: spake2_peer.py A|B <password hex> <idA hex> <idB hex>
# Prints its outbound message in hex, reads the peer's message in hex from standard input and
# prints the derived key in hex, or "error <kind>" when the library refuses the message.
import sys

from spake2 import SPAKE2_A, SPAKE2_B

side, password, id_a, id_b = sys.argv[1:5]
cls = SPAKE2_A if side == "A" else SPAKE2_B
state = cls(bytes.fromhex(password), idA=bytes.fromhex(id_a), idB=bytes.fromhex(id_b))
print(state.start().hex(), flush=True)
inbound = bytes.fromhex(sys.stdin.readline().strip())
try:
    print(state.finish(inbound).hex(), flush=True)
except Exception as e:  # the library's refusals
    print("error", type(e).__name__, flush=True)
