import { describe, expect, it } from 'vitest';
import {
  compactJsonText,
  indentJsonText,
  JsonDigits,
  parseJsonKeepingDigits,
  stringifyKeepingDigits,
} from './jsonText';

describe('JSON texts keep every digit', () => {
  const samples = [
    '{"id": 12345678901234567890, "price": 0.30000000000000000001}',
    '[1, -9007199254740993, 1.50, 1e400, {"a": []}, {}, "x \\" , : {"]',
    '{"nested": {"deep": [true, false, null, "é"]}}',
    '12345678901234567890',
  ];

  it('lays a text out as JSON.stringify would, numbers as written', () => {
    for (const sample of samples) {
      const plain = sample.replace(/12345678901234567890|9007199254740993|0\.30000000000000000001|1\.50|1e400/g, '7');
      expect(indentJsonText(plain, 2)).toBe(JSON.stringify(JSON.parse(plain), null, 2));
      expect(compactJsonText(plain)).toBe(JSON.stringify(JSON.parse(plain)));
    }
    expect(indentJsonText(samples[0]!, 2)).toBe(
      '{\n  "id": 12345678901234567890,\n  "price": 0.30000000000000000001\n}',
    );
    expect(compactJsonText(samples[1]!)).toBe('[1,-9007199254740993,1.50,1e400,{"a":[]},{},"x \\" , : {"]');
  });

  it('reads back to the same text through either form', () => {
    for (const sample of samples) {
      const compact = compactJsonText(sample);
      expect(compact).not.toBeNull();
      expect(compactJsonText(indentJsonText(sample, 4) ?? '')).toBe(compact);
    }
  });

  it('answers null for text that is not JSON', () => {
    for (const bad of ['{', '{"a": 01}', 'nul', '']) {
      expect(compactJsonText(bad)).toBeNull();
      expect(indentJsonText(bad, 2)).toBeNull();
    }
  });
});

describe('parseJsonKeepingDigits', () => {
  it('keeps the numbers a double would round as written, and parses the rest', () => {
    const parsed = parseJsonKeepingDigits('{"id": 12345678901234567890, "n": 5, "f": 1.5, "l": [1.50, "s"]}');
    expect(parsed).toEqual({
      id: new JsonDigits('12345678901234567890'),
      n: 5,
      f: 1.5,
      l: [new JsonDigits('1.50'), 's'],
    });
    expect(stringifyKeepingDigits(parsed)).toBe('{"id":12345678901234567890,"n":5,"f":1.5,"l":[1.50,"s"]}');
    expect(parseJsonKeepingDigits('{"a": ')).toBeUndefined();
  });
});
