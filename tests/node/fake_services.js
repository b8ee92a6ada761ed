// node fake_services.js PORT: a stand-in node for the service request of the key tool: answers "ver" without a session
// and grants "dns" to any token, printing each call it receives. Prints "ready";
// leaves when its standard input closes or after two minutes.
'use strict';
const hprose = require('hprose');

function GetVar(sid, name) {
  console.log('CALL GetVar [' + sid + '] ' + name);
  if (name === 'ver') return 'V0.10.47';
  throw new Error('5020:Variable names unavailable:' + name);
}
function RequestService(token) {
  console.log('CALL RequestService ' + token);
  return { dns: { count: '100', by: 'fake' }, mail: {} };
}

const server = hprose.Server.create('ws://127.0.0.1:' + process.argv[2] + '/ws/');
server.addFunction(GetVar, 'GetVar');
server.addFunction(RequestService, 'RequestService');
server.start();
setTimeout(() => console.log('ready'), 200);
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
setTimeout(() => process.exit(0), 120000).unref();
