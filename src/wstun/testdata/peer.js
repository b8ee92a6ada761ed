// A scripted tunnel client: JSON commands on standard input, JSON events on standard output.
// Usage: node peer.js URL [SID]
'use strict';
const WebSocket = require('ws');
const crypto = require('crypto');
const readline = require('readline');

const [url, sid] = process.argv.slice(2);
const out = (o) => process.stdout.write(JSON.stringify(o) + '\n');
const sums = new Map();  // link id -> {h, n}

function frame(lid, body) {
  const b = Buffer.alloc(4 + body.length);
  b.writeUInt32LE(lid >>> 0, 0);
  body.copy(b, 4);
  return b;
}
const str = (s) => Buffer.from(s || '', 'latin1');

function encode(m, v) {
  const uuid = str(m.uuid), addr = str(m.addr);
  const tid = BigInt(m.tid || 0);
  if (v === 1) {
    const b = Buffer.alloc(19 + uuid.length + addr.length);
    b[0] = m.cmd;
    b.writeUInt32LE((((m.token || 0) & 0x0fffffff) | 0x10000000) >>> 0, 1);
    b.writeBigUInt64LE(tid, 5);
    b.writeUInt32LE((m.lid || 0) >>> 0, 13);
    b[17] = uuid.length;
    uuid.copy(b, 18);
    b[18 + uuid.length] = addr.length;
    addr.copy(b, 19 + uuid.length);
    return b;
  }
  const b = Buffer.alloc(15 + uuid.length + addr.length);
  b[0] = m.cmd;
  b.writeUInt32LE((m.token || 0) >>> 0, 1);
  b.writeUInt32LE(Number(tid & 0xffffffffn), 5);
  b.writeUInt32LE((m.lid || 0) >>> 0, 9);
  b[13] = addr.length;
  addr.copy(b, 14);
  b[14 + addr.length] = uuid.length;
  uuid.copy(b, 15 + addr.length);
  return b;
}

function decode(b) {
  const cmd = b.length > 0 ? b[0] : 0;
  const token = b.length >= 5 ? b.readUInt32LE(1) : 0;
  if (cmd === 255) return {cmd, ver: token >>> 28, token};
  if (token >>> 28 === 1) {
    const n = b[17];
    const uuid = b.subarray(18, 18 + n).toString('latin1');
    const m = b[18 + n];
    const addr = b.subarray(19 + n, 19 + n + m).toString('latin1');
    return {cmd, ver: 1, token, tid: Number(b.readBigUInt64LE(5)), lid: b.readUInt32LE(13), uuid, addr};
  }
  const m = b[13];
  const addr = b.subarray(14, 14 + m).toString('latin1');
  const n = b[14 + m];
  const uuid = b.subarray(15 + m, 15 + m + n).toString('latin1');
  return {cmd, ver: 0, token, tid: b.readUInt32LE(5), lid: b.readUInt32LE(9), uuid, addr};
}

const ws = new WebSocket(url, {headers: sid ? {sid} : {}, perMessageDeflate: false});
ws.on('unexpected-response', (req, res) => {
  out({ev: 'refused', status: res.statusCode});
  process.exit(0);
});
let pending = [];  // commands that came before the socket opened
ws.on('open', () => {
  out({ev: 'open'});
  const p = pending;
  pending = null;
  p.forEach(run);
});
ws.on('close', (code) => out({ev: 'close', code}));
ws.on('error', (e) => out({ev: 'error', msg: String(e.message)}));
ws.on('message', (data, isBinary) => {
  if (!isBinary) return out({ev: 'text'});
  const lid = data.readUInt32LE(0);
  const body = data.subarray(4);
  if (lid === 0) return out(Object.assign({ev: 'ctl', len: body.length}, decode(body)));
  let s = sums.get(lid);
  if (!s) sums.set(lid, s = {h: crypto.createHash('sha256'), n: 0});
  s.h.update(body);
  s.n += body.length;
  out({ev: 'data', lid, len: body.length, total: s.n});
});

const rl = readline.createInterface({input: process.stdin});
rl.on('line', (line) => {
  if (pending) pending.push(line);
  else run(line);
});
function run(line) {
  const c = JSON.parse(line);
  const v = c.v === undefined ? 1 : c.v;
  switch (c.op) {
    case 'hello': {  // the announcement, always in the version-1 layout
      const b = Buffer.alloc(19);
      b[0] = 255;
      b.writeUInt32LE(((c.ver === undefined ? 1 : c.ver) << 28) >>> 0, 1);
      ws.send(frame(0, b));
      break;
    }
    case 'ctl':
      ws.send(frame(0, encode(c, v)));
      break;
    case 'data':
      ws.send(frame(c.lid, Buffer.from(c.hex || '', 'hex')));
      break;
    case 'fill':  // size zero bytes on the link, in frames of at most 65530
      for (let left = c.size; left > 0; left -= 65530)
        ws.send(frame(c.lid, Buffer.alloc(Math.min(left, 65530))));
      break;
    case 'raw':
      ws.send(Buffer.from(c.hex, 'hex'));
      break;
    case 'text':
      ws.send(c.data);
      break;
    case 'sum': {
      const s = sums.get(c.lid);
      out({ev: 'sum', lid: c.lid, n: s ? s.n : 0, sha256: s ? s.h.copy().digest('hex') : ''});
      break;
    }
    case 'drop':  // the socket goes without a close frame
      ws._socket.destroy();
      break;
    case 'quit':
      process.exit(0);
  }
}
rl.on('close', () => process.exit(0));
