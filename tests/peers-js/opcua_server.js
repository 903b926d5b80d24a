// OPC UA test server (node-opcua) for our client: node opcua_server.js PORT
// Offers every security policy in Sign and SignAndEncrypt plus None; anonymous, user name
// (gwuser/gwpass) and X.509 logins; PKI under $OPCUA_PKI_DIR. Prints "READY <url>" when listening.
const path = require('path');
const { OPCUAServer, OPCUACertificateManager, Variant, DataType, SecurityPolicy, MessageSecurityMode } =
  require('node-opcua');
const port = parseInt(process.argv[2] || '14840', 10);
const pki = process.env.OPCUA_PKI_DIR || path.join(__dirname, 'pki');

(async () => {
  const serverCertificateManager = new OPCUACertificateManager({
    automaticallyAcceptUnknownCertificate: true, rootFolder: path.join(pki, 'server') });
  const userCertificateManager = new OPCUACertificateManager({
    automaticallyAcceptUnknownCertificate: true, rootFolder: path.join(pki, 'user') });
  const server = new OPCUAServer({
    port, host: '127.0.0.1', hostname: 'localhost', alternateHostname: ['127.0.0.1'],
    serverCertificateManager, userCertificateManager,
    securityPolicies: [SecurityPolicy.None, SecurityPolicy.Basic128Rsa15, SecurityPolicy.Basic256,
      SecurityPolicy.Basic256Sha256, SecurityPolicy.Aes128_Sha256_RsaOaep, SecurityPolicy.Aes256_Sha256_RsaPss],
    securityModes: [MessageSecurityMode.None, MessageSecurityMode.Sign, MessageSecurityMode.SignAndEncrypt],
    allowAnonymous: true,
    userManager: { isValidUser: (u, p) => u === 'gwuser' && p === 'gwpass' },
    maxConnectionsPerEndpoint: 200,
    serverCapabilities: { maxSessions: 200 },
    buildInfo: { productName: 'CorvaneTestOpcUaPeer', buildNumber: '1', buildDate: new Date() },
  });
  await server.initialize();
  const as = server.engine.addressSpace;
  const ns = as.getOwnNamespace();  // ns=1
  const dev = ns.addObject({ organizedBy: as.rootFolder.objects, browseName: 'TestDevice', nodeId: 's=TestDevice' });
  const vals = {
    Temperature: [DataType.Double, 21.5], Counter: [DataType.Int32, 42], Running: [DataType.Boolean, true],
    Label: [DataType.String, 'hello'], Small: [DataType.Byte, 7],
    Ratio: [DataType.Float, 0.5], Signed: [DataType.SByte, -3], Word: [DataType.UInt16, 65535],
  };
  for (const [name, [dataType, init]] of Object.entries(vals)) {
    const v = ns.addVariable({ componentOf: dev, browseName: name, nodeId: `s=${name}`, dataType,
      accessLevel: 'CurrentRead | CurrentWrite', userAccessLevel: 'CurrentRead | CurrentWrite' });
    v.setValueFromSource(new Variant({ dataType, value: init }));
  }
  ns.addVariable({ componentOf: dev, browseName: 'Array', nodeId: 's=Array', dataType: DataType.Int16, valueRank: 1,
    value: new Variant({ dataType: DataType.Int16, arrayType: 1, value: new Int16Array([1, -2, 3]) }) });
  const ro = ns.addVariable({ componentOf: dev, browseName: 'ReadOnly', nodeId: 's=ReadOnly', dataType: DataType.Double,
    accessLevel: 'CurrentRead', userAccessLevel: 'CurrentRead' });
  ro.setValueFromSource(new Variant({ dataType: DataType.Double, value: 1.25 }));
  // Many children, so a browse with a small limit needs BrowseNext.
  const many = ns.addObject({ componentOf: dev, browseName: 'Many', nodeId: 's=Many' });
  for (let i = 0; i < 25; i++) {
    ns.addVariable({ componentOf: many, browseName: `M${i}`, nodeId: `s=M${i}`, dataType: DataType.Int32,
      value: new Variant({ dataType: DataType.Int32, value: i }) });
  }
  let tick = 0;
  ns.addVariable({ componentOf: dev, browseName: 'Ticker', nodeId: 's=Ticker', dataType: DataType.UInt32,
    minimumSamplingInterval: 100, value: { get: () => new Variant({ dataType: DataType.UInt32, value: tick }) } });
  setInterval(() => { tick++; }, 100);
  await server.start();
  console.log('READY', server.getEndpointUrl());
  const stop = async () => { await server.shutdown(0); process.exit(0); };
  process.on('SIGTERM', stop); process.on('SIGINT', stop);
})().catch((e) => { console.error('FAILED', e); process.exit(1); });
