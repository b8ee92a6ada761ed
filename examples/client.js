// A first client of a running node with the npm hprose client: registers a user (or logs in
// when the name is taken), makes a database object, opens it and writes and reads a hash.
//   node examples/client.js [URL] [NAME] [PASSWORD]
// URL defaults to http://127.0.0.1:9000/webapi/; "ws://127.0.0.1:9000/ws/" works the same.
'use strict';
// hprose 2 builds Buffers the old way; its warning says nothing about this script.
process.noDeprecation = true;
const hprose = require('hprose');

async function main() {
  const [url = 'http://127.0.0.1:9000/webapi/', name = 'alice', pass = 'secret1'] =
    process.argv.slice(2);
  const api = hprose.Client.create(url, []);
  api.timeout = 30000;

  // Register answers the new user's id, or an error when the name is taken already.
  try {
    console.log('registered', await api.invoke('Register', [name, pass]));
  } catch (e) {
    console.log('not registered:', e.message);
  }
  const login = await api.invoke('Login', [name, pass, 'byname']);
  console.log('logged in, session', login.sid);

  // A database object of the app "notes"; MMOpen gives the object session that the data
  // commands take ("cur" opens the current version).
  const mid = await api.invoke('MMCreate', [login.sid, 'notes', 'db', 'first', 2, 0]);
  console.log('object', mid);
  const mm = await api.invoke('MMOpen', [login.sid, mid, 'cur']);

  console.log('Hset ->', await api.invoke('Hset', [mm, 'greeting', 'en', 'hello']));
  console.log('Hget ->', await api.invoke('Hget', [mm, 'greeting', 'en']));
  process.exit(0);  // a WebSocket client would keep the process alive
}

main().catch((e) => {
  console.error('error:', e.message);
  process.exit(1);
});
