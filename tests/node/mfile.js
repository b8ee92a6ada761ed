// Runs a list of calls through the npm hprose client, one connection for all:
//   node mfile.js URL STEPS   STEPS a JSON list of [name, args...]; an argument {"$b":"text"}
//                             goes as bytes, {"$r":N} is the result of step N
//                             (inside lists too).
// Prints one line per step: "OK <json>" or "ERR <text>"; bytes come back as {"$b":"text"}.
'use strict';
const hprose = require('hprose');

setTimeout(() => { console.log('TIMEOUT'); process.exit(2); }, 40000).unref();

function plain(v) {
  if (v instanceof Uint8Array) return {$b: Buffer.from(v).toString('latin1')};
  if (v instanceof Date) return {$t: v.getTime()};
  if (Array.isArray(v)) return v.map(plain);
  if (v && typeof v === 'object') {
    const o = {};
    for (const k of Object.keys(v)) o[k] = plain(v[k]);
    return o;
  }
  return v === undefined ? null : v;
}

async function main() {
  const [url, steps] = process.argv.slice(2);
  const client = hprose.Client.create(url, []);
  const results = [];
  for (const [name, ...args] of JSON.parse(steps)) {
    const arg = (x) => {
      if (Array.isArray(x)) return x.map(arg);
      if (x && typeof x === 'object' && '$b' in x) return new Uint8Array(Buffer.from(x.$b, 'latin1'));
      if (x && typeof x === 'object' && '$r' in x) return results[x.$r];
      return x;
    };
    const a = args.map(arg);
    try {
      const r = await client.invoke(name, a);
      results.push(r);
      console.log('OK ' + JSON.stringify(plain(r)));
    } catch (e) {
      results.push(null);
      console.log('ERR ' + e.message);
    }
  }
  if (typeof client.close === 'function') client.close();
}

main().then(() => process.exit(0), (e) => { console.log('FAIL ' + e); process.exit(1); });
