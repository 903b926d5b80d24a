// S7 test peer (node-snap7's S7Server) on loopback: node s7_server.js [host] [port] [pdu]
//   pdu: the PDU length the server grants (default: snap7's own, 480).
// Areas and their known contents (offsets in bytes):
//   DB1 (64):  0 bits 0x05 | 2 INT -1234 | 4 UDINT 3000000000 | 8 REAL 3.5 | 12 STRING[10] 'ABCD'
//              24 DATE_AND_TIME 2024-03-15 10:30:45.123 (Friday) | 32 INT[4] 1,2,3,4 | 40 0x81
//   DB2 (8):   0 INT 1234 | 2 REAL 3.5 | 6 0xA5
//   DB3 (400): byte i = i & 0xFF
//   MK (64):   MB0 0x55 | MW10 0x0102
//   PE (16):   IB0 0x80        PA (16): QB4 0x3C
//   TM (16):   8 timers, bytes 12 34 56 78 ...     CT (16): 8 counters, bytes 00 05 00 07 ...
//   DB4 (1000): 500 words; with S7_TICK=1 every word counts up by one each second
// Output: "READY <port>" once listening; every write as
//   "WRITE area=<code> db=<n> start=<s> size=<z> data=<hex of the whole area>"
// and every control, clock, security, SZL and directory event as "EVENT <snap7 text>".
// S7_VERBOSE=1 adds every other event (reads included).
const snap7 = require('node-snap7');

const host = process.argv[2] || '127.0.0.1';
const port = parseInt(process.argv[3] || '10102', 10);
const pdu = parseInt(process.argv[4] || '0', 10);
const verbose = !!process.env.S7_VERBOSE;

const s7 = new snap7.S7Server();

const db1 = Buffer.alloc(64);
db1[0] = 0x05;
db1.writeInt16BE(-1234, 2);
db1.writeUInt32BE(3000000000, 4);
db1.writeFloatBE(3.5, 8);
db1[12] = 10; db1[13] = 4; db1.write('ABCD', 14, 'latin1');
Buffer.from([0x24, 0x03, 0x15, 0x10, 0x30, 0x45, 0x12, 0x36]).copy(db1, 24);
[1, 2, 3, 4].forEach((v, i) => db1.writeInt16BE(v, 32 + 2 * i));
db1[40] = 0x81;

const db2 = Buffer.alloc(8);
db2.writeInt16BE(1234, 0); db2.writeFloatBE(3.5, 2); db2[6] = 0xA5;

const db3 = Buffer.alloc(400);
for (let i = 0; i < db3.length; i++) db3[i] = i & 0xff;

const mk = Buffer.alloc(64); mk[0] = 0x55; mk.writeUInt16BE(0x0102, 10);
const pe = Buffer.alloc(16); pe[0] = 0x80;
const pa = Buffer.alloc(16); pa[4] = 0x3c;
const tm = Buffer.from([0x12, 0x34, 0x56, 0x78, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0]);
const ct = Buffer.from([0x00, 0x05, 0x00, 0x07, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0]);

s7.RegisterArea(s7.srvAreaDB, 1, db1);
s7.RegisterArea(s7.srvAreaDB, 2, db2);
s7.RegisterArea(s7.srvAreaDB, 3, db3);
s7.RegisterArea(s7.srvAreaMK, mk);
s7.RegisterArea(s7.srvAreaPE, pe);
s7.RegisterArea(s7.srvAreaPA, pa);
s7.RegisterArea(s7.srvAreaTM, tm);
s7.RegisterArea(s7.srvAreaCT, ct);
const db4 = Buffer.alloc(1000);
s7.RegisterArea(s7.srvAreaDB, 4, db4);
if (process.env.S7_TICK) {
  setInterval(() => {
    for (let i = 0; i < db4.length; i += 2) db4.writeUInt16BE((db4.readUInt16BE(i) + 1) & 0xffff, i);
    s7.SetArea(s7.srvAreaDB, 4, db4);
  }, 1000);
}

// snap7's area codes of its events -> its server area selectors.
const areaOf = { 0x81: s7.srvAreaPE, 0x82: s7.srvAreaPA, 0x83: s7.srvAreaMK, 0x84: s7.srvAreaDB, 0x1c: s7.srvAreaCT, 0x1d: s7.srvAreaTM };

if (!s7.SetParam(s7.LocalPort, port)) { console.error('SetParam LocalPort failed'); process.exit(2); }
if (pdu > 0 && !s7.SetParam(s7.PDURequest, pdu)) { console.error('SetParam PDURequest failed'); process.exit(2); }

const always = s7.evcControl | s7.evcClock | s7.evcSecurity | s7.evcReadSZL | s7.evcDirectory | s7.evcUpload | s7.evcDownload;
s7.on('event', (e) => {
  if (e.EvtCode === s7.evcDataWrite) {
    const sel = areaOf[e.EvtParam1];
    let data = '';
    try { data = (sel === s7.srvAreaDB ? s7.GetArea(sel, e.EvtParam2) : s7.GetArea(sel)).toString('hex'); } catch (err) { data = 'n/a'; }
    console.log(`WRITE area=${e.EvtParam1} db=${e.EvtParam2} start=${e.EvtParam3} size=${e.EvtParam4} rc=${e.EvtRetCode} data=${data}`);
  } else if ((e.EvtCode & always) !== 0 || verbose) {
    console.log('EVENT ' + s7.EventText(e));
  }
});

s7.StartTo(host, (err) => {
  if (err) { console.error('start failed', s7.ErrorText(err)); process.exit(1); }
  console.log(`READY ${port}`);
});

const stop = () => { s7.Stop(); process.exit(0); };
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
setInterval(() => {}, 1 << 30);
