SELECT ':not', '?', "$1", `@x` -- :comment ?
 FROM t WHERE x = :real /* $2 */