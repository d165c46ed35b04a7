// Prints the rows of a data file as DuckDB reads it, every value as text (or
// null), with the column names, as one JSON object on standard output.
//   node read_rows.mjs FILE csv|tsv|json|ndjson|parquet [DELIMITER] [header|noheader]
// A file ending in ".gz" is read as gzip. For Parquet the object also holds
// the file's schema as parquet_schema() lists it: name, type, converted and
// logical type of every element.
import { DuckDBInstance } from '@duckdb/node-api';

const [file, format, delimiter = ',', header = 'header'] = process.argv.slice(2);
const quoted = (text) => `'${text.replaceAll("'", "''")}'`;
const gzip = file.endsWith('.gz') ? `, compression = 'gzip'` : '';

let query;
if (format === 'csv' || format === 'tsv') {
  const delim = format === 'tsv' ? '\t' : delimiter;
  query =
    `SELECT * FROM read_csv(${quoted(file)}, all_varchar = true, header = ${header === 'header'}, ` +
    `delim = ${quoted(delim)}, quote = '"', escape = '"', allow_quoted_nulls = false${gzip})`;
} else if (format === 'parquet') {
  query = `SELECT COLUMNS(*)::VARCHAR FROM read_parquet(${quoted(file)})`;
} else {
  const layout = format === 'json' ? 'array' : 'newline_delimited';
  query = `SELECT COLUMNS(*)::VARCHAR FROM read_json(${quoted(file)}, format = ${quoted(layout)}${gzip})`;
}

const instance = await DuckDBInstance.create(':memory:');
const connection = await instance.connect();
const reader = await connection.runAndReadAll(query);
const rows = reader.getRows().map((row) => row.map((value) => (value === null ? null : String(value))));
const texts = (values) => values.map((row) => row.map((value) => (value === null ? null : String(value))));
const result = { columns: reader.columnNames(), rows };
if (format === 'parquet') {
  const schema = await connection.runAndReadAll(
    `SELECT name, type, converted_type, logical_type FROM parquet_schema(${quoted(file)})`,
  );
  result.schema = texts(schema.getRows());
}
process.stdout.write(JSON.stringify(result));
