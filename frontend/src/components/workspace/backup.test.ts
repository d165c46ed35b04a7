import { describe, expect, it } from 'vitest';
import { backupExtension, backupFileBase, backupFilter, backupSize, nameConfirmed, restoreFilter } from './backup';

describe('backup dialog texts', () => {
  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [10 * 1024 - 1, '10.0 KB'],
    [10 * 1024, '10 KB'],
    [5.5 * 1024 ** 2, '5.5 MB'],
    [3 * 1024 ** 3, '3.0 GB'],
    [2048 * 1024 ** 4, '2048 TB'],
  ])('sizes %d as %s', (bytes, text) => {
    expect(backupSize(bytes)).toBe(text);
  });

  it('names and filters the file by engine and format', () => {
    expect(backupFileBase('Shop', new Date('2026-12-17T23:59:00Z'))).toBe('Shop-2026-12-17');
    expect(['sqlite', 'postgres', 'mysql'].map((engine) => backupExtension(engine, 'custom'))).toEqual([
      'db',
      'dump',
      'sql',
    ]);
    expect(backupExtension('postgres', 'plain')).toBe('sql');
    expect(backupFilter('sqlite', 'custom').extensions).toEqual(['db', 'sqlite', 'sqlite3']);
    expect(backupFilter('postgres', 'custom')).toEqual({ name: 'pg_dump archive', extensions: ['dump'] });
    expect(backupFilter('mysql', 'custom')).toEqual({ name: 'SQL', extensions: ['sql'] });
    expect(restoreFilter('postgres').extensions).toEqual(['dump', 'sql', 'backup']);
    expect(restoreFilter('mysql').extensions).toEqual(['sql']);
  });

  it('takes the typed name only when it matches apart from surrounding blanks', () => {
    expect(nameConfirmed('  Shop ', 'Shop')).toBe(true);
    expect(nameConfirmed('shop', 'Shop')).toBe(false);
    expect(nameConfirmed('', 'Shop')).toBe(false);
  });
});
