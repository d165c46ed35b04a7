// Exact decimals for the grids: values that a JavaScript number would round
// (DECIMAL, BIGINT, unsigned BIGINT sent as text) are parsed, compared, summed
// and rounded on their digits.

/** value = unscaled / 10^scale; scale >= 0 and no trailing zero digit in the fraction. */
export interface Decimal {
  unscaled: bigint;
  scale: number;
}

const kDecimalText = /^([+-]?)(\d*)(?:\.(\d*))?(?:[eE]([+-]?\d+))?$/;
const kMaxExponent = 400;

function normalised(unscaled: bigint, scale: number): Decimal {
  let value = unscaled;
  let places = scale;
  while (places > 0 && value % 10n === 0n) {
    value /= 10n;
    places -= 1;
  }
  return { unscaled: value, scale: places };
}

/** Parses a decimal text (sign, digits, point, exponent); null when it is none. */
export function parseDecimal(text: string): Decimal | null {
  const match = kDecimalText.exec(text.trim());
  if (match === null) return null;
  const [, sign = '', whole = '', fraction = '', exponentText] = match;
  if (whole.length + fraction.length === 0) return null;
  const exponent = exponentText === undefined ? 0 : Number(exponentText);
  if (Math.abs(exponent) > kMaxExponent) return null;
  let scale = fraction.length - exponent;
  let digits = whole + fraction;
  if (scale < 0) {
    digits += '0'.repeat(-scale);
    scale = 0;
  }
  const magnitude = BigInt(digits);
  return normalised(sign === '-' ? -magnitude : magnitude, scale);
}

/** A cell value as an exact decimal: numbers, big integers and numeric texts; null otherwise. */
export function decimalOf(value: unknown): Decimal | null {
  if (typeof value === 'number') {
    if (!Number.isFinite(value)) return null;
    if (Number.isInteger(value) && Math.abs(value) >= 1e21) return { unscaled: BigInt(value), scale: 0 };
    return parseDecimal(String(value));
  }
  if (typeof value === 'bigint') return { unscaled: value, scale: 0 };
  if (typeof value === 'string' && value.trim() !== '') return parseDecimal(value);
  return null;
}

function scaledTo(value: Decimal, scale: number): bigint {
  return value.unscaled * 10n ** BigInt(scale - value.scale);
}

export function compareDecimal(left: Decimal, right: Decimal): number {
  const scale = Math.max(left.scale, right.scale);
  const difference = scaledTo(left, scale) - scaledTo(right, scale);
  return difference < 0n ? -1 : difference > 0n ? 1 : 0;
}

/** The decimal text of an unscaled integer at a scale, keeping every fraction digit. */
function scaledText(unscaled: bigint, scale: number): string {
  const negative = unscaled < 0n;
  const digits = (negative ? -unscaled : unscaled).toString().padStart(scale + 1, '0');
  const whole = digits.slice(0, digits.length - scale);
  const fraction = digits.slice(digits.length - scale);
  const nonZero = /[1-9]/.test(digits);
  return `${negative && nonZero ? '-' : ''}${whole}${scale > 0 ? `.${fraction}` : ''}`;
}

/** The canonical text: no exponent, no leading zeros, no trailing fraction zeros. */
export function decimalText(value: Decimal): string {
  return scaledText(value.unscaled, value.scale);
}

/** Rounds a decimal text to `decimals` fraction digits, halves away from zero; shorter fractions are kept. */
export function roundDecimalText(text: string, decimals: number): string {
  const match = /^([+-]?)(\d*)(?:\.(\d*))?$/.exec(text);
  if (match === null) return text;
  const [, sign = '', whole = '', fraction = ''] = match;
  if (fraction.length <= decimals) return text;
  let magnitude = BigInt((whole || '0') + fraction.slice(0, decimals));
  if (Number(fraction[decimals]) >= 5) magnitude += 1n;
  return scaledText(sign === '-' ? -magnitude : magnitude, decimals);
}

/** An exact running sum with its count. */
export class DecimalSum {
  private total = 0n;
  private scale = 0;
  count = 0;

  add(value: Decimal): void {
    if (value.scale > this.scale) {
      this.total *= 10n ** BigInt(value.scale - this.scale);
      this.scale = value.scale;
    }
    this.total += scaledTo(value, this.scale);
    this.count += 1;
  }

  text(): string {
    return decimalText(normalised(this.total, this.scale));
  }

  /** The mean rounded to `decimals`, trailing fraction zeros dropped; null without values. */
  mean(decimals: number): string | null {
    if (this.count === 0) return null;
    const scale = Math.max(this.scale, decimals);
    const guarded = (this.total * 10n ** BigInt(scale - this.scale + 1)) / BigInt(this.count);
    const negative = guarded < 0n;
    const magnitude = negative ? -guarded : guarded;
    const rounded = magnitude / 10n + (magnitude % 10n >= 5n ? 1n : 0n);
    const atScale = scaledText(negative ? -rounded : rounded, scale);
    const parsed = parseDecimal(roundDecimalText(atScale, decimals));
    return parsed === null ? atScale : decimalText(parsed);
  }
}
