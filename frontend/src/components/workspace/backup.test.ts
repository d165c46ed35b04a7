import { describe, expect, it } from 'vitest';
import { backupExtension, backupFileBase, backupFilter, nameConfirmed, restoreFilter } from './backup';

describe('backup dialog texts', () => {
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
