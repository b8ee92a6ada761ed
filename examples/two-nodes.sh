#!/usr/bin/env bash
# Two running nodes become friends and the second opens a tunnel through the first: the first
# node's owner invites, the second's accepts, and the second node's own port is then reached
# at an address of the first. Makes each owner's token when missing.
#   bash examples/two-nodes.sh FIRST_FOLDER SECOND_FOLDER
# On one machine both SystemVars.json need "LAN":"127.0.0.1", so that the nodes tell each
# other their loopback address (on a network each finds its LAN address itself).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
port() { sed -n 's/.*"[Ss]ervice[Pp]ort" *: *\([0-9]*\).*/\1/p' "$1/SystemVars.json"; }
first=$(cd "$1" && pwd) second=$(cd "$2" && pwd)
a="127.0.0.1:$(port "$first")" b="127.0.0.1:$(port "$second")"
for d in "$first" "$second"; do
  [ -f "$d/owner.ppt" ] || bash "$here/owner-token.sh" "$d" >/dev/null
done
text=$(node "$here/owner.js" "http://$a/webapi/" "$first/owner.ppt" invite)
node "$here/owner.js" "http://$b/webapi/" "$second/owner.ppt" accept "$text" >/dev/null
echo "friends: $a and $b"
public=$(node "$here/owner.js" "http://$b/webapi/" "$second/owner.ppt" tunnel \
  "ws://$a/tunnel" web "$b")
echo "tunnel: $public reaches $b"
echo "through it: $(curl -s --max-time 10 "http://$public/getvar?name=ver")"
