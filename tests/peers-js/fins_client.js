// An independent FINS client (npm omron-fins over FINS/TCP) against the simulator:
//   node fins_client.js PORT   writes D200..D202 = 1234, 65535, 7 and CIO20.3 = on, then reads
//                              D100..D102, D200..D202, CIO10.0..CIO10.3 and CIO20.3
// Prints one JSON line: {"values": {...}} or {"error": "..."}.
const fins = require('omron-fins');
const port = parseInt(process.argv[2], 10);
const done = (obj, code) => { console.log(JSON.stringify(obj)); process.exit(code); };
setTimeout(() => done({ error: 'timeout' }, 2), 15000);
const client = fins.FinsClient(port, '127.0.0.1', { protocol: 'tcp', timeout: 3000, DA1: 1, SA1: 10, autoConnect: false });
client.on('error', (e) => done({ error: String(e) }, 1));
const call = (fn, ...args) => new Promise((resolve, reject) =>
  fn.call(client, ...args, (err, msg) => (err ? reject(err) : resolve(msg))));
// omron-fins 0.5.0 emits 'open' just before it counts itself connected: start on the next turn.
client.on('open', () => setImmediate(async () => {
  try {
    await call(client.write, 'D200', [1234, 65535, 7]);
    await call(client.write, 'CIO20.3', [true]);
    const values = {};
    for (const [name, addr, n] of [['D100', 'D100', 3], ['D200', 'D200', 3], ['CIO10', 'CIO10.0', 4], ['CIO20_3', 'CIO20.3', 1]]) {
      const msg = await call(client.read, addr, n);
      values[name] = msg.response.values;
    }
    done({ values }, 0);
  } catch (e) {
    done({ error: String(e && e.message ? e.message : e) }, 1);
  }
}));
client.connect();
