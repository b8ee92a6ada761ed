// An independent dialling side of the reverse link: dials URL with the header "sid" and
// serves Echo and Add over it with the npm hprose codec: node rws_peer.js URL SID
// Prints "firstid XXXXXXXX" for the first request id, "closed" when the link ends.
'use strict';
const hprose = require('hprose');
const WebSocket = require('ws');

setTimeout(() => { console.log('FAIL timed out'); process.exit(2); }, 60000).unref();

const service = new hprose.Service();
service.addFunction(function Echo(v) { return v; }, 'Echo');
service.addFunction(function Add(a, b) { return a + b; }, 'Add');

const ws = new WebSocket(process.argv[2], { headers: { sid: process.argv[3] } });
let first = true;
ws.on('open', () => console.log('open'));
ws.on('message', (data, isBinary) => {
  if (isBinary === false || data.length < 4) return;
  const id = data.subarray(0, 4);
  if (first) { first = false; console.log('firstid ' + id.toString('hex')); }
  const request = new Uint8Array(data.subarray(4));
  hprose.Future.toPromise(service.defaultHandle(request, { userdata: {} })).then((reply) => {
    ws.send(Buffer.concat([id, Buffer.from(reply)]), { binary: true });
  });
});
ws.on('close', () => { console.log('closed'); process.exit(0); });
ws.on('error', (e) => { console.log('error ' + e.message); });
