// The npm hprose client installing and removing an application on a running node:
//   node apps.js URL upload ARCHIVE TYPE   a login, the archive as a content file, UploadApp
//   node apps.js URL uninstall              a login, UninstallApp of "demo"
// One labelled line per call.
'use strict';
const fs = require('fs');
const hprose = require('hprose');

setTimeout(() => { console.log('TIMEOUT'); process.exit(2); }, 60000).unref();

async function call(client, name, args) {
  try {
    const r = await client.invoke(name, args);
    return 'OK ' + JSON.stringify(r === undefined ? null : r);
  } catch (e) {
    return 'ERR ' + e.message;
  }
}

async function main() {
  const [url, mode, archive, type] = process.argv.slice(2);
  const client = hprose.Client.create(url, []);
  client.timeout = 30000;
  await call(client, 'Register', ['ada', 'pw1']);
  const login = await call(client, 'Login', ['ada', 'pw1', 'byname']);
  const sid = JSON.parse(login.slice(3)).sid;
  console.log('UID ' + JSON.parse((await call(client, 'GetVar', [sid, 'userid'])).slice(3)));
  if (mode === 'upload') {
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
    console.log('APP ' + await call(client, 'UploadApp', [sid, fid, type]));
  } else {
    console.log('UNINSTALL ' + await call(client, 'UninstallApp', [sid, 'demo']));
  }
  console.log('NAMES ' + await call(client, 'GetVar', [sid, 'appnames']));
  console.log('INFO ' + await call(client, 'GetVar', [sid, 'appinfo', 'demo']));
  console.log('PKG ' + await call(client, 'GetVar', [sid, 'apppackage', 'demo', '']));
}

main().then(() => process.exit(0), (e) => { console.log('FAIL ' + e); process.exit(1); });
