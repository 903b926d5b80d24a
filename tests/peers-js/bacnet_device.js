// BACnet/IP device on loopback with @bacnet-js/client: node bacnet_device.js [port] [deviceId]
// Objects: AV1 (REAL, writable), AI1, BV1, BO1 (writable), MSV1, AI2..AI13 (REAL 2.5 x instance);
// AV1 Description answers an error. ReadPropertyMultiple requests are answered property by
// property (errors included) and logged as "RPM <object count>".
const bacnet = require('@bacnet-js/client');
const Bacnet = bacnet.default;
const { ObjectType: OT, PropertyIdentifier: P, ApplicationTag: T, ErrorClass, ErrorCode,
        ConfirmedServiceChoice: CS, Segmentation } = bacnet;
const port = parseInt(process.argv[2] || '47809', 10);
const deviceId = parseInt(process.argv[3] || '1234', 10);
const dev = new Bacnet({ port, interface: '127.0.0.1', broadcastAddress: '127.255.255.255', apduTimeout: 2000 });
const key = (o) => `${o.type}:${o.instance}`;
const oid = (type, instance) => ({ type: T.OBJECTIDENTIFIER, value: { type, instance } });
const objects = {
  [key({ type: OT.DEVICE, instance: deviceId })]: {
    [P.OBJECT_NAME]: [{ type: T.CHARACTER_STRING, value: 'CorvaneTestDevice' }],
    [P.MAX_APDU_LENGTH_ACCEPTED]: [{ type: T.UNSIGNED_INTEGER, value: 1476 }],
    [P.OBJECT_LIST]: [oid(OT.DEVICE, deviceId), oid(OT.ANALOG_VALUE, 1), oid(OT.ANALOG_INPUT, 1),
                      oid(OT.BINARY_VALUE, 1), oid(OT.BINARY_OUTPUT, 1), oid(OT.MULTI_STATE_VALUE, 1)],
  },
  [key({ type: OT.ANALOG_VALUE, instance: 1 })]: { [P.PRESENT_VALUE]: [{ type: T.REAL, value: 21.5 }] },
  [key({ type: OT.ANALOG_INPUT, instance: 1 })]: { [P.PRESENT_VALUE]: [{ type: T.REAL, value: 7.25 }] },
  [key({ type: OT.BINARY_VALUE, instance: 1 })]: { [P.PRESENT_VALUE]: [{ type: T.ENUMERATED, value: 1 }] },
  [key({ type: OT.BINARY_OUTPUT, instance: 1 })]: { [P.PRESENT_VALUE]: [{ type: T.ENUMERATED, value: 0 }] },
  [key({ type: OT.MULTI_STATE_VALUE, instance: 1 })]: { [P.PRESENT_VALUE]: [{ type: T.UNSIGNED_INTEGER, value: 3 }] },
};
for (let i = 2; i <= 13; i++) {
  objects[key({ type: OT.ANALOG_INPUT, instance: i })] = { [P.PRESENT_VALUE]: [{ type: T.REAL, value: 2.5 * i }] };
  objects[key({ type: OT.DEVICE, instance: deviceId })][P.OBJECT_LIST].push(oid(OT.ANALOG_INPUT, i));
}
const ARRAY_ALL = 0xFFFFFFFF;
// The value list of one property, an element of an array for an index, or the error to answer.
const read = (objectId, property) => {
  const obj = objects[key(objectId)];
  if (!obj) return { error: [ErrorClass.OBJECT, ErrorCode.UNKNOWN_OBJECT] };
  const val = obj[property.id];
  if (!val) return { error: [ErrorClass.PROPERTY, ErrorCode.UNKNOWN_PROPERTY] };
  const index = property.index === undefined ? ARRAY_ALL : property.index;
  if (index === ARRAY_ALL) return { value: val };
  if (index === 0) return { value: [{ type: T.UNSIGNED_INTEGER, value: val.length }] };
  if (index > val.length) return { error: [ErrorClass.PROPERTY, ErrorCode.INVALID_ARRAY_INDEX] };
  return { value: [val[index - 1]] };
};
dev.on('whoIs', (c) => {
  const { lowLimit, highLimit } = c.payload || {};
  if (lowLimit !== undefined && (deviceId < lowLimit || deviceId > highLimit)) return;
  dev.iAmResponse(c.header.sender, deviceId, Segmentation.NO_SEGMENTATION, 999);
});
dev.on('readProperty', (c) => {
  const { objectId, property } = c.payload;
  const r = read(objectId, property);
  if (r.error) return dev.errorResponse(c.header.sender, CS.READ_PROPERTY, c.invokeId, r.error[0], r.error[1]);
  dev.readPropertyResponse(c.header.sender, c.invokeId, objectId, property, r.value);
});
dev.on('readPropertyMultiple', (c) => {
  const specs = c.payload.properties;
  console.log(`RPM ${specs.length}`);
  const values = specs.map(({ objectId, properties }) => ({
    objectId,
    values: properties.map((p) => {
      const r = read(objectId, p);
      const value = r.error ? [{ value: { type: 'BacnetError', errorClass: r.error[0], errorCode: r.error[1] } }] : r.value;
      return { property: { id: p.id, index: p.index === undefined ? ARRAY_ALL : p.index }, value };
    }),
  }));
  dev.readPropertyMultipleResponse(c.header.sender, c.invokeId, values);
});
dev.on('writeProperty', (c) => {
  const { objectId, value } = c.payload;
  const obj = objects[key(objectId)];
  if (!obj || value.property.id !== P.PRESENT_VALUE || !obj[P.PRESENT_VALUE])
    return dev.errorResponse(c.header.sender, CS.WRITE_PROPERTY, c.invokeId, ErrorClass.PROPERTY, ErrorCode.WRITE_ACCESS_DENIED);
  obj[P.PRESENT_VALUE] = value.value.map(v => ({ type: v.type, value: v.value }));
  console.log(`WROTE ${key(objectId)} ${JSON.stringify(value.value)} priority ${value.priority}`);
  dev.simpleAckResponse(c.header.sender, CS.WRITE_PROPERTY, c.invokeId);
});
dev.on('error', (e) => console.error('bacnet error', e.message));
dev.on('listening', () => console.log(`READY BACnet device ${deviceId} on 127.0.0.1:${port}`));
process.on('SIGTERM', () => { dev.close(); process.exit(0); });
