// The npm hprose client running a script that never ends by itself on a running node:
//   node runaway.js URL USER        a login, then RunScript of a loop that hides in the
//                                   error handler of xpcall; prints "CALLING", then
//                                   "RUN <reply>" on one line and "SECS <seconds it took>"
//   node runaway.js URL USER pull   the same with a wait for a message of ten minutes
'use strict';
const hprose = require('hprose');

setTimeout(() => { console.log('TIMEOUT'); process.exit(2); }, 90000).unref();

const { call } = require('./call');

async function main() {
  const [url, user, mode] = process.argv.slice(2);
  const client = hprose.Client.create(url, []);
  client.timeout = 80000;
  await call(client, 'Register', [user, 'pw1']);
  const login = await call(client, 'Login', [user, 'pw1', 'byname']);
  const sid = JSON.parse(login.slice(3)).sid;
  console.log('CALLING');
  const start = Date.now();
  const script = 'return xpcall(function() error("x") end, function() while true do end end)';
  const r = mode === 'pull' ? await call(client, 'PullMsg', [sid, 600])
                            : await call(client, 'RunScript', [script, {sid: sid}]);
  console.log('RUN ' + r.replace(/\s+/g, ' '));
  console.log('SECS ' + ((Date.now() - start) / 1000).toFixed(1));
}

main().catch((e) => { console.log('FAIL ' + e.message); process.exit(1); });
