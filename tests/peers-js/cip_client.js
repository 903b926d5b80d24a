// An independent CIP client (npm st-ethernet-ip, unconnected messaging) against the tag server:
//   node cip_client.js PORT SLOT   reads DintTag, IntTag, SintTag, BoolTag, RealTag and DintArr[10],
//                                  writes DintTag = 4242, reads a group of IntTag and RealTag
// Prints one JSON line: {"values": {...}} or {"error": "..."}.
const config = require('st-ethernet-ip/dist/config');
const port = parseInt(process.argv[2], 10);
const slot = parseInt(process.argv[3] || '0', 10);
config.EIP_PORT = port;  // the library dials this port
const { Controller, Tag, TagGroup } = require('st-ethernet-ip');
const done = (obj, code) => { console.log(JSON.stringify(obj)); process.exit(code); };
setTimeout(() => done({ error: 'timeout' }, 2), 15000);
(async () => {
  try {
    const plc = new Controller(false);
    await plc.connect('127.0.0.1', slot, false);
    const names = ['DintTag', 'IntTag', 'SintTag', 'BoolTag', 'RealTag'];
    const tags = names.map((n) => new Tag(n));
    for (const t of tags) await plc.readTag(t);
    const arr = new Tag('DintArr', null, null, 0, 1, 10);
    await plc.readTag(arr);
    const values = {};
    tags.forEach((t, i) => { values[names[i]] = t.value; });
    values.DintArr = Array.from(arr.value);
    await plc.writeTag(tags[0], 4242);
    const group = new TagGroup();
    const a = new Tag('IntTag'), b = new Tag('RealTag');
    group.add(a);
    group.add(b);
    await plc.readTagGroup(group);
    values.group = [a.value, b.value];
    await plc.disconnect();
    done({ values }, 0);
  } catch (e) {
    done({ error: String(e && e.message ? e.message : e) }, 1);
  }
})();
