// The npm hprose client's view of logins, registration and variables of a running node:
//   node identity.js flow URL      registration, logins, a variable and logout; one line each
//   node identity.js race URL N    N registrations of one name at once; counts of the answers
//   node identity.js gob URL NAME  GetGobVar and GetVar of NAME with no session
//   node identity.js road URL MID   a login, then an object (made when MID is "-") written
//                                   over HTTP and read over the WebSocket, and its record
//                                   through "/getvar"
//   node identity.js counters URL N M   N WebSocket connections to one object, each with M
//                                   Incr of one key and M Hset of fields of its own in flight
//                                   at once; then the count and the fields
'use strict';
const hprose = require('hprose');

setTimeout(() => { console.log('TIMEOUT'); process.exit(2); }, 120000).unref();

const { call } = require('./call');

async function main() {
  const [mode, url, arg] = process.argv.slice(2);
  const client = hprose.Client.create(url, []);
  client.timeout = 60000;
  if (mode === 'flow') {
    console.log('REG1 ' + await call(client, 'Register', ['alice', 'pw1']));
    console.log('REG2 ' + await call(client, 'Register', ['alice', 'pw1']));
    const login = await call(client, 'Login', ['alice', 'pw1', 'byname']);
    console.log('LOGIN ' + login);
    console.log('CASE ' + await call(client, 'Login', ['alice', 'pw1', 'ByName']));
    console.log('NOTYPE ' + await call(client, 'Login', ['alice', 'pw1']));
    const reply = JSON.parse(login.slice(3));
    console.log('USERID ' + await call(client, 'GetVar', [reply.sid, 'userid']));
    console.log('SELFSID ' + reply.sid);
    console.log('LOGOUT ' + await call(client, 'Logout', [reply.sid, 'done']));
    console.log('AFTER ' + await call(client, 'GetVar', [reply.sid, 'userid']));
    const again = JSON.parse((await call(client, 'Login', ['alice', 'pw1', 'byname'])).slice(3));
    console.log('NEXTSID ' + again.sid);
  } else if (mode === 'race') {
    const n = Number(arg);
    const all = [];
    for (let i = 0; i < n; i++) all.push(call(client, 'Register', ['zed', 'pw' + i]));
    const res = await Promise.all(all);
    const ids = res.filter((r) => /^OK "[^"]{27}"$/.test(r)).length;
    const taken = res.filter((r) => r === 'ERR 5022:name exsit\uFF1Azed').length;
    console.log('RACE ids=' + ids + ' taken=' + taken);
  } else if (mode === 'road') {
    if (arg === '-') console.log('REG ' + await call(client, 'Register', ['bob', 'pw2']));
    const login = await call(client, 'Login', ['bob', 'pw2', 'byname']);
    console.log('LOGIN ' + login);
    const sid = JSON.parse(login.slice(3)).sid;
    let mid = arg;
    if (mid === '-') {
      const made = await call(client, 'MMCreate', [sid, 'notes', 'db', 'm1', 2, 0]);
      console.log('CREATE ' + made);
      mid = JSON.parse(made.slice(3));
    }
    const ws = hprose.Client.create(url.replace(/^http/, 'ws').replace(/webapi\/$/, 'ws/'), []);
    ws.timeout = 60000;
    const mm = JSON.parse((await call(client, 'MMOpen', [sid, mid, 'cur'])).slice(3));
    if (arg === '-') {
      console.log('HSET ' + await call(client, 'Hset', [mm, 'h', 'f', 'v1']));
      console.log('HSET2 ' + await call(client, 'Hset', [mm, 'h', 'g', 'v2']));
    }
    console.log('HGET ' + await call(ws, 'Hget', [mm, 'h', 'f']));
    console.log('HLEN ' + await call(ws, 'Hlen', [mm, 'h']));
    console.log('OTHER ' + await call(ws, 'Hget', ['not-a-session', 'h', 'f']));
    // The same object's record through the plain route of variables.
    const base = url.replace(/webapi\/$/, '');
    const q = new URLSearchParams({ name: 'mminfo', sid, arg0: mid });
    const info = await (await fetch(base + 'getvar?' + q)).text();
    console.log('GETVAR ' + info.trim());
  } else if (mode === 'counters') {
    const [n, m] = [Number(arg), Number(process.argv[5])];
    await call(client, 'Register', ['carol', 'pw3']);
    const sid = JSON.parse((await call(client, 'Login', ['carol', 'pw3', 'byname'])).slice(3)).sid;
    const mid = JSON.parse((await call(client, 'MMCreate', [sid, 'counts', 'db', 'm1', 2, 0])).slice(3));
    const mm = JSON.parse((await call(client, 'MMOpen', [sid, mid, 'cur'])).slice(3));
    const wsUrl = url.replace(/^http/, 'ws').replace(/webapi\/$/, 'ws/');
    const work = [];
    for (let c = 0; c < n; c++) {
      const ws = hprose.Client.create(wsUrl, []);
      ws.timeout = 60000;
      for (let i = 0; i < m; i++) {
        work.push(call(ws, 'Incr', [mm, 'c']));
        work.push(call(ws, 'Hset', [mm, 'h', c + ':' + i, 'v']));
      }
    }
    const res = await Promise.all(work);
    console.log('FAILED ' + res.filter((r) => !r.startsWith('OK ')).length);
    console.log('COUNT ' + await call(client, 'Get', [mm, 'c']));
    console.log('FIELDS ' + await call(client, 'Hlen', [mm, 'h']));
  } else if (mode === 'gob') {
    const b = await client.invoke('GetGobVar', ['', arg]);
    console.log('GOB ' + Buffer.from(b).toString('base64'));
    console.log('VAR ' + await call(client, 'GetVar', ['', arg]));
  }
  process.exit(0);
}
main().catch((e) => { console.log('ERR ' + e.message); process.exit(1); });
