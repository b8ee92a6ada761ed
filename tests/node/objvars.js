// The npm hprose client's view of object sessions and variables of a running node:
//   node objvars.js lapse URL   a transaction begun with time-out 1, then commands 2.5 s later
//   node objvars.js mid URL     objects made by MMCreate and the ids "mid" gives for each form
//   node objvars.js vars URL    a domain of the user, then "dnsinfo", "domainaddr", "nodeinfo"
//                               and "hostinfo", over the RPC and over "/getvar"
//   node objvars.js counts URL  Del and the clears of keys named twice, and what is left
'use strict';
const hprose = require('hprose');

setTimeout(() => { console.log('TIMEOUT'); process.exit(2); }, 60000).unref();

const { call } = require('./call');

const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

async function login(client, name) {
  await call(client, 'Register', [name, 'pw-' + name]);
  const r = await call(client, 'Login', [name, 'pw-' + name, 'byname']);
  return JSON.parse(r.slice(3)).sid;
}

async function main() {
  const [mode, url] = process.argv.slice(2);
  const client = hprose.Client.create(url, []);
  client.timeout = 30000;
  const sid = await login(client, 'dora');
  if (mode === 'lapse') {
    const mid = JSON.parse((await call(client, 'MMCreate', [sid, 'notes', 'db', 'm1', 2, 0])).slice(3));
    const open = async () => {
      const s = await login(client, 'dora');
      return JSON.parse((await call(client, 'MMOpen', [s, mid, 'cur'])).slice(3));
    };
    const a = await open(), b = await open();
    console.log('TWO ' + (a !== b));
    console.log('BEGIN ' + await call(client, 'Begin', [a, 1]));
    console.log('SETIN ' + await call(client, 'Set', [a, 'k', 'in']));
    console.log('HIDDEN ' + await call(client, 'Get', [b, 'k']));
    await sleep(2500);
    console.log('LATESET ' + await call(client, 'Set', [a, 'k', 'late']));
    console.log('OTHERSEES ' + await call(client, 'Get', [b, 'k']));
    console.log('SAMEREADS ' + await call(client, 'Get', [a, 'k']));
    console.log('LATEHSET ' + await call(client, 'Hset', [a, 'h', 'f', 'v']));
    console.log('OTHERHGET ' + await call(client, 'Hget', [b, 'h', 'f']));
    console.log('COMMIT ' + await call(client, 'Commit', [a]));
    console.log('ROLLBACK ' + await call(client, 'Rollback', [a]));
  } else if (mode === 'counts') {
    const mid = JSON.parse((await call(client, 'MMCreate', [sid, 'notes', 'db', 'c1', 2, 0])).slice(3));
    const mm = JSON.parse((await call(client, 'MMOpen', [sid, mid, 'cur'])).slice(3));
    await call(client, 'Set', [mm, 'k5', 'v']);
    console.log('DELTWICE ' + await call(client, 'Del', [mm, 'k5', 'k5']));
    console.log('DELGONE ' + await call(client, 'Get', [mm, 'k5']));
    await call(client, 'Hset', [mm, 'h', 'f', 'v']);
    console.log('HMCLEAR ' + await call(client, 'Hmclear', [mm, 'h', 'h', 'none']));
    console.log('HLEN ' + await call(client, 'Hlen', [mm, 'h']));
    await call(client, 'Rpush', [mm, 'l', 'a', 'b']);
    console.log('LMCLEAR ' + await call(client, 'Lmclear', [mm, 'l', 'l']));
    console.log('LLEN ' + await call(client, 'Llen', [mm, 'l']));
    await call(client, 'Zadd', [mm, 'z', { Score: 1, Member: 'm' }]);
    console.log('ZMCLEAR ' + await call(client, 'Zmclear', [mm, 'z', 'z']));
    console.log('ZCARD ' + await call(client, 'Zcard', [mm, 'z']));
    await call(client, 'Sadd', [mm, 's', 'x', 'y']);
    console.log('SREM ' + await call(client, 'Srem', [mm, 's', 'x']));
    console.log('SMCLEAR ' + await call(client, 'Smclear', [mm, 's', 's']));
    console.log('SCARD ' + await call(client, 'Scard', [mm, 's']));
  } else if (mode === 'mid') {
    console.log('MADEDB ' + await call(client, 'MMCreate', [sid, 'roadapp', 'db', 'm1', 2, 0]));
    console.log('MADEFILE ' + await call(client, 'MMCreate', [sid, 'roadapp', 'txt', 'm2', 1, 0]));
    const forms = {
      MIDDB: ['roadapp', 'db', 'm1', 'db'],
      MIDFILE: ['roadapp', 'txt', 'm2', 'file'],
      MID3: ['roadapp', 'db', 'm1'],
      MIDOTHER: ['roadapp', 'db', 'm1', 'other'],
      MIDDBASFILE: ['roadapp', 'db', 'm1', 'file'],
      MID2: ['roadapp', 'db'],
      MID1: ['roadapp'],
      MID0: [],
      MIDTREE: ['roadapp', 'db', 'm1', 'tree'],
    };
    for (const [label, args] of Object.entries(forms))
      console.log(label + ' ' + await call(client, 'GetVar', [sid, 'mid', ...args]));
  } else if (mode === 'vars') {
    console.log('SETDOMAIN ' + await call(client, 'SetDomain', [sid, 'mine.test', { app: 'x', ver: 'v1' }]));
    console.log('DNSINFO ' + await call(client, 'GetVar', [sid, 'dnsinfo', 'mine.test']));
    console.log('DNSNONE ' + await call(client, 'GetVar', [sid, 'dnsinfo', 'none.test']));
    console.log('DNSNOSID ' + await call(client, 'GetVar', ['', 'dnsinfo', 'mine.test']));
    console.log('DOMAINADDR ' + await call(client, 'GetVar', [sid, 'domainaddr', 'mine.test']));
    console.log('ADDRLAN ' + await call(client, 'GetVar', [sid, 'domainaddr', 'mine.test', 'LAN']));
    console.log('HOSTINFO ' + await call(client, 'GetVar', ['', 'hostinfo']));
    console.log('NODEINFO ' + await call(client, 'GetVar', ['', 'nodeinfo']));
    console.log('HOSTID ' + await call(client, 'GetVar', ['', 'hostid']));
    const base = url.replace(/webapi\/$/, '');
    const route = async (q) => (await (await fetch(base + 'getvar?' + new URLSearchParams(q))).text()).trim();
    console.log('ROUTEDNS ' + await route({ name: 'dnsinfo', sid, arg0: 'mine.test' }));
    console.log('ROUTENODE ' + await route({ name: 'nodeinfo' }));
  }
  process.exit(0);
}
main().catch((e) => { console.log('ERR ' + e.message); process.exit(1); });
