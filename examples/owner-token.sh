#!/usr/bin/env bash
# Makes the system owner's login token in a node's folder (where its tavmira and hostkey.cfg
# are): owner.ca, a certificate of the node's key, and owner.ppt, a token valid 72 hours that
# `Login(<token text>, "", "byppt")` takes. Prints the node's id.
#   bash examples/owner-token.sh [NODE_FOLDER]      (default ./data)
set -euo pipefail
cd "${1:-data}"
id=$(./tavmira tssl show -t key -i hostkey.cfg | sed -n 's/^id= //p')
./tavmira tssl genca -k hostkey.cfg -o owner.ca >/dev/null
./tavmira tssl signppt -c owner.ca -m "CertFor=Self,NodeId=$id" -o owner.ppt >/dev/null
echo "$id"
