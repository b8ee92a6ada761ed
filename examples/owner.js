// What the system owner does over the web API, logged in with the token of owner-token.sh:
//   node examples/owner.js URL TOKEN_FILE grant-webdav NAME PASSWORD
//       gives the user NAME read and write rights on the WebDAV root ("mmroot")
//   node examples/owner.js URL TOKEN_FILE restart
//       restarts the node's services (it reads the folder "service" again)
//   node examples/owner.js URL TOKEN_FILE invite        prints an invitation text
//   node examples/owner.js URL TOKEN_FILE accept TEXT   accepts another node's invitation
//   node examples/owner.js URL TOKEN_FILE tunnel SERVER_URL NAME LOCAL_ADDR
//       opens a tunnel to the node at SERVER_URL for LOCAL_ADDR; prints its public address
'use strict';
process.noDeprecation = true;  // hprose 2 builds Buffers the old way
const fs = require('fs');
const hprose = require('hprose');

async function main() {
  const [url, tokenFile, cmd, ...args] = process.argv.slice(2);
  const api = hprose.Client.create(url, []);
  api.timeout = 30000;
  const token = fs.readFileSync(tokenFile, 'utf8');
  const owner = await api.invoke('Login', [token, '', 'byppt']);
  let out;
  switch (cmd) {
    case 'grant-webdav': {
      const user = await api.invoke('Login', [args[0], args[1], 'byname']);
      // 6: read (0x04) and write (0x02)
      out = await api.invoke('MMSetRight', [owner.sid, 'mmroot', user.uid, 6]);
      break;
    }
    case 'restart':
      out = await api.invoke('Restart', [owner.sid]);
      break;
    case 'invite':  // valid an hour, 1000 of credit, for 10 uses
      out = await api.invoke('Invite', [owner.sid, 3600, 1000, 10]);
      break;
    case 'accept':
      out = await api.invoke('Accept', [owner.sid, args[0]]);
      break;
    case 'tunnel':
      out = await api.invoke('OpenTunnel', [owner.sid, args[0], args[1], args[2]]);
      break;
    default:
      throw new Error('unknown command ' + cmd);
  }
  console.log(typeof out === 'string' ? out : JSON.stringify(out === undefined ? null : out));
  process.exit(0);
}

main().catch((e) => {
  console.error('error:', e.message);
  process.exit(1);
});
