// An npm hprose WebSocket service that plays a node: node node.js WS_PORT GOB_HEX
// Prints "ready" once listening; leaves when its standard input closes or after a minute.
'use strict';
const hprose = require('hprose');
const crypto = require('crypto');

function LoginReply(sid, uid) { this.sid = sid; this.uid = uid; }
hprose.register(LoginReply, 'LoginReply');
function NodeLoginReply(services, sid) { this.services = services; this.sid = sid; }
hprose.register(NodeLoginReply, 'NodeLoginReply');

const HOSTID = 'NodeNodeNodeNodeNodeNode-_1';
const gob = Buffer.from(process.argv[3] || '', 'hex');
const have = new Set();
let offsets = [];
let temp = Buffer.alloc(0);

// The content identifier of bytes: 20 bytes of SHA-256, a version byte, URL-safe base64 with
// the first and the 27th character exchanged.
function macID(data) {
  const b = Buffer.concat([crypto.createHash('sha256').update(data).digest().subarray(0, 20),
                           Buffer.from([0])]);
  const e = b.toString('base64').replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
  return e[26] + e.substring(1, 26) + e[0];
}

function NLogin(token) {
  if (token !== 'nodetoken') throw new Error('bad node token');
  return new NodeLoginReply({tunnel: {port: '1'}}, 'nsid');
}
function GetVar(sid, name) {
  if (sid === 'nsid' && name === 'hostid') return HOSTID;
  throw new Error('no variable ' + name);
}
function Login(token, empty, type, callback) {
  if (token === 'hang') return;  // never answers: the test drops the connection meanwhile
  if (token !== 'usertoken' || type !== 'byppt') return callback(new Error('login refused'));
  callback(new LoginReply('usid', 'UserUserUserUserUserUser123'));
}
function GetGobVar(sid, name) {
  if (sid !== 'usid') throw new Error('sid is not safe!');
  return gob;
}
function MFIsExist(sid, id) { return have.has(id); }
function MFOpenTempFile(sid) { temp = Buffer.alloc(0); offsets = []; return 'fs1'; }
function MFSetData(fsid, data, offset) {
  offsets.push(offset);
  const d = Buffer.from(data);
  const grown = Buffer.alloc(Math.max(temp.length, offset + d.length));
  temp.copy(grown);
  d.copy(grown, offset);
  temp = grown;
  return d.length;
}
function MFTemp2MacFile(fsid, t) { const id = macID(temp); have.add(id); return id; }
function MFClose(fsid) { return null; }
function Offsets() { return offsets.join(','); }

const server = hprose.Server.create('ws://127.0.0.1:' + process.argv[2] + '/ws/');
server.addFunctions([NLogin, GetVar, GetGobVar, MFIsExist, MFOpenTempFile, MFSetData,
                     MFTemp2MacFile, MFClose, Offsets]);
server.addAsyncFunction(Login);
server.start();
setTimeout(() => console.log('ready'), 200);
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
setTimeout(() => process.exit(0), 60000).unref();
