// node fake_services.js PORT [GOBS [HELD]]: a stand-in node for the tool trees. It answers "ver"
// without a session, grants "dns" to any token, logs in any token of type "byppt", serves
// the variables named in GOBS (a JSON object of name -> hex of the encoded record), holds
// the content HELD, and answers the version and domain calls and the uploads of content
// files and applications; it prints each call it receives. Prints "ready"; leaves when its
// standard input closes or after two minutes.
'use strict';
const hprose = require('hprose');
const crypto = require('crypto');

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

// Content files: the content identifier of bytes (20 bytes of SHA-256 and a version byte in
// URL-safe base64, first and 27th character exchanged) -> bytes.
const files = new Map();
let temp = Buffer.alloc(0);
function macID(data) {
  const b = Buffer.concat([crypto.createHash('sha256').update(data).digest().subarray(0, 20),
                           Buffer.from([0])]);
  const e = b.toString('base64').replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
  return e[26] + e.substring(1, 26) + e[0];
}
if (process.argv[4]) files.set(macID(Buffer.from(process.argv[4])), Buffer.from(process.argv[4]));
function MFIsExist(sid, id) {
  console.log('CALL MFIsExist [' + sid + '] ' + id);
  return files.has(id);
}
function MFOpenTempFile(sid) {
  console.log('CALL MFOpenTempFile [' + sid + ']');
  temp = Buffer.alloc(0);
  return 'fs1';
}
function MFSetData(fsid, data, offset) {
  const d = Buffer.from(data);
  console.log('CALL MFSetData ' + fsid + ' ' + d.length + ' at ' + offset);
  const grown = Buffer.alloc(Math.max(temp.length, offset + d.length));
  temp.copy(grown);
  d.copy(grown, offset);
  temp = grown;
  return d.length;
}
function MFTemp2MacFile(fsid, t) {
  const id = macID(temp);
  files.set(id, temp);
  console.log('CALL MFTemp2MacFile ' + fsid + ' [' + t + '] ' + id);
  return id;
}
function MFClose(fsid) {
  console.log('CALL MFClose ' + fsid);
  return null;
}
function sha(id) { return crypto.createHash('sha256').update(files.get(id) || '').digest('hex'); }
function UploadApp(sid, fid, type) {
  console.log('CALL UploadApp [' + sid + '] ' + fid + ' ' + type + ' ' + sha(fid));
  return { ID: 'ShopShopShopShopShopShop123', Name: 'shop', Author: 'UserUserUserUserUserUser123',
           Release: '', Last: '1' };
}
function UploadAppfile(sid, app, name, fid) {
  console.log('CALL UploadAppfile [' + sid + '] ' + app + ' ' + name + ' ' + fid + ' ' +
              (files.get(fid) || '').toString());
  return null;
}

const server = hprose.Server.create('ws://127.0.0.1:' + process.argv[2] + '/ws/');
server.addFunctions([GetVar, RequestService, GetGobVar, MMBackup, MMRelease, MMDelVers, SetDomain,
                     MFIsExist, MFOpenTempFile, MFSetData, MFTemp2MacFile, MFClose, UploadApp,
                     UploadAppfile]);
server.addAsyncFunction(Login);
server.start();
setTimeout(() => console.log('ready'), 200);
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
setTimeout(() => process.exit(0), 120000).unref();
