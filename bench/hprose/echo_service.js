// The npm hprose echo service that hprose_bench compares ours with: node echo_service.js
// Listens on a free port of 127.0.0.1 and prints "ready PORT"; leaves when its standard input
// closes or after five minutes, whichever comes first.
'use strict';
const hprose = require('hprose');

function echo(x) { return x; }

const server = hprose.Server.create('ws://127.0.0.1:0');
server.addFunction(echo);
server.listen(0, '127.0.0.1', () => console.log('ready ' + server.httpserver.address().port));
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
setTimeout(() => process.exit(0), 300000).unref();
