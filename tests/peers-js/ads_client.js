// An independent ADS client (npm ads-client in raw mode, AMS/TCP straight to the target, no
// router registration) against the simulator:
//   node ads_client.js PORT   writes M200..M203 = 1, 2, 3, 4 (index group 0x4020) and Q8 = 0x5A,
//                             then reads M10..M13, M200..M203, Q8 and the device info
// Prints one JSON line: {"values": {...}} or {"error": "..."}.
const { Client } = require('ads-client');
const port = parseInt(process.argv[2], 10);
const done = (obj, code) => { console.log(JSON.stringify(obj)); process.exit(code); };
setTimeout(() => done({ error: 'timeout' }, 2), 15000);
const client = new Client({
  targetAmsNetId: '127.0.0.1.1.1', targetAdsPort: 851, routerAddress: '127.0.0.1', routerTcpPort: port,
  localAmsNetId: '127.0.0.1.1.2', localAdsPort: 32750, rawClient: true, autoReconnect: false,
});
(async () => {
  try {
    await client.connect();
    await client.writeRaw(0x4020, 200, Buffer.from([1, 2, 3, 4]));
    await client.writeRaw(0xF030, 8, Buffer.from([0x5A]));
    const values = {
      M10: [...(await client.readRaw(0x4020, 10, 4))],
      M200: [...(await client.readRaw(0x4020, 200, 4))],
      Q8: [...(await client.readRaw(0xF030, 8, 1))],
      info: (await client.readDeviceInfo()).deviceName,
    };
    done({ values }, 0);
  } catch (e) {
    done({ error: String(e && e.message ? e.message : e) }, 1);
  }
})();
