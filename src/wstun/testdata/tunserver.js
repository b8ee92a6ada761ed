// A scripted tunnel server: JSON commands on standard input, JSON events on standard output.
// Usage: node tunserver.js  (prints {"ev":"listening","port":N} first)
'use strict';
const WebSocket = require('ws');
const readline = require('readline');

const out = (o) => process.stdout.write(JSON.stringify(o) + '\n');
const str = (s) => Buffer.from(s || '', 'latin1');

function frame(lid, body) {
  const b = Buffer.alloc(4 + body.length);
  b.writeUInt32LE(lid >>> 0, 0);
  body.copy(b, 4);
  return b;
}

// The version-1 layout carries the token as given (its version bits included).
function encode(m, v) {
  const uuid = str(m.uuid), addr = str(m.addr);
  const tid = BigInt(m.tid || 0);
  if (v === 1) {
    const b = Buffer.alloc(19 + uuid.length + addr.length);
    b[0] = m.cmd;
    b.writeUInt32LE((m.token || 0) >>> 0, 1);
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

const socks = [];  // every connection, by its number
const wss = new WebSocket.Server({host: '127.0.0.1', port: 0, perMessageDeflate: false});
wss.on('listening', () => out({ev: 'listening', port: wss.address().port}));
wss.on('connection', (ws, req) => {
  const conn = socks.length;
  socks.push(ws);
  out({ev: 'conn', conn, sid: req.headers['sid'] || ''});
  ws.on('close', () => out({ev: 'close', conn}));
  ws.on('message', (data, isBinary) => {
    if (!isBinary) return out({ev: 'text', conn});
    const lid = data.readUInt32LE(0);
    const body = data.subarray(4);
    if (lid === 0)
      return out(Object.assign({ev: 'ctl', conn, hex: body.toString('hex')}, decode(body)));
    out({ev: 'data', conn, lid, hex: body.length <= 64 ? body.toString('hex') : '', len: body.length});
  });
});

const rl = readline.createInterface({input: process.stdin});
rl.on('line', (line) => {
  const c = JSON.parse(line);
  const ws = socks[c.conn === undefined ? socks.length - 1 : c.conn];
  switch (c.op) {
    case 'ctl':
      ws.send(frame(0, encode(c, c.v === undefined ? 1 : c.v)));
      break;
    case 'data':
      ws.send(frame(c.lid, Buffer.from(c.hex || '', 'hex')));
      break;
    case 'drop':  // the socket goes without a close frame
      ws._socket.destroy();
      break;
    case 'quit':
      process.exit(0);
  }
});
rl.on('close', () => process.exit(0));
