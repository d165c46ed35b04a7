// PHP's serialize() format, read for display (a Laravel session or cache payload). Strings are counted in
// bytes and read as UTF-8; a string that is itself such a payload is read the same way, down to six levels.

export type PhpValue = null | boolean | number | string | PhpValue[] | { [key: string]: PhpValue };

const kMaxDepth = 6;

class Reader {
  at = 0;
  constructor(
    readonly bytes: Uint8Array,
    readonly depth: number,
  ) {}

  char(): string {
    return String.fromCharCode(this.bytes[this.at] ?? 0);
  }
  expect(text: string): void {
    for (const char of text) {
      if (this.char() !== char) throw new Error('not a payload');
      this.at += 1;
    }
  }
  until(end: string): string {
    const start = this.at;
    while (this.at < this.bytes.length && this.char() !== end) this.at += 1;
    if (this.at >= this.bytes.length) throw new Error('not a payload');
    const text = new TextDecoder().decode(this.bytes.subarray(start, this.at));
    this.at += 1;
    return text;
  }
  count(end: string): number {
    const text = this.until(end);
    if (!/^\d+$/.test(text)) throw new Error('not a payload');
    return Number(text);
  }
  quoted(length: number): string {
    this.expect('"');
    const end = this.at + length;
    if (end > this.bytes.length) throw new Error('not a payload');
    const text = new TextDecoder('utf-8', { fatal: true }).decode(this.bytes.subarray(this.at, end));
    this.at = end;
    this.expect('"');
    return text;
  }

  value(): PhpValue {
    const kind = this.char();
    this.at += 1;
    if (kind === 'N') {
      this.expect(';');
      return null;
    }
    this.expect(':');
    switch (kind) {
      case 'b': {
        const flag = this.until(';');
        if (flag !== '0' && flag !== '1') throw new Error('not a payload');
        return flag === '1';
      }
      case 'i': {
        const text = this.until(';');
        if (!/^[+-]?\d+$/.test(text)) throw new Error('not a payload');
        return Number(text);
      }
      case 'd': {
        const text = this.until(';');
        if (text === 'INF') return Infinity;
        if (text === '-INF') return -Infinity;
        if (text === 'NAN') return NaN;
        const number = Number(text);
        if (text === '' || Number.isNaN(number)) throw new Error('not a payload');
        return number;
      }
      case 's': {
        const text = this.quoted(this.count(':'));
        this.expect(';');
        return this.depth < kMaxDepth ? (readPhpSerialized(text, this.depth + 1) ?? text) : text;
      }
      case 'a':
        return this.members(this.count(':'), null);
      case 'O': {
        const name = this.quoted(this.count(':'));
        this.expect(':');
        return this.members(this.count(':'), name);
      }
      default:
        throw new Error('not a payload');
    }
  }

  members(count: number, className: string | null): PhpValue {
    this.expect('{');
    const keys: string[] = [];
    const values: PhpValue[] = [];
    for (let index = 0; index < count; index += 1) {
      const key = this.value();
      if (typeof key !== 'string' && typeof key !== 'number') throw new Error('not a payload');
      keys.push(String(key));
      values.push(this.value());
    }
    this.expect('}');
    if (className === null && keys.every((key, index) => key === String(index))) return values;
    const object: { [key: string]: PhpValue } = className === null ? {} : { __class: className };
    keys.forEach((key, index) => {
      // Protected ("\0*\0name") and private ("\0Class\0name") properties keep their bare names.
      object[className === null ? key : key.replace(/^\0[^\0]*\0/, '')] = values[index]!;
    });
    return object;
  }
}

/** The payload's value, or null when the text isn't one (a payload of N; reads as { value: null }). */
export function readPhpSerialized(text: string, depth = 0): PhpValue | null {
  const trimmed = text.trim();
  if (!/^(N;|[bidsaO]:)/.test(trimmed)) return null;
  const reader = new Reader(new TextEncoder().encode(trimmed), depth);
  try {
    const value = reader.value();
    return reader.at === reader.bytes.length ? value : null;
  } catch {
    return null;
  }
}
