// The npm hprose service for our client: node service.js HTTP_PORT WS_PORT
// Prints "ready" once both listen; leaves when its standard input closes or after a minute.
'use strict';
const hprose = require('hprose');

function LoginReply(sid, uid) { this.sid = sid; this.uid = uid; }
hprose.register(LoginReply, 'LoginReply');

function echo(x) { return x; }
function hello(name) { return 'Hello ' + name; }
function fail(msg) { throw new Error(msg); }
function sleep(ms, callback) { setTimeout(() => callback(ms), ms); }
// How this peer reads what our client writes.
function kind(x) {
  if (x === null || x === undefined) return 'null';
  if (x instanceof Uint8Array) return 'bytes:' + Buffer.from(x).toString('hex');
  if (x instanceof Date) return 'date:' + x.getTime();
  if (x instanceof LoginReply) return 'LoginReply:' + x.sid + ',' + x.uid;
  if (Array.isArray(x)) return 'array:' + x.length + (x.length === 2 && x[0] === x[1] ? ':same' : '');
  if (typeof x === 'string') return 'string:' + x.length + ':' + x;
  return typeof x + ':' + String(x);
}
function make(name) {
  const r = new LoginReply('s1', 'u1');
  const shared = {x: 1};
  switch (name) {
    case 'int32max': return 2147483647;
    case 'int32min': return -2147483648;
    case 'nonbmp': return '😀中a';
    case 'bytes': return Buffer.from([0, 34, 255]);
    case 'date': return new Date(Date.UTC(2020, 0, 2, 3, 4, 5, 6));
    case 'login': return [r, r, new LoginReply('s2', 's1')];
    case 'nested': return {a: shared, b: shared};
    case 'nan': return NaN;
    case 'null': return null;
    case 'empty': return '';
  }
  throw new Error('no such value ' + name);
}

const servers = [
  hprose.Server.create('http://127.0.0.1:' + process.argv[2]),
  hprose.Server.create('ws://127.0.0.1:' + process.argv[3]),
];
for (const s of servers) {
  s.addFunctions([echo, hello, fail, kind, make]);
  s.addAsyncFunction(sleep);
  s.start();
}
setTimeout(() => console.log('ready'), 200);
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
setTimeout(() => process.exit(0), 60000).unref();
