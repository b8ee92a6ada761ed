// The npm hprose client against a running node:
//   node client.js functions URL          prints the published names, one line of JSON
//   node client.js call URL NAME ARGS     ARGS a JSON list; prints "OK <json>" or "ERR <text>"
//   node client.js reconnect WSURL        one WebSocket connection until it is closed by the
//                                         node, then a new one that works
'use strict';
const hprose = require('hprose');

setTimeout(() => { console.log('TIMEOUT'); process.exit(2); }, 40000).unref();
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function main() {
  const [mode, url, name, args] = process.argv.slice(2);
  if (mode === 'functions') {
    // The client keeps the list inside a proxy, so its own reader decodes the raw reply.
    const body = await new Promise((resolve, reject) => {
      const req = require('http').request(url, {method: 'POST'}, (res) => {
        const parts = [];
        res.on('data', (d) => parts.push(d));
        res.on('end', () => resolve(Buffer.concat(parts)));
      });
      req.on('error', reject);
      req.end('z');
    });
    const stream = new hprose.BytesIO(new Uint8Array(body));
    const reader = new hprose.Reader(stream, true);
    if (stream.readByte() !== hprose.Tags.TagFunctions) throw new Error('not a function list');
    const names = reader.readList();
    reader.checkTag(hprose.Tags.TagEnd);
    console.log('FUNCS ' + JSON.stringify(names));
  } else if (mode === 'call') {
    const client = hprose.Client.create(url, []);
    try {
      const r = await client.invoke(name, JSON.parse(args || '[]'));
      console.log('OK ' + JSON.stringify(r === undefined ? null : r));
    } catch (e) {
      console.log('ERR ' + e.message);
    }
  } else if (mode === 'reconnect') {
    // The hprose client opens a new connection under its next call when the old one closed
    // between calls, which would hide the close; so a plain WebSocket of the pass is watched
    // for it, beside a first call that shows the pass answers.
    const WebSocket = require('ws');
    const watched = new WebSocket(url);
    const closed = new Promise((resolve) => watched.on('close', (code) => resolve(code)));
    await new Promise((resolve, reject) => {
      watched.on('open', resolve);
      watched.on('error', reject);
    });
    const client = hprose.Client.create(url, []);
    client.timeout = 3000;
    await client.invoke('Test', ['', 'x']);
    client.close();
    console.log('READY');
    console.log('CLOSED ' + await closed);
    for (let i = 0; i < 200; i++) {
      const c = hprose.Client.create(url, []);
      c.timeout = 2000;
      try {
        await c.invoke('Test', ['', 'x']);
        console.log('NEW OK');
        c.close();
        break;
      } catch (e) {
        c.close();
        await sleep(100);
      }
    }
  }
  process.exit(0);
}
main().catch((e) => { console.log('ERR ' + e.message); process.exit(1); });
