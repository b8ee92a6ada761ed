// The npm hprose client's view of the scripts and tasks of a running node:
//   node tasks.js URL   a login, a stored script run once, a task and its log; one line each
'use strict';
const hprose = require('hprose');

setTimeout(() => { console.log('TIMEOUT'); process.exit(2); }, 60000).unref();
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const { call } = require('./call');

async function main() {
  const [url] = process.argv.slice(2);
  const client = hprose.Client.create(url, []);
  client.timeout = 30000;
  await call(client, 'Register', ['tina', 'pw1']);
  const login = await call(client, 'Login', ['tina', 'pw1', 'byname']);
  const sid = JSON.parse(login.slice(3)).sid;
  const reg = await call(client, 'RegisterScript', [sid, 'return 6 * 7 .. request.arg0', null]);
  console.log('REG ' + reg);
  const id = JSON.parse(reg.slice(3));
  console.log('RUN ' + await call(client, 'Run', [sid, id, '!']));
  console.log('NOSID ' + await call(client, 'Run', ['nosession', id]));
  console.log('TASK ' + await call(client, 'TaskRunInBackground',
                                   [sid, {Name: 'job', ScriptID: id, Start: 0, Period: 0}]));
  let log = '';
  for (let i = 0; i < 200 && !log.includes('job'); i++) {
    log = await call(client, 'GetVar', [sid, 'tasklog', '0', '9999999999', '0', '-1']);
    if (!log.includes('job')) await sleep(50);
  }
  console.log('LOG ' + log);
  console.log('STOP ' + await call(client, 'StopTask', [sid, 'job']));
  console.log('SETTING ' + await call(client, 'GetVar', [sid, 'tasksetting', 'job']));
}

main().then(() => process.exit(0), (e) => { console.log('FAIL ' + e.message); process.exit(1); });
