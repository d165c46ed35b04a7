// The routine reads and calls of the SQL Server driver, with their scripted
// replies: a scalar function dbo.total(@id int, @label nvarchar(20) = ...,
// @phone Phone) returning decimal(10,2), and a procedure call with an OUTPUT
// parameter.

const text = (name) => ({ name, type: 'nvarchar' });
const int = (name) => ({ name, type: 'intn' });
const bit = (name) => ({ name, type: 'bitn' });
const rows = (columns, values) => [{ result: { columns, rows: values } }];

const kParameters =
  "SELECT p.name, TYPE_NAME(p.user_type_id), CAST(p.max_length AS int), CAST(p.precision AS int), CAST(p.scale AS int), p.is_output, p.has_default_value, p.parameter_id, CAST(TYPEPROPERTY(TYPE_NAME(p.user_type_id), 'IsUserDefined') AS int) FROM sys.parameters p WHERE p.object_id = @P1 ORDER BY p.parameter_id";

export const ROUTINE_SCRIPT = [
  ['SELECT CAST(OBJECT_ID(@P1) AS bigint)', rows([{ name: '', type: 'bigintn' }], [[645577338]])],
  ['SELECT RTRIM(type) FROM sys.objects WHERE object_id = @P1', rows([text('')], [['FN']])],
  [
    kParameters,
    rows(
      [text('name'), text(''), int(''), int(''), int(''), bit('is_output'), bit('has_default_value'), int('parameter_id'), int('')],
      [
        ['', 'decimal', 9, 10, 2, false, false, 0, 0],
        ['@id', 'int', 4, 10, 0, false, false, 1, 0],
        ['@label', 'nvarchar', 40, 0, 0, false, true, 2, 0],
        ['@phone', 'Phone', 20, 0, 0, false, false, 3, 1],
      ],
    ),
  ],
  ['SELECT [dbo].[total](@P1) AS result', rows([{ name: 'result', type: 'nvarchar' }], [['12.50']])],
  [
    'DECLARE @out2 int;\nEXEC [dbo].[bump] @P1, @out2 OUTPUT;\nSELECT @out2 AS [@total];',
    [{ count: 1 }, ...rows([int('@total')], [[42]])],
  ],
];
