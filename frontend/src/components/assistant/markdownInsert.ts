// How an answer's "Insert" reaches an editor: the view that owns the editors
// provides a function that puts the text at the cursor of the connection's
// active query tab and answers whether there was one.
import type { InjectionKey } from 'vue';

export const kInsertSqlKey: InjectionKey<(sql: string) => boolean> = Symbol('insertSql');
