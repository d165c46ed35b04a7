// The head of the standalone pages the assistant's files are saved as: English,
// UTF-8, a viewport line, a content security policy of their own and an inline
// style sheet; the title comes escaped.

export function pageStart(options: { escapedTitle: string; policy: string; style: string; meta?: string[] }): string[] {
  return [
    '<!DOCTYPE html>',
    '<html lang="en">',
    '<head>',
    '<meta charset="utf-8">',
    '<meta name="viewport" content="width=device-width, initial-scale=1">',
    `<meta http-equiv="Content-Security-Policy" content="${options.policy}">`,
    ...(options.meta ?? []),
    `<title>${options.escapedTitle}</title>`,
    `<style>${options.style}</style>`,
    '</head>',
    '<body>',
  ];
}
