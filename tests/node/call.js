// One call of the npm hprose client as the node scripts print it: "OK <json>" or "ERR <text>".
'use strict';

async function call(client, name, args) {
  try {
    const r = await client.invoke(name, args);
    return 'OK ' + JSON.stringify(r === undefined ? null : r);
  } catch (e) {
    return 'ERR ' + e.message;
  }
}

module.exports = { call };
