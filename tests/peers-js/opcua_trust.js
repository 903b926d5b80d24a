// OPC UA client that trusts exactly one server certificate:
//   node opcua_trust.js URL PKI_DIR SERVER_CERT.der
// Connects with Basic256Sha256 / SignAndEncrypt (anonymous session), unknown server certificates
// rejected. Prints "CONNECTED" or "FAILED <reason>".
const fs = require('fs');
const path = require('path');
const { OPCUAClient, OPCUACertificateManager, MessageSecurityMode, SecurityPolicy } = require('node-opcua');

(async () => {
  const [url, pki, certFile] = process.argv.slice(2);
  const manager = new OPCUACertificateManager({ automaticallyAcceptUnknownCertificate: false, rootFolder: path.join(pki, 'client') });
  await manager.initialize();
  await manager.trustCertificate(fs.readFileSync(certFile));
  const client = OPCUAClient.create({ applicationName: 'CorvaneTrustClient', endpointMustExist: false,
    securityMode: MessageSecurityMode.SignAndEncrypt, securityPolicy: SecurityPolicy.Basic256Sha256,
    clientCertificateManager: manager, connectionStrategy: { maxRetry: 0 } });
  try {
    await client.connect(url);
    const session = await client.createSession();
    await session.close();
    console.log('CONNECTED');
  } catch (e) {
    console.log('FAILED ' + String(e.message || e).replace(/\s+/g, ' ').slice(0, 200));
  }
  await client.disconnect().catch(() => {});
  process.exit(0);
})();
