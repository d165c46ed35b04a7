// JSON texts rewritten without parsing their numbers: a JSON cell may hold
// integers beyond 2^53 or decimals longer than a double keeps, and the window
// shows and writes back every digit the server sent.

type Token = { kind: 'punct'; text: string } | { kind: 'value'; text: string };

const kStructural = new Set(['{', '}', '[', ']', ',', ':']);

function tokens(text: string): Token[] {
  const out: Token[] = [];
  let at = 0;
  while (at < text.length) {
    const char = text.charAt(at);
    if (char === ' ' || char === '\t' || char === '\n' || char === '\r') {
      at += 1;
    } else if (kStructural.has(char)) {
      out.push({ kind: 'punct', text: char });
      at += 1;
    } else if (char === '"') {
      let end = at + 1;
      while (end < text.length && text.charAt(end) !== '"') end += text.charAt(end) === '\\' ? 2 : 1;
      out.push({ kind: 'value', text: text.slice(at, end + 1) });
      at = end + 1;
    } else {
      let end = at;
      while (end < text.length && !kStructural.has(text.charAt(end)) && !/\s/.test(text.charAt(end))) end += 1;
      out.push({ kind: 'value', text: text.slice(at, end) });
      at = end;
    }
  }
  return out;
}

function isJson(text: string): boolean {
  try {
    JSON.parse(text);
    return true;
  } catch {
    return false;
  }
}

/** The JSON text without white space between tokens, numbers as written; null when it isn't JSON. */
export function compactJsonText(text: string): string | null {
  if (!isJson(text)) return null;
  return tokens(text)
    .map((token) => token.text)
    .join('');
}

/**
 * The JSON text laid out like JSON.stringify(value, null, indent), numbers as
 * written; null when it isn't JSON. Without an indent it is compact.
 */
export function indentJsonText(text: string, indent?: number): string | null {
  if (!isJson(text)) return null;
  if (!indent) return compactJsonText(text);
  const unit = ' '.repeat(indent);
  const list = tokens(text);
  let out = '';
  let depth = 0;
  for (let index = 0; index < list.length; index += 1) {
    const token = list[index]!;
    const next = list[index + 1];
    if (token.text === '{' || token.text === '[') {
      const closes = next !== undefined && (next.text === '}' || next.text === ']');
      if (closes) {
        out += token.text + next.text;
        index += 1;
      } else {
        depth += 1;
        out += `${token.text}\n${unit.repeat(depth)}`;
      }
    } else if (token.kind === 'punct' && (token.text === '}' || token.text === ']')) {
      depth -= 1;
      out += `\n${unit.repeat(depth)}${token.text}`;
    } else if (token.text === ',') {
      out += `,\n${unit.repeat(depth)}`;
    } else if (token.text === ':') {
      out += ': ';
    } else {
      out += token.text;
    }
  }
  return out;
}

/** A JSON number whose digits a double would not keep, as written. */
export class JsonDigits {
  constructor(readonly text: string) {}
  toString(): string {
    return this.text;
  }
}

/**
 * The JSON text parsed, with every number that would not read back as
 * written kept as JsonDigits; undefined when it isn't JSON.
 */
export function parseJsonKeepingDigits(text: string): unknown {
  if (!isJson(text)) return undefined;
  // The text is JSON, so every token looked at below exists.
  const list = tokens(text);
  let at = 0;
  const peek = (): string => list[at]!.text;
  const value = (): unknown => {
    const token = list[at++]!;
    if (token.text === '{') {
      const object: Record<string, unknown> = {};
      while (peek() !== '}') {
        const key = JSON.parse(peek()) as string;
        at += 2; // the key and its colon
        object[key] = value();
        if (peek() === ',') at += 1;
      }
      at += 1;
      return object;
    }
    if (token.text === '[') {
      const array: unknown[] = [];
      while (peek() !== ']') {
        array.push(value());
        if (peek() === ',') at += 1;
      }
      at += 1;
      return array;
    }
    const parsed = JSON.parse(token.text) as unknown;
    if (typeof parsed === 'number' && String(parsed) !== token.text) return new JsonDigits(token.text);
    return parsed;
  };
  return value();
}

/** JSON.stringify(value, null, indent), JsonDigits written as their digits. */
export function stringifyKeepingDigits(value: unknown, indent?: number): string {
  const digits: string[] = [];
  const marked = JSON.stringify(
    value,
    (_key, item: unknown) => (item instanceof JsonDigits ? `\u0000${digits.push(item.text) - 1}\u0000` : item),
    indent,
  );
  return marked.replace(/"\\u0000(\d+)\\u0000"/g, (match: string, index: string) => digits[Number(index)] ?? match);
}
