#!/usr/bin/env bash
# Installs the sample app examples/hello on a running node and prints its entry page's URL.
# The owner's deploy tool needs the service "mimei": the folder service/RequestService grants
# it, and the node reads that folder at start and at each restart only.
#   bash examples/upload-app.sh [NODE_FOLDER]      (default ./data; the node must be running)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cd "${1:-data}"
port=$(sed -n 's/.*"[Ss]ervice[Pp]ort" *: *\([0-9]*\).*/\1/p' SystemVars.json)
url="http://127.0.0.1:${port:-9000}/webapi/"
if [ ! -f service/RequestService/mimei.lua ]; then
  mkdir -p service/RequestService
  echo 'return true' >service/RequestService/mimei.lua
  [ -f owner.ppt ] || bash "$here/owner-token.sh" . >/dev/null
  node "$here/owner.js" "$url" owner.ppt restart >/dev/null
  sleep 2
fi
# The owner asks the node for the service, then packs and uploads the app's folder (a copy
# here, so that the archive is not written into the examples).
./tavmira tssl reqservice -m RequestService=mimei >/dev/null
rm -rf apps/hello && mkdir -p apps && cp -r "$here/hello" apps/hello
./tavmira deploy uploadapp -i apps/hello | sed -n 's/^url\t*:/entry page: /p'
