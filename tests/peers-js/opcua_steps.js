// OPC UA test client (node-opcua) that runs a list of steps against a server:
//   node opcua_steps.js CONFIG.json
// CONFIG: { url, pki, steps: [ { op, ... } ] } with the ops
//   connect    { policy, mode, identity: "anonymous"|"username"|"x509", user, password, certFile, keyFile,
//                expect: "ok" (default) | a status name | "error" (any failure) }
//   disconnect {}
//   browse     { folder: "DevicePoints", includes: [names] }   (the folder under Objects, by browse name)
//   read       { nodeId, status: "Good" (default), value }
//   readUntil  { nodeId, timeoutMs, value }                   (until Good, and the value when given)
//   write      { nodeId, dataType, value, status: "Good" (default) }
//   subscribe  { nodeId, publishingInterval, waitMs, minChanges, maxGapMs }
//   monitor    { nodeId, publishingInterval }                 (keeps every data change of the node from now on)
//   awaitChange { nodeId, status, value, timeoutMs }          (the next kept change with that status name and
//                                                             value; prints the status code in hex)
//   signal     { path }                                       (creates the file)
//   waitFile   { path, timeoutMs }
// Prints "STEP <n> <op> OK <detail>" or "STEP <n> <op> FAIL <reason>" per step, then "DONE".
// Int64 and UInt64 values are compared and written as plain numbers.
const fs = require('fs');
const path = require('path');
const { OPCUAClient, OPCUACertificateManager, MessageSecurityMode, SecurityPolicy, AttributeIds, DataType,
  UserTokenType, TimestampsToReturn, ClientSubscription, ClientMonitoredItem, VariantArrayType } = require('node-opcua');

const cfg = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const certificateManager = new OPCUACertificateManager({
  automaticallyAcceptUnknownCertificate: true, rootFolder: path.join(cfg.pki, 'client') });
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function identity(s) {
  if (s.identity === 'username') return { type: UserTokenType.UserName, userName: s.user, password: s.password };
  if (s.identity === 'x509') {
    return { type: UserTokenType.Certificate, certificateData: fs.readFileSync(s.certFile),
      privateKey: fs.readFileSync(s.keyFile, 'utf8') };
  }
  return { type: UserTokenType.Anonymous };
}

// The plain value of a data value: 64-bit integers ([high, low] in node-opcua) as numbers, the high
// word of an Int64 signed.
function plain(variant) {
  const v = variant.value;
  if (Array.isArray(v) && v.length === 2 && typeof v[0] === 'number' && typeof v[1] === 'number') {
    const high = variant.dataType === DataType.Int64 && v[0] >= 2147483648 ? v[0] - 4294967296 : v[0];
    return high * 4294967296 + v[1];
  }
  return v;
}

let client = null;
let session = null;
// Data changes of the monitored nodes, and how far awaitChange has read them.
const watched = {};

async function disconnect() {
  for (const k of Object.keys(watched)) delete watched[k];
  if (session) await session.close().catch(() => {});
  if (client) await client.disconnect().catch(() => {});
  session = null;
  client = null;
}

const ops = {
  async connect(s) {
    await disconnect();
    client = OPCUAClient.create({ applicationName: 'CorvaneStepsClient', endpointMustExist: false,
      securityMode: MessageSecurityMode[s.policy === 'None' ? 'None' : s.mode], securityPolicy: SecurityPolicy[s.policy],
      clientCertificateManager: certificateManager, connectionStrategy: { maxRetry: 0 }, requestedSessionTimeout: 60000 });
    const expect = s.expect || 'ok';
    try {
      await client.connect(cfg.url);
      session = await client.createSession(identity(s));
    } catch (e) {
      const m = String(e.message || e).replace(/\s+/g, ' ');
      await disconnect();
      if (expect === 'error' || (expect !== 'ok' && m.includes(expect))) return 'refused as expected: ' + m.slice(0, 120);
      throw e;
    }
    if (expect !== 'ok') {
      await disconnect();
      throw new Error('expected ' + expect + ' but the session was made');
    }
    return 'session';
  },
  async disconnect() {
    await disconnect();
    return 'closed';
  },
  async browse(s) {
    const objects = await session.browse('i=85');
    const folder = objects.references.find((r) => r.browseName.name === s.folder);
    if (!folder) throw new Error('no ' + s.folder + ' under Objects: ' + objects.references.map((r) => r.browseName.name).join(','));
    const names = [];
    let br = await session.browse(folder.nodeId.toString());
    for (;;) {
      br.references.forEach((r) => names.push(r.browseName.name));
      if (!br.continuationPoint || br.continuationPoint.length === 0) break;
      br = await session.browseNext(br.continuationPoint, false);
    }
    for (const n of s.includes || []) if (!names.includes(n)) throw new Error('browse lacks ' + n + ': ' + names.join(','));
    return folder.nodeId.toString() + ' ' + names.sort().join(',');
  },
  async read(s) {
    const dv = await session.read({ nodeId: s.nodeId, attributeId: AttributeIds.Value });
    const want = s.status || 'Good';
    if (dv.statusCode.name !== want) throw new Error('status ' + dv.statusCode.name);
    if (s.value !== undefined && plain(dv.value) !== s.value) throw new Error('value ' + plain(dv.value));
    return String(plain(dv.value)) + ' ' + dv.statusCode.name;
  },
  async readUntil(s) {
    const end = Date.now() + (s.timeoutMs || 10000);
    let last = '';
    while (Date.now() < end) {
      const dv = await session.read({ nodeId: s.nodeId, attributeId: AttributeIds.Value });
      last = dv.statusCode.name + ' ' + String(plain(dv.value));
      if (dv.statusCode.isGood() && (s.value === undefined || plain(dv.value) === s.value)) return last;
      await sleep(200);
    }
    throw new Error('not good in time: ' + last);
  },
  async write(s) {
    const variant = { dataType: DataType[s.dataType], value: s.value };
    if (s.dataType === 'Int64' || s.dataType === 'UInt64') {
      variant.value = [Math.floor(s.value / 4294967296), s.value % 4294967296];
      variant.arrayType = VariantArrayType.Scalar;
    }
    const st = await session.write({ nodeId: s.nodeId, attributeId: AttributeIds.Value, value: { value: variant } });
    const want = s.status || 'Good';
    if (st.name !== want) throw new Error('write status ' + st.name);
    return st.name;
  },
  async subscribe(s) {
    const sub = ClientSubscription.create(session, { requestedPublishingInterval: s.publishingInterval,
      requestedMaxKeepAliveCount: 10, requestedLifetimeCount: 100, publishingEnabled: true });
    const mi = ClientMonitoredItem.create(sub, { nodeId: s.nodeId, attributeId: AttributeIds.Value },
      { samplingInterval: s.publishingInterval / 2, queueSize: 10 }, TimestampsToReturn.Both);
    const times = [];
    mi.on('changed', () => times.push(Date.now()));
    await sleep(s.waitMs);
    await sub.terminate();
    const changes = times.length - 1;  // the first one is the initial value
    let maxGap = 0;
    for (let i = 2; i < times.length; i++) maxGap = Math.max(maxGap, times[i] - times[i - 1]);
    if (changes < s.minChanges) throw new Error('changes ' + changes);
    if (s.maxGapMs && maxGap > s.maxGapMs) throw new Error('gap ' + maxGap + ' ms');
    return 'changes=' + changes + ' maxGapMs=' + maxGap;
  },
  async monitor(s) {
    const sub = ClientSubscription.create(session, { requestedPublishingInterval: s.publishingInterval,
      requestedMaxKeepAliveCount: 10, requestedLifetimeCount: 100, publishingEnabled: true });
    const mi = ClientMonitoredItem.create(sub, { nodeId: s.nodeId, attributeId: AttributeIds.Value },
      { samplingInterval: s.publishingInterval, queueSize: 10 }, TimestampsToReturn.Both);
    const w = { changes: [], next: 0 };
    watched[s.nodeId] = w;
    mi.on('changed', (dv) => w.changes.push(dv));
    const end = Date.now() + 10000;
    while (w.changes.length === 0) {
      if (Date.now() > end) throw new Error('no initial value');
      await sleep(50);
    }
    const dv = w.changes[0];
    return dv.statusCode.name + ' ' + String(plain(dv.value));
  },
  async awaitChange(s) {
    const w = watched[s.nodeId];
    if (!w) throw new Error('not monitored: ' + s.nodeId);
    const end = Date.now() + (s.timeoutMs || 10000);
    const seen = [];
    for (;;) {
      while (w.next < w.changes.length) {
        const dv = w.changes[w.next++];
        const v = plain(dv.value);
        seen.push(dv.statusCode.name + ' ' + String(v));
        if (dv.statusCode.name === s.status && (s.value === undefined || v === s.value)) {
          return dv.statusCode.name + ' 0x' + (dv.statusCode.value >>> 0).toString(16).padStart(8, '0') + ' ' + String(v);
        }
      }
      if (Date.now() > end) throw new Error('no ' + s.status + ' change in time; seen: ' + seen.slice(-5).join(', '));
      await sleep(50);
    }
  },
  async signal(s) {
    fs.writeFileSync(s.path, 'x');
    return s.path;
  },
  async waitFile(s) {
    const end = Date.now() + (s.timeoutMs || 30000);
    while (!fs.existsSync(s.path)) {
      if (Date.now() > end) throw new Error('no ' + s.path);
      await sleep(100);
    }
    return s.path;
  },
};

(async () => {
  for (let i = 0; i < cfg.steps.length; i++) {
    const s = cfg.steps[i];
    try {
      const detail = await ops[s.op](s);
      console.log(`STEP ${i} ${s.op} OK ${detail}`);
    } catch (e) {
      console.log(`STEP ${i} ${s.op} FAIL ${String(e.message || e).replace(/\s+/g, ' ').slice(0, 300)}`);
    }
  }
  await disconnect();
  console.log('DONE');
  process.exit(0);
})().catch((e) => { console.error('FAILED', e); process.exit(1); });
