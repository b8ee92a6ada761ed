// The npm hprose client against a node's published web API: node rpc_client.js HTTP_URL WS_URL
// Prints "FAIL ..." per failed check and "ok N" at the end; exits 1 on a failure.
'use strict';
const hprose = require('hprose');

setTimeout(() => { console.log('FAIL timed out'); process.exit(2); }, 50000).unref();

let checks = 0, failed = 0;
function check(ok, what) {
  checks++;
  if (!ok) { failed++; console.log('FAIL ' + what); }
}

async function run(url, ws) {
  const client = hprose.Client.create(url, []);
  client.timeout = 20000;
  const call = (name, ...args) => client.invoke(name, args);
  const tag = ws ? '[ws] ' : '[http] ';
  check(await call('Echo', 'x') === 'x', tag + 'Echo');
  // Names differ from the published ones only in letter case.
  check(await call('echo', 'y') === 'y', tag + 'echo');
  const list = await call('ECHO', [1, 'a']);
  check(JSON.stringify(list) === '[1,"a"]', tag + 'ECHO ' + JSON.stringify(list));
  check(await call('hset', 'sid', 'k', 'f', 'v') === 1, tag + 'hset');
  try { await call('NoSuchCall', 1); check(false, tag + 'unknown name answered'); }
  catch (e) { check(/Can't find this method NoSuchCall/.test(e.message), tag + 'unknown: ' + e.message); }
  try { await call('Fail'); check(false, tag + 'Fail answered'); }
  catch (e) { check(e.message === 'it failed', tag + 'error text: ' + e.message); }
  // The call sees its request: over HTTP the call's own, over WebSocket the opening one.
  const ctx = await call('RunScript', 'script');
  const want = ws ? /^GET \/ws\/ 127\.0\.0\.1:\d+ script$/ : /^POST \/webapi\/ 127\.0\.0\.1:\d+ script$/;
  check(want.test(ctx), tag + 'context: ' + ctx);
  // Calls at once over one connection.
  const all = await Promise.all([...Array(20).keys()].map((i) => call('Echo', i)));
  check(all.every((v, i) => v === i), tag + 'parallel');
}

(async () => {
  try {
    await run(process.argv[2], false);
    await run(process.argv[3], true);
  } catch (e) {
    failed++;
    console.log('FAIL ' + e.stack);
  }
  console.log('ok ' + (checks - failed) + '/' + checks);
  process.exit(failed ? 1 : 0);
})();
