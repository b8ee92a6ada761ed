// The npm hprose client against our service: node client.js HTTP_URL WS_URL
'use strict';
const hprose = require('hprose');

function LoginReply(sid, uid) { this.sid = sid; this.uid = uid; }
hprose.register(LoginReply, 'LoginReply');

setTimeout(() => { console.log('peer client: timed out'); process.exit(2); }, 50000).unref();

let checks = 0, failed = 0;
function check(ok, what) {
  checks++;
  if (!ok) { failed++; console.log('FAIL ' + what); }
}
const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);
// The peer reads byte strings as Uint8Array.
const hex = (x) => x instanceof Uint8Array ? Buffer.from(x).toString('hex') : 'not bytes';

async function run(url, ws) {
  const client = hprose.Client.create(url, []);
  client.timeout = 20000;
  const call = (name, ...args) => client.invoke(name, args);
  const tag = ws ? '[ws] ' : '[http] ';

  // Values there and back.
  const values = [0, 9, 10, 2147483647, -2147483648, 2147483648, -9007199254740991, 1.5, -0.25,
    1e300, '', 'a', 'hello', '😀', 'a😀b中', [1, 2, [3, 'x']], {x: 1, y: 'z', n: null},
    null, true, false];
  for (const v of values) check(same(await call('echo', v), v), tag + 'echo ' + JSON.stringify(v));
  check(Number.isNaN(await call('echo', NaN)), tag + 'echo NaN');
  check(await call('echo', Infinity) === Infinity, tag + 'echo Infinity');
  check(await call('echo', -Infinity) === -Infinity, tag + 'echo -Infinity');
  const buf = await call('echo', Buffer.from([0, 34, 255]));
  check(hex(buf) === '0022ff', tag + 'echo bytes');
  const d = new Date(Date.UTC(2020, 0, 2, 3, 4, 5, 6));
  const back = await call('echo', d);
  check(back instanceof Date && back.getTime() === d.getTime(), tag + 'echo date ' + back);

  // How our service reads what this client writes.
  const kinds = [
    [2147483647, 'Int(2147483647)'], [-2147483648, 'Int(-2147483648)'], [7, 'Int(7)'],
    [1.5, 'Float(1.5)'], ['😀x', 'Text(3:😀x)'], ['', 'Text(0:)'],
    [Buffer.from([0, 1, 255]), 'Bytes(0001ff)'],
    [new Date(Date.UTC(2020, 0, 2, 3, 4, 5, 6)), 'Time(1577934245.006000000)'],
    [null, 'Null'], [true, 'Bool(true)'], [[1, 'a'], 'List[Int(1),Text(1:a)]'],
    [{k: 1}, 'Map{Text(1:k):Int(1)}'],
    [new LoginReply('s1', 'u1'), 'Record LoginReply{Sid:Text(2:s1),Uid:Text(2:u1)}'],
  ];
  for (const [v, want] of kinds) {
    const got = await call('kind', v);
    check(got === want, tag + 'kind ' + want + ' got ' + got);
  }
  const shared = {x: 1};
  check(await call('same', {a: shared, b: shared}) === true, tag + 'shared object references');
  check(await call('same', {a: {x: 1}, b: {x: 1}}) === false, tag + 'distinct objects');
  const r = new LoginReply('s', 'u');
  check(await call('same', {a: r, b: r}) === true, tag + 'shared records');

  // What our service writes.
  check(String(await call('make', 'int64max')) === '9223372036854775807', tag + 'int64 max');
  check(String(await call('make', 'int64min')) === '-9223372036854775808', tag + 'int64 min');
  check(await call('make', 'int32max') === 2147483647, tag + 'int32 max');
  check(await call('make', 'int32min') === -2147483648, tag + 'int32 min');
  const nb = await call('make', 'nonbmp');
  check(nb === '😀中a' && nb.length === 4, tag + 'non-BMP text');
  const bytes = await call('make', 'bytes');
  check(hex(bytes) === '0022ff', tag + 'bytes');
  const logins = await call('make', 'login');
  check(logins.length === 3 && logins[0] === logins[1] && logins[0] instanceof LoginReply &&
        logins[0].sid === 's1' && logins[0].uid === 'u1' && logins[2].uid === 's1',
        tag + 'records with references ' + JSON.stringify(logins));
  const nested = await call('make', 'nested');
  check(nested.a === nested.b && same(nested.a, ['x', 'x']), tag + 'shared lists');
  check(Number.isNaN(await call('make', 'nan')), tag + 'NaN');
  check(await call('make', 'inf') === Infinity, tag + 'Infinity');
  const t = await call('make', 'time');
  check(t instanceof Date && t.getTime() === 1577934245006, tag + 'time ' + t);
  check(await call('make', 'null') === null, tag + 'null');
  check(await call('make', 'empty') === '', tag + 'empty');

  // Names, errors.
  check(await call('ECHO', 5) === 5, tag + 'mis-cased name');
  check(await call('HeLLo', 'x') === 'Hello x', tag + 'mis-cased name hello');
  try { await call('nope'); check(false, tag + 'unknown method answered'); }
  catch (e) { check(/Can't find this method nope/.test(e.message), tag + 'unknown: ' + e.message); }
  try { await call('fail', 'boom'); check(false, tag + 'fail answered'); }
  catch (e) { check(e.message === 'boom', tag + 'error text: ' + e.message); }

  if (ws) {
    const n = 50;
    const calls = [];
    for (let i = 0; i < n; i++) calls.push(call('sleep', (n - i) * 4));
    const got = await Promise.all(calls);
    let ok = true;
    for (let i = 0; i < n; i++) ok = ok && got[i] === (n - i) * 4;
    check(ok, tag + '50 concurrent calls paired by id');
  }
  if (client.close) client.close();
  console.log(tag + "done");
}

(async () => {
  try {
    await run(process.argv[2], false);
    await run(process.argv[3], true);
  } catch (e) {
    failed++;
    console.log('FAIL exception ' + (e && e.stack || e));
  }
  console.log(`peer client: ${checks} checks, ${failed} failed`);
  process.exit(failed ? 1 : 0);
})();
