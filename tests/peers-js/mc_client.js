// An independent MC client (npm mcprotocol, 1E binary frames) against the simulator:
//   node mc_client.js PORT write DW  writes D200..D202 = 1234, -1, 7
//   node mc_client.js PORT write MW  writes M10..M12 = on, off, on
//   node mc_client.js PORT read    reads D0..D4, D200..D202, M10..M12 and X0..X7
// Prints one JSON line. mcprotocol 0.1.2 reads byte 9 of a 1E write reply, which has two bytes
// (the frame's subheader and end code); Node 20 throws on that, so after a write the script
// prints {"sent": true} and the caller checks the device's memory itself.
const mc = require('mcprotocol');
const port = parseInt(process.argv[2], 10);
const mode = process.argv[3];
const conn = new mc();
const items = { D0: 'D0,5', DW: 'D200,3', MW: 'M10,3', X: 'X0,8' };
const done = (obj, code) => { console.log(JSON.stringify(obj)); process.exit(code); };
setTimeout(() => done({ error: 'timeout' }, 2), 15000);
const values = { DW: [1234, -1, 7], MW: [true, false, true] };
process.on('uncaughtException', (e) => {
  if (mode === 'write' && String(e).includes('out of range')) done({ sent: true }, 0);
  done({ error: String(e) }, 1);
});
conn.initiateConnection({ port: port, host: '127.0.0.1', ascii: false }, (err) => {
  if (err !== undefined) done({ error: String(err) }, 1);
  conn.setTranslationCB((tag) => items[tag]);
  if (mode === 'write') {
    const item = process.argv[4];
    conn.writeItems(item, values[item], (bad) => done({ sent: true, bad: bad }, 0));
    return;
  }
  conn.addItems(['D0', 'DW', 'MW', 'X']);
  conn.readAllItems((bad, values) => done({ bad: bad, values: values }, 0));
});
