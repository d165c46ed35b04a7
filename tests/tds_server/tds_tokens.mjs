// Reply tokens (MS-TDS 2.2.7) built from scripted results: column metadata,
// rows, DONE counts, INFO and ERROR, ENVCHANGE, LOGINACK.
import { bVarchar, usVarchar, ucs2 } from './tds_wire.mjs';

export const DoneStatus = Object.freeze({ final: 0x00, more: 0x01, error: 0x02, count: 0x10, attention: 0x20 });
export const COLLATION = Buffer.from([0x09, 0x04, 0xd0, 0x00, 0x34]); // Latin1_General_CI_AS

function u16(value) {
  const bytes = Buffer.alloc(2);
  bytes.writeUInt16LE(value);
  return bytes;
}

function u32(value) {
  const bytes = Buffer.alloc(4);
  bytes.writeUInt32LE(value);
  return bytes;
}

function withLength16(token, body) {
  return Buffer.concat([Buffer.from([token]), u16(body.length), body]);
}

export function done(status, count = 0, token = 0xfd) {
  const bytes = Buffer.alloc(13);
  bytes.writeUInt8(token, 0);
  bytes.writeUInt16LE(status | (count ? DoneStatus.count : 0), 1);
  bytes.writeUInt16LE(0xc1, 3);
  bytes.writeBigUInt64LE(BigInt(count), 5);
  return bytes;
}

// INFO (0xAB) or ERROR (0xAA).
export function message(token, { number, state = 1, class: severity, text, server = 'pelmar-tds', procedure = '', line = 1 }) {
  const body = Buffer.concat([
    u32(number),
    Buffer.from([state, severity ?? (token === 0xaa ? 16 : 0)]),
    usVarchar(text),
    bVarchar(server),
    bVarchar(procedure),
    u32(line),
  ]);
  return withLength16(token, body);
}

const ENV_TYPES = { database: 1, language: 2, packetsize: 4, collation: 7, begin: 8, commit: 9, rollback: 10, defect: 12 };

export function envChange(type, newValue = '', oldValue = '') {
  const code = ENV_TYPES[type];
  let values;
  if (code === 7) {
    values = Buffer.concat([Buffer.from([COLLATION.length]), COLLATION, Buffer.from([0])]);
  } else if (code >= 8) {
    const descriptor = Buffer.from([1, 0, 0, 0, 0, 0, 0, 0]);
    values = code === 8
      ? Buffer.concat([Buffer.from([8]), descriptor, Buffer.from([0])])
      : Buffer.concat([Buffer.from([0]), Buffer.from([8]), descriptor]);
  } else {
    values = Buffer.concat([bVarchar(newValue), bVarchar(oldValue)]);
  }
  return withLength16(0xe3, Buffer.concat([Buffer.from([code]), values]));
}

export function loginAck(tdsVersion) {
  const version = Buffer.alloc(4);
  version.writeUInt32BE(tdsVersion >>> 0);
  const body = Buffer.concat([Buffer.from([1]), version, bVarchar('Microsoft SQL Server'), Buffer.from([16, 0, 0x10, 0x00])]);
  return withLength16(0xad, body);
}

export function returnStatus(value) {
  return Buffer.concat([Buffer.from([0x79]), u32(value)]);
}

// ------------------------------------------------------------ columns

function plp(bytes) {
  if (bytes === null) return Buffer.from('ffffffffffffffff', 'hex');
  const total = Buffer.alloc(8);
  total.writeBigUInt64LE(BigInt(bytes.length));
  const parts = [total];
  if (bytes.length) parts.push(u32(bytes.length), bytes);
  parts.push(u32(0));
  return Buffer.concat(parts);
}

function guidBytes(text) {
  const hex = text.replace(/-/g, '');
  const bytes = Buffer.from(hex, 'hex');
  const swap = (start, length) => bytes.subarray(start, start + length).reverse();
  swap(0, 4);
  swap(4, 2);
  swap(6, 2);
  return bytes;
}

function decimalBytes(text, scale) {
  const negative = String(text).startsWith('-');
  const [whole, fraction = ''] = String(text).replace('-', '').split('.');
  let magnitude = BigInt(whole + fraction.padEnd(scale, '0').slice(0, scale));
  const bytes = Buffer.alloc(17);
  bytes[0] = negative ? 0 : 1;
  for (let index = 1; index < 17; index++) {
    bytes[index] = Number(magnitude & 0xffn);
    magnitude >>= 8n;
  }
  return bytes;
}

function moneyBytes(value) {
  const units = BigInt(Math.round(Number(value) * 10000));
  const bytes = Buffer.alloc(8);
  bytes.writeInt32LE(Number(BigInt.asIntN(32, units >> 32n)), 0);
  bytes.writeUInt32LE(Number(BigInt.asUintN(32, units)), 4);
  return bytes;
}

function fixed(byte, encode) {
  return { info: () => Buffer.from([byte]), value: encode };
}

function lengthPrefixed(byte, size, encode, extra = () => []) {
  return {
    info: (column) => Buffer.from([byte, size, ...extra(column)]),
    value: (value, column) => (value === null ? Buffer.from([0]) : Buffer.concat([Buffer.from([size]), encode(value, column)])),
  };
}

function int32(value) {
  const bytes = Buffer.alloc(4);
  bytes.writeInt32LE(value);
  return bytes;
}

function int64(value) {
  const bytes = Buffer.alloc(8);
  bytes.writeBigInt64LE(BigInt(value));
  return bytes;
}

function float64(value) {
  const bytes = Buffer.alloc(8);
  bytes.writeDoubleLE(value);
  return bytes;
}

const raw = (value) => Buffer.from(value.raw, 'hex');

function rawLengthPrefixed(byte, extra = () => []) {
  return {
    info: (column) => Buffer.from([byte, ...extra(column)]),
    value: (value) => {
      if (value === null) return Buffer.from([0]);
      const bytes = raw(value);
      return Buffer.concat([Buffer.from([bytes.length]), bytes]);
    },
  };
}

function varLength(byte, encode, withCollation) {
  return {
    info: () => Buffer.concat([Buffer.from([byte]), u16(8000), withCollation ? COLLATION : Buffer.alloc(0)]),
    value: (value) => {
      if (value === null) return u16(0xffff);
      const bytes = encode(value);
      return Buffer.concat([u16(bytes.length), bytes]);
    },
  };
}

function maxLength(byte, encode, withCollation) {
  return {
    info: () => Buffer.concat([Buffer.from([byte]), u16(0xffff), withCollation ? COLLATION : Buffer.alloc(0)]),
    value: (value) => plp(value === null ? null : encode(value)),
  };
}

// Column types by script name: TYPE_INFO and the encoding of one value.
export const COLUMN_TYPES = {
  int4: fixed(0x38, int32),
  int8: fixed(0x7f, int64),
  bit: fixed(0x32, (value) => Buffer.from([value ? 1 : 0])),
  float8: fixed(0x3e, float64),
  float4: fixed(0x3b, (value) => {
    const bytes = Buffer.alloc(4);
    bytes.writeFloatLE(value);
    return bytes;
  }),
  money: fixed(0x3c, moneyBytes),
  datetime: fixed(0x3d, raw),
  intn: lengthPrefixed(0x26, 4, int32),
  bigintn: lengthPrefixed(0x26, 8, int64),
  smallintn: lengthPrefixed(0x26, 2, (value) => {
    const bytes = Buffer.alloc(2);
    bytes.writeInt16LE(value);
    return bytes;
  }),
  tinyintn: lengthPrefixed(0x26, 1, (value) => Buffer.from([value])),
  bitn: lengthPrefixed(0x68, 1, (value) => Buffer.from([value ? 1 : 0])),
  floatn: lengthPrefixed(0x6d, 8, float64),
  moneyn: lengthPrefixed(0x6e, 8, moneyBytes),
  guid: lengthPrefixed(0x24, 16, guidBytes),
  decimal: lengthPrefixed(0x6a, 17, (value, column) => decimalBytes(value, column.scale ?? 0), (column) => [
    column.precision ?? 38,
    column.scale ?? 0,
  ]),
  date: rawLengthPrefixed(0x28),
  time: rawLengthPrefixed(0x29, (column) => [column.scale ?? 7]),
  datetime2: rawLengthPrefixed(0x2a, (column) => [column.scale ?? 7]),
  datetimeoffset: rawLengthPrefixed(0x2b, (column) => [column.scale ?? 7]),
  nvarchar: varLength(0xe7, ucs2, true),
  varchar: varLength(0xa7, (value) => Buffer.from(value, 'latin1'), true),
  nvarcharmax: maxLength(0xe7, ucs2, true),
  varbinarymax: maxLength(0xa5, (value) => Buffer.from(value, 'hex'), false),
  xml: { info: () => Buffer.from([0xf1, 0]), value: (value) => plp(value === null ? null : ucs2(value)) },
  variant: {
    info: () => Buffer.concat([Buffer.from([0x62]), u32(8016)]),
    value: (value) => (value === null ? u32(0) : Buffer.concat([u32(raw(value).length), raw(value)])),
  },
};

export function columnMetadata(columns) {
  const parts = [Buffer.from([0x81]), u16(columns.length)];
  for (const column of columns) {
    const type = COLUMN_TYPES[column.type];
    if (!type) throw new Error(`unknown column type ${column.type}`);
    parts.push(u32(0), u16((column.nullable === false ? 0x08 : 0x09) | (column.identity ? 0x10 : 0)), type.info(column), bVarchar(column.name));
  }
  return Buffer.concat(parts);
}

export function row(columns, values) {
  return Buffer.concat([Buffer.from([0xd1]), ...columns.map((column, index) => COLUMN_TYPES[column.type].value(values[index] ?? null, column))]);
}
