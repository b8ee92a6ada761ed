// The npm hprose client installing and removing an application on a running node:
//   node apps.js URL upload ARCHIVE TYPE [grant]  a login, the archive as a content file,
//                                                 UploadApp; with grant, the "mimei" service
//                                                 asked for first by a token the node signs
//   node apps.js URL uninstall                    a login, UninstallApp of "demo"
// One labelled line per call.
'use strict';
const fs = require('fs');
const hprose = require('hprose');

setTimeout(() => { console.log('TIMEOUT'); process.exit(2); }, 60000).unref();

const { call } = require('./call');

async function main() {
  const [url, mode, archive, type, grant] = process.argv.slice(2);
  const client = hprose.Client.create(url, []);
  client.timeout = 30000;
  await call(client, 'Register', ['ada', 'pw1']);
  const login = await call(client, 'Login', ['ada', 'pw1', 'byname']);
  const sid = JSON.parse(login.slice(3)).sid;
  console.log('UID ' + JSON.parse((await call(client, 'GetVar', [sid, 'userid'])).slice(3)));
  if (mode === 'upload') {
    if (grant === 'grant') {
      // The user's own token asks the node's service applications for the service.
      const ppt = await call(client, 'SignPPT', [sid, 'RequestService=mimei', 10]);
      console.log('PPT ' + (ppt.startsWith('OK ') ? 'OK' : ppt));
      if (ppt.startsWith('OK ')) {
        console.log('GRANT ' + await call(client, 'RequestService', [JSON.parse(ppt.slice(3))]));
      }
    }
    const open = await call(client, 'MFOpenTempFile', [sid]);
    console.log('OPEN ' + open);
    // Without the "mimei" service nothing can be staged: a content id the store lacks.
    let fid = 'A'.repeat(27);
    if (open.startsWith('OK ')) {
      const fsid = JSON.parse(open.slice(3));
      const data = new Uint8Array(fs.readFileSync(archive));
      console.log('SET ' + await call(client, 'MFSetData', [fsid, data, 0]));
      const r = await call(client, 'MFTemp2MacFile', [fsid, '']);
      console.log('FID ' + r);
      await call(client, 'MFClose', [fsid]);
      if (r.startsWith('OK ')) fid = JSON.parse(r.slice(3));
    }
    const app = await call(client, 'UploadApp', [sid, fid, type]);
    console.log('APP ' + app);
    if (app.startsWith('OK ')) {
      const id = JSON.parse(app.slice(3)).iD;  // hprose lowers the first letter
      console.log('REFS ' + await call(client, 'MFGetRef', [sid, id]));
      console.log('HELD ' + await call(client, 'MFIsExist', [sid, fid]));
    }
  } else {
    console.log('UNINSTALL ' + await call(client, 'UninstallApp', [sid, 'demo']));
  }
  console.log('NAMES ' + await call(client, 'GetVar', [sid, 'appnames']));
  console.log('INFO ' + await call(client, 'GetVar', [sid, 'appinfo', 'demo']));
  console.log('PKG ' + await call(client, 'GetVar', [sid, 'apppackage', 'demo', '']));
}

main().then(() => process.exit(0), (e) => { console.log('FAIL ' + e); process.exit(1); });
