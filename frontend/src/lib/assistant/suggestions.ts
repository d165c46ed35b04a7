// What an empty chat offers to ask, by engine.

export const kRedisSuggestions = [
  'What kinds of keys are stored here?',
  'Find keys that never expire',
  'Summarise what the session keys contain',
];

export const kSqlSuggestions = [
  'Make a table map of how users sign in',
  'Which tables hold the most data?',
  'Chart how activity has grown over time',
  'Find data quality problems in the main table',
];

export function adminSuggestions(engine: string): string[] {
  if (engine === 'sqlite')
    return ['Which tables and indexes take the most space?', 'Which views and triggers use the biggest table?'];
  if (engine === 'mssql' || engine === 'sqlserver')
    return [
      'Who is blocking whom?',
      'Which queries take the most time?',
      'Which procedures and views use the biggest table?',
    ];
  return [
    'Who is blocking whom?',
    'Which queries take the most time?',
    'Which server settings differ from the defaults?',
  ];
}

const kMonthBucket: Record<string, string> = {
  postgres: "date_trunc('month', …)",
  mysql: "DATE_FORMAT(…, '%Y-%m-01')",
  mariadb: "DATE_FORMAT(…, '%Y-%m-01')",
  mssql: 'DATEFROMPARTS(YEAR(…), MONTH(…), 1)',
  sqlite: "strftime('%Y-%m', …)",
};
const kSquareRoot: Record<string, string> = { postgres: 'sqrt()', sqlite: 'sqrt() (built in)' };

export function analyticsRecipes(engine: string): { id: string; label: string; prompt: string }[] {
  const month = kMonthBucket[engine] ?? kMonthBucket.postgres!;
  const root = kSquareRoot[engine] ?? 'SQRT()';
  return [
    {
      id: 'cohort',
      label: 'Cohort retention',
      prompt: `Build a monthly retention cohort: find the table of customers' orders or activity, cohort = month of each customer's first event (bucket with ${month}), months 0–6, % of the cohort active again in each month — computed in SQL. Flag cohorts that are left-censored (customers who existed before the data starts) or too young to have later months, chart it as a heatmap, and say which cohorts retain best.`,
    },
    {
      id: 'funnel',
      label: 'Funnel',
      prompt:
        'Find the steps users or leads go through (statuses or events with timestamps) and build a conversion funnel: users reaching each step, step-to-step and overall conversion, and the median time between steps — computed in SQL. State how many rows you excluded at each step (missing timestamps, out-of-order steps) and chart the funnel.',
    },
    {
      id: 'mom',
      label: 'Month over month',
      prompt: `Show the main revenue or activity measure month over month for the last 12 complete months (bucket with ${month}), with the absolute and % change computed in SQL. Leave out the current partial month (say how far into it the data goes), quantify any rows you excluded (NULL amounts, cancelled or pending statuses) with their count and value, and chart it.`,
    },
    {
      id: 'abtest',
      label: 'A/B significance',
      prompt: `Compare a conversion rate between two groups in this database (a campaign, segment or variant column — ask me if there are several candidates): group sizes, rates, the difference with a 95% confidence interval and a two-proportion z-test, all computed in SQL (standard error with ${root}). Say whether the difference matters given the sample sizes, and what you did not test.`,
    },
  ];
}
