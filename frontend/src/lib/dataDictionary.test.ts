import { describe, expect, it } from 'vitest';
import { anchorOf, dataDictionary, rowEstimateText, sizeText, type DictionaryTable } from './dataDictionary';

const orders: DictionaryTable = {
  table: { schema: 'shop', name: 'orders', kind: 'table' },
  structure: {
    comment: 'One row per order',
    columns: [
      { name: 'id', dataType: 'integer', nullable: false, default: null, isPk: true, isComputed: false },
      {
        name: 'customer_id',
        dataType: 'integer',
        nullable: true,
        isPk: false,
        isComputed: false,
        foreignKey: 'shop.customers(id)',
        comment: 'who | ordered\r\nit',
      },
    ],
    indexes: [{ name: 'orders_customer', columns: ['customer_id', 'id'], unique: true }],
  },
};

describe('formats', () => {
  it.each([
    [9999, '≈ 9999 rows'],
    [12345, '≈ 12K rows'],
    [1, '≈ 1 row'],
    [1_000_000, '≈ 1M rows'],
    [-1, ''],
    [null, ''],
  ])('a row estimate of %j reads %j', (rows, text) => {
    expect(rowEstimateText(rows)).toBe(text);
  });

  it('writes sizes and refuses unknown ones', () => {
    expect([sizeText(512), sizeText(2048), sizeText(-5), sizeText(undefined)]).toEqual(['512 B', '2.0 KB', '', '']);
  });

  it.each([
    ['shop.Orders', 'shop-orders'],
    ['shop.order items', 'shop-order-items'],
    ['__', 'table'],
  ])('anchors %s as %s', (name, anchor) => {
    expect(anchorOf(name)).toBe(anchor);
  });
});

describe('the Markdown document', () => {
  it('lists a connection without tables as empty', () => {
    expect(dataDictionary({ connection: 'Empty', tables: [], format: 'markdown', details: {} })).toBe(
      '# Data dictionary: Empty\n\n0 tables and views.\n\n',
    );
  });

  it('writes facts, columns, keys, comments and indexes, keeping the table intact', () => {
    const text = dataDictionary({
      connection: 'Shop',
      tables: [orders, { table: { schema: 'shop', name: 'broken', kind: 'view' }, structure: null }],
      format: 'markdown',
      details: { 'shop.orders': { rowEstimate: 12345, sizeBytes: 65536, partitions: 4 } },
    });
    expect(text).toBe(
      [
        '# Data dictionary: Shop',
        '',
        '2 tables and views.',
        '',
        '- [shop.broken](#shop-broken)',
        '- [shop.orders](#shop-orders)',
        '',
        '## shop.broken',
        '',
        '*view*',
        '',
        "_The structure couldn't be read._",
        '',
        '## shop.orders',
        '',
        '*table · 4 partitions · ≈ 12K rows · 64 KB*',
        '',
        'One row per order',
        '',
        '| Column | Type | Null | Default | Key | References | Comment |',
        '|---|---|---|---|---|---|---|',
        '| id | integer | no |  | PK |  |  |',
        '| customer_id | integer | yes |  |  | shop.customers(id) | who \\| ordered<br>it |',
        '',
        'Indexes:',
        '',
        '- orders_customer (unique): customer_id, id',
        '',
      ].join('\n'),
    );
  });

  it('keeps a section for each of two tables that share an anchor', () => {
    const twin = (name: string): DictionaryTable => ({ table: { name }, structure: null });
    const text = dataDictionary({
      connection: 'x',
      tables: [twin('a-b'), twin('a_b')],
      format: 'markdown',
      details: {},
    });
    expect(text.match(/^## a[-_]b$/gm)?.sort()).toEqual(['## a-b', '## a_b']);
  });
});

describe('the HTML document', () => {
  it('escapes every text and anchors each section', () => {
    const hostile: DictionaryTable = {
      table: { name: '<script>' },
      structure: { ...orders.structure!, comment: `"quoted" & 'single'` },
    };
    const text = dataDictionary({ connection: 'A&B', tables: [hostile], format: 'html', details: {} });
    expect(text).toContain('<title>Data dictionary: A&amp;B</title>');
    expect(text).toContain('<section id="script">');
    expect(text).toContain('<h2>&lt;script&gt;</h2>');
    expect(text).toContain('<p class="comment">&quot;quoted&quot; &amp; &#39;single&#39;</p>');
    expect(text).not.toContain('<script>');
    expect(text).toContain('<li><code>orders_customer</code> (unique): customer_id, id</li>');
  });
});
