// OPC UA server (node-opcua) for our OPC UA collector: node opcua_collector_server.js PORT [BENCH_COUNT]
// Endpoints None and Basic256Sha256 Sign / SignAndEncrypt; anonymous, user name (gwuser/gwpass)
// and X.509 logins; PKI under $OPCUA_PKI_DIR. Namespace 1 holds the object Plant (s=Plant) with a
// variable of each built-in type, arrays, a read-only variable, a counter, a property, a hidden
// object, a chain of 14 nested objects (Deep, L1..L14) and a cycle (LoopA <-> LoopB). With
// BENCH_COUNT, the object Bench holds that many Doubles s=b<i> that all change every second.
// Prints "READY <url>" when listening; "WRITE <node> <value>" for every client write.
const path = require('path');
const { OPCUAServer, OPCUACertificateManager, Variant, DataType, VariantArrayType, SecurityPolicy,
  MessageSecurityMode, StatusCodes, coerceNodeId } = require('node-opcua');
const port = parseInt(process.argv[2] || '14841', 10);
const benchCount = parseInt(process.argv[3] || '0', 10);
const pki = process.env.OPCUA_PKI_DIR || path.join(__dirname, 'pki-collector');

(async () => {
  const serverCertificateManager = new OPCUACertificateManager({
    automaticallyAcceptUnknownCertificate: true, rootFolder: path.join(pki, 'server') });
  const userCertificateManager = new OPCUACertificateManager({
    automaticallyAcceptUnknownCertificate: true, rootFolder: path.join(pki, 'user') });
  const server = new OPCUAServer({
    port, host: '127.0.0.1', hostname: 'localhost', alternateHostname: ['127.0.0.1'],
    serverCertificateManager, userCertificateManager,
    securityPolicies: [SecurityPolicy.None, SecurityPolicy.Basic256Sha256],
    securityModes: [MessageSecurityMode.None, MessageSecurityMode.Sign, MessageSecurityMode.SignAndEncrypt],
    allowAnonymous: true,
    userManager: { isValidUser: (u, p) => u === 'gwuser' && p === 'gwpass' },
    maxConnectionsPerEndpoint: 50,
    serverCapabilities: { maxSessions: 50 },
    buildInfo: { productName: 'CorvaneCollectorPeer', buildNumber: '1', buildDate: new Date() },
  });
  await server.initialize();
  const as = server.engine.addressSpace;
  const ns = as.getOwnNamespace();  // ns=1
  const plant = ns.addObject({ organizedBy: as.rootFolder.objects, browseName: 'Plant', nodeId: 's=Plant',
    description: 'the test plant' });
  ns.addVariable({ propertyOf: plant, browseName: 'Serial', nodeId: 's=Serial', dataType: DataType.String,
    value: new Variant({ dataType: DataType.String, value: 'SN-1' }) });

  // 64-bit integers travel as [high, low] pairs in node-opcua.
  const text = (dataType, val) => {
    if ((dataType === DataType.Int64 || dataType === DataType.UInt64) && Array.isArray(val) && val.length === 2) {
      const b = (BigInt(val[0] >>> 0) << 32n) | BigInt(val[1] >>> 0);
      return (dataType === DataType.Int64 ? BigInt.asIntN(64, b) : b).toString();
    }
    if (val && typeof val !== 'string' && val.length !== undefined) return JSON.stringify(Array.from(val));
    return String(val);
  };
  const rw = 'CurrentRead | CurrentWrite';
  const add = (name, dataType, value, options = {}) => {
    const v = ns.addVariable(Object.assign({ componentOf: plant, browseName: name, nodeId: `s=${name}`, dataType,
      accessLevel: rw, userAccessLevel: rw }, options));
    v.setValueFromSource(new Variant(Object.assign({ dataType, value }, options.variant || {})));
    v.on('value_changed', (dv) => {
      if (!writing || dv.statusCode !== StatusCodes.Good) return;
      console.log('WRITE', `ns=1;s=${name}`, text(dataType, dv.value.value));
    });
    return v;
  };
  let writing = false;
  add('Bool', DataType.Boolean, true);
  add('SByte', DataType.SByte, -5);
  add('Byte', DataType.Byte, 200);
  add('Int16', DataType.Int16, -300);
  add('UInt16', DataType.UInt16, 60000);
  add('Int32', DataType.Int32, 8);
  add('UInt32', DataType.UInt32, 4000000000);
  const scalar = { variant: { arrayType: VariantArrayType.Scalar } };
  add('Int64', DataType.Int64, [0xFFFFFFFD, 0xE78EE600], scalar);  // -9000000000 as [high, low]
  add('Status64', DataType.Int64, [0x100, 1], scalar);            // bits 40 and 0
  add('UInt64', DataType.UInt64, [0xF9CCD8A1, 0xC5080000], scalar);  // 18000000000000000000
  add('Float', DataType.Float, 1.5);
  add('Double', DataType.Double, 21.5);
  add('String', DataType.String, 'hello');
  add('DateTime', DataType.DateTime, new Date(Date.UTC(2024, 2, 15, 10, 30, 45, 123)));
  add('Guid', DataType.Guid, '72962B91-FA75-4AE6-8D28-B404DC7DAF63');
  add('ByteString', DataType.ByteString, Buffer.from('abc'));
  add('XmlElement', DataType.XmlElement, '<a>1</a>');
  add('NodeId', DataType.NodeId, coerceNodeId('ns=1;s=Plant'));
  add('StatusCode', DataType.StatusCode, StatusCodes.BadNodeIdUnknown);
  add('QualifiedName', DataType.QualifiedName, { namespaceIndex: 1, name: 'q' });
  add('LocalizedText', DataType.LocalizedText, { locale: 'en', text: 'hi' });
  const arr = { valueRank: 1, arrayDimensions: [0], variant: { arrayType: VariantArrayType.Array } };
  add('Int16Array', DataType.Int16, new Int16Array([1, -2, 3]), arr);
  add('DoubleArray', DataType.Double, new Float64Array([1.5, 2.5]), arr);
  add('BoolArray', DataType.Boolean, [true, false, true], arr);
  add('StringArray', DataType.String, ['a', 'b'], arr);
  add('EmptyArray', DataType.Int32, new Int32Array([]), arr);
  add('_Secret', DataType.Int32, 1);
  add('ReadOnly', DataType.Double, 1.25, { accessLevel: 'CurrentRead', userAccessLevel: 'CurrentRead' });
  let tick = 0;
  ns.addVariable({ componentOf: plant, browseName: 'Counter', nodeId: 's=Counter', dataType: DataType.UInt32,
    minimumSamplingInterval: 100, value: { get: () => new Variant({ dataType: DataType.UInt32, value: tick }) } });
  setInterval(() => { tick++; }, 200);

  const hidden = ns.addObject({ componentOf: plant, browseName: '_Hidden', nodeId: 's=_Hidden' });
  ns.addObject({ componentOf: hidden, browseName: 'Inside', nodeId: 's=Inside' });
  let parent = ns.addObject({ componentOf: plant, browseName: 'Deep', nodeId: 's=Deep' });
  for (let i = 1; i <= 14; i++) parent = ns.addObject({ componentOf: parent, browseName: `L${i}`, nodeId: `s=L${i}` });
  const loopA = ns.addObject({ organizedBy: plant, browseName: 'LoopA', nodeId: 's=LoopA' });
  const loopB = ns.addObject({ organizedBy: loopA, browseName: 'LoopB', nodeId: 's=LoopB' });
  loopB.addReference({ referenceType: 'Organizes', nodeId: loopA.nodeId });
  loopB.addReference({ referenceType: 'HasComponent', nodeId: plant.nodeId });

  if (benchCount > 0) {
    const bench = ns.addObject({ organizedBy: as.rootFolder.objects, browseName: 'Bench', nodeId: 's=Bench' });
    const vars = [];
    for (let i = 0; i < benchCount; i++) {
      vars.push(ns.addVariable({ componentOf: bench, browseName: `b${i}`, nodeId: `s=b${i}`, dataType: DataType.Double,
        minimumSamplingInterval: 1000, value: new Variant({ dataType: DataType.Double, value: i }) }));
    }
    let round = 0;
    setInterval(() => {
      round++;
      for (let i = 0; i < vars.length; i++) vars[i].setValueFromSource(new Variant({ dataType: DataType.Double, value: round * 100000 + i }));
    }, 1000);
  }

  await server.start();
  writing = true;
  console.log('READY', server.getEndpointUrl());
  const stop = async () => { await server.shutdown(0); process.exit(0); };
  process.on('SIGTERM', stop); process.on('SIGINT', stop);
})().catch((e) => { console.error('FAILED', e); process.exit(1); });
