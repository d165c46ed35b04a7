// The test server's conversation with one client, sans I/O: bytes in,
// steps out. A step is {send: Buffer}, {delay: ms}, {startTls: true} or
// {close: true}; an ATTENTION gives {cancelPending: true} first, telling the
// socket loop to drop the steps of the reply still queued and to end a reply
// message it left open, so that the acknowledgement is a message of its own.
import { MessageReader, PacketType, Encryption, packets, parsePrelogin, prelogin, parseLogin7, parseSqlBatch, parseRpc, parseBulkLoad } from './tds_wire.mjs';
import { DoneStatus, done, message, envChange, loginAck, returnStatus, columnMetadata, row } from './tds_tokens.mjs';

const LOGIN_FAILED = 18456;

export class TdsResponder {
  #reader = new MessageReader();
  #state = 'prelogin';
  #database = 'master';
  #options;
  // What a script entry keeps between the requests of this connection.
  #session = {};

  // options: {script: Map text -> steps, login: {user, password}, tlsCapable, log(entry)}
  constructor(options) {
    this.#options = options;
  }

  receive(bytes) {
    const steps = [];
    for (const { type, payload } of this.#reader.push(bytes)) {
      for (const step of this.#handle(type, payload)) steps.push(step);
    }
    return steps;
  }

  #reply(tokens, ends = true) {
    return { send: packets(PacketType.reply, Buffer.concat(tokens), ends), ends };
  }

  #handle(type, payload) {
    if (type === PacketType.attention) {
      this.#options.log({ kind: 'attention' });
      return [{ cancelPending: true }, this.#reply([done(DoneStatus.attention)])];
    }
    switch (this.#state) {
      case 'prelogin': return this.#prelogin(type, payload);
      case 'login': return this.#login(type, payload);
      default: return this.#request(type, payload);
    }
  }

  #prelogin(type, payload) {
    if (type !== PacketType.prelogin) return [{ close: true }];
    const { encryption } = parsePrelogin(payload);
    // A server with a certificate forces encryption, as SQL Server's Force
    // Encryption does: a client that cannot encrypt is turned away.
    const canEncrypt = encryption !== Encryption.notSupported;
    const answer = this.#options.tlsCapable ? Encryption.required : Encryption.notSupported;
    this.#options.log({ kind: 'prelogin', encryption, answer });
    if (answer === Encryption.required && !canEncrypt) return [{ close: true }];
    this.#state = 'login';
    const steps = [{ send: packets(PacketType.reply, prelogin(answer)) }];
    if (answer === Encryption.required) steps.push({ startTls: true });
    return steps;
  }

  #login(type, payload) {
    if (type !== PacketType.login7) return [{ close: true }];
    const login = parseLogin7(payload);
    // The client's process id tells the test processes that share this server their own requests apart.
    const { userName: user, appName: app, clientPid: pid } = login;
    this.#options.log({ kind: 'login', user, app, database: login.database, pid });
    const expected = this.#options.login;
    if (login.userName !== expected.user || login.password !== expected.password) {
      return [
        this.#reply([
          message(0xaa, { number: LOGIN_FAILED, state: 1, class: 14, text: `Login failed for user '${login.userName}'.`, line: 1 }),
          done(DoneStatus.error),
        ]),
        { close: true },
      ];
    }
    this.#state = 'ready';
    const tokens = [];
    // As SQL Server does, the login always names the session's database.
    const database = login.database || this.#database;
    tokens.push(envChange('database', database, this.#database));
    this.#database = database;
    tokens.push(
      message(0xab, { number: 5701, state: 2, class: 0, text: `Changed database context to '${this.#database}'.` }),
      envChange('collation'),
      loginAck(Math.min(login.tdsVersion >>> 0, 0x74000004)),
      envChange('packetsize', '4096', '4096'),
      done(DoneStatus.final),
    );
    return [this.#reply(tokens)];
  }

  #request(type, payload) {
    if (type === PacketType.sqlBatch) {
      const sql = parseSqlBatch(payload);
      this.#options.log({ kind: 'batch', sql });
      return this.#run(sql, false);
    }
    if (type === PacketType.rpc) {
      const { procedure, params } = parseRpc(payload);
      const [statement, declarations, ...values] = params;
      this.#options.log({
        kind: 'rpc',
        procedure,
        sql: statement?.value ?? '',
        declarations: declarations?.value ?? '',
        params: values.map(({ name, value }) => ({ name, value })),
      });
      return this.#run(statement?.value ?? '', true, values);
    }
    if (type === PacketType.bulkLoad) {
      // The rows of an INSERT BULK, logged as the server received them.
      const { columns, rows } = parseBulkLoad(payload);
      this.#options.log({ kind: 'bulk', columns, rows });
      return [this.#reply([done(DoneStatus.final, rows.length)])];
    }
    return [{ close: true }];
  }

  // An entry may be a function of the bound values (an RPC's @P1, @P2, ...),
  // of the connection's own state and of its database; one that answers
  // nothing leaves the statement unscripted.
  #stepsFor(sql, values = []) {
    const entry = this.#options.script.get(sql.trim());
    const steps = typeof entry === 'function' ? entry(values.map(({ value }) => value), this.#session, this.#database) : entry;
    if (steps) return steps;
    if (/^\s*set\s/i.test(sql)) return [];
    return [{ error: { number: 50000, text: `The test server has no script for: ${sql}` } }];
  }

  // The scripted reply; inside an RPC the counts are DONEINPROC.
  #run(sql, inProcedure, values = []) {
    const doneToken = inProcedure ? 0xff : 0xfd;
    const out = [];
    let tokens = [];
    // A flush before the end leaves the message open: the client keeps
    // reading the same reply.
    const flush = (ends = false) => {
      if (tokens.length || ends) out.push(this.#reply(tokens, ends));
      tokens = [];
    };
    let failed = false;
    for (const step of this.#stepsFor(sql, values)) {
      if (step.result) {
        const { columns, rows = [], repeat } = step.result;
        tokens.push(columnMetadata(columns));
        const all = repeat ? Array.from({ length: repeat.count }, (_, index) => repeat.row.map((value) => (value === '#' ? index + 1 : value))) : rows;
        for (const values of all) {
          tokens.push(row(columns, values));
          if (step.result.delayMs) {
            flush();
            out.push({ delay: step.result.delayMs });
          }
        }
        tokens.push(done(DoneStatus.more, all.length, doneToken));
      } else if (step.count !== undefined) {
        tokens.push(done(DoneStatus.more, step.count, doneToken));
        if (step.count === 0) tokens[tokens.length - 1].writeUInt16LE(DoneStatus.more | DoneStatus.count, 1);
      } else if (step.info) {
        tokens.push(message(0xab, { class: 0, ...step.info }));
      } else if (step.error) {
        tokens.push(message(0xaa, step.error), done(DoneStatus.error | DoneStatus.more, 0, doneToken));
        failed = true;
      } else if (step.envchange) {
        const { type, value } = step.envchange;
        if (type === 'database') {
          tokens.push(envChange('database', value, this.#database));
          this.#database = value;
        } else {
          tokens.push(envChange(type));
        }
      } else if (step.close) {
        flush(false);
        out.push({ close: true });
        return out;
      }
    }
    if (inProcedure) tokens.push(returnStatus(failed ? 1 : 0), done(DoneStatus.final, 0, 0xfe));
    else tokens.push(done(failed ? DoneStatus.error : DoneStatus.final));
    flush(true);
    return out;
  }
}
