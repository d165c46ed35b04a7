// Redis: the functions the page calls and the rows they are derived from.

import type { RowsFor } from '../commandRows';
import type { JsonValue, LooseRecord, RedisEdit, RedisValueDto } from '../types';
import { row, kRetried, kConfirmFalse } from './rows';
import type { Rows } from './rows';

export interface RedisApi {
  buildKeyTree(keys: string[]): Promise<Rows>;
  deleteRedisKey(id: string, key: string, confirmProduction?: boolean): Promise<void>;
  getRedisValue(id: string, key: string): Promise<LooseRecord>;
  redisCommand(id: string, line: string, confirmProduction?: boolean): Promise<{ class: string; reply: JsonValue }>;
  redisCopyKey(id: string, from: string, to: string, confirmProduction?: boolean): Promise<void>;
  redisCreateKey(
    id: string,
    key: string,
    value: RedisValueDto,
    ttlSecs?: number | null,
    confirmProduction?: boolean,
  ): Promise<void>;
  redisCurrentDb(id: string): Promise<number>;
  redisEdit(id: string, key: string, edit: RedisEdit, confirmProduction?: boolean): Promise<void>;
  redisKeyInfo(id: string, key: string): Promise<LooseRecord>;
  redisRenameKey(id: string, from: string, to: string, confirmProduction?: boolean): Promise<void>;
  redisSelectDb(id: string, db: number): Promise<void>;
  redisStreamRange(id: string, key: string, start: string | null, count?: number): Promise<LooseRecord>;
  scanKeys(id: string, pattern: string, cursor: number): Promise<{ keys: string[]; cursor: number }>;
  setRedisTtl(id: string, key: string, ttlSecs: number, confirmProduction?: boolean): Promise<void>;
  setRedisValue(id: string, key: string, value: RedisValueDto, confirmProduction?: boolean): Promise<void>;
}

export const redisRows = {
  buildKeyTree: row('build_key_tree', ['keys']),
  deleteRedisKey: row('delete_redis_key', ['id', 'key', 'confirmProduction'], kConfirmFalse),
  getRedisValue: row('get_redis_value', ['id', 'key'], kRetried),
  redisCommand: row('redis_command', ['id', 'line', 'confirmProduction'], kConfirmFalse),
  redisCopyKey: row('redis_copy_key', ['id', 'from', 'to', 'confirmProduction'], kConfirmFalse),
  redisCreateKey: row('redis_create_key', ['id', 'key', 'value', 'ttlSecs', 'confirmProduction'], kConfirmFalse),
  redisCurrentDb: row('redis_current_db', ['id']),
  redisEdit: row('redis_edit', ['id', 'key', 'edit', 'confirmProduction'], kConfirmFalse),
  redisKeyInfo: row('redis_key_info', ['id', 'key']),
  redisRenameKey: row('redis_rename_key', ['id', 'from', 'to', 'confirmProduction'], kConfirmFalse),
  redisSelectDb: row('redis_select_db', ['id', 'db']),
  redisStreamRange: row('redis_stream_range', ['id', 'key', 'start', 'count'], { defaults: { count: 200 } }),
  scanKeys: row('scan_keys', ['id', 'pattern', 'cursor'], kRetried),
  setRedisTtl: row('set_redis_ttl', ['id', 'key', 'ttlSecs', 'confirmProduction'], kConfirmFalse),
  setRedisValue: row('set_redis_value', ['id', 'key', 'value', 'confirmProduction'], kConfirmFalse),
} satisfies RowsFor<RedisApi>;
