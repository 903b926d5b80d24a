// Benchmark client (node-opcua): node opcua_bench_client.js URL ITEMS [PREFIX]
// One subscription at 1 s publishing with ITEMS monitored items ns=2;s=<PREFIX><i> (PREFIX "p"); prints
// "SUBSCRIBED" when all exist, then "N <notifications so far>" once a second.
const { OPCUAClient, AttributeIds, TimestampsToReturn, ClientSubscription, ClientMonitoredItemGroup,
  MessageSecurityMode, SecurityPolicy } = require('node-opcua');
const [url, countText, prefix = 'p'] = process.argv.slice(2);
const count = parseInt(countText, 10);
(async () => {
  const client = OPCUAClient.create({ applicationName: 'CorvaneBench', endpointMustExist: false,
    securityMode: MessageSecurityMode.None, securityPolicy: SecurityPolicy.None, connectionStrategy: { maxRetry: 0 } });
  await client.connect(url);
  const session = await client.createSession();
  const sub = ClientSubscription.create(session, { requestedPublishingInterval: 1000, requestedMaxKeepAliveCount: 10,
    requestedLifetimeCount: 100, maxNotificationsPerPublish: 0, publishingEnabled: true });
  await new Promise((r) => sub.once('started', r));
  let n = 0;
  const batch = 1000;
  for (let off = 0; off < count; off += batch) {
    const items = [];
    for (let i = off; i < Math.min(count, off + batch); i++) items.push({ nodeId: `ns=2;s=${prefix}${i}`, attributeId: AttributeIds.Value });
    const g = ClientMonitoredItemGroup.create(sub, items, { samplingInterval: 1000, queueSize: 1 }, TimestampsToReturn.Both);
    g.on('changed', () => { n++; });
    await new Promise((r) => g.once('initialized', r));
  }
  console.log('SUBSCRIBED');
  setInterval(() => console.log('N', n), 1000);
  const stop = async () => { process.exit(0); };
  process.on('SIGTERM', stop); process.on('SIGINT', stop);
})().catch((e) => { console.error('FAILED', e.message); process.exit(1); });
