// The console's command lists, lower case, in their documented order.
#pragma once

#include <array>
#include <span>
#include <string_view>

namespace pelmar::console_lists {

// Commands that pass on a read-only connection, so a name belongs here only if no option of it can
// write, or if the check refuses that option, as it does STORE for sort_ro and geosearch. That is
// why sort and bitfield are on the write list and only their _ro forms are here. The size is part
// of the type: an extra name without a higher count doesn't compile, and a count set too high
// leaves empty names at the end.
inline constexpr std::array<std::string_view, 80> kReadCommands{
    "get",
    "mget",
    "strlen",
    "getrange",
    "substr",
    "lcs",
    "exists",
    "type",
    "ttl",
    "pttl",
    "expiretime",
    "pexpiretime",
    "getbit",
    "bitcount",
    "bitpos",
    "bitfield_ro",
    "dump",
    "randomkey",
    "dbsize",
    "scan",
    "sort_ro",
    "hget",
    "hmget",
    "hgetall",
    "hkeys",
    "hvals",
    "hlen",
    "hexists",
    "hstrlen",
    "hscan",
    "hrandfield",
    "lrange",
    "llen",
    "lindex",
    "lpos",
    "smembers",
    "sismember",
    "smismember",
    "scard",
    "sscan",
    "srandmember",
    "sinter",
    "sunion",
    "sdiff",
    "sintercard",
    "zrange",
    "zrangebyscore",
    "zrevrange",
    "zrevrangebyscore",
    "zrangebylex",
    "zrevrangebylex",
    "zscore",
    "zmscore",
    "zrank",
    "zrevrank",
    "zcard",
    "zcount",
    "zlexcount",
    "zscan",
    "zrandmember",
    "zinter",
    "zunion",
    "zdiff",
    "zintercard",
    "xrange",
    "xrevrange",
    "xlen",
    "xpending",
    "pfcount",
    "geopos",
    "geodist",
    "geohash",
    "geosearch",
    "georadius_ro",
    "georadiusbymember_ro",
    "ping",
    "echo",
    "time",
    "info",
    "lastsave",
};

// Shares no name with the read list. getex is here despite reading a value, because its options
// can set or remove the expiry. Being on this list says nothing about destruction: set, getex,
// copy and xadd are absent from the destructive list below, and their verdict depends on options,
// so "copy a b" is a plain write and "copy a b replace" a destructive one.
inline constexpr std::array<std::string_view, 80> kWriteCommands{
    "set",
    "setnx",
    "setex",
    "psetex",
    "mset",
    "msetnx",
    "append",
    "incr",
    "incrby",
    "incrbyfloat",
    "decr",
    "decrby",
    "getset",
    "getdel",
    "getex",
    "setrange",
    "del",
    "unlink",
    "expire",
    "pexpire",
    "expireat",
    "pexpireat",
    "persist",
    "rename",
    "renamenx",
    "copy",
    "setbit",
    "bitop",
    "bitfield",
    "sort",
    "hset",
    "hsetnx",
    "hmset",
    "hdel",
    "hincrby",
    "hincrbyfloat",
    "lpush",
    "rpush",
    "lpushx",
    "rpushx",
    "lpop",
    "rpop",
    "lset",
    "lrem",
    "ltrim",
    "linsert",
    "lmove",
    "rpoplpush",
    "lmpop",
    "sadd",
    "srem",
    "spop",
    "smove",
    "sinterstore",
    "sunionstore",
    "sdiffstore",
    "zadd",
    "zrem",
    "zincrby",
    "zpopmin",
    "zpopmax",
    "zmpop",
    "zremrangebyscore",
    "zremrangebyrank",
    "zremrangebylex",
    "zrangestore",
    "zunionstore",
    "zinterstore",
    "zdiffstore",
    "xadd",
    "xdel",
    "xtrim",
    "xack",
    "xclaim",
    "xautoclaim",
    "xsetid",
    "pfadd",
    "pfmerge",
    "geoadd",
    "geosearchstore",
};

// Names that are destructive with any arguments; each is also on the write list. The store
// commands are here because they replace what the destination key held. rename is listed since it
// overwrites an existing target, while renamenx, which leaves an existing target alone, is not.
inline constexpr std::array<std::string_view, 39> kDestructiveCommands{
    "del",
    "unlink",
    "getdel",
    "expire",
    "pexpire",
    "expireat",
    "pexpireat",
    "setex",
    "psetex",
    "rename",
    "hdel",
    "lpop",
    "rpop",
    "lrem",
    "ltrim",
    "lmpop",
    "srem",
    "spop",
    "zrem",
    "zpopmin",
    "zpopmax",
    "zmpop",
    "zremrangebyscore",
    "zremrangebyrank",
    "zremrangebylex",
    "xdel",
    "xtrim",
    "xsetid",
    "sort",
    "bitop",
    "sinterstore",
    "sunionstore",
    "sdiffstore",
    "zrangestore",
    "zunionstore",
    "zinterstore",
    "zdiffstore",
    "geosearchstore",
    "pfmerge",
};

// For a command whose second word decides whether it may run. The span doesn't own its words: it
// points at the arrays below, which are constants with static lifetime.
struct SubcommandRule {
  std::string_view command;
  std::span<const std::string_view> subcommands;
};

inline constexpr std::array<std::string_view, 1> kMemorySubcommands{"usage"};
// The order shows in the refusal, which the tests expect as "OBJECT ENCODING, IDLETIME, FREQ,
// REFCOUNT.", so reordering the words changes the message.
inline constexpr std::array<std::string_view, 4> kObjectSubcommands{"encoding", "idletime", "freq", "refcount"};
inline constexpr std::array<std::string_view, 3> kXinfoSubcommands{"stream", "groups", "consumers"};
// help is left out, so "xgroup help" is refused with the list of these five.
inline constexpr std::array<std::string_view, 5> kXgroupSubcommands{"create", "destroy", "setid", "createconsumer",
                                                                    "delconsumer"};

// The table a command stands in decides its verdict: "memory usage k" is a read, "xgroup create s
// g $" a write. These commands are on neither flat list above, where a name stands without any
// condition on its second word.
inline constexpr std::array<SubcommandRule, 3> kReadSubcommands{
    SubcommandRule{"memory", kMemorySubcommands},
    SubcommandRule{"object", kObjectSubcommands},
    SubcommandRule{"xinfo", kXinfoSubcommands},
};
inline constexpr std::array<SubcommandRule, 1> kWriteSubcommands{
    SubcommandRule{"xgroup", kXgroupSubcommands},
};

// Commands refused with a reason of their own. The reason is a whole sentence, since it follows
// "FLUSHALL is not allowed in the console. " directly.
struct BlockedGroup {
  std::string_view reason;
  std::span<const std::string_view> commands;
};

// The _ro forms are blocked along with the rest, although they can't write.
inline constexpr std::array<std::string_view, 8> kScriptCommands{"eval",   "evalsha",  "eval_ro", "evalsha_ro",
                                                                 "script", "function", "fcall",   "fcall_ro"};
inline constexpr std::array<std::string_view, 5> kTransactionCommands{"multi", "exec", "discard", "watch", "unwatch"};
// xread and xreadgroup wait only when given BLOCK, but the name alone is listed, so their
// non-waiting forms are refused as well. The non-blocking counterparts of the list and sorted set
// commands, such as lpop, lmove and zmpop, are on the write list.
inline constexpr std::array<std::string_view, 12> kBlockingCommands{"blpop",  "brpop",      "brpoplpush", "blmove",
                                                                    "blmpop", "bzpopmin",   "bzpopmax",   "bzmpop",
                                                                    "xread",  "xreadgroup", "wait",       "waitaof"};
inline constexpr std::array<std::string_view, 8> kPubSubCommands{
    "subscribe", "unsubscribe", "psubscribe", "punsubscribe", "ssubscribe", "publish", "spublish", "monitor"};
// select would change the database for whatever uses the shared connection next.
inline constexpr std::array<std::string_view, 3> kDatabaseCommands{"select", "swapdb", "move"};
inline constexpr std::array<std::string_view, 2> kFlushCommands{"flushdb", "flushall"};
inline constexpr std::array<std::string_view, 2> kRestoreCommands{"restore", "migrate"};
inline constexpr std::array<std::string_view, 1> kKeysCommands{"keys"};

// The groups choose the wording of a refusal; leaving a name out doesn't allow it. A name stands
// in one group only and on none of the accepted lists, so it has a single reason.
inline constexpr std::array<BlockedGroup, 8> kBlockedGroups{
    BlockedGroup{"Scripts can run any command, so the console doesn't run them.", kScriptCommands},
    BlockedGroup{"Transactions aren't available in the console; the value editor makes its changes under WATCH / "
                 "MULTI itself.",
                 kTransactionCommands},
    BlockedGroup{"Blocking commands would hold the connection the whole app shares.", kBlockingCommands},
    BlockedGroup{"Pub/sub and MONITOR take over the connection.", kPubSubCommands},
    BlockedGroup{"Switch databases with the database picker: the console runs on the database it shows.",
                 kDatabaseCommands},
    BlockedGroup{"Emptying a database isn't available from the console.", kFlushCommands},
    BlockedGroup{"Restoring or migrating serialized keys isn't available from the console.", kRestoreCommands},
    BlockedGroup{"KEYS blocks the server while it walks every key: use SCAN (or the key browser).", kKeysCommands},
};

// The reason for a name found in no group: CONFIG, SHUTDOWN and DEBUG get it, and so does a
// well-formed name that Redis itself may not have.
inline constexpr std::string_view kOtherCommandReason =
    "It acts on the server or the connection rather than on data (or isn't one the console knows), so it isn't run.";

}  // namespace pelmar::console_lists
