// OPC UA test client (node-opcua) for our server: node opcua_client.js CONFIG.json
// CONFIG: { url, pki, cases: [{ name, policy, mode, identity: "anonymous"|"username"|"x509",
//           user, password, certFile, keyFile, expect: "ok"|<status name> }] }
// Per case: connect, session, read, write, browse, subscribe; prints "CASE <name> OK" or
// "CASE <name> FAIL <reason>", then "DONE".
const fs = require('fs');
const path = require('path');
const { OPCUAClient, OPCUACertificateManager, MessageSecurityMode, SecurityPolicy, AttributeIds, DataType,
  UserTokenType, TimestampsToReturn, ClientSubscription, ClientMonitoredItem } = require('node-opcua');

const cfg = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const certificateManager = new OPCUACertificateManager({
  automaticallyAcceptUnknownCertificate: true, rootFolder: path.join(cfg.pki, 'client') });

function identity(c) {
  if (c.identity === 'username') return { type: UserTokenType.UserName, userName: c.user, password: c.password };
  if (c.identity === 'x509') {
    return { type: UserTokenType.Certificate, certificateData: fs.readFileSync(c.certFile),
      privateKey: fs.readFileSync(c.keyFile, 'utf8') };
  }
  return { type: UserTokenType.Anonymous };
}

async function run(c) {
  const client = OPCUAClient.create({ applicationName: 'CorvaneTestNodeClient', endpointMustExist: false,
    securityMode: MessageSecurityMode[c.mode], securityPolicy: SecurityPolicy[c.policy],
    clientCertificateManager: certificateManager, connectionStrategy: { maxRetry: 0 }, requestedSessionTimeout: 60000 });
  await client.connect(cfg.url);
  try {
    const session = await client.createSession(identity(c));
    try {
      const dv = await session.read({ nodeId: 'ns=2;s=dev.temp', attributeId: AttributeIds.Value });
      if (!dv.statusCode.isGood() || dv.value.value !== 21.5) throw new Error('read ' + dv.toString());
      const t = await session.read({ nodeId: 'i=2258', attributeId: AttributeIds.Value });
      if (!(t.value.value instanceof Date)) throw new Error('current time ' + t.toString());
      const st = await session.write({ nodeId: 'ns=2;s=dev.setpoint', attributeId: AttributeIds.Value,
        value: { value: { dataType: DataType.Double, value: c.writeValue || 1.5 } } });
      if (!st.isGood()) throw new Error('write ' + st.name);
      const back = await session.read({ nodeId: 'ns=2;s=dev.setpoint', attributeId: AttributeIds.Value });
      if (back.value.value !== (c.writeValue || 1.5)) throw new Error('write read back ' + back.toString());
      const ro = await session.write({ nodeId: 'ns=2;s=dev.temp', attributeId: AttributeIds.Value,
        value: { value: { dataType: DataType.Double, value: 3 } } });
      if (ro.name !== 'BadNotWritable') throw new Error('read-only write ' + ro.name);
      const br = await session.browse('ns=2;i=85');
      const names = br.references.map((r) => r.browseName.name);
      if (!names.includes('dev.temp') || !names.includes('dev.setpoint')) throw new Error('browse ' + names.join(','));
      const sub = ClientSubscription.create(session, { requestedPublishingInterval: 100, requestedMaxKeepAliveCount: 10,
        requestedLifetimeCount: 100, publishingEnabled: true });
      const mi = ClientMonitoredItem.create(sub, { nodeId: 'ns=2;s=dev.ticker', attributeId: AttributeIds.Value },
        { samplingInterval: 100, queueSize: 10 }, TimestampsToReturn.Both);
      const got = [];
      mi.on('changed', (v) => got.push(v.value.value));
      await new Promise((r) => setTimeout(r, 700));
      await sub.terminate();
      if (got.length < 3) throw new Error('notifications ' + got.length);
    } finally {
      await session.close();
    }
  } finally {
    await client.disconnect();
  }
}

(async () => {
  for (const c of cfg.cases) {
    try {
      await run(c);
      console.log(c.expect && c.expect !== 'ok' ? `CASE ${c.name} FAIL expected ${c.expect}` : `CASE ${c.name} OK`);
    } catch (e) {
      const m = String(e.message || e).replace(/\s+/g, ' ');
      if (c.expect && c.expect !== 'ok' && m.includes(c.expect)) console.log(`CASE ${c.name} OK`);
      else console.log(`CASE ${c.name} FAIL ${m.slice(0, 300)}`);
    }
  }
  console.log('DONE');
  process.exit(0);
})().catch((e) => { console.error('FAILED', e); process.exit(1); });
