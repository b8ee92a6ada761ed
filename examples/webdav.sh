#!/usr/bin/env bash
# Copies a file into the node's WebDAV root with rclone and lists it, as user NAME (who needs
# a right on the root: `node examples/owner.js ... grant-webdav NAME PASSWORD`). The node
# serves full WebDAV to the Windows redirector's User-Agent only; others get a read-only view,
# so rclone presents that agent.
#   bash examples/webdav.sh [URL] [NAME] [PASSWORD]    (default http://127.0.0.1:9000/r/)
set -euo pipefail
url=${1:-http://127.0.0.1:9000/r/}
export RCLONE_CONFIG_TAVMIRA_TYPE=webdav RCLONE_CONFIG_TAVMIRA_URL="$url"
export RCLONE_CONFIG_TAVMIRA_USER=${2:-alice}
RCLONE_CONFIG_TAVMIRA_PASS=$(rclone obscure "${3:-secret1}")
export RCLONE_CONFIG_TAVMIRA_PASS
agent="Microsoft-WebDAV-MiniRedir/10.0.19041"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
echo "written over WebDAV" >"$tmp/hello.txt"
rclone --config /dev/null --user-agent "$agent" copy "$tmp/hello.txt" tavmira:docs/
rclone --config /dev/null --user-agent "$agent" ls tavmira:docs/
rclone --config /dev/null --user-agent "$agent" cat tavmira:docs/hello.txt
