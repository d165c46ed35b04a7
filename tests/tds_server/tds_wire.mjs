// TDS wire forms (MS-TDS) that the test server reads and writes: packet
// framing, PRELOGIN options, LOGIN7, SQL batch and RPC requests, and the
// reply tokens. Pure functions on Buffers; no sockets here.

export const PacketType = Object.freeze({
  sqlBatch: 0x01,
  rpc: 0x03,
  reply: 0x04,
  attention: 0x06,
  bulkLoad: 0x07,
  login7: 0x10,
  prelogin: 0x12,
});

export const HEADER_LENGTH = 8;
const STATUS_EOM = 0x01;
const MAX_PACKET = 4096;

// Splits a message into packets of at most MAX_PACKET bytes; the last one
// ends the message unless more of it follows later (`ends` false).
export function packets(type, payload, ends = true) {
  const out = [];
  const room = MAX_PACKET - HEADER_LENGTH;
  let id = 1;
  for (let offset = 0; offset === 0 || offset < payload.length; offset += room) {
    const chunk = payload.subarray(offset, offset + room);
    const last = offset + room >= payload.length;
    const header = Buffer.alloc(HEADER_LENGTH);
    header.writeUInt8(type, 0);
    header.writeUInt8(last && ends ? STATUS_EOM : 0, 1);
    header.writeUInt16BE(chunk.length + HEADER_LENGTH, 2);
    header.writeUInt8(id++ & 0xff, 6);
    out.push(Buffer.concat([header, chunk]));
    if (last) break;
  }
  return Buffer.concat(out);
}

// Collects packets into whole messages.
export class MessageReader {
  #buffer = Buffer.alloc(0);
  #parts = [];

  // Returns the messages completed by these bytes: {type, payload}.
  push(bytes) {
    this.#buffer = Buffer.concat([this.#buffer, bytes]);
    const messages = [];
    while (this.#buffer.length >= HEADER_LENGTH) {
      const length = this.#buffer.readUInt16BE(2);
      if (length < HEADER_LENGTH) throw new Error(`bad packet length ${length}`);
      if (this.#buffer.length < length) break;
      const type = this.#buffer.readUInt8(0);
      const status = this.#buffer.readUInt8(1);
      this.#parts.push(this.#buffer.subarray(HEADER_LENGTH, length));
      this.#buffer = this.#buffer.subarray(length);
      if (status & STATUS_EOM) {
        messages.push({ type, payload: Buffer.concat(this.#parts) });
        this.#parts = [];
      }
    }
    return messages;
  }
}

export function ucs2(text) {
  return Buffer.from(text, 'utf16le');
}

export function bVarchar(text) {
  const bytes = ucs2(text);
  return Buffer.concat([Buffer.from([bytes.length / 2]), bytes]);
}

export function usVarchar(text) {
  const bytes = ucs2(text);
  const length = Buffer.alloc(2);
  length.writeUInt16LE(bytes.length / 2);
  return Buffer.concat([length, bytes]);
}

// ---------------------------------------------------------------- PRELOGIN

export const Encryption = Object.freeze({ off: 0, on: 1, notSupported: 2, required: 3 });

export function parsePrelogin(payload) {
  const options = new Map();
  for (let offset = 0; offset < payload.length && payload[offset] !== 0xff; offset += 5) {
    const token = payload[offset];
    const start = payload.readUInt16BE(offset + 1);
    const length = payload.readUInt16BE(offset + 3);
    options.set(token, payload.subarray(start, start + length));
  }
  const encryption = options.get(0x01);
  return { encryption: encryption && encryption.length ? encryption[0] : Encryption.off };
}

export function prelogin(encryption) {
  const data = [
    [0x00, Buffer.from([16, 0, 0x10, 0x00, 0, 0])], // version 16.0.4096
    [0x01, Buffer.from([encryption])],
    [0x02, Buffer.from([0])],
    [0x03, Buffer.alloc(0)],
    [0x04, Buffer.from([0])],
  ];
  const head = Buffer.alloc(data.length * 5 + 1);
  let offset = head.length;
  data.forEach(([token, value], index) => {
    head.writeUInt8(token, index * 5);
    head.writeUInt16BE(offset, index * 5 + 1);
    head.writeUInt16BE(value.length, index * 5 + 3);
    offset += value.length;
  });
  head.writeUInt8(0xff, data.length * 5);
  return Buffer.concat([head, ...data.map(([, value]) => value)]);
}

// ------------------------------------------------------------------ LOGIN7

function unscramble(bytes) {
  return Buffer.from(bytes.map((byte) => {
    const plain = byte ^ 0xa5;
    return ((plain & 0x0f) << 4) | (plain >> 4);
  }));
}

export function parseLogin7(payload) {
  const field = (at) => {
    const offset = payload.readUInt16LE(at);
    const length = payload.readUInt16LE(at + 2) * 2;
    return payload.subarray(offset, offset + length);
  };
  return {
    tdsVersion: payload.readUInt32LE(4),
    packetSize: payload.readUInt32LE(8),
    clientPid: payload.readUInt32LE(16),
    hostName: field(36).toString('utf16le'),
    userName: field(40).toString('utf16le'),
    password: unscramble(field(44)).toString('utf16le'),
    appName: field(48).toString('utf16le'),
    serverName: field(52).toString('utf16le'),
    library: field(60).toString('utf16le'),
    language: field(64).toString('utf16le'),
    database: field(68).toString('utf16le'),
  };
}

// ------------------------------------------------------------- requests

// The text after ALL_HEADERS (TDS 7.2 and later).
function skipAllHeaders(payload) {
  if (payload.length < 4) return 0;
  const total = payload.readUInt32LE(0);
  // A client of TDS 7.1 or earlier sends no headers: the text starts at 0.
  return total >= 4 && total <= payload.length && total < 1024 ? total : 0;
}

export function parseSqlBatch(payload) {
  return payload.subarray(skipAllHeaders(payload)).toString('utf16le');
}

const PROC_IDS = new Map([[10, 'sp_executesql'], [12, 'sp_prepexec'], [13, 'sp_execute'], [11, 'sp_prepare']]);

// Reads one TYPE_INFO and value of an RPC parameter.
function readParamValue(payload, offset) {
  const type = payload[offset++];
  const fixed = { 0x30: 1, 0x32: 1, 0x34: 2, 0x38: 4, 0x7f: 8, 0x3b: 4, 0x3e: 8, 0x3d: 8, 0x3a: 4, 0x3c: 8, 0x7a: 4, 0x1f: 0 };
  if (type in fixed) {
    const bytes = payload.subarray(offset, offset + fixed[type]);
    return { type, value: fixedValue(type, bytes), next: offset + fixed[type] };
  }
  switch (type) {
    case 0x26: case 0x68: case 0x6d: case 0x6e: case 0x6f: case 0x24: {
      const maxLength = payload[offset++];
      const length = payload[offset++];
      const bytes = payload.subarray(offset, offset + length);
      return { type, maxLength, value: length === 0 ? null : nullableValue(type, bytes), next: offset + length };
    }
    case 0x6a: case 0x6c: {
      offset += 3; // length, precision, scale
      const scale = payload[offset - 1];
      const length = payload[offset++];
      const bytes = payload.subarray(offset, offset + length);
      return { type, value: length === 0 ? null : decimalText(bytes, scale), next: offset + length };
    }
    case 0x28: {
      const length = payload[offset++];
      return { type, value: length === 0 ? null : dateText(payload.readUIntLE(offset, 3)), next: offset + length };
    }
    case 0x29: case 0x2a: case 0x2b: {
      const scale = payload[offset++];
      const length = payload[offset++];
      const bytes = payload.subarray(offset, offset + length);
      return { type, scale, value: length === 0 ? null : bytes.toString('hex'), next: offset + length };
    }
    case 0xe7: case 0xef: case 0xa7: case 0xaf: case 0xa5: case 0xad: {
      const maxLength = payload.readUInt16LE(offset);
      offset += 2;
      if (type === 0xe7 || type === 0xef || type === 0xa7 || type === 0xaf) offset += 5; // collation
      const wide = type === 0xe7 || type === 0xef;
      const binary = type === 0xa5 || type === 0xad;
      let bytes;
      if (maxLength === 0xffff) {
        ({ bytes, offset } = readPlp(payload, offset));
      } else {
        const length = payload.readUInt16LE(offset);
        offset += 2;
        bytes = length === 0xffff ? null : payload.subarray(offset, offset + length);
        offset += length === 0xffff ? 0 : length;
      }
      const value = bytes === null ? null : binary ? bytes.toString('hex') : bytes.toString(wide ? 'utf16le' : 'latin1');
      return { type, maxLength, value, next: offset };
    }
    default:
      throw new Error(`parameter type 0x${type.toString(16)} is not read by the test server`);
  }
}

function readPlp(payload, offset) {
  const total = payload.readBigUInt64LE(offset);
  offset += 8;
  if (total === 0xffffffffffffffffn) return { bytes: null, offset };
  const chunks = [];
  for (;;) {
    const length = payload.readUInt32LE(offset);
    offset += 4;
    if (length === 0) break;
    chunks.push(payload.subarray(offset, offset + length));
    offset += length;
  }
  return { bytes: Buffer.concat(chunks), offset };
}

function fixedValue(type, bytes) {
  switch (type) {
    case 0x30: return bytes.readUInt8(0);
    case 0x32: return bytes.readUInt8(0) !== 0;
    case 0x34: return bytes.readInt16LE(0);
    case 0x38: return bytes.readInt32LE(0);
    case 0x7f: return bytes.readBigInt64LE(0).toString();
    case 0x3b: return bytes.readFloatLE(0);
    case 0x3e: return bytes.readDoubleLE(0);
    case 0x1f: return null;
    default: return bytes.toString('hex');
  }
}

function nullableValue(type, bytes) {
  if (type === 0x26) return bytes.length === 8 ? bytes.readBigInt64LE(0).toString() : bytes.readIntLE(0, bytes.length);
  if (type === 0x68) return bytes[0] !== 0;
  if (type === 0x6d) return bytes.length === 4 ? bytes.readFloatLE(0) : bytes.readDoubleLE(0);
  return bytes.toString('hex');
}

function decimalText(bytes, scale) {
  let magnitude = 0n;
  for (let index = bytes.length - 1; index >= 1; index--) magnitude = (magnitude << 8n) | BigInt(bytes[index]);
  const digits = magnitude.toString().padStart(scale + 1, '0');
  const text = scale ? `${digits.slice(0, -scale)}.${digits.slice(-scale)}` : digits;
  return bytes[0] === 0 ? `-${text}` : text;
}

function dateText(days) {
  const base = new Date(0);
  base.setUTCFullYear(1, 0, 1);
  return new Date(base.getTime() + days * 86400000).toISOString().slice(0, 10);
}

export function parseRpc(payload) {
  let offset = skipAllHeaders(payload);
  const nameLength = payload.readUInt16LE(offset);
  offset += 2;
  let procedure;
  if (nameLength === 0xffff) {
    procedure = PROC_IDS.get(payload.readUInt16LE(offset)) ?? `#${payload.readUInt16LE(offset)}`;
    offset += 2;
  } else {
    procedure = payload.subarray(offset, offset + nameLength * 2).toString('utf16le');
    offset += nameLength * 2;
  }
  offset += 2; // option flags
  const params = [];
  while (offset < payload.length) {
    const nameChars = payload[offset++];
    const name = payload.subarray(offset, offset + nameChars * 2).toString('utf16le');
    offset += nameChars * 2;
    const status = payload[offset++];
    const { type, value, next } = readParamValue(payload, offset);
    params.push({ name, output: (status & 1) === 1, type, value });
    offset = next;
  }
  return { procedure, params };
}

// The length of a TYPE_INFO that starts with this type byte.
function typeInfoLength(type) {
  switch (type) {
    case 0x26: case 0x68: case 0x6d: case 0x6e: case 0x6f: case 0x24: case 0x29: case 0x2a: case 0x2b: return 2;
    case 0x6a: case 0x6c: return 4;
    case 0xe7: case 0xef: case 0xa7: case 0xaf: return 8;
    case 0xa5: case 0xad: return 3;
    default: return 1;
  }
}

function guidText(hex) {
  const bytes = Buffer.from(hex, 'hex');
  const swap = (start, length) => bytes.subarray(start, start + length).reverse();
  swap(0, 4);
  swap(4, 2);
  swap(6, 2);
  const text = bytes.toString('hex');
  return `${text.slice(0, 8)}-${text.slice(8, 12)}-${text.slice(12, 16)}-${text.slice(16, 20)}-${text.slice(20)}`;
}

function datetime2Text(hex, scale) {
  const bytes = Buffer.from(hex, 'hex');
  const units = bytes.readUIntLE(0, bytes.length - 3);
  const date = dateText(bytes.readUIntLE(bytes.length - 3, 3));
  const seconds = Math.floor(units / 10 ** scale);
  const fraction = String(units % 10 ** scale).padStart(scale, '0');
  const clock = [Math.floor(seconds / 3600), Math.floor(seconds / 60) % 60, seconds % 60].map((n) => String(n).padStart(2, '0'));
  return `${date} ${clock.join(':')}${scale ? `.${fraction}` : ''}`;
}

// A bulk-load message (INSERT BULK's data): COLMETADATA, ROW tokens, DONE.
// Answers the column names and each row's values as the RPC reader reads
// them, GUIDs and datetime2 values as text.
export function parseBulkLoad(payload) {
  let offset = 0;
  if (payload[offset++] !== 0x81) throw new Error('a bulk load starts with COLMETADATA');
  const count = payload.readUInt16LE(offset);
  offset += 2;
  const columns = [];
  for (let index = 0; index < count; index++) {
    offset += 6; // user type, flags
    const infoLength = typeInfoLength(payload[offset]);
    const info = payload.subarray(offset, offset + infoLength);
    offset += infoLength;
    const nameChars = payload[offset++];
    columns.push({ name: payload.subarray(offset, offset + nameChars * 2).toString('utf16le'), info });
    offset += nameChars * 2;
  }
  const rows = [];
  while (offset < payload.length && payload[offset] === 0xd1) {
    offset++;
    const values = [];
    for (const { info } of columns) {
      const { value, next } = readParamValue(Buffer.concat([info, payload.subarray(offset)]), 0);
      offset += next - info.length;
      if (value !== null && info[0] === 0x24) values.push(guidText(value));
      else if (value !== null && info[0] === 0x2a) values.push(datetime2Text(value, info[1]));
      else values.push(value);
    }
    rows.push(values);
  }
  return { columns: columns.map(({ name }) => name), rows };
}
