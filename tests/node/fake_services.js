// node fake_services.js PORT [GOBS]: a stand-in node for the tool trees. It answers "ver"
// without a session, grants "dns" to any token, logs in any token of type "byppt", serves
// the variables named in GOBS (a JSON object of name -> hex of the encoded record), and
// answers the version and domain calls; it prints each call it receives. Prints "ready";
// leaves when its standard input closes or after two minutes.
'use strict';
const hprose = require('hprose');

function LoginReply(sid, uid) { this.sid = sid; this.uid = uid; }
hprose.register(LoginReply, 'LoginReply');

const gobs = JSON.parse(process.argv[3] || '{}');

function GetVar(sid, name) {
  console.log('CALL GetVar [' + sid + '] ' + name);
  if (name === 'ver') return 'V0.10.47';
  throw new Error('5020:Variable names unavailable:' + name);
}
function RequestService(token) {
  console.log('CALL RequestService ' + token);
  return { dns: { count: '100', by: 'fake' }, mail: {} };
}
function Login(token, empty, type, callback) {
  console.log('CALL Login ' + token + ' [' + empty + '] ' + type);
  if (type !== 'byppt') return callback(new Error('login refused'));
  callback(new LoginReply('usid', 'UserUserUserUserUserUser123'));
}
function GetGobVar(sid, name, ...args) {
  console.log('CALL GetGobVar [' + sid + '] ' + name + ' ' + JSON.stringify(args));
  if (!(name in gobs)) throw new Error('5:To be continued');
  return Buffer.from(gobs[name], 'hex');
}
function MMBackup(sid, mid, memo) {
  console.log('CALL MMBackup [' + sid + '] ' + mid + ' ' + memo);
  return '3';
}
function MMRelease(sid, mid, ver) {
  console.log('CALL MMRelease [' + sid + '] ' + mid + ' ' + ver);
  return 'release';
}
function MMDelVers(sid, mid, ...vers) {
  console.log('CALL MMDelVers [' + sid + '] ' + mid + ' ' + JSON.stringify(vers));
  return vers.length;
}
function SetDomain(sid, domain, info) {
  const keys = Object.keys(info).sort();
  console.log('CALL SetDomain [' + sid + '] ' + domain + ' ' +
              keys.map((k) => k + ':' + info[k]).join(' '));
  return null;
}

const server = hprose.Server.create('ws://127.0.0.1:' + process.argv[2] + '/ws/');
server.addFunctions([GetVar, RequestService, GetGobVar, MMBackup, MMRelease, MMDelVers, SetDomain]);
server.addAsyncFunction(Login);
server.start();
setTimeout(() => console.log('ready'), 200);
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
setTimeout(() => process.exit(0), 120000).unref();
